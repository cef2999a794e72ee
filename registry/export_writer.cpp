/*
 * Writes a registry key with all its values and subkeys to a REGEDIT4 text file in UTF-8. A
 * textual path is split into root and subkey, the file is created, and a depth-first walk formats
 * each key as a header line, its values and then its subkeys. All output passes through the buffer
 * of one ExportFile, and a failed write leaves the walk as an exception. The buffer must be
 * flushed before the writer is closed, and the file is kept only if walk, flush and close all
 * succeed.
 */
#include "registry/export_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "registry/printable.h"

namespace vx {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendAscii(ExportFile& file, std::string_view text) { file.Append(text.data(), text.size()); }

// "\%02x": at least two lowercase digits.
void AppendEscape(std::u16string& out, char16_t unit) {
  out += u'\\';
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (unit >> shift) & 0xF;
    // Leading zeros are skipped except in the last two places: 0x000A gives \0a, 0x0100 gives \100
    // and 0x1234 gives \1234.
    if (digit || started || shift <= 4) {
      out += static_cast<char16_t>(kHexDigits[digit]);
      started = true;
    }
  }
}

// String body: the data as UTF-16 units, without the terminating NUL, each unit escaped
// or written by itself, then the closing quote. An odd last byte forms no unit.
void WriteStringBody(ExportFile& file, const uint8_t* data, size_t size) {
  size_t units = size / 2;
  // Only a NUL is a terminator: data stored without one keeps its last character.
  if (units > 0 && data[2 * (units - 1)] == 0 && data[2 * (units - 1) + 1] == 0) --units;
  // This buffer belongs to the file object and is reused from value to value, so its content holds
  // only until the next string is written.
  std::u16string& text = file.scratch();
  text.clear();
  for (size_t i = 0; i < units; ++i) {
    // Units are stored low byte first: 41 00 is 0x0041. Putting them together from bytes also
    // works where data is not aligned for char16_t.
    const auto c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (c == u'\\' || c == u'"') {
      text += u'\\';
      text += c;
    } else if (IsPrintableUnit(c)) {
      text += c;
    } else {
      AppendEscape(text, c);
    }
  }
  text += u'"';
  WriteUtf8Text(file, text);
}

// All bytes from the last to the first, two digits each.
void WriteReversedBytes(ExportFile& file, const uint8_t* data, size_t size) {
  char pair[2];
  // Turns a little-endian number into its usual notation: 78 56 34 12 is written as 12345678.
  // Other sizes give two digits per byte, and an empty value gives none.
  for (size_t i = size; i-- > 0;) {
    pair[0] = kHexDigits[data[i] >> 4];
    pair[1] = kHexDigits[data[i] & 0xF];
    file.Append(pair, 2);
  }
}

// Bytes separated by commas, with a line break after every index that is a non-zero multiple
// of 16: 17 bytes on the first line, 16 on each later one.
void WriteHexList(ExportFile& file, const uint8_t* data, size_t size) {
  // Room for the longest piece: comma, two digits, CR and LF.
  char piece[5];
  for (size_t i = 0; i < size; ++i) {
    size_t n = 0;
    if (i > 0) piece[n++] = ',';
    piece[n++] = kHexDigits[data[i] >> 4];
    piece[n++] = kHexDigits[data[i] & 0xF];
    if (i > 0 && i % 16 == 0) {
      piece[n++] = '\r';
      piece[n++] = '\n';
    }
    file.Append(piece, n);
  }
}

// Begins with the quote that closes the value's name. For a string it also opens the quote that
// WriteStringBody closes, so the two must change together.
void WriteTypePrefix(ExportFile& file, uint32_t type) {
  switch (type) {
    case kRegSz:
      AppendAscii(file, "\"=\"");
      return;
    case kRegBinary:
      AppendAscii(file, "\"=hex:");
      return;
    case kRegDword:
      AppendAscii(file, "\"=dword:");
      return;
    default: {
      // hex(%x); REG_EXPAND_SZ lands here too, as hex(2) with the bytes of its text.
      char prefix[24] = "\"=hex(";
      size_t n = 6;
      bool started = false;
      for (int shift = 28; shift >= 0; shift -= 4) {
        const unsigned digit = (type >> shift) & 0xF;
        // The last digit is always written, so type 0 gives hex(0). With eight digits the prefix
        // takes 16 of the 24 characters.
        if (digit || started || shift == 0) {
          prefix[n++] = kHexDigits[digit];
          started = true;
        }
      }
      prefix[n++] = ')';
      prefix[n++] = ':';
      file.Append(prefix, n);
      return;
    }
  }
}

// A key that is too deep, cannot be opened or cannot be queried ends the whole export with false,
// while a single value or subkey that cannot be enumerated is skipped.
bool WriteKeyTreeAt(RegistryReader& registry, ExportFile& file, std::u16string_view parent_path, RegistryKey parent,
                    std::u16string_view name, int depth) {
  if (depth > kMaxRegistryKeyDepth) return false;
  RegistryKey opened = kNoRegistryKey;
  if (!registry.OpenKey(parent, std::u16string(name), &opened)) return false;
  ScopedRegistryKey key(registry, opened);
  RegistryKeyInfo info;
  if (!registry.QueryKeyInfo(key.get(), &info)) return false;

  // One name buffer serves values and subkeys; both buffers have one unit to spare.
  const uint64_t longest_name = std::max(info.max_value_name, info.max_subkey_name);
  constexpr uint64_t kMaxCapacity = std::numeric_limits<uint32_t>::max();
  // Computed in 64 bits, because a reported length of 0xFFFFFFFF plus one would wrap to 0 in 32
  // bits and leave an empty buffer.
  if (longest_name + 1 > kMaxCapacity || uint64_t{info.max_value_data} + 1 > kMaxCapacity) return false;
  const auto name_capacity = static_cast<uint32_t>(longest_name + 1);
  const auto data_capacity = static_cast<uint32_t>(info.max_value_data + 1);
  std::vector<char16_t> name_buffer(name_capacity);
  std::vector<uint8_t> data_buffer(data_capacity);

  std::u16string path;
  path.reserve(parent_path.size() + 1 + name.size());
  path.append(parent_path).append(1, u'\\').append(name);
  AppendAscii(file, "\r\n[");
  WriteUtf8Text(file, path);
  AppendAscii(file, "]\r\n");

  // Values come before subkeys: a value belongs to the last header written, so after a subkey it
  // would land under the wrong key.
  for (uint32_t i = 0; i < info.value_count; ++i) {
    // The lengths go in as capacity and come back as actual size, so they are set anew for each
    // entry.
    uint32_t name_length = name_capacity;
    uint32_t type = 0;
    uint32_t size = data_capacity;
    if (!registry.EnumValue(key.get(), i, name_buffer.data(), &name_length, &type, data_buffer.data(), &size)) continue;
    if (name_length >= name_capacity || size > data_capacity) continue;  // a reader that broke its contract
    WriteRegistryValue(file, std::u16string_view(name_buffer.data(), name_length), type, data_buffer.data(), size);
  }
  for (uint32_t i = 0; i < info.subkey_count; ++i) {
    uint32_t name_length = name_capacity;
    if (!registry.EnumKey(key.get(), i, name_buffer.data(), &name_length)) continue;
    if (name_length >= name_capacity) continue;
    const std::u16string subkey(name_buffer.data(), name_length);
    if (!WriteKeyTreeAt(registry, file, path, key.get(), subkey, depth + 1)) return false;
  }
  return true;
}

}  // namespace

// At least one byte, since with an empty buffer AppendSlow would copy nothing and loop forever.
ExportFile::ExportFile(FileWriter& writer, size_t buffer_size) : writer_(writer), buffer_(std::max<size_t>(buffer_size, 1)) {}

// Splits input larger than the free space: with a buffer of 4, ten bytes go out as 4 and 4, and 2
// stay buffered.
void ExportFile::AppendSlow(const char* bytes, size_t n) {
  while (n > 0) {
    if (used_ == buffer_.size()) Flush();
    const size_t k = std::min(n, buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, bytes, k);
    used_ += k;
    bytes += k;
    n -= k;
  }
}

void ExportFile::Flush() {
  if (used_ == 0) return;
  const size_t n = used_;
  // Reset before the write, so that after a failure the same bytes are not sent a second time.
  used_ = 0;
  if (!writer_.Write(buffer_.data(), n)) throw false;
}

void WriteUtf8Text(ExportFile& file, std::u16string_view text) {
  char out[4];
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c < 0x80) {
      const char ascii = static_cast<char>(c);
      file.Append(&ascii, 1);
      continue;
    }
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate
    // without its partner becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    size_t n;
    if (c < 0x800) {
      out[0] = static_cast<char>(0xC0 | (c >> 6));
      out[1] = static_cast<char>(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      out[0] = static_cast<char>(0xE0 | (c >> 12));
      out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (c & 0x3F));
      n = 3;
    } else {
      out[0] = static_cast<char>(0xF0 | (c >> 18));
      out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[3] = static_cast<char>(0x80 | (c & 0x3F));
      n = 4;
    }
    file.Append(out, n);
  }
}

// Writes one complete line: the dword 1 named Count becomes "Count"=dword:00000001.
void WriteRegistryValue(ExportFile& file, std::u16string_view name, uint32_t type, const uint8_t* data,
                        size_t size) {
  AppendAscii(file, "\"");
  WriteUtf8Text(file, name);
  WriteTypePrefix(file, type);
  switch (type) {
    case kRegSz:
      WriteStringBody(file, data, size);
      break;
    case kRegDword:
      WriteReversedBytes(file, data, size);
      break;
    default:
      WriteHexList(file, data, size);
      break;
  }
  AppendAscii(file, "\r\n");
}

bool WriteRegistryKeyTree(RegistryReader& registry, ExportFile& file, std::u16string_view parent_path,
                          RegistryKey parent, std::u16string_view name) {
  return WriteKeyTreeAt(registry, file, parent_path, parent, name, 1);
}

bool ExportRegistryKey(RegistryReader& registry, FileSystem& files, RegistryRoot root,
                       const std::u16string& subkey_path, const std::u16string& file_name, size_t buffer_size) {
  const int root_index = static_cast<int>(root);
  // An enum variable can hold a number outside its named values, so the range is checked before
  // the root is used.
  if (root_index < 0 || root_index >= kRegistryRootCount) return false;
  if (subkey_path.empty() || file_name.empty()) return false;
  std::unique_ptr<FileWriter> writer = files.Create(file_name, Share::ReadWrite);
  if (!writer) return false;
  bool ok = false;
  try {
    ExportFile file(*writer, buffer_size);
    AppendAscii(file, "REGEDIT4\r\n");
    ok = WriteRegistryKeyTree(registry, file, RegistryRootName(root), PredefinedRegistryKey(root), subkey_path);
    // Flushed inside the try block because this last write can throw as well.
    if (ok) file.Flush();
  } catch (...) {
    // A failed write throws false; a failed allocation or a throwing reader ends the export the same way.
    ok = false;
  }
  // What the writer still held counts as much as what was written before.
  if (!writer->Close()) ok = false;
  // The writer goes first, so that the file is no longer held open when it is removed.
  writer.reset();
  if (!ok) files.Remove(file_name);
  return ok;
}

bool ExportRegistryKeyPath(RegistryReader& registry, FileSystem& files, const std::u16string& key_path,
                           const std::u16string& file_name, size_t buffer_size) {
  if (key_path.empty() || file_name.empty()) return false;
  RegistryRoot root;
  std::u16string subkey_path;
  if (!ParseRegistryKeyPath(key_path, &root, &subkey_path)) return false;
  return ExportRegistryKey(registry, files, root, subkey_path, file_name, buffer_size);
}

}  // namespace vx
