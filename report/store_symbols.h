// Symbol files for vxreport: the stack walk's names and STACK CFI from a store
// laid out by the symbol-server convention (one or more roots), each file read
// and indexed once for a whole triage run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/dump_stack.h"
#include "stackwalk/symbols.h"

namespace vx::report {

class StoreSymbols final : public FrameSymbols {
 public:
  explicit StoreSymbols(std::vector<std::u16string> roots);
  bool Name(const DumpModule& module, uint64_t rva, std::vector<SourceLine>* out) override;
  const stackwalk::FrameUnwinder* Unwinder(const stackwalk::ModuleMap& modules,
                                           const std::vector<const DumpModule*>& by_range) override;
  bool FollowsCall(uint64_t return_address) const override;
  bool HasFile(const DumpModule& module) override { return File(module) != nullptr; }
  // Shares the store: each file is still read and indexed once for the whole run.
  std::unique_ptr<FrameSymbols> ForAnotherThread() override;
  // Symbol files found but unreadable, one line each (by every thread of the store).
  const std::vector<std::string>& problems() const { return store_->problems(); }
  // How often a module's file was looked for by its identity: at most once per
  // module of a dump, however many frames and scanned words ask.
  size_t lookups() const { return lookups_; }

 private:
  explicit StoreSymbols(std::shared_ptr<stackwalk::SymbolStore> store) : store_(std::move(store)) {}
  const stackwalk::SymbolFile* File(const DumpModule& module);
  const stackwalk::SymbolFile* FindFile(const DumpModule& module);
  const stackwalk::SymbolFile* RangeFile(size_t at);

  // The last modules looked up, compared by what identifies them: one stack
  // asks for the same few modules at every frame and every unwind step.
  struct Recent {
    std::u16string path;
    uint32_t time_stamp = 0;
    uint32_t size = 0;
    std::optional<CodeViewId> code_view;
    const stackwalk::SymbolFile* file = nullptr;
  };
  static constexpr size_t kRecent = 8;

  std::shared_ptr<stackwalk::SymbolStore> store_;  // shared with the other threads' StoreSymbols
  std::vector<Recent> recent_;  // most recently found last
  stackwalk::SymbolInfo info_;  // reused between lookups
  std::vector<const DumpModule*> by_range_;  // the dump's modules, in the order of its module map
  // Each range's file once found, for the dump last given to Unwinder: a scan
  // asks for every stack word, and a module's identity (its path above all) is
  // outside input of any length.
  std::vector<const stackwalk::SymbolFile*> range_files_;
  std::vector<bool> range_found_;
  size_t lookups_ = 0;
  std::unique_ptr<stackwalk::SymbolFileUnwinder> unwinder_;
};

}  // namespace vx::report
