/*
 * Converts text between UTF-16 and UTF-8 and offers small helpers for padding, file names and
 * ASCII case, all without a locale or shared state. Neither conversion reports an error: malformed
 * input becomes U+FFFD, so a caller that must know converts back and compares, as PathText does.
 */
#include "common/u16.h"

namespace vx {

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low
      // half is then skipped.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    uint32_t c = 0xFFFD;
    // Unless a whole sequence is recognised, one byte is used up and decoding resumes at the next.
    // In "caf\xe9.vxc" the E9 becomes U+FFFD and the dot after it survives.
    size_t len = 1;
    auto cont = [&](size_t k) {
      return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    };
    auto bits = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b < 0xE0 && cont(1)) {
      c = ((b & 0x1Fu) << 6) | bits(1);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
      c = ((b & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
      len = 3;
      // Overlong forms and encoded surrogates are refused, yet all three bytes are used up: ED A0
      // 80 gives a single U+FFFD.
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    } else if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
      c = ((b & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
      len = 4;
      if (c < 0x10000 || c > 0x10FFFF) c = 0xFFFD;
    }
    i += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      // The reverse of the pairing in ToUtf8: 0x1F600 less 0x10000 is 0xF600, which splits into
      // 0x3D and 0x200, giving D83D DE00.
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Widens char by char without decoding, so the text must be ASCII.
std::u16string Ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::u16string ZeroPadded(unsigned value, int width) {
  std::u16string digits = Ascii(std::to_string(value));
  // Pads but never cuts: 7 at width 3 gives "007", while 1234 stays as it is.
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), u'0');
  return digits;
}

// Only a backslash separates here. The result points into path's own text and must not outlive it.
std::u16string_view FileNameOfPath(std::u16string_view path) {
  const size_t pos = path.rfind(u'\\');
  return pos == std::u16string_view::npos ? path : path.substr(pos + 1);
}

bool EndsWithAsciiNoCase(std::u16string_view text, std::u16string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::u16string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    // Only the text is lowered, so suffix must be given in lower case: ".EXE" would match nothing.
    const char16_t c = tail[i] >= u'A' && tail[i] <= u'Z' ? static_cast<char16_t>(tail[i] - u'A' + u'a') : tail[i];
    if (c != suffix[i]) return false;
  }
  return true;
}

std::u16string AsciiLower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

}  // namespace vx
