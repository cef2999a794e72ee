/*
 * Turns UTF-16 text into Windows-1252 bytes: Encode asks EncodeChar for the byte of each unit, and
 * where there is none it writes '?' and reports the text as lossy.
 */
#include "send/zip_code_page.h"

#include <cstdint>

namespace vx {
namespace {

// Characters of bytes 0x80..0x9F in Windows-1252; 0 where the byte is undefined.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool EncodeChar(char16_t c, char* byte) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    *byte = static_cast<char>(c);
    return true;
  }
  // The index gives the byte: U+2122 sits at 25, so it becomes 0x99. U+0080 to U+009F are not in
  // the table and count as unmapped.
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] != 0 && kHighControls[i] == c) {
      *byte = static_cast<char>(0x80 + i);
      return true;
    }
  }
  return false;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

bool Windows1252CodePage::Encode(std::u16string_view text, std::string* out, bool* lossy) {
  out->clear();
  *lossy = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char byte = '?';
    // byte still holds '?' when this fails. A lone surrogate also costs one '?'.
    if (!EncodeChar(text[i], &byte)) {
      *lossy = true;
      // One substitute per character, not per UTF-16 unit.
      if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) ++i;
    }
    out->push_back(byte);
  }
  return true;
}

}  // namespace vx
