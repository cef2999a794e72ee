// The symbol file of one module as vxsym writes it: Breakpad's text format
// (MODULE, INFO CODE_ID, FILE, INLINE_ORIGIN, FUNC with INLINE and line
// records, PUBLIC, STACK CFI). Addresses are RVAs, relative to the image base.
#pragma once

#include <cstdint>
#include <map>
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
  std::string debug_file;  // the PDB's file name for a module built with one (MODULE names it); else ""
  std::vector<std::string> files;           // FILE number = index
  std::vector<std::string> inline_origins;  // INLINE_ORIGIN number = index
  std::vector<Function> functions;
  std::vector<PublicSymbol> publics;
  std::string cfi;  // "STACK CFI INIT" / "STACK CFI" lines, each ending in a line break
};

// Numbers names in the order they are first seen (FILE and INLINE_ORIGIN numbers).
class NameNumbers {
 public:
  explicit NameNumbers(std::vector<std::string>* list) : list_(list) {}
  uint32_t operator()(std::string name);

 private:
  std::vector<std::string>* list_;
  std::map<std::string, uint32_t> numbers_;
};

// The parts of lines (sorted by rva; overlaps allowed, the first one wins)
// that lie inside [rva, rva + size).
std::vector<LineRecord> LinesWithin(const std::vector<LineRecord>& lines, uint64_t rva, uint64_t size);

// Moves functions into out in address order, one per address: a second
// function at an address (identical code folded) marks the first "multiple".
void AddFunctions(std::vector<Function> functions, ModuleSymbols* out);

// PUBLIC records for the names at code addresses (inside code) that no
// function of out covers; several names at one address give the first in
// sort order, marked "multiple". Call after AddFunctions.
void AddPublics(std::map<uint64_t, std::vector<std::string>> names, const std::vector<AddressRange>& code,
                ModuleSymbols* out);

// The text of the symbol file. Functions and publics are written in address
// order; a name's control characters become spaces, so that no name can start
// a record of its own.
std::string FormatSymbolFile(const ModuleSymbols& module);

}  // namespace vx::symbols
