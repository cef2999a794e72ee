// Symbol files for vxreport: the stack walk's names and STACK CFI from a store
// laid out by the symbol-server convention (one or more roots), each file read
// and indexed once for a whole triage run.
#pragma once

#include <memory>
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
  // Symbol files found but unreadable, one line each.
  const std::vector<std::string>& problems() const { return store_.problems(); }

 private:
  const stackwalk::SymbolFile* File(const DumpModule& module);

  stackwalk::SymbolStore store_;
  stackwalk::SymbolInfo info_;  // reused between lookups
  std::vector<const DumpModule*> by_range_;
  std::unique_ptr<stackwalk::SymbolFileUnwinder> unwinder_;
};

}  // namespace vx::report
