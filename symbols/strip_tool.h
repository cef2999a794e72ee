// Runs the strip tool of the image's machine as a child process, without a shell.
#pragma once

#include <string>

namespace vx::symbols {

// Writes a copy of input without its debug sections and symbol table to output
// and leaves input as it is. Tries the MinGW binutils strip of the machine,
// then llvm-objcopy-14. False with *error (the tool's exit status or why it
// could not start) when no tool succeeded.
bool StripTo(const std::string& input, const std::string& output, bool x64, std::string* error);

}  // namespace vx::symbols
