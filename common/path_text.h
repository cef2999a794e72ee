// A name read from a folder listing as the portable core's UTF-16 text.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/u16.h"

namespace vx {

#ifdef _WIN32
// The path as UTF-16.
inline bool PathText(const std::filesystem::path& path, std::u16string* out) {
  *out = as_u16(path.native());
  return true;
}
#else
// A POSIX name as UTF-16. False when it is no text: a POSIX name may hold any
// bytes (Latin-1 names from old shares or unpacked mail); *out then has U+FFFD in
// place of each bad sequence, fit to be displayed but not to open the file by.
inline bool PathText(const std::string& bytes, std::u16string* out) {
  // Most names are ASCII: widened as they stand, with no round trip to check.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out->assign(bytes.begin(), bytes.end());
    return true;
  }
  *out = FromUtf8(bytes);
  return ToUtf8(*out) == bytes;
}
inline bool PathText(const std::filesystem::path& path, std::u16string* out) { return PathText(path.native(), out); }
#endif

}  // namespace vx
