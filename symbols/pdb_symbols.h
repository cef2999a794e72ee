// Reads a PDB file (the debug information of a program built with Microsoft's
// compiler, or with clang and lld for Microsoft's ABI) with LLVM's native PDB
// reader: its identity, which a PE's CodeView record must match, and its
// procedures with line tables, inline sites and public symbols.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "symbols/symbol_file.h"

namespace vx::symbols {

class PdbFile {
 public:
  ~PdbFile();
  PdbFile(const PdbFile&) = delete;
  PdbFile& operator=(const PdbFile&) = delete;

  // Null with *error set when the file cannot be read or is not a PDB (MSF 7.0) file.
  static std::unique_ptr<PdbFile> Open(const std::string& path, std::string* error);

  // GUID and age as CodeViewId writes them: equal to the CodeView id of the
  // binary this PDB was written for, and of no other.
  const std::string& debug_id() const { return debug_id_; }

  // Fills files, inline_origins, functions (each S_GPROC32 / S_LPROC32 with
  // its C13 lines and its inline sites) and publics (S_PUB32 for code no
  // function covers). code: the binary's code sections; records outside them
  // are dropped. A line record gives the innermost inlined body's line, an
  // INLINE record the line of its call. False with *error when the PDB's
  // streams cannot be read.
  bool ReadSymbols(const std::vector<AddressRange>& code, ModuleSymbols* out, std::string* error) const;

 private:
  struct Impl;
  explicit PdbFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string debug_id_;
};

}  // namespace vx::symbols
