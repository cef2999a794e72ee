// The Windows-1252 code page, the ANSI code page of Western Windows: the decoder
// that the viewer, the archive reader and vxreport fall back on where no
// system conversion exists (the native tools, the tests).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vx {

// Decodes bytes of the thread's ANSI code page into UTF-16.
using AnsiDecoder = std::function<std::u16string(std::string_view ansi)>;

// Windows-1252 to UTF-16, with the five unassigned bytes mapped to the C1
// controls of the same value, as the Windows conversion does.
std::u16string DecodeWindows1252(std::string_view ansi);

}  // namespace vx
