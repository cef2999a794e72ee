#include "report/dump_stack.h"

#include "common/u16.h"
#include "report/display_text.h"
#include "report/report.h"

namespace vx::report {
namespace {

// The modules as the walk looks them up, each range with its module.
struct MappedModules {
  stackwalk::ModuleMap map;
  std::vector<const DumpModule*> by_range;
};

MappedModules MapModules(const std::vector<DumpModule>& list) {
  std::vector<stackwalk::ModuleRange> ranges;
  ranges.reserve(list.size());
  for (const DumpModule& m : list) ranges.push_back({m.base, m.size, m.path});
  MappedModules mapped{stackwalk::ModuleMap(std::move(ranges)), {}};
  mapped.by_range.reserve(mapped.map.modules().size());
  // The map drops damaged entries: find each kept range's module again by base.
  for (const stackwalk::ModuleRange& r : mapped.map.modules()) {
    const DumpModule* found = nullptr;
    for (const DumpModule& m : list) {
      if (m.base == r.base && m.size == r.size) found = &m;
      if (found) break;
    }
    mapped.by_range.push_back(found);
  }
  return mapped;
}

void Name(const std::vector<stackwalk::Frame>& frames, const MappedModules& mapped,
          std::optional<uint64_t> exception_address, FrameSymbols* symbols, CrashStack* stack) {
  std::vector<SourceLine> lines;
  stack->frames.reserve(stack->frames.size() + frames.size());  // more only where calls were inlined
  for (size_t i = 0; i < frames.size(); ++i) {
    const stackwalk::Frame& f = frames[i];
    StackFrame out;
    out.number = i;
    out.pc = f.pc;
    out.trust = f.trust;
    out.at_exception = exception_address && f.pc == *exception_address;
    const stackwalk::ModuleRange* range = mapped.map.Find(f.pc);
    out.module = range ? mapped.by_range[static_cast<size_t>(range - mapped.map.modules().data())] : nullptr;
    out.offset = out.module ? f.pc - out.module->base : f.pc;
    lines.clear();
    if (out.module && symbols && symbols->Name(*out.module, f.LookupPc() - out.module->base, &lines) &&
        !lines.empty()) {
      for (size_t k = 0; k < lines.size(); ++k) {
        StackFrame named = out;
        named.source = std::move(lines[k]);
        named.inlined = k + 1 < lines.size();
        stack->frames.push_back(std::move(named));
      }
    } else {
      stack->frames.push_back(std::move(out));
    }
  }
}

}  // namespace

void NameFrames(const std::vector<stackwalk::Frame>& frames, const std::vector<DumpModule>& modules,
                std::optional<uint64_t> exception_address, FrameSymbols* symbols, CrashStack* stack) {
  const MappedModules mapped = MapModules(modules);
  // The symbols learn these modules first, as for a dump's walk: Name finds their files by it.
  if (symbols) symbols->Unwinder(mapped.map, mapped.by_range);
  Name(frames, mapped, exception_address, symbols, stack);
}

bool CrashingStack(const Minidump& dump, FrameSymbols* symbols, size_t max_frames, CrashStack* stack,
                   std::string* reason) {
  *stack = CrashStack();
  const MappedModules mapped = MapModules(dump.modules);
  const stackwalk::ModuleMap& modules = mapped.map;
  const std::vector<const DumpModule*>& by_range = mapped.by_range;

  // The symbols learn this dump's modules first, whichever way its frames come.
  const stackwalk::FrameUnwinder* cfi = symbols ? symbols->Unwinder(modules, by_range) : nullptr;

  std::vector<stackwalk::Frame> frames;
  if (dump.stack && (!dump.exception || dump.stack->thread_id == dump.exception->thread_id)) {
    frames = dump.stack->frames;
    stack->source = "stack stream";
  } else if (dump.exception && dump.exception->context) {
    // The faulting thread's stack leads the kept list: most reads are answered from it.
    const stackwalk::RangeMemory memory(dump.memory);
    stackwalk::WalkLimits limits;
    limits.arch = dump.arch;
    limits.max_frames = max_frames;
    if (const DumpThread* t = dump.Thread(dump.exception->thread_id); t && t->stack_size) {
      limits.stack_low = t->stack_start;
      limits.stack_high = t->stack_start + t->stack_size;
    }
    // Dumps seldom hold the images, so the call before a scanned return address
    // cannot be read: with symbol files it must lie in a function they know;
    // without any, lying inside a module is all there is to go by.
    std::vector<const stackwalk::FrameUnwinder*> unwinders;
    if (symbols) {
      if (cfi) unwinders.push_back(cfi);
      limits.unreadable_code_check = [symbols](uint64_t address) { return symbols->FollowsCall(address); };
    } else {
      limits.unreadable_code_check = [&modules](uint64_t address) { return modules.Find(address) != nullptr; };
    }
    // x86 code that keeps the EBP chain (most of the system's) is followed by it where no CFI knows the frame.
    const stackwalk::FramePointerUnwinder frame_pointer;
    if (dump.arch == stackwalk::Arch::kX86) unwinders.push_back(&frame_pointer);
    frames = stackwalk::Walk(*dump.exception->context, memory, modules, unwinders, limits);
    stack->source = "walked from the exception context";
  } else {
    *reason = dump.exception ? "the dump holds no registers of the crashing thread" : "the dump records no exception";
    return false;
  }
  if (frames.size() > max_frames) frames.resize(max_frames);
  Name(frames, mapped, dump.exception ? std::optional<uint64_t>(dump.exception->address) : std::nullopt, symbols,
       stack);
  return true;
}

std::string FrameText(const StackFrame& f) {
  if (!f.module) return HexText(f.offset, 0);
  const std::string module = DisplayText(f.module->FileName());
  if (!f.source.function.empty()) return module + "!" + DisplayText(FromUtf8(f.source.function));
  return module + "+" + HexText(f.offset, 0);
}

}  // namespace vx::report
