// The crashed program's name as the command line gives it: only its final
// file-name part is used, and a name that cannot be a program's file name is
// refused before anything is collected or written.
#pragma once

#include <string_view>

namespace vx {

// The text after the last '\', '/' or ':' of the argument (the whole argument
// when it has none), so that no folder part can move the archive elsewhere.
std::u16string_view ProgramFileName(std::u16string_view argument);

// False for a name that would not name a file of its own in a folder: empty
// (or only dots and spaces), holding a character Windows forbids in file names,
// or a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$,
// CONOUT$) with any extension, in any case, with trailing spaces.
bool IsUsableProgramName(std::u16string_view name);

}  // namespace vx
