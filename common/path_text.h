// A name read from a folder listing as the portable core's UTF-16 text.
#pragma once

#include <filesystem>
#include <string>

#include "common/u16.h"

namespace vx {

// The path as UTF-16. False when it is no text: a POSIX name may hold any bytes
// (Latin-1 names from old shares or unpacked mail); *out then has U+FFFD in place
// of each bad sequence, fit to be displayed but not to open the file by.
inline bool PathText(const std::filesystem::path& path, std::u16string* out) {
#ifdef _WIN32
  *out = as_u16(path.native());
  return true;
#else
  *out = FromUtf8(path.native());
  return ToUtf8(*out) == path.native();
#endif
}

}  // namespace vx
