// x64 unwind data as the Windows x64 exception-handling documentation lays it
// out: RUNTIME_FUNCTION {BeginAddress, EndAddress, UnwindInfoAddress} entries
// sorted in the exception directory; UNWIND_INFO {Version:3 Flags:5,
// SizeOfProlog, CountOfCodes, FrameRegister:4 FrameOffset:4, codes[], then a
// chained RUNTIME_FUNCTION when UNW_FLAG_CHAININFO is set}.
//
// One interpreter undoes the unwind codes over a value domain: concrete values
// read from the crashed process (ImageUnwinder), or postfix expressions over
// the callee's registers (the STACK CFI rows), so both always agree.
#include "stackwalk/x64_unwind.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace vx::stackwalk {

namespace {

constexpr uint8_t kUnwFlagChainInfo = 0x4;
constexpr int kMaxChain = 32;           // chained entries followed per function
// The STACK CFI rows of one function: a prolog saves each register once, so a
// real function's rules read memory once or twice, and its rows take a few
// hundred codes and bytes. Entries may share a chain of any codes; a function
// past these bounds gets no rows rather than megabytes of them.
constexpr uint8_t kMaxRuleLoads = 8;               // nested reads in one rule
constexpr size_t kMaxFunctionCodes = 16384;        // unwind codes undone over all of a function's rows
constexpr size_t kMaxFunctionRowBytes = 16 << 10;  // text of a function's rows
constexpr uint32_t kMaxHeaderOffset = 0x10000;  // e_lfanew beyond this is not a real image

enum UnwindOp : uint8_t {
  kPushNonVol = 0,
  kAllocLarge = 1,
  kAllocSmall = 2,
  kSetFpReg = 3,
  kSaveNonVol = 4,
  kSaveNonVolFar = 5,
  kEpilogOrSaveXmm = 6,      // version 2: epilog descriptor; version 1: SAVE_XMM
  kSpareOrSaveXmmFar = 7,    // version 2: spare; version 1: SAVE_XMM_FAR
  kSaveXmm128 = 8,
  kSaveXmm128Far = 9,
  kPushMachFrame = 10,
};

struct RuntimeFunction {
  uint32_t begin = 0, end = 0, unwind = 0;
};

// Where an image's exception directory lies, read through its headers.
struct ExceptionDirectory {
  uint32_t rva = 0, size = 0;
};

bool ReadExceptionDirectory(const Memory& memory, uint64_t base, uint64_t image_size, ExceptionDirectory* dir) {
  uint16_t mz;
  uint32_t nt;
  if (!memory.ReadU16(base, &mz) || mz != 0x5A4D || !memory.ReadU32(base + 0x3C, &nt)) return false;
  if (nt > kMaxHeaderOffset || nt + 0x200ull > image_size) return false;
  uint32_t signature;
  uint16_t machine, optional_magic;
  if (!memory.ReadU32(base + nt, &signature) || signature != 0x00004550) return false;
  if (!memory.ReadU16(base + nt + 4, &machine) || machine != 0x8664) return false;
  const uint64_t opt = base + nt + 24;
  if (!memory.ReadU16(opt, &optional_magic) || optional_magic != 0x20B) return false;  // PE32+
  uint32_t directories;
  if (!memory.ReadU32(opt + 108, &directories) || directories < 4) return false;
  if (!memory.ReadU32(opt + 112 + 3 * 8, &dir->rva) || !memory.ReadU32(opt + 112 + 3 * 8 + 4, &dir->size)) return false;
  return dir->size >= 12 && dir->rva < image_size && dir->size <= image_size - dir->rva;
}

bool ReadFunction(const Memory& memory, uint64_t address, RuntimeFunction* f) {
  return memory.ReadU32(address, &f->begin) && memory.ReadU32(address + 4, &f->end) &&
         memory.ReadU32(address + 8, &f->unwind);
}

// A RUNTIME_FUNCTION whose unwind address has the low bit set names another
// RUNTIME_FUNCTION that holds the real unwind data (one level).
bool ResolveIndirect(const Memory& memory, uint64_t base, uint64_t image_size, RuntimeFunction* f) {
  if ((f->unwind & 1) == 0) return true;
  const uint32_t rva = f->unwind & ~1u;
  if (rva > image_size || image_size - rva < 12) return false;
  RuntimeFunction target;
  if (!ReadFunction(memory, base + rva, &target) || (target.unwind & 1)) return false;
  f->unwind = target.unwind;
  return true;
}

// Binary search of the sorted entries for the one covering rva.
bool FindFunction(const Memory& memory, uint64_t base, uint64_t image_size, uint32_t rva, RuntimeFunction* out) {
  ExceptionDirectory dir;
  if (!ReadExceptionDirectory(memory, base, image_size, &dir)) return false;
  size_t lo = 0, hi = dir.size / 12;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    RuntimeFunction f;
    if (!ReadFunction(memory, base + dir.rva + mid * 12, &f)) return false;
    if (rva < f.begin) {
      hi = mid;
    } else if (rva >= f.end) {
      lo = mid + 1;
    } else {
      *out = f;
      return f.unwind != 0 && ResolveIndirect(memory, base, image_size, out);
    }
  }
  return false;
}

struct UnwindInfo {
  uint8_t version = 0, flags = 0, prolog_size = 0, code_count = 0;
  uint8_t frame_register = 0, frame_offset = 0;
  uint16_t codes[256] = {};
  RuntimeFunction chained;
};

bool ReadUnwindInfo(const Memory& memory, uint64_t base, uint64_t image_size, uint32_t rva, UnwindInfo* info) {
  if (rva > image_size || image_size - rva < 4) return false;
  uint8_t header[4];
  if (!memory.Read(base + rva, header, 4)) return false;
  info->version = header[0] & 7;
  info->flags = header[0] >> 3;
  info->prolog_size = header[1];
  info->code_count = header[2];
  info->frame_register = header[3] & 0xF;
  info->frame_offset = header[3] >> 4;
  if (info->version != 1 && info->version != 2) return false;
  const uint64_t slots = (info->code_count + 1u) & ~1u;  // the array is padded to an even count
  if (image_size - rva - 4 < slots * 2) return false;
  for (size_t i = 0; i < info->code_count; ++i) {
    if (!memory.ReadU16(base + rva + 4 + i * 2, &info->codes[i])) return false;
  }
  if (info->flags & kUnwFlagChainInfo) {
    if (image_size - rva - 4 - slots * 2 < 12) return false;
    if (!ReadFunction(memory, base + rva + 4 + slots * 2, &info->chained)) return false;
    if (!ResolveIndirect(memory, base, image_size, &info->chained)) return false;
  }
  return true;
}

uint8_t CodeOffset(uint16_t code) { return code & 0xFF; }
uint8_t CodeOp(uint16_t code) { return (code >> 8) & 0xF; }
uint8_t CodeInfo(uint16_t code) { return code >> 12; }

// Number of array slots a code takes; 0 for an unknown operation. Version 2
// reuses operation 6 for one-slot epilog descriptors (each slot carries the
// operation); version 1 had the old two- and three-slot XMM saves at 6 and 7.
size_t CodeSlots(uint16_t code, uint8_t version) {
  switch (CodeOp(code)) {
    case kPushNonVol: case kAllocSmall: case kSetFpReg: case kPushMachFrame:
      return 1;
    case kAllocLarge:
      return CodeInfo(code) == 0 ? 2 : CodeInfo(code) == 1 ? 3 : 0;
    case kEpilogOrSaveXmm:
      return version == 2 ? 1 : 2;
    case kSpareOrSaveXmmFar:
      return version == 2 ? 0 : 3;
    case kSaveNonVol: case kSaveXmm128:
      return 2;
    case kSaveNonVolFar: case kSaveXmm128Far:
      return 3;
    default:
      return 0;
  }
}

// The register state being unwound, in a value domain. Domain provides:
//   Value Add(const Value&, int64_t); bool Load(const Value& address, Value* out);
template <typename Value>
struct State {
  Value reg[kRegisterCount];
  uint32_t known = 0;
  bool machine_frame = false;  // rip and rsp already came from a machine frame
};

// Undoes one UNWIND_INFO's codes whose prolog offset is at most limit.
template <typename Domain, typename Value>
bool ApplyCodes(Domain& domain, const UnwindInfo& info, uint32_t limit, State<Value>* s) {
  // The frame base for SAVE_* offsets: the frame register minus its offset once
  // it is set, else rsp (the documented rule for offsets into the fixed allocation).
  bool frame_set = false;
  bool has_set_fp = false;
  for (size_t i = 0; i < info.code_count;) {
    const size_t slots = CodeSlots(info.codes[i], info.version);
    if (slots == 0 || i + slots > info.code_count) return false;
    if (CodeOp(info.codes[i]) == kSetFpReg) {
      has_set_fp = true;
      if (CodeOffset(info.codes[i]) <= limit) frame_set = true;
    }
    i += slots;
  }
  if (info.frame_register != 0 && !has_set_fp) frame_set = true;  // set by the primary entry's prolog
  Value frame = s->reg[kRsp];
  if (info.frame_register != 0 && frame_set) {
    if (!(s->known >> info.frame_register & 1)) return false;
    frame = domain.Add(s->reg[info.frame_register], -16 * static_cast<int64_t>(info.frame_offset));
  }
  for (size_t i = 0; i < info.code_count;) {
    const uint16_t code = info.codes[i];
    const size_t slots = CodeSlots(code, info.version);
    const uint8_t op = CodeOp(code), op_info = CodeInfo(code);
    const size_t at = i;
    auto slot = [&](size_t k) -> uint32_t { return info.codes[at + k]; };
    i += slots;
    if (op == kEpilogOrSaveXmm && info.version == 2) continue;  // describes an epilog, not the prolog
    if (CodeOffset(code) > limit) continue;                    // not executed yet
    switch (op) {
      case kPushNonVol: {
        Value v;
        if (!domain.Load(s->reg[kRsp], &v)) return false;
        s->reg[op_info] = v;
        s->known |= 1u << op_info;
        s->reg[kRsp] = domain.Add(s->reg[kRsp], 8);
        break;
      }
      case kAllocSmall:
        s->reg[kRsp] = domain.Add(s->reg[kRsp], op_info * 8 + 8);
        break;
      case kAllocLarge:
        s->reg[kRsp] = domain.Add(s->reg[kRsp], op_info == 0 ? slot(1) * 8 : (slot(1) | slot(2) << 16));
        break;
      case kSetFpReg:
        if (info.frame_register == 0 || !(s->known >> info.frame_register & 1)) return false;
        s->reg[kRsp] = domain.Add(s->reg[info.frame_register], -16 * static_cast<int64_t>(info.frame_offset));
        break;
      case kSaveNonVol:
      case kSaveNonVolFar: {
        const uint32_t offset = op == kSaveNonVol ? slot(1) * 8 : (slot(1) | slot(2) << 16);
        Value v;
        if (!domain.Load(domain.Add(frame, offset), &v)) return false;
        s->reg[op_info] = v;
        s->known |= 1u << op_info;
        break;
      }
      case kPushMachFrame: {
        if (op_info > 1) return false;
        const int64_t error_code = op_info * 8;  // an error code sits below the frame
        Value rip, rsp;
        if (!domain.Load(domain.Add(s->reg[kRsp], error_code), &rip) ||
            !domain.Load(domain.Add(s->reg[kRsp], error_code + 24), &rsp)) {
          return false;
        }
        s->reg[kRip] = rip;
        s->reg[kRsp] = rsp;
        s->known |= 1u << kRip;
        s->machine_frame = true;
        break;
      }
      default:
        break;  // XMM saves: the walk keeps no XMM registers
    }
  }
  return true;
}

// Undoes the function's prolog (only what ran before pc_offset) and every
// chained parent's in full, then pops the return address.
template <typename Domain, typename Value>
bool UnwindFunction(Domain& domain, const Memory& image, uint64_t base, uint64_t image_size,
                    const RuntimeFunction& function, uint32_t pc_offset, State<Value>* s) {
  RuntimeFunction current = function;
  uint32_t limit = pc_offset;
  for (int depth = 0;; ++depth) {
    if (depth == kMaxChain) return false;
    UnwindInfo info;
    if (!ReadUnwindInfo(image, base, image_size, current.unwind, &info)) return false;
    if (!domain.Charge(info.code_count) || !ApplyCodes(domain, info, limit, s)) return false;
    if (!(info.flags & kUnwFlagChainInfo)) break;
    current = info.chained;
    limit = UINT32_MAX;  // a parent's prolog ran in full before the fragment
  }
  if (!s->machine_frame) {
    Value rip;
    if (!domain.Load(s->reg[kRsp], &rip)) return false;
    s->reg[kRip] = rip;
    s->reg[kRsp] = domain.Add(s->reg[kRsp], 8);
  }
  return true;
}

// Concrete values read from the crashed process.
struct ConcreteDomain {
  const Memory& memory;
  uint64_t Add(uint64_t v, int64_t d) { return v + static_cast<uint64_t>(d); }
  bool Load(uint64_t address, uint64_t* out) { return memory.ReadU64(address, out); }
  bool Charge(size_t) { return true; }  // one frame's chain, bounded by kMaxChain
};

void CallerFromState(const State<uint64_t>& s, Registers* caller) {
  *caller = Registers();
  for (uint8_t r = 0; r < kRip; ++r) {
    const auto reg = static_cast<Register>(r);
    if (IsNonVolatile(reg) && (s.known >> r & 1)) caller->Set(reg, s.reg[r]);
  }
  caller->Set(kRsp, s.reg[kRsp]);
  caller->Set(kRip, s.reg[kRip]);
}

State<uint64_t> StateFrom(const Registers& regs) {
  State<uint64_t> s;
  for (uint8_t r = 0; r < kRegisterCount; ++r) s.reg[r] = regs.value[r];
  s.known = regs.valid;
  return s;
}

// Frame 0 inside an epilog: the prolog's codes no longer describe the stack,
// so the remaining epilog instructions are run instead. The documented epilog
// forms only: add rsp,imm / lea rsp,[frame reg+disp], pops, then ret or a jmp
// out of the function.
bool UnwindEpilog(const Memory& memory, const Registers& callee, uint64_t function_begin,
                  uint64_t function_end, uint8_t frame_register, Registers* caller) {
  constexpr size_t kMaxEpilog = 64;
  uint8_t code[kMaxEpilog];
  const uint64_t pc = callee.Get(kRip);
  size_t have = static_cast<size_t>(std::min<uint64_t>(kMaxEpilog, function_end > pc ? function_end - pc : 0));
  have = std::max<size_t>(have, 16);  // a tail jmp may end the function's range exactly
  while (have > 0 && !memory.Read(pc, code, have)) --have;
  if (have == 0) return false;
  State<uint64_t> s = StateFrom(callee);
  ConcreteDomain domain{memory};
  size_t i = 0;
  auto at = [&](size_t k) -> int { return i + k < have ? code[i + k] : -1; };
  // Stack adjustment, first instruction only.
  if (at(0) == 0x48 && at(1) == 0x83 && at(2) == 0xC4 && at(3) >= 0) {
    s.reg[kRsp] += static_cast<int8_t>(at(3));
    i += 4;
  } else if (at(0) == 0x48 && at(1) == 0x81 && at(2) == 0xC4 && at(6) >= 0) {
    int32_t imm;
    std::memcpy(&imm, code + i + 3, 4);
    s.reg[kRsp] += static_cast<int64_t>(imm);
    i += 7;
  } else if ((at(0) == 0x48 || at(0) == 0x49) && at(1) == 0x8D && at(2) >= 0 && frame_register != 0 &&
             ((at(2) >> 3) & 7) == kRsp && (at(2) & 7) == (frame_register & 7) &&
             (at(0) == 0x49) == (frame_register >= 8) && (at(2) >> 6) != 0 && (at(2) >> 6) != 3 &&
             (frame_register & 7) != 4) {
    const int mod = at(2) >> 6;
    int64_t disp = 0;
    if (mod == 1 && at(3) >= 0) {
      disp = static_cast<int8_t>(at(3));
      i += 4;
    } else if (mod == 2 && at(6) >= 0) {
      int32_t d32;
      std::memcpy(&d32, code + i + 3, 4);
      disp = d32;
      i += 7;
    } else {
      return false;
    }
    if (!callee.Has(static_cast<Register>(frame_register))) return false;
    s.reg[kRsp] = callee.Get(static_cast<Register>(frame_register)) + static_cast<uint64_t>(disp);
  }
  for (int pops = 0;; ++pops) {
    if (pops > 16) return false;
    uint8_t reg;
    if (at(0) >= 0x58 && at(0) <= 0x5F) {
      reg = static_cast<uint8_t>(at(0) - 0x58);
      i += 1;
    } else if (at(0) == 0x41 && at(1) >= 0x58 && at(1) <= 0x5F) {
      reg = static_cast<uint8_t>(at(1) - 0x58 + 8);
      i += 2;
    } else {
      break;
    }
    if (reg == kRsp) return false;
    uint64_t v;
    if (!domain.Load(s.reg[kRsp], &v)) return false;
    s.reg[reg] = v;
    s.known |= 1u << reg;
    s.reg[kRsp] += 8;
  }
  uint64_t extra = 0;
  bool ends = false;
  if (at(0) == 0xC3 || (at(0) == 0xF3 && at(1) == 0xC3)) {
    ends = true;
  } else if (at(0) == 0xC2 && at(2) >= 0) {
    extra = static_cast<uint64_t>(at(1) | at(2) << 8);
    ends = true;
  } else if (at(0) == 0xE9 && at(4) >= 0) {
    int32_t rel;
    std::memcpy(&rel, code + i + 1, 4);
    const uint64_t target = pc + i + 5 + static_cast<uint64_t>(static_cast<int64_t>(rel));
    ends = target < function_begin || target >= function_end;
  } else if (at(0) == 0xEB && at(1) >= 0) {
    const uint64_t target = pc + i + 2 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(at(1))));
    ends = target < function_begin || target >= function_end;
  } else if ((at(0) == 0x48 && at(1) == 0xFF && at(2) >= 0 && ((at(2) >> 3) & 7) == 4) ||
             (at(0) == 0xFF && at(1) == 0x25)) {
    ends = true;  // jmp through memory: a tail call through the import table
  }
  if (!ends) return false;
  if (!domain.Load(s.reg[kRsp], &s.reg[kRip])) return false;
  s.reg[kRsp] += 8 + extra;
  CallerFromState(s, caller);
  return true;
}

}  // namespace

bool ImageUnwinder::Unwind(const Registers& callee, bool first_frame, const Memory& memory,
                           Registers* caller) const {
  if (!callee.Has(kRip) || !callee.Has(kRsp)) return false;
  const uint64_t pc = callee.Get(kRip);
  const uint64_t lookup = first_frame ? pc : pc - 1;
  const ModuleRange* module = modules_.Find(lookup);
  RuntimeFunction function;
  if (!module || !FindFunction(memory, module->base, module->size, static_cast<uint32_t>(lookup - module->base),
                               &function)) {
    // Without an entry a function is a leaf that never touched rsp. Only the
    // first frame can be one: a caller made a call, so it has an entry.
    if (!first_frame) return false;
    State<uint64_t> s = StateFrom(callee);
    if (!memory.ReadU64(s.reg[kRsp], &s.reg[kRip])) return false;
    s.reg[kRsp] += 8;
    CallerFromState(s, caller);
    return true;
  }
  const uint64_t begin = module->base + function.begin;
  if (first_frame) {
    UnwindInfo info;
    if (ReadUnwindInfo(memory, module->base, module->size, function.unwind, &info) &&
        pc - begin >= info.prolog_size &&
        UnwindEpilog(memory, callee, begin, module->base + function.end, info.frame_register, caller)) {
      return true;
    }
  }
  State<uint64_t> s = StateFrom(callee);
  ConcreteDomain domain{memory};
  // The prolog offset of a caller's call instruction (pc - 1); the codes that
  // ran before a call inside the prolog (a stack probe) are the same either way.
  const uint64_t offset = lookup - begin;
  if (!UnwindFunction(domain, memory, module->base, module->size, function,
                      static_cast<uint32_t>(std::min<uint64_t>(offset, UINT32_MAX)), &s)) {
    return false;
  }
  CallerFromState(s, caller);
  return true;
}

// ---- STACK CFI rows ----

namespace {

// A postfix expression over the callee's registers, with a constant folded in.
struct Expr {
  std::string base;  // "$rsp", or a dereference "... ^"
  int64_t offset = 0;
  uint8_t loads = 0;  // dereferences nested in base

  std::string Text() const {
    if (offset == 0) return base;
    char number[32];
    std::snprintf(number, sizeof number, " %" PRId64 " %c", offset < 0 ? -offset : offset, offset < 0 ? '-' : '+');
    return base + number;
  }
  bool operator==(const Expr& o) const { return base == o.base && offset == o.offset; }
  bool operator!=(const Expr& o) const { return !(*this == o); }
};

struct SymbolicDomain {
  size_t codes_left = kMaxFunctionCodes;
  Expr Add(const Expr& v, int64_t d) { return {v.base, v.offset + d, v.loads}; }
  bool Load(const Expr& address, Expr* out) {
    if (address.loads >= kMaxRuleLoads) return false;
    *out = {address.Text() + " ^", 0, static_cast<uint8_t>(address.loads + 1)};
    return true;
  }
  bool Charge(size_t codes) {
    if (codes > codes_left) return false;
    codes_left -= codes;
    return true;
  }
};

State<Expr> IdentityState() {
  State<Expr> s;
  for (uint8_t r = 0; r < kRegisterCount; ++r) s.reg[r] = {std::string("$") + RegisterName(static_cast<Register>(r)), 0};
  s.known = (1u << kRegisterCount) - 1;
  return s;
}

// The rules of one row: .cfa (the caller's rsp), .ra and saved registers.
struct CfiRules {
  std::string rule[kRegisterCount];  // indexed like the registers; kRsp holds .cfa, kRip .ra
};

CfiRules RulesOf(const State<Expr>& s) {
  const State<Expr> identity = IdentityState();
  CfiRules rules;
  for (uint8_t r = 0; r < kRegisterCount; ++r) {
    if (r == kRsp || r == kRip || (IsNonVolatile(static_cast<Register>(r)) && s.reg[r] != identity.reg[r])) {
      rules.rule[r] = s.reg[r].Text();
    }
  }
  return rules;
}

std::string RuleText(const CfiRules& rules, const CfiRules* previous) {
  std::string out;
  auto add = [&](const char* name, uint8_t r) {
    if (previous && previous->rule[r] == rules.rule[r]) return;
    std::string value = rules.rule[r];
    if (value.empty()) value = std::string("$") + RegisterName(static_cast<Register>(r));  // back to its own value
    out += ' ';
    out += name;
    out += ": ";
    out += value;
  };
  add(".cfa", kRsp);
  add(".ra", kRip);
  for (uint8_t r = 0; r < kRip; ++r) {
    if (r == kRsp || (rules.rule[r].empty() && (!previous || previous->rule[r].empty()))) continue;
    add((std::string("$") + RegisterName(static_cast<Register>(r))).c_str(), r);
  }
  return out;
}

}  // namespace

bool AppendStackCfi(const Memory& memory, uint64_t base, uint64_t image_size, std::string* out, std::string* error) {
  ExceptionDirectory dir;
  if (!ReadExceptionDirectory(memory, base, image_size, &dir)) {
    if (error) *error = "no x64 exception directory";
    return false;
  }
  char line[64];
  // The directory's size is the file's word: only entries that real bytes back
  // are read (a file's section may claim gigabytes that read as zeros).
  const uint64_t entries = std::min<uint64_t>(dir.size, memory.Backed(base + dir.rva, dir.size)) / 12;
  for (uint64_t i = 0; i < entries; ++i) {
    RuntimeFunction f;
    if (!ReadFunction(memory, base + dir.rva + i * 12, &f)) {
      if (error) *error = "exception directory cut short";
      return false;
    }
    if (f.end <= f.begin || f.end > image_size || f.unwind == 0 || !ResolveIndirect(memory, base, image_size, &f)) {
      continue;
    }
    UnwindInfo info;
    if (!ReadUnwindInfo(memory, base, image_size, f.unwind, &info)) continue;
    // The prolog's steps: the offsets after each executed code.
    std::vector<uint32_t> steps = {0};
    for (size_t k = 0; k < info.code_count; ++k) {
      const size_t slots = CodeSlots(info.codes[k], info.version);
      if (slots == 0) break;
      if (!(CodeOp(info.codes[k]) == kEpilogOrSaveXmm && info.version == 2)) {
        const uint32_t offset = CodeOffset(info.codes[k]);
        if (offset < f.end - f.begin) steps.push_back(offset);
      }
      k += slots - 1;
    }
    std::sort(steps.begin(), steps.end());
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    std::string rows;
    CfiRules previous;
    SymbolicDomain domain;
    bool ok = true;
    for (size_t k = 0; k < steps.size() && ok; ++k) {
      State<Expr> s = IdentityState();
      if (!UnwindFunction(domain, memory, base, image_size, f, steps[k], &s)) {
        ok = false;
        break;
      }
      const CfiRules rules = RulesOf(s);
      if (k == 0) {
        std::snprintf(line, sizeof line, "STACK CFI INIT %x %x", f.begin, f.end - f.begin);
        rows += line + RuleText(rules, nullptr) + "\n";
      } else {
        const std::string changes = RuleText(rules, &previous);
        if (changes.empty()) continue;
        std::snprintf(line, sizeof line, "STACK CFI %x", f.begin + steps[k]);
        rows += line + changes + "\n";
      }
      previous = rules;
      ok = rows.size() <= kMaxFunctionRowBytes;
    }
    if (ok) *out += rows;
  }
  return true;
}

// ---- PE files ----

PeFileImage::PeFileImage(std::string_view file) : file_(file) {
  auto u16 = [&](size_t at) -> uint32_t {
    return at + 2 <= file.size() ? static_cast<uint8_t>(file[at]) | static_cast<uint8_t>(file[at + 1]) << 8 : 0;
  };
  auto u32 = [&](size_t at) -> uint32_t { return at + 4 <= file.size() ? u16(at) | u16(at + 2) << 16 : 0; };
  if (u16(0) != 0x5A4D) return;
  const uint32_t nt = u32(0x3C);
  if (nt > kMaxHeaderOffset || u32(nt) != 0x00004550) return;
  const uint32_t sections = u16(nt + 6), optional_size = u16(nt + 20);
  const size_t opt = nt + 24;
  const uint32_t magic = u16(opt);
  if (magic != 0x20B && magic != 0x10B) return;
  image_size_ = u32(opt + 56);
  headers_size_ = std::min<uint32_t>(u32(opt + 60), static_cast<uint32_t>(std::min<size_t>(file.size(), UINT32_MAX)));
  const size_t table = opt + optional_size;
  if (sections == 0 || sections > 96 || table + sections * 40ull > file.size()) return;
  for (uint32_t i = 0; i < sections; ++i) {
    const size_t at = table + i * 40;
    Section s{u32(at + 12), u32(at + 8), u32(at + 20), u32(at + 16)};
    if (s.virtual_size == 0) s.virtual_size = s.file_size;
    if (s.rva > image_size_ || s.virtual_size > image_size_ - s.rva) return;
    if (s.file_offset > file.size()) s.file_size = 0;
    s.file_size = static_cast<uint32_t>(std::min<uint64_t>(s.file_size, file.size() - std::min<uint64_t>(s.file_offset, file.size())));
    sections_.push_back(s);
  }
  ok_ = true;
}

uint64_t PeFileImage::Backed(uint64_t address, uint64_t size) const {
  if (!ok_ || address >= image_size_) return 0;
  size = std::min<uint64_t>(size, image_size_ - address);
  if (address < headers_size_) return std::min<uint64_t>(size, headers_size_ - address);
  for (const Section& s : sections_) {
    if (address >= s.rva && address - s.rva < s.file_size) return std::min<uint64_t>(size, s.file_size - (address - s.rva));
  }
  return 0;
}

bool PeFileImage::Read(uint64_t address, void* out, size_t size) const {
  if (!ok_ || size > image_size_ || address > image_size_ - size) return false;
  if (address + size <= headers_size_) {
    std::memcpy(out, file_.data() + address, size);
    return true;
  }
  for (const Section& s : sections_) {
    if (address < s.rva || address - s.rva > s.virtual_size || size > s.virtual_size - (address - s.rva)) continue;
    const uint64_t offset = address - s.rva;
    auto* bytes = static_cast<uint8_t*>(out);
    std::memset(bytes, 0, size);
    if (offset < s.file_size) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, s.file_size - offset));
      std::memcpy(bytes, file_.data() + s.file_offset + offset, n);
    }
    return true;
  }
  return false;
}

}  // namespace vx::stackwalk
