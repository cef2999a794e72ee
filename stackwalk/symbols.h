// Breakpad text symbol files: parsing (MODULE, INFO CODE_ID, FILE, FUNC with
// line records, INLINE_ORIGIN / INLINE, PUBLIC, STACK CFI INIT / STACK CFI),
// lookup of an address's function, line and inlined calls, an unwinder that
// evaluates the STACK CFI rules, and a store of symbol files laid out by the
// symbol-server convention ROOT/<module>/<id>/<module>.sym.
// Symbol files come from outside: every line is checked, bad lines are skipped
// and counted, and a file is indexed once into sorted vectors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "stackwalk/stackwalk.h"

namespace vx::stackwalk {

// One source position; views into the SymbolFile that produced it.
struct SourceFrame {
  std::string_view function;
  std::string_view file;  // "" when unknown
  uint32_t line = 0;      // 0 when unknown
};

struct SymbolInfo {
  // Innermost first: inlined calls, then the function (FUNC or PUBLIC) itself.
  std::vector<SourceFrame> frames;
  uint64_t function_address = 0;  // RVA where the function starts
  bool from_public = false;        // a PUBLIC name only: no lines, no inlined calls
};

class SymbolFile {
 public:
  // Parses and indexes text. Null with a reason when the text does not start with
  // a MODULE line; damaged later lines are skipped and counted.
  static std::unique_ptr<SymbolFile> Parse(std::string_view text, std::string* error);
  // The same, the lines read in `pieces` runs side by side (0: by the text's
  // size and the cores); the index is the same whichever the count.
  static std::unique_ptr<SymbolFile> Parse(std::string_view text, std::string* error, size_t pieces);
  // The same, keeping text itself rather than a copy (a file of megabytes just read).
  static std::unique_ptr<SymbolFile> ParseOwned(std::string&& text, std::string* error);
  ~SymbolFile();

  // From the MODULE and INFO CODE_ID lines.
  const std::string& os() const;
  const std::string& arch() const;
  const std::string& debug_id() const;
  const std::string& name() const;
  const std::string& code_id() const;
  size_t skipped_lines() const;

  // True when a FUNC (not only a PUBLIC) covers rva.
  bool HasFunctionAt(uint64_t rva) const;
  // The function, line and inlined calls at rva; false when no FUNC or PUBLIC covers it.
  // info is cleared first and may be reused to avoid allocations.
  bool Lookup(uint64_t rva, SymbolInfo* info) const;
  // Unwinds one frame by the STACK CFI rules covering rva (module-relative)
  // with the frame's registers; false without rules or when a rule fails.
  bool UnwindCfi(uint64_t rva, const Registers& callee, const Memory& memory, Registers* caller) const;

  // What the lookups and unwinds so far have cost: the file is outside input,
  // and its size must not drive the work of one lookup or one unwind step.
  struct Cost {
    size_t records = 0;  // inlined calls and STACK CFI rows compared or applied
  };
  // So far, by every thread that looked things up.
  Cost cost() const;

  struct Index;

 private:
  SymbolFile();
  static std::unique_ptr<SymbolFile> ParseKept(std::string text, std::string* error, size_t pieces);
  std::unique_ptr<Index> index_;
};

// Unwinds by the STACK CFI rows of the symbol file that matches the module
// holding the pc. files returns null for modules without one.
class SymbolFileUnwinder final : public FrameUnwinder {
 public:
  using FileForModule = std::function<const SymbolFile*(const ModuleRange& module)>;
  // modules must outlive the unwinder.
  SymbolFileUnwinder(const ModuleMap& modules, FileForModule files)
      : modules_(modules), files_(std::move(files)) {}
  bool Unwind(const Registers& callee, bool first_frame, const Memory& memory,
              Registers* caller) const override;
  FrameTrust trust() const override { return FrameTrust::kSymbolCfi; }
  // True when a symbol file's FUNC covers the byte before return_address: a
  // scan's test for a return address when the code itself cannot be read.
  bool FollowsCall(uint64_t return_address) const;

 private:
  const ModuleMap& modules_;
  FileForModule files_;
};

// What a dump tells of a module, the keys of the store.
struct ModuleIdentity {
  std::u16string name;    // file name (a path is cut to its last part)
  uint32_t time_stamp = 0;
  uint32_t image_size = 0;
  std::string debug_id;   // CodeView GUID and age, 33 hex digits; "" when the dump has none
  std::string debug_file; // the PDB path of the CodeView record (cut to its last part); "" when none
};

// The folder name a store keeps a module's or a PDB's symbols under: the last
// part of a Windows or POSIX path; "" when that is no name a folder may have
// ("", ".", "..", or one holding a NUL).
std::string StoreName(std::string_view path);
// The file name of the symbols of a PDB-built module, by Breakpad's convention:
// the PDB's name without ".pdb" (any case), then ".sym"; other names get ".sym" added.
std::string SymbolFileName(std::string_view debug_file);

// The symbol-server code id: time stamp as %08X, image size as %x.
std::string CodeId(uint32_t time_stamp, uint32_t image_size);
// The debug id of a CodeView RSDS record: GUID (as Breakpad prints it) and age, upper-case hex.
std::string DebugId(const uint8_t guid[16], uint32_t age);

// Symbol files under one or more roots. Finds ROOT/<pdb>/<debug id>/<pdb
// without .pdb>.sym for a module whose dump names its PDB, then
// ROOT/<module>/<id>/<module>.sym by the debug id, then by the code id; names
// compare without case. Each file is read and indexed once; misses are
// remembered too.
class SymbolStore {
 public:
  explicit SymbolStore(std::vector<std::u16string> roots);
  ~SymbolStore();
  // The symbol file for module, or null. The file lives as long as the store.
  // Safe to call from several threads: a file is read once, by the first to ask.
  const SymbolFile* Find(const ModuleIdentity& module);
  // Files that matched by path but could not be parsed, one line each.
  const std::vector<std::string>& problems() const { return problems_; }

  // Largest symbol file read, in bytes.
  static constexpr uint64_t kMaxFileSize = 512ull << 20;

 private:
  std::vector<std::u16string> roots_;
  std::mutex mutex_;  // guards cache_ and problems_
  std::map<std::string, std::unique_ptr<SymbolFile>> cache_;  // key: lower-case name + ids; null for misses
  std::vector<std::string> problems_;
};

}  // namespace vx::stackwalk
