/*
 * Turns JSON text into a tree of JsonValue by recursive descent, in one pass and without tokens.
 * Value picks a reader from the first byte, and Object and Array call it again for what they hold.
 * The readers share one cursor, at_, and each leaves it just past what it accepted. On failure the
 * cursor stays where reading stopped and false passes straight up to Document, which turns that
 * position into the byte offset of the message.
 */
#include "report/json_reader.h"

#include <cstdlib>

namespace vx::report {
namespace {

class Parser {
 public:
  Parser(std::string_view text, const JsonLimits& limits) : s_(text), limits_(limits) {}

  bool Document(JsonValue* v, std::string* error) {
    SkipSpace();
    bool ok = Value(v, 0);
    if (ok) {
      SkipSpace();
      if (at_ != s_.size()) ok = Fail("text after the value");
    }
    // Only a failure writes *error. The offset can be one past the bad byte where that byte was
    // already consumed, as in a bad escape.
    if (!ok) *error = error_ + " at byte " + std::to_string(at_);
    return ok;
  }

 private:
  bool Fail(const char* what) {
    if (error_.empty()) error_ = what;
    return false;
  }

  void SkipSpace() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }

  // At the end of the text substr comes back shorter than word, so a cut-off "tru" compares
  // unequal. What follows the word is left to the caller: "truex" fails there.
  bool Literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return Fail("not a JSON value");
    at_ += word.size();
    return true;
  }

  // Leading space must already be skipped by the caller. Containers count as values too, so
  // "[0,0]" uses three of max_values.
  bool Value(JsonValue* v, size_t depth) {
    if (++values_ > limits_.max_values) return Fail("too many values");
    if (at_ >= s_.size()) return Fail("unexpected end");
    switch (s_[at_]) {
      // Depth grows only here and for arrays. The outermost container has depth 1, so with
      // max_depth 8 the ninth nested bracket is refused, which also bounds the recursion.
      case '{': return Object(v, depth + 1);
      case '[': return Array(v, depth + 1);
      case '"': v->kind = JsonValue::Kind::kString; return String(&v->text);
      case 't': v->kind = JsonValue::Kind::kBool; v->boolean = true; return Literal("true");
      case 'f': v->kind = JsonValue::Kind::kBool; v->boolean = false; return Literal("false");
      case 'n': v->kind = JsonValue::Kind::kNull; return Literal("null");
      default: v->kind = JsonValue::Kind::kNumber; return Number(&v->number);
    }
  }

  bool Object(JsonValue* v, size_t depth) {
    if (depth > limits_.max_depth) return Fail("nested too deeply");
    v->kind = JsonValue::Kind::kObject;
    ++at_;
    SkipSpace();
    if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
    for (;;) {
      SkipSpace();
      std::string name;
      // A comma leads back here, so a trailing one, as in {"a": 1,}, is refused for want of a
      // name.
      if (at_ >= s_.size() || s_[at_] != '"') return Fail("expected a member name");
      if (!String(&name)) return false;
      SkipSpace();
      if (at_ >= s_.size() || s_[at_] != ':') return Fail("expected ':'");
      ++at_;
      SkipSpace();
      // The member is added first and its value parsed in place. The pointer holds because nothing
      // else is added to v->members until Value returns.
      v->members.emplace_back(std::move(name), JsonValue());
      if (!Value(&v->members.back().second, depth)) return false;
      SkipSpace();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
      return Fail("expected ',' or '}'");
    }
  }

  bool Array(JsonValue* v, size_t depth) {
    if (depth > limits_.max_depth) return Fail("nested too deeply");
    v->kind = JsonValue::Kind::kArray;
    ++at_;
    SkipSpace();
    if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
    for (;;) {
      SkipSpace();
      v->items.emplace_back();
      // After a trailing comma Value meets the ']' and Number refuses it: "[1,]" fails at byte 3.
      if (!Value(&v->items.back(), depth)) return false;
      SkipSpace();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
      return Fail("expected ',' or ']'");
    }
  }

  bool Hex4(uint32_t* unit) {
    // The subtraction cannot wrap, since at_ never passes the end.
    if (s_.size() - at_ < 4) return Fail("short \\u escape");
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return Fail("bad \\u escape");
      *unit = *unit << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate; String sees to both. 0x20AC takes
  // the three-byte branch and gives E2 82 AC.
  static void PutUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | cp >> 6);
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | cp >> 12);
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | cp >> 18);
      *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool String(std::string* out) {
    ++at_;  // the opening quote
    for (;;) {
      if (at_ >= s_.size()) return Fail("unterminated string");
      // Unsigned, because with a signed char UTF-8 bytes from 0x80 up would be negative and be
      // refused as control characters below.
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') return ++at_, true;
      if (c < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        *out += static_cast<char>(c);
        ++at_;
        continue;
      }
      if (++at_ >= s_.size()) return Fail("unterminated string");
      const char e = s_[at_++];
      switch (e) {
        case '"': case '\\': case '/': *out += e; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          uint32_t unit = 0;
          if (!Hex4(&unit)) return false;
          // A lone surrogate becomes U+FFFD, as the rest of vxreport turns bad UTF-16 into text.
          if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(at_, 2) == "\\u") {
            const size_t back = at_;
            at_ += 2;
            uint32_t low = 0;
            if (!Hex4(&low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              PutUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
              break;
            }
            // The second escape is no low half, so step back and let the loop decode it by itself;
            // it may start a pair of its own.
            at_ = back;
          }
          PutUtf8(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit, out);
          break;
        }
        default: return Fail("bad escape");
      }
    }
  }

  bool Number(double* out) {
    const size_t start = at_;
    auto digits = [&] {
      const size_t from = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      return at_ > from;
    };
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    // A leading zero ends the integer part, so "01" stops after the 0 and the 1 is left for the
    // caller to refuse.
    if (at_ < s_.size() && s_[at_] == '0') ++at_;
    else if (!digits()) return Fail("not a JSON value");
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (!digits()) return Fail("bad number");
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return Fail("bad number");
    }
    // The grammar is checked above; strtod needs a terminated copy of just the number.
    *out = std::strtod(std::string(s_.substr(start, at_ - start)).c_str(), nullptr);
    return true;
  }

  std::string_view s_;
  // A reference, so the limits must outlive the parser; ParseJson uses it up within one
  // expression.
  const JsonLimits& limits_;
  size_t at_ = 0;
  size_t values_ = 0;
  std::string error_;
};

}  // namespace

// The pointer leads into members and lasts only until that vector changes.
const JsonValue* JsonValue::Find(std::string_view name) const {
  if (kind != Kind::kObject) return nullptr;
  for (const auto& m : members) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

// The value is cleared first because the readers append to it. After a failure it holds whatever
// was read up to there.
bool ParseJson(std::string_view text, JsonValue* value, std::string* error, const JsonLimits& limits) {
  *value = JsonValue();
  return Parser(text, limits).Document(value, error);
}

}  // namespace vx::report
