// Names as NTFS compares them: unit by unit through its upper-case table, which
// holds Unicode's one-character (simple) mappings of the Basic Multilingual Plane.
// Two entry names that fold alike land on one file on a Windows disk.
#pragma once

#include <string>
#include <string_view>

namespace vx::report {

// The name with every UTF-16 unit upper-cased as NTFS does ("é" and "É" fold
// alike, "ß" stays, surrogates stay).
std::u16string NtfsUpper(std::u16string_view name);

}  // namespace vx::report
