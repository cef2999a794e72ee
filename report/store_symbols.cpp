/*
 * Finds the symbol file for a dump's module and uses it both to name addresses and to unwind
 * frames. Unwinder sets up the per-range tables for one dump; after that, Name and the unwinder's
 * callback go through RangeFile, which asks File, which asks the shared store only when its short
 * list of recent modules has no match.
 */
#include "report/store_symbols.h"

#include <algorithm>
#include <cstring>

namespace vx::report {

StoreSymbols::StoreSymbols(std::vector<std::u16string> roots)
    : store_(std::make_shared<stackwalk::SymbolStore>(std::move(roots))) {}

std::unique_ptr<FrameSymbols> StoreSymbols::ForAnotherThread() {
  return std::unique_ptr<FrameSymbols>(new StoreSymbols(store_));
}

namespace {

bool SameCodeView(const std::optional<CodeViewId>& a, const std::optional<CodeViewId>& b) {
  // Two modules that both lack an id match here, leaving path, time stamp and size to decide.
  if (!a || !b) return !a && !b;
  return a->age == b->age && std::memcmp(a->guid, b->guid, sizeof a->guid) == 0 && a->pdb_name == b->pdb_name;
}

}  // namespace

const stackwalk::SymbolFile* StoreSymbols::File(const DumpModule& m) {
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    if (it->time_stamp == m.time_stamp && it->size == m.size && it->path == m.path &&
        SameCodeView(it->code_view, m.code_view)) {
      return it->file;
    }
  }
  const stackwalk::SymbolFile* file = FindFile(m);
  // Drops the entry added first, since a hit does not move its entry. A null file is stored too,
  // so a failed search is not repeated while its entry stays.
  if (recent_.size() == kRecent) recent_.erase(recent_.begin());
  recent_.push_back({m.path, m.time_stamp, m.size, m.code_view, file});
  return file;
}

const stackwalk::SymbolFile* StoreSymbols::RangeFile(size_t at) {
  if (at >= by_range_.size() || !by_range_[at]) return nullptr;
  // The separate flag tells a range not yet looked up from one whose lookup gave null.
  if (!range_found_[at]) {
    range_files_[at] = File(*by_range_[at]);
    range_found_[at] = true;
  }
  return range_files_[at];
}

const stackwalk::SymbolFile* StoreSymbols::FindFile(const DumpModule& m) {
  ++lookups_;
  stackwalk::ModuleIdentity id;
  id.name = m.FileName();
  id.time_stamp = m.time_stamp;
  id.image_size = m.size;
  if (m.code_view) {
    id.debug_id = stackwalk::DebugId(m.code_view->guid, m.code_view->age);
    id.debug_file = m.code_view->pdb_name;
  }
  return store_->Find(id);
}

bool StoreSymbols::Name(const DumpModule& module, uint64_t rva, std::vector<SourceLine>* out) {
  out->clear();
  // Matches by address, not content: a module object outside by_range_ goes through File instead.
  const auto range = std::find(by_range_.begin(), by_range_.end(), &module);
  const stackwalk::SymbolFile* file =
      range != by_range_.end() ? RangeFile(static_cast<size_t>(range - by_range_.begin())) : File(module);
  if (!file || !file->Lookup(rva, &info_)) return false;
  for (const stackwalk::SourceFrame& f : info_.frames) {
    out->push_back({std::string(f.function), std::string(f.file), f.line});
  }
  return !out->empty();
}

const stackwalk::FrameUnwinder* StoreSymbols::Unwinder(const stackwalk::ModuleMap& modules,
                                                       const std::vector<const DumpModule*>& by_range) {
  by_range_ = by_range;
  range_files_.assign(by_range.size(), nullptr);
  range_found_.assign(by_range.size(), false);
  const stackwalk::ModuleRange* first = modules.modules().data();
  unwinder_ = std::make_unique<stackwalk::SymbolFileUnwinder>(
      modules, [this, first](const stackwalk::ModuleRange& range) {
        // The index is the range's offset in the map's own array, so by_range must have the same
        // order: the third range gives 2 and picks by_range_[2].
        return RangeFile(static_cast<size_t>(&range - first));
      });
  return unwinder_.get();
}

bool StoreSymbols::FollowsCall(uint64_t return_address) const {
  return unwinder_ && unwinder_->FollowsCall(return_address);
}

}  // namespace vx::report
