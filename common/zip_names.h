// Entry names of ZIP archives, shared by the archive writer and the desk's
// reader, which must agree on what a name may hold.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// Makes an entry name safe to store: '\' becomes '/', and drive prefixes, empty,
// "." and ".." segments are dropped, so no extractor writes outside its folder.
std::u16string ZipSafeEntryName(std::u16string_view name);

}  // namespace vx
