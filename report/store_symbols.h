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
  // Symbol files found but unreadable, one line each.
  const std::vector<std::string>& problems() const { return store_.problems(); }

 private:
  const stackwalk::SymbolFile* File(const DumpModule& module);
  const stackwalk::SymbolFile* FindFile(const DumpModule& module);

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

  stackwalk::SymbolStore store_;
  std::vector<Recent> recent_;  // most recently found last
  stackwalk::SymbolInfo info_;  // reused between lookups
  std::vector<const DumpModule*> by_range_;
  std::unique_ptr<stackwalk::SymbolFileUnwinder> unwinder_;
};

}  // namespace vx::report
