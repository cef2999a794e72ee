// The vxsym command line:
//   vxsym --out STORE [--strip] [--force] FILE...
//   vxsym --out STORE [--strip] [--force] --pdb PDB FILE
//   vxsym --help
// writes each PE binary's symbol file into the store, from its DWARF or from
// the PDB its CodeView record names (refused unless GUID and age match); with --strip it also
// strips each FILE in place and the symbol file carries the stripped binary's
// identity. A stored file of the same identity with more functions is kept
// unless --force.
#pragma once

#include <string>
#include <vector>

namespace vx::symbols {

enum VxsymExit : int {
  kVxsymOk = 0,
  kVxsymUsage = 1,
  kVxsymFailed = 2,  // at least one FILE could not be read, stripped or stored
};

// Runs one command (args without the program name) on the real file system.
// out gets one line per symbol file written, err one line per fault.
int RunVxsym(const std::vector<std::string>& args, std::string* out, std::string* err);

}  // namespace vx::symbols
