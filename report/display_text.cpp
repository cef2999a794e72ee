#include "report/display_text.h"

#include "common/u16.h"

namespace vx::report {

bool IsHiddenOnDisplay(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  // Cc, Zl and Zp, and the Cf characters that draw nothing of their own
  // (Unicode's general categories; the Arabic and Syriac number signs, which draw, are left).
  static constexpr Range kHidden[] = {
      {0x0000, 0x001F},    // C0 controls, escape among them
      {0x007F, 0x009F},    // DEL and C1 controls (0x9B is a one-byte CSI to some terminals)
      {0x00AD, 0x00AD},    // soft hyphen
      {0x061C, 0x061C},    // Arabic letter mark
      {0x180E, 0x180E},    // Mongolian vowel separator
      {0x200B, 0x200F},    // zero-width space, non-joiner, joiner; left-to-right and right-to-left marks
      {0x2028, 0x202E},    // line and paragraph separators; bidi embeddings, pop and overrides
      {0x2060, 0x206F},    // word joiner, invisible operators, bidi isolates, deprecated format characters
      {0xFEFF, 0xFEFF},    // zero-width no-break space (byte-order mark)
      {0xFFF9, 0xFFFB},    // interlinear annotation
      {0x1D173, 0x1D17A},  // musical formatting
      {0xE0000, 0xE007F},  // tag characters, which hide ASCII text in plain sight
  };
  for (const Range& r : kHidden) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

std::u16string ReplaceHidden(std::u16string_view text, char16_t with) {
  std::u16string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    size_t units = 1;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      units = 2;
    }
    if (IsHiddenOnDisplay(c)) {
      shown += with;
    } else {
      shown.append(text.substr(i, units));
    }
    i += units - 1;
  }
  return shown;
}

// ToUtf8 turns an unpaired surrogate into U+FFFD.
std::string DisplayText(std::u16string_view text) { return ToUtf8(ReplaceHidden(text, u'?')); }

}  // namespace vx::report
