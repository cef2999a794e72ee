#include "common/program_name.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "common/u16.h"

namespace vx {
namespace {

constexpr std::u16string_view kDevices[] = {u"con", u"prn", u"aux", u"nul", u"conin$", u"conout$"};
constexpr std::u16string_view kForbidden = u"<>\"|?*";

bool IsDeviceName(std::u16string_view base) {
  const std::u16string lower = AsciiLower(base);
  if (std::find(std::begin(kDevices), std::end(kDevices), lower) != std::end(kDevices)) return true;
  // COM1-9 and LPT1-9; Windows also treats the superscript digits 1, 2 and 3 so.
  if (lower.size() != 4 || (lower.compare(0, 3, u"com") != 0 && lower.compare(0, 3, u"lpt") != 0)) return false;
  const char16_t digit = lower[3];
  return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
}

}  // namespace

std::u16string_view ProgramFileName(std::u16string_view argument) {
  const size_t separator = argument.find_last_of(u"\\/:");
  return separator == std::u16string_view::npos ? argument : argument.substr(separator + 1);
}

bool IsUsableProgramName(std::u16string_view name) {
  // Windows drops trailing dots and spaces from a file name.
  const size_t end = name.find_last_not_of(u". ");
  if (end == std::u16string_view::npos) return false;
  for (const char16_t c : name) {
    if (c < 0x20 || kForbidden.find(c) != std::u16string_view::npos) return false;
  }
  // The device is named by the text before the first dot, spaces before it ignored.
  std::u16string_view base = name.substr(0, name.find(u'.'));
  const size_t base_end = base.find_last_not_of(u' ');
  base = base_end == std::u16string_view::npos ? std::u16string_view() : base.substr(0, base_end + 1);
  return !IsDeviceName(base);
}

}  // namespace vx
