// The symbol file of one module as vxsym writes it: Breakpad's text format
// (MODULE, INFO CODE_ID, FILE, INLINE_ORIGIN, FUNC with INLINE and line
// records, PUBLIC, STACK CFI). Addresses are RVAs, relative to the image base.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vx::symbols {

struct AddressRange {
  uint64_t rva = 0;
  uint64_t size = 0;
};

// Code at [rva, rva + size) comes from line `line` of FILE number `file`.
struct LineRecord {
  uint64_t rva = 0;
  uint64_t size = 0;
  uint32_t line = 0;
  uint32_t file = 0;
};

// A call the compiler inlined: its code ranges are attributed to INLINE_ORIGIN
// `origin`, called from `call_line` of FILE `call_file`. depth 0 is inlined
// straight into the FUNC, depth 1 into a depth-0 inline, and so on.
struct InlineRecord {
  uint32_t depth = 0;
  uint32_t call_line = 0;
  uint32_t call_file = 0;
  uint32_t origin = 0;
  std::vector<AddressRange> ranges;
};

struct Function {
  uint64_t rva = 0;
  uint64_t size = 0;
  std::string name;
  bool multiple = false;  // other names share this address (identical code folded)
  std::vector<InlineRecord> inlines;
  std::vector<LineRecord> lines;
};

struct PublicSymbol {
  uint64_t rva = 0;
  std::string name;
  bool multiple = false;
};

struct ModuleSymbols {
  std::string arch;        // "x86_64" or "x86"
  std::string debug_id;    // 33 hex digits
  std::string code_id;     // CodeId of the PE time stamp and SizeOfImage
  std::string file_name;   // the module's file name, as a dump lists it
  std::vector<std::string> files;           // FILE number = index
  std::vector<std::string> inline_origins;  // INLINE_ORIGIN number = index
  std::vector<Function> functions;
  std::vector<PublicSymbol> publics;
  std::string cfi;  // "STACK CFI INIT" / "STACK CFI" lines, each ending in a line break
};

// The text of the symbol file. Functions and publics are written in address
// order; a name's control characters become spaces, so that no name can start
// a record of its own.
std::string FormatSymbolFile(const ModuleSymbols& module);

}  // namespace vx::symbols
