/*
 * Supplies the Windows side of the configuration and file-size code: INI values, and numbers in
 * the system locale's notation. The size text comes from an overload that takes its file system,
 * unit text and number formatter as arguments; here the real ones are bound to it.
 */
#include "collect/collect_win.h"

#include "collect/file_items.h"
#include "common/u16.h"
#include "host/host.h"
#include "host/resource_ids.h"

namespace vx {

std::u16string IniConfigSource::Read(std::u16string_view section, std::u16string_view key,
                                     std::u16string_view default_value) {
  wchar_t buffer[kConfigReadBuffer];
  buffer[0] = L'\0';  // a failed read counts as empty
  // The API needs terminated strings and a view need not end in a null, so each one is copied
  // first.
  const std::wstring s = as_wstring(section), k = as_wstring(key), d = as_wstring(default_value);
  const DWORD n = ::GetPrivateProfileStringW(s.c_str(), k.c_str(), d.c_str(), buffer,
                                            static_cast<DWORD>(std::size(buffer)), as_wcstr(path_));
  return std::u16string(as_u16cstr(buffer), n < std::size(buffer) ? n : 0);
}

namespace {

// The process-wide number format, filled at first use.
const NUMBERFMTW& NumberFormat() {
  // The returned format points into these two arrays, so they must live as long as it does. A
  // failed locale query leaves the initial text in place.
  static wchar_t decimal[20] = L".";
  static wchar_t thousand[20] = L",";
  static NUMBERFMTW format = [] {
    NUMBERFMTW f = {};
    f.NumDigits = 0;
    f.LeadingZero = 0;
    f.Grouping = 3;
    f.NegativeOrder = 1;
    wchar_t buffer[20];
    if (::GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SDECIMAL, buffer, 20)) wcscpy_s(decimal, buffer);
    if (::GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_STHOUSAND, buffer, 20)) wcscpy_s(thousand, buffer);
    f.lpDecimalSep = decimal;
    f.lpThousandSep = thousand;
    return f;
  }();
  return format;
}

}  // namespace

std::u16string FormatNumberText(const std::u16string& digits) {
  wchar_t out[198];
  // The flags must be 0 when a format is passed. With the initial separators "1234567" becomes
  // "1,234,567".
  const int n = ::GetNumberFormatW(LOCALE_SYSTEM_DEFAULT, 0, as_wcstr(digits), &NumberFormat(), out,
                                   static_cast<int>(std::size(out)));
  return n > 0 ? as_u16(out) : digits;
}

bool FormatFileSizeText(const std::u16string& path, std::u16string* size_text) {
  return FormatFileSizeText(NativeFileSystem(), path, as_u16(GetStringResource(IDS_SIZE_UNIT)), FormatNumberText,
                            size_text);
}

}  // namespace vx
