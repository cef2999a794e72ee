// Reads a PE binary (x64 or i686) with LLVM's object and DWARF libraries: its
// identity as a dump records it, its functions with line and inline records,
// and the names without debug information (symbol table, exports).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "symbols/symbol_file.h"

namespace vx::symbols {

struct PeIdentity {
  bool x64 = false;
  uint32_t time_stamp = 0;  // COFF header TimeDateStamp
  uint32_t image_size = 0;  // optional header SizeOfImage
  uint64_t image_base = 0;
  bool has_unwind_data = false;  // an exception directory (.pdata) is present
  std::string codeview_id;  // CodeViewId of the debug directory's RSDS record; empty without one
  std::string pdb_path;     // the PDB path that record names, as the linker wrote it; may be empty
  bool has_dwarf = false;   // a .debug_info section is present
};

// One opened binary. Holds the file's bytes; everything it returns is a copy.
class PeFile {
 public:
  ~PeFile();
  PeFile(const PeFile&) = delete;
  PeFile& operator=(const PeFile&) = delete;

  // Null with *error set when the file cannot be read or is not a PE image.
  static std::unique_ptr<PeFile> Open(const std::string& path, std::string* error);

  const PeIdentity& identity() const { return identity_; }

  // Fills files, inline_origins, functions (from DWARF 4 or 5) and publics (COFF
  // symbol table and exports, for code no function covers). Names are
  // demangled. False with *error when the debug information is damaged.
  bool ReadSymbols(ModuleSymbols* out, std::string* error) const;

  // The code sections as they are mapped: RVA and virtual size.
  std::vector<AddressRange> CodeRanges() const;


 private:
  struct Impl;
  explicit PeFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  PeIdentity identity_;
};

}  // namespace vx::symbols
