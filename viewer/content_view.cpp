/*
 * Turns the start of a file into the text the content view shows, without any window calls.
 * LoadItemContent reads into a zero-filled buffer and hands the bytes to ContentFromBytes, which
 * tests a sample with IsTextBuffer and then either decodes the text or builds a dump with
 * HexDumpText. Each failure returns before the caller's content is written. The key filter stands
 * apart from this path and keeps no state.
 */
#include "viewer/content_view.h"

#include <algorithm>
#include <vector>

namespace vx {
namespace {

constexpr uint32_t kTextTestMaxBytes = 10000;
// 12 characters for the offset with its "0x" and ": ", 4 * 9 for the groups, 16 for the characters
// and 2 for the line end.
constexpr size_t kDumpLineChars = 66;

bool IsControlTextByte(uint8_t byte) { return byte >= 0x09 && byte <= 0x0D; }

void AppendHex32(uint32_t value, std::u16string* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4) *out += static_cast<char16_t>(kDigits[(value >> shift) & 0xF]);
}

}  // namespace

bool IsTextBuffer(const uint8_t* bytes, uint32_t length, int limit, uint8_t lowest, uint8_t highest) {
  const auto low = static_cast<int8_t>(lowest);
  const auto high = static_cast<int8_t>(highest);
  if (bytes == nullptr || length == 0 || limit == 0 || low >= high) return false;
  const uint32_t examined = std::min(length, kTextTestMaxBytes);
  for (uint32_t i = 0; i < examined; ++i) {
    const auto value = static_cast<int8_t>(bytes[i]);
    if ((value >= low && value <= high) || IsControlTextByte(bytes[i])) continue;
    // With a limit of 5 the fifth non-text byte brings it to 0 and ends the test.
    if (--limit == 0) return false;
  }
  return true;
}

std::u16string HexDumpText(const uint8_t* bytes, size_t count) {
  const size_t lines = count / 16 + 1;
  std::u16string out;
  out.reserve(lines * kDumpLineChars + 2);
  auto at = [&](size_t offset) -> uint8_t { return offset < count ? bytes[offset] : 0; };
  for (size_t line = 0; line < lines; ++line) {
    const size_t base = line * 16;
    out += u"0x";
    AppendHex32(static_cast<uint32_t>(base), &out);
    out += u": ";
    for (size_t group = 0; group < 4; ++group) {
      const size_t g = base + group * 4;
      // The first byte becomes the lowest, so 41 42 43 44 prints as 44434241. Each byte is widened
      // before its shift, since shifting a promoted int by 24 could reach the sign bit.
      const uint32_t value = static_cast<uint32_t>(at(g)) | static_cast<uint32_t>(at(g + 1)) << 8 |
                             static_cast<uint32_t>(at(g + 2)) << 16 | static_cast<uint32_t>(at(g + 3)) << 24;
      AppendHex32(value, &out);
      out += u' ';
    }
    for (size_t k = 0; k < 16; ++k) {
      const uint8_t b = at(base + k);
      out += (b >= 0x20 && b <= 0x7E) ? static_cast<char16_t>(b) : u'.';
    }
    out += u"\r\n";
  }
  out += u"\r\n";
  return out;
}

uint32_t ContentReadSize(uint64_t file_size) {
  // The minimum is taken in 64 bits, so the narrowing cast sees at most 65536.
  return static_cast<uint32_t>(std::min<uint64_t>(file_size, kContentReadLimit));
}

ItemContent ContentFromBytes(const uint8_t* bytes, size_t count, const AnsiDecoder& decode) {
  // The test always looks at a 100-byte sample; past the content it sees the
  // read buffer's zero bytes, each of them a non-text byte.
  uint8_t sample[kContentSampleLength] = {};
  std::copy_n(bytes, std::min<size_t>(count, kContentSampleLength), sample);
  ItemContent content;
  if (IsTextBuffer(sample, kContentSampleLength, kContentNonTextLimit, 0x20, 0x7E)) {
    const auto* chars = reinterpret_cast<const char*>(bytes);
    const size_t text_length = std::find(chars, chars + count, '\0') - chars;
    content.text = decode(std::string_view(chars, text_length));
  } else {
    content.text = HexDumpText(bytes, count);
    content.hex_dump = true;
  }
  return content;
}

bool LoadItemContent(FileSystem& files, const std::u16string& path, const AnsiDecoder& decode, ItemContent* out) {
  if (!files.Exists(path)) return false;
  const std::unique_ptr<FileReader> reader = files.OpenRead(path, Share::ReadWrite);
  uint64_t size = 0;
  if (!reader || !reader->Size(&size) || size == 0) return false;
  const uint32_t n = ContentReadSize(size);
  std::vector<uint8_t> buffer(static_cast<size_t>(n) + kContentReadPadding, 0);
  size_t count = 0;
  while (count < n) {
    size_t got = 0;
    if (!reader->Read(buffer.data() + count, n - count, &got)) return false;
    // The file ended before its reported size; the bytes read so far are still shown.
    if (got == 0) break;
    count += got;
  }
  if (count == 0) return false;
  *out = ContentFromBytes(buffer.data(), count, decode);
  return true;
}

bool ContentViewSwallowsKey(unsigned virtual_key, bool control_down) {
  const unsigned k = virtual_key;
  // Must come before the range 0x30 to 0x5A, which contains 0x43 and would swallow Ctrl+C.
  if (k == 0x43) return !control_down;
  if (k == 0x08 || k == 0x20 || k == 0x2E) return true;
  if (k >= 0x30 && k <= 0x5A) return true;
  if (k >= 0x60 && k <= 0x6F) return true;
  return k >= 0xB8;
}

}  // namespace vx
