// UTF-16 text helpers shared by the portable core and the Win32 shell.
// The system's texts are UTF-16; on Windows wchar_t is the same 16-bit unit,
// so the shell converts at its edge with as_wcstr / as_u16 instead of copying.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD, so the output is always valid UTF-8.
std::string ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16. Invalid sequences become U+FFFD.
std::u16string FromUtf8(std::string_view text);

// Plain-ASCII widening for fixed texts and numbers.
std::u16string Ascii(std::string_view text);

// printf-style "%03d"/"%04d" numbering used for INI keys and backup names.
std::u16string ZeroPadded(unsigned value, int width);

// The text after the last backslash, or the whole text when it has none.
std::u16string_view FileNameOfPath(std::u16string_view path);

// Lowercases ASCII letters only; the system's comparisons of fixed texts need no more.
std::u16string AsciiLower(std::u16string_view text);
// Whether text ends with suffix (lowercase ASCII), ASCII letters compared without case.
bool EndsWithAsciiNoCase(std::u16string_view text, std::u16string_view suffix);

#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wchar_t is UTF-16");
inline const wchar_t* as_wcstr(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline const wchar_t* as_wcstr(const std::u16string& s) { return as_wcstr(s.c_str()); }
inline wchar_t* as_writable_wcstr(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }
inline const char16_t* as_u16cstr(const wchar_t* s) { return reinterpret_cast<const char16_t*>(s); }
inline std::u16string as_u16(std::wstring_view s) { return std::u16string(as_u16cstr(s.data()), s.size()); }
inline std::u16string as_u16(const wchar_t* s) { return s ? std::u16string(as_u16cstr(s)) : std::u16string(); }
inline std::wstring as_wstring(std::u16string_view s) {
  return std::wstring(reinterpret_cast<const wchar_t*>(s.data()), s.size());
}
#endif

}  // namespace vx
