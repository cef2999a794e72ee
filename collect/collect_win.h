// Win32 side of the collectors: the INI file through GetPrivateProfileStringW and
// the locale's number format.
#pragma once

#include <windows.h>

#include <string>

#include "collect/config.h"

namespace vx {

// Reads one initialisation file with GetPrivateProfileStringW into a 1990-character buffer.
class IniConfigSource : public ConfigSource {
 public:
  explicit IniConfigSource(std::u16string path) : path_(std::move(path)) {}
  std::u16string Read(std::u16string_view section, std::u16string_view key,
                      std::u16string_view default_value) override;

 private:
  std::u16string path_;
};

// The number in the system locale's format: no decimals, groups of three, the system
// default locale's decimal and thousands separators; the input when formatting fails.
std::u16string FormatNumberText(const std::u16string& digits);

// The size text of a report item (kilobytes, locale digits, string 2330); false when the
// file is missing, cannot be opened (with read and write sharing) or is empty.
bool FormatFileSizeText(const std::u16string& path, std::u16string* size_text);

}  // namespace vx
