// Which UTF-16 code units the registry export writes as themselves and which it
// escapes. The same fixed table on every platform, so native and Windows builds
// write identical files.
#pragma once

namespace vx {

// U+0020..U+007E printable, U+0000..U+001F and U+007F..U+009F not; from U+00A0 up every
// assigned unit except controls, format characters, surrogate halves (judged alone),
// private use and the line and paragraph separators (Unicode 14 categories).
bool IsPrintableUnit(char16_t unit);

}  // namespace vx
