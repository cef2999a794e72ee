/*
 * Reads an export file back into a list of keys with typed values, and builds the same kind of
 * list straight from a memory tree for comparison. ReadRegedit4 checks the encoding and hands the
 * text to Parser, which walks it with pos_ and stops at the first fault. ExpectedExport goes
 * through Collect and never touches the text. Describe turns either list into readable lines.
 */
#include "registry/regedit4_test_reader.h"

#include <cstdio>

#include "common/u16.h"
#include "registry/export_writer.h"
#include "registry/printable.h"

namespace vx::test {
namespace {

class Parser {
 public:
  explicit Parser(std::u16string text) : t_(std::move(text)) {}

  bool Run(std::vector<ExportedKey>* keys) {
    // A header alone is a complete file with no keys. Every block after it must open with an empty
    // line.
    if (!Take(u"REGEDIT4\r\n")) return Fail("no header line");
    while (pos_ < t_.size()) {
      if (!Take(u"\r\n[")) return Fail("block does not start with an empty line and '['");
      // The path ends at the first ] followed by CR LF, so another ] inside a key name stays part
      // of the path.
      const size_t end = t_.find(u"]\r\n", pos_);
      if (end == std::u16string::npos) return Fail("key line without ']' CR LF");
      ExportedKey key;
      key.path = t_.substr(pos_, end - pos_);
      pos_ = end + 3;
      while (pos_ < t_.size() && t_[pos_] == u'"') {
        ExportedValue value;
        if (!ReadValue(&value)) return false;
        key.values.push_back(std::move(value));
      }
      keys->push_back(std::move(key));
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& what) {
    // The offset counts UTF-16 units of the converted text, not bytes of the file.
    error_ = what + " at offset " + std::to_string(pos_);
    return false;
  }
  bool Take(std::u16string_view s) {
    // pos_ moves only on a match, so callers can try one prefix after another.
    if (t_.compare(pos_, s.size(), s) != 0) return false;
    pos_ += s.size();
    return true;
  }
  static int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
  }
  bool ReadByte(uint8_t* b) {
    if (pos_ + 2 > t_.size()) return false;
    const int hi = HexValue(t_[pos_]), lo = HexValue(t_[pos_ + 1]);
    if (hi < 0 || lo < 0) return false;
    *b = static_cast<uint8_t>(hi * 16 + lo);
    pos_ += 2;
    return true;
  }

  bool ReadValue(ExportedValue* v) {
    ++pos_;  // opening quote
    // Names are not escaped: the first '"=' ends the name.
    const size_t eq = t_.find(u"\"=", pos_);
    if (eq == std::u16string::npos) return Fail("value line without '\"='");
    v->name = t_.substr(pos_, eq - pos_);
    pos_ = eq + 2;
    if (Take(u"\"")) {
      v->type = kRegSz;
      if (!ReadString(&v->data)) return false;
    } else if (Take(u"dword:")) {
      v->type = kRegDword;
      std::vector<uint8_t> reversed;
      uint8_t b;
      while (pos_ < t_.size() && t_[pos_] != u'\r') {
        if (!ReadByte(&b)) return Fail("bad dword digits");
        reversed.push_back(b);
      }
      // The digits stand with the highest byte first: 00000001 is read as 0, 0, 0, 1 and stored as
      // 1, 0, 0, 0. The length is not checked, so a dword of 0 or 3 bytes also reads back.
      v->data.assign(reversed.rbegin(), reversed.rend());
    } else if (Take(u"hex:")) {
      v->type = kRegBinary;
      if (!ReadHexList(&v->data)) return false;
      return true;  // the list consumes its own line end
    } else if (Take(u"hex(")) {
      uint32_t type = 0;
      size_t digits = 0;
      while (pos_ < t_.size() && HexValue(t_[pos_]) >= 0) {
        type = type * 16 + static_cast<uint32_t>(HexValue(t_[pos_++]));
        ++digits;
      }
      // More than eight digits would overflow type, and a leading zero is refused: hex(2) passes
      // and hex(02) does not, while hex(0) passes because it is a single digit.
      if (digits == 0 || digits > 8 || (digits > 1 && t_[pos_ - digits] == u'0')) return Fail("bad hex(t) type");
      if (!Take(u"):")) return Fail("hex(t) without '):'");
      if (type == kRegSz || type == kRegBinary || type == kRegDword) return Fail("numbered prefix for a named type");
      v->type = type;
      return ReadHexList(&v->data);
    } else {
      return Fail("unknown value prefix");
    }
    if (!Take(u"\r\n")) return Fail("value line does not end with CR LF");
    return true;
  }

  // Units of the text as little-endian bytes, up to the closing quote.
  bool ReadString(std::vector<uint8_t>* data) {
    auto put = [data](char16_t c) {
      data->push_back(static_cast<uint8_t>(c & 0xFF));
      data->push_back(static_cast<uint8_t>(c >> 8));
    };
    while (pos_ < t_.size()) {
      const char16_t c = t_[pos_++];
      if (c == u'"') return true;
      if (c == u'\r' || c == u'\n') return Fail("line end inside a string");
      if (c != u'\\') {
        if (!IsPrintableUnit(c)) return Fail("non-printable unit written unescaped");
        put(c);
        continue;
      }
      if (pos_ >= t_.size()) break;
      if (t_[pos_] == u'\\' || t_[pos_] == u'"') {
        put(t_[pos_++]);
        continue;
      }
      size_t digits = 0;
      while (digits < 4 && pos_ + digits < t_.size() && HexValue(t_[pos_ + digits]) >= 0) ++digits;
      if (digits < 2) return Fail("escape with fewer than two digits");
      // A leading zero means a two-digit escape, so \007 is U+0000 followed by the character 7.
      if (t_[pos_] == u'0') digits = 2;
      bool found = false;
      // The longest run is tried first. In \1fa the three digits give U+01FA, which is printable,
      // so the loop falls back to 1f, stores U+001F and leaves the a as the next character.
      for (size_t k = digits; k >= 2 && !found; --k) {
        char16_t unit = 0;
        for (size_t i = 0; i < k; ++i) unit = static_cast<char16_t>(unit * 16 + HexValue(t_[pos_ + i]));
        if (!IsPrintableUnit(unit)) {
          put(unit);
          pos_ += k;
          found = true;
        }
      }
      if (!found) return Fail("escape of a printable unit");
    }
    return Fail("string without closing quote");
  }

  bool ReadHexList(std::vector<uint8_t>* data) {
    if (Take(u"\r\n")) return true;  // empty list
    uint8_t b;
    if (!ReadByte(&b)) return Fail("bad first byte of a list");
    data->push_back(b);
    for (;;) {
      const size_t index = data->size() - 1;
      const bool wraps = index > 0 && index % 16 == 0;
      if (wraps && !Take(u"\r\n")) return Fail("no line break after a multiple of 16");
      if (Take(u",")) {
        if (!ReadByte(&b)) return Fail("bad byte in a list");
        data->push_back(b);
        continue;
      }
      // A list of 17 bytes has used up one CR LF for the wrap and needs another to end, which
      // leaves an empty line in the file.
      if (!Take(u"\r\n")) return Fail(wraps ? "no empty line after a list ending on a break" : "list line end");
      return true;
    }
  }

  std::u16string t_;
  size_t pos_ = 0;
  std::string error_;
};

std::vector<uint8_t> StringData(const std::vector<uint8_t>& data) {
  size_t units = data.size() / 2;
  // The division drops an odd last byte, and at most one zero unit is removed: 61 00 00 00 05
  // gives two units, then one, and 61 00 remains.
  if (units > 0 && data[2 * units - 2] == 0 && data[2 * units - 1] == 0) --units;
  return std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(2 * units));
}

void Collect(const MemoryRegistry::Key& key, const std::u16string& path, std::vector<ExportedKey>* out) {
  ExportedKey block;
  block.path = path;
  for (const auto& v : key.values) {
    if (v.enum_fails) continue;
    block.values.push_back({v.name, v.type, v.type == kRegSz ? StringData(v.data) : v.data});
  }
  out->push_back(std::move(block));
  for (const auto& sub : key.subkeys) {
    // A subkey that fails to enumerate takes its whole subtree with it.
    if (!sub->enum_fails) Collect(*sub, path + u"\\" + sub->name, out);
  }
}

}  // namespace

bool ReadRegedit4(const std::string& bytes, std::vector<ExportedKey>* keys, std::string* error) {
  const std::u16string text = FromUtf8(bytes);
  // Bytes that do not survive the conversion there and back are taken as invalid.
  if (ToUtf8(text) != bytes) {
    *error = "not valid UTF-8";
    return false;
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    *error = "byte-order mark";
    return false;
  }
  Parser parser(text);
  // After a parse error the list holds the blocks completed before the fault.
  keys->clear();
  if (parser.Run(keys)) return true;
  *error = parser.error();
  return false;
}

std::vector<ExportedKey> ExpectedExport(const MemoryRegistry::Key& top, const std::u16string& path) {
  std::vector<ExportedKey> out;
  Collect(top, path, &out);
  return out;
}

std::string Describe(const std::vector<ExportedKey>& keys) {
  std::string s;
  for (const auto& k : keys) {
    s += "[" + ToUtf8(k.path) + "]\n";
    for (const auto& v : k.values) {
      s += "  " + ToUtf8(v.name) + " type " + std::to_string(v.type) + ":";
      for (uint8_t b : v.data) {
        // One space, two digits and the terminator fill this exactly.
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", b);
        s += hex;
      }
      s += "\n";
    }
  }
  return s;
}

}  // namespace vx::test
