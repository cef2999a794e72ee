/*
 * Encodes text in the system's ANSI code page with a sizing call and a converting call, then
 * decodes the result again to learn whether anything was lost.
 */
#include "send/zip_code_page_win.h"

#include <windows.h>

#include <climits>

#include "common/u16.h"

namespace vx {

bool Win32AnsiCodePage::Encode(std::u16string_view text, std::string* out, bool* lossy) {
  out->clear();
  *lossy = false;
  // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return true;
  if (text.size() > INT_MAX / 4) return false;
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int wide_len = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_ACP, 0, wide, wide_len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  if (::WideCharToMultiByte(CP_ACP, 0, wide, wide_len, out->data(), n, nullptr, nullptr) != n) return false;
  // The round trip also catches best-fit replacements (U+0101 written as 'a'),
  // which the used-default-char flag does not report.
  const int back_len = ::MultiByteToWideChar(CP_ACP, 0, out->data(), n, nullptr, 0);
  std::wstring back(static_cast<size_t>(back_len > 0 ? back_len : 0), L'\0');
  if (back_len <= 0 || ::MultiByteToWideChar(CP_ACP, 0, out->data(), n, back.data(), back_len) != back_len) {
    *lossy = true;
    // The bytes in out are complete; just their exactness could not be confirmed, so this counts
    // as lossy, not failed.
    return true;
  }
  *lossy = as_u16(back) != text;
  return true;
}

}  // namespace vx
