#include "stackwalk/stackwalk.h"

#include <algorithm>
#include <cstring>

namespace vx::stackwalk {

const char* RegisterName(Register reg, Arch arch) {
  static const char* const kNames[kRegisterCount] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp",
                                                     "rsi", "rdi", "r8",  "r9",  "r10", "r11",
                                                     "r12", "r13", "r14", "r15", "rip"};
  static const char* const kX86Names[kRegisterCount] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
                                                        "",    "",    "",    "",    "",    "",    "",    "",
                                                        "eip"};
  if (reg >= kRegisterCount) return "";
  return arch == Arch::kX86 ? kX86Names[reg] : kNames[reg];
}

bool IsNonVolatile(Register reg) {
  switch (reg) {
    case kRbx: case kRsp: case kRbp: case kRsi: case kRdi:
    case kR12: case kR13: case kR14: case kR15:
      return true;
    default:
      return false;
  }
}

namespace {
template <typename T>
bool ReadLittle(const Memory& memory, uint64_t address, T* out) {
  uint8_t bytes[sizeof(T)];
  if (!memory.Read(address, bytes, sizeof(T))) return false;
  T value = 0;
  for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | bytes[i]);
  *out = value;
  return true;
}
}  // namespace

bool Memory::ReadU8(uint64_t address, uint8_t* out) const { return Read(address, out, 1); }
bool Memory::ReadU16(uint64_t address, uint16_t* out) const { return ReadLittle(*this, address, out); }
bool Memory::ReadU32(uint64_t address, uint32_t* out) const { return ReadLittle(*this, address, out); }
bool Memory::ReadU64(uint64_t address, uint64_t* out) const { return ReadLittle(*this, address, out); }

namespace {
// An empty range holds nothing and a wrapping one is damaged: both are dropped.
bool Usable(const RangeMemory::Range& r) { return !r.bytes.empty() && r.address + r.bytes.size() >= r.address; }
}  // namespace

RangeMemory::RangeMemory(std::vector<Range> ranges) : ranges_(std::move(ranges)) {
  if (ranges_.empty()) return;
  const Range& first = ranges_.front();
  first_alone_ = Usable(first);
  const uint64_t first_end = first.address + first.bytes.size();
  for (size_t i = 1; i < ranges_.size(); ++i) {
    const Range& r = ranges_[i];
    if (!Usable(r)) continue;
    const uint64_t end = r.address + r.bytes.size();
    others_low_ = std::min(others_low_, r.address);
    others_high_ = std::max(others_high_, end);
    if (r.address < first_end && first.address < end) first_alone_ = false;
  }
}

void RangeMemory::Sort() const {
  // Sorted by address, the earlier listed first among equals; a dump lists
  // thousands of ranges, so the order is found on (address, index) pairs.
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(ranges_.size());
  for (size_t i = 0; i < ranges_.size(); ++i) order.emplace_back(ranges_[i].address, static_cast<uint32_t>(i));
  if (!std::is_sorted(order.begin(), order.end())) std::sort(order.begin(), order.end());
  std::vector<Range> kept;
  kept.reserve(ranges_.size());
  for (const auto& [address, index] : order) {
    const Range& r = ranges_[index];
    if (!Usable(r)) continue;
    if (!kept.empty() && r.address - kept.back().address < kept.back().bytes.size()) continue;
    kept.push_back(r);
  }
  ranges_ = std::move(kept);
  sorted_ = true;
}

bool RangeMemory::Read(uint64_t address, void* out, size_t size) const {
  if (!sorted_ && size > 0) {
    // No usable range ends past UINT64_MAX, so such a read fits none.
    if (address > UINT64_MAX - size) return false;
    const uint64_t end = address + size;
    bool meets_first = false;
    if (!ranges_.empty() && Usable(ranges_.front())) {
      const Range& first = ranges_.front();
      meets_first = address < first.address + first.bytes.size() && first.address < end;
      // Nothing else meets the first range: a read that meets it fits it or nothing.
      if (first_alone_ && meets_first) {
        if (address < first.address || end - first.address > first.bytes.size()) return false;
        std::memcpy(out, first.bytes.data() + (address - first.address), size);
        return true;
      }
    }
    // A read succeeds only inside a range it meets.
    if (!meets_first && !(address < others_high_ && others_low_ < end)) return false;
  }
  if (!sorted_) Sort();
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                             [](uint64_t a, const Range& r) { return a < r.address; });
  if (it == ranges_.begin()) return false;
  --it;
  const uint64_t offset = address - it->address;
  if (offset > it->bytes.size() || size > it->bytes.size() - offset) return false;
  std::memcpy(out, it->bytes.data() + offset, size);
  return true;
}

ModuleMap::ModuleMap(std::vector<ModuleRange> modules) {
  std::stable_sort(modules.begin(), modules.end(),
                   [](const ModuleRange& a, const ModuleRange& b) { return a.base < b.base; });
  for (auto& m : modules) {
    if (m.size == 0 || m.base + m.size < m.base) continue;  // empty or wrapping
    if (!modules_.empty() && m.base - modules_.back().base < modules_.back().size) continue;
    modules_.push_back(std::move(m));
  }
}

const ModuleRange* ModuleMap::Find(uint64_t address) const {
  auto it = std::upper_bound(modules_.begin(), modules_.end(), address,
                             [](uint64_t a, const ModuleRange& m) { return a < m.base; });
  if (it == modules_.begin()) return nullptr;
  --it;
  return it->Contains(address) ? &*it : nullptr;
}

const char* TrustName(FrameTrust trust) {
  switch (trust) {
    case FrameTrust::kContext: return "context";
    case FrameTrust::kUnwindData: return "unwind data";
    case FrameTrust::kSymbolCfi: return "symbol CFI";
    case FrameTrust::kScan: return "scan";
    case FrameTrust::kFramePointer: return "frame pointer";
  }
  return "";
}

namespace {

// Length of the call instruction that starts at code[0], or 0 when it is none.
// Covers call rel32 (E8) and call r/m64 (FF /2) with every ModRM/SIB/displacement form.
size_t CallLength(const uint8_t* code, size_t available) {
  if (available >= 5 && code[0] == 0xE8) return 5;
  if (available < 2 || code[0] != 0xFF) return 0;
  const uint8_t modrm = code[1];
  if (((modrm >> 3) & 7) != 2) return 0;
  const uint8_t mod = modrm >> 6, rm = modrm & 7;
  size_t length = 2;
  if (mod == 3) return length;
  if (rm == 4) {
    if (available < 3) return 0;
    ++length;
    if (mod == 0 && (code[2] & 7) == 5) length += 4;  // SIB without base: disp32
  }
  if (mod == 0 && rm == 5) length += 4;  // rip-relative
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  return length;
}

bool OnStack(uint64_t sp, const WalkLimits& limits) {
  return sp >= limits.stack_low && sp <= limits.stack_high;
}

// A caller from an unwinder is taken only when it moves up the stack to code.
bool Plausible(const Registers& callee, const Registers& caller, const ModuleMap& modules,
               const WalkLimits& limits) {
  if (!caller.Has(kRip) || !caller.Has(kRsp)) return false;
  const uint64_t sp = caller.Get(kRsp);
  if (sp <= callee.Get(kRsp) || !OnStack(sp, limits)) return false;
  const uint64_t pc = caller.Get(kRip);
  return pc == 0 || modules.Find(pc) != nullptr;
}

bool ScanCandidate(const Memory& memory, const ModuleMap& modules, uint64_t value,
                   const WalkLimits& limits) {
  if (value == 0 || modules.Find(value) == nullptr) return false;
  uint8_t probe;
  if (!memory.Read(value - 1, &probe, 1)) {
    return limits.unreadable_code_check && limits.unreadable_code_check(value);
  }
  return PrecededByCall(memory, value);
}

// Looks for the caller's return address in the stack words from callee's rsp up.
bool Scan(const Registers& callee, const Memory& memory, const ModuleMap& modules,
          const WalkLimits& limits, Registers* caller) {
  const uint64_t word = WordSize(limits.arch);
  uint64_t address = callee.Get(kRsp);
  for (size_t i = 0; i < limits.max_scan_words; ++i, address += word) {
    if (address < limits.stack_low || limits.stack_high < word || address > limits.stack_high - word) return false;
    uint64_t value = 0;
    uint32_t value32 = 0;
    if (word == 4 ? !memory.ReadU32(address, &value32) : !memory.ReadU64(address, &value)) return false;
    if (word == 4) value = value32;
    if (!ScanCandidate(memory, modules, value, limits)) continue;
    *caller = Registers();
    // Callee-saved registers are the callee's best guess for the caller; a
    // scanned frame cannot tell which ones the callee changed.
    for (uint8_t r = 0; r < kRip; ++r) {
      const auto reg = static_cast<Register>(r);
      if (IsNonVolatile(reg) && callee.Has(reg)) caller->Set(reg, callee.Get(reg));
    }
    caller->Set(kRip, value);
    caller->Set(kRsp, address + word);
    return true;
  }
  return false;
}

}  // namespace

bool PrecededByCall(const Memory& memory, uint64_t return_address) {
  constexpr size_t kLongestCall = 7;  // FF /2 with SIB and disp32
  if (return_address < kLongestCall) return false;
  uint8_t code[kLongestCall];
  size_t have = kLongestCall;
  // Near the start of a readable range fewer bytes may exist; try shorter windows.
  while (have > 0 && !memory.Read(return_address - have, code + kLongestCall - have, have)) --have;
  for (size_t length = 2; length <= have; ++length) {
    const uint8_t* start = code + kLongestCall - length;
    if (CallLength(start, length) == length) return true;
  }
  return false;
}

std::vector<Frame> Walk(const Registers& context, const Memory& memory, const ModuleMap& modules,
                        const std::vector<const FrameUnwinder*>& unwinders, const WalkLimits& limits) {
  std::vector<Frame> frames;
  if (!context.Has(kRip) || !context.Has(kRsp) || limits.max_frames == 0) return frames;
  Registers regs = context;
  frames.push_back({regs.Get(kRip), regs.Get(kRsp), FrameTrust::kContext});
  while (frames.size() < limits.max_frames) {
    const bool first = frames.size() == 1;
    Registers caller;
    FrameTrust trust = FrameTrust::kScan;
    bool found = false;
    for (const FrameUnwinder* unwinder : unwinders) {
      Registers candidate;
      if (unwinder && unwinder->Unwind(regs, first, memory, &candidate) &&
          Plausible(regs, candidate, modules, limits)) {
        caller = candidate;
        trust = unwinder->trust();
        found = true;
        break;
      }
    }
    if (!found && !Scan(regs, memory, modules, limits, &caller)) break;
    if (caller.Get(kRip) == 0) break;  // the outermost frame returns nowhere
    frames.push_back({caller.Get(kRip), caller.Get(kRsp), trust});
    regs = caller;
  }
  return frames;
}

bool FramePointerUnwinder::Unwind(const Registers& callee, bool first_frame, const Memory& memory,
                                  Registers* caller) const {
  if (first_frame || !callee.Has(kRbp) || !callee.Has(kRsp)) return false;
  const uint64_t ebp = callee.Get(kRbp);
  // The frame's saved ebp lies at or above its own esp, and 32-bit stacks keep words aligned.
  if (ebp < callee.Get(kRsp) || ebp % 4 != 0 || ebp > UINT32_MAX - 8) return false;
  uint32_t saved_ebp, return_address;
  if (!memory.ReadU32(ebp, &saved_ebp) || !memory.ReadU32(ebp + 4, &return_address)) return false;
  *caller = Registers();
  // ebx, esi and edi are the callee's to restore; its own values are the best guess.
  for (Register r : {kRbx, kRsi, kRdi}) {
    if (callee.Has(r)) caller->Set(r, callee.Get(r));
  }
  caller->Set(kRbp, saved_ebp);
  caller->Set(kRsp, ebp + 8);
  caller->Set(kRip, return_address);
  return true;
}

}  // namespace vx::stackwalk
