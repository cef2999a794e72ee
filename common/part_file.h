// Files written whole or not at all: the bytes go to a part file beside the
// target, which is moved over the target only when complete.
#pragma once

#include <memory>
#include <string>

#include "common/file_io.h"

namespace vx {

// The temporary file that a file is written to before it is moved onto target:
// target + ".vxpart", else target + ".2.vxpart" and on, each created anew (never
// through a link, never over a file). Null when no such name can be created;
// *part is then the first name tried.
std::unique_ptr<FileWriter> CreatePartFile(FileSystem& files, const std::u16string& target, std::u16string* part);

}  // namespace vx
