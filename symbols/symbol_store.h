// Where vxsym puts a module's symbol file: the symbol-server layout
// STORE/<module>/<id>/<module>.sym, once under the id a dump of that module
// carries in every case (time stamp and SizeOfImage) and once more under the
// CodeView id when the binary has one (for a PDB-built module under the PDB's
// name: STORE/<pdb>/<id>/<pdb without .pdb>.sym).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/file_io.h"

namespace vx::symbols {

// The CodeView identity: the GUID as the symbol-server convention writes it
// (Data1, Data2, Data3 as numbers, then the eight bytes), followed by the age
// in hex: 33 digits for the usual one-digit age. `guid` holds the record's
// 16 bytes as stored (little-endian fields).
std::string CodeViewId(const uint8_t guid[16], uint32_t age);

// The store paths of one module's symbol file, relative to the store's root,
// '/'-separated: the code id's first, then the CodeView id's when there is one:
// for a module built with a PDB (debug_file, its file name, not empty)
// <pdb>/<id>/<pdb without .pdb>.sym as Breakpad's tools look for it, else
// <module>/<id>/<module>.sym.
std::vector<std::string> StorePaths(const std::string& module_name, const std::string& code_id,
                                    const std::string& codeview_id, const std::string& debug_file);

// Writes text to path completely under a temporary name beside it, then renames
// it over path; on any failure nothing is left at either name and *error says why.
bool WriteFileReplacing(FileSystem& fs, const std::u16string& path, const std::string& text, std::string* error);

}  // namespace vx::symbols
