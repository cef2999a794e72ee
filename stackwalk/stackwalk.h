// Portable x64 and x86 stack walking: the crashed thread's registers, its memory behind
// an interface (the live process in the crash helper, a dump's memory ranges in
// vxreport), the loaded modules, and a walk that asks unwinders for each caller
// and falls back to a careful scan for return addresses. Everything read comes
// from a process that has just failed: every step is bounded and checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::stackwalk {

// The code a walk reads: a 64-bit or a 32-bit program.
enum class Arch : uint8_t { kX64, kX86 };
// Bytes of a stack word and of a return address.
constexpr uint64_t WordSize(Arch arch) { return arch == Arch::kX86 ? 4 : 8; }

// x64 general registers in the numbering of the x64 unwind codes, then rip. An
// x86 walk keeps eax..edi in the first eight (the same encoding numbers, which
// are also DWARF's i386 numbers) and eip in kRip.
enum Register : uint8_t {
  kRax, kRcx, kRdx, kRbx, kRsp, kRbp, kRsi, kRdi,
  kR8, kR9, kR10, kR11, kR12, kR13, kR14, kR15,
  kRip,
  kRegisterCount
};

// "rax", "rcx", ... "rip" (x86: "eax" ... "edi", "eip"; "" for r8-r15); "" for a number out of range.
const char* RegisterName(Register reg, Arch arch = Arch::kX64);
// True for the registers a callee must preserve (rbx, rbp, rdi, rsi, rsp, r12-r15).
bool IsNonVolatile(Register reg);

// One frame's register values; only those marked valid are known.
struct Registers {
  uint64_t value[kRegisterCount] = {};
  uint32_t valid = 0;  // bit i set: value[i] is known

  bool Has(Register r) const { return r < kRegisterCount && (valid >> r) & 1u; }
  uint64_t Get(Register r) const { return Has(r) ? value[r] : 0; }
  void Set(Register r, uint64_t v) {
    if (r >= kRegisterCount) return;
    value[r] = v;
    valid |= 1u << r;
  }
  void Clear(Register r) {
    if (r >= kRegisterCount) return;
    value[r] = 0;
    valid &= ~(1u << r);
  }
};

// The crashed process's memory. Implementations return false unless every
// requested byte is readable. The walk reads a stack word or a few code bytes
// at a time, so a dump's range list serves as well as the live process.
class Memory {
 public:
  virtual ~Memory() = default;
  virtual bool Read(uint64_t address, void* out, size_t size) const = 0;
  // How many of the size bytes from address on hold real data, not zeros made
  // up for a range nothing backs (a PE file's sections beyond their raw data).
  // A count read from the memory is bounded by it. Memories whose reads fail
  // past their data need not tell.
  virtual uint64_t Backed(uint64_t /*address*/, uint64_t size) const { return size; }

  // Little-endian helpers over Read.
  bool ReadU8(uint64_t address, uint8_t* out) const;
  bool ReadU16(uint64_t address, uint16_t* out) const;
  bool ReadU32(uint64_t address, uint32_t* out) const;
  bool ReadU64(uint64_t address, uint64_t* out) const;
};

// Memory made of separate byte ranges at their addresses (a dump's memory
// list, a test's fake stack). The bytes are viewed, not copied: they must
// outlive the object. A read must lie inside one range; overlapping ranges
// (a damaged list) are dropped, the lower address wins.
// A walk reads mostly its stack: list the stack first. Reads inside the first
// range (when no other range meets it) and reads that meet no range at all are
// answered without ordering the list; the ranges are sorted on the first read
// that needs them (a dump lists a thousand ranges that a walk seldom reads).
// Not for reads from several threads at once.
class RangeMemory final : public Memory {
 public:
  struct Range {
    uint64_t address = 0;
    std::string_view bytes;
  };
  RangeMemory() = default;
  explicit RangeMemory(std::vector<Range> ranges);
  bool Read(uint64_t address, void* out, size_t size) const override;
  // Whether the ranges have been sorted (a read needed them).
  bool sorted() const { return sorted_; }

 private:
  // Sorts ranges_ by address, the earlier listed first among equals, dropping
  // empty, wrapping and overlapped ones.
  void Sort() const;

  mutable std::vector<Range> ranges_;  // as given until sorted, then sorted and not overlapping
  mutable bool sorted_ = false;
  bool first_alone_ = false;  // ranges_[0] is usable and no other range meets it
  // The span [others_low, others_high) of every usable range but the first.
  uint64_t others_low_ = UINT64_MAX;
  uint64_t others_high_ = 0;
};

// One loaded module's image range [base, base + size).
struct ModuleRange {
  uint64_t base = 0;
  uint64_t size = 0;
  std::u16string name;  // as the source gives it (a path or a file name)

  bool Contains(uint64_t address) const { return address >= base && address - base < size; }
};

// The loaded modules, sorted by base. Empty, wrapping and overlapping ranges
// (a damaged module list) are dropped: a lower base wins over a later overlap.
class ModuleMap {
 public:
  ModuleMap() = default;
  explicit ModuleMap(std::vector<ModuleRange> modules);

  // The module whose image holds address, or null.
  const ModuleRange* Find(uint64_t address) const;
  const std::vector<ModuleRange>& modules() const { return modules_; }

 private:
  std::vector<ModuleRange> modules_;
};

// How a frame was found. The numbers are stored (stack stream, store): a new
// kind goes at the end. From the most to the least certain: context, unwind
// data, symbol CFI, frame pointer (the x86 EBP chain), scan.
enum class FrameTrust : uint8_t { kContext, kUnwindData, kSymbolCfi, kScan, kFramePointer };
constexpr uint8_t kFrameTrustCount = 5;
// "context", "unwind data", "symbol CFI", "scan", "frame pointer".
const char* TrustName(FrameTrust trust);

struct Frame {
  uint64_t pc = 0;  // frame 0: the faulting instruction; later frames: the return address
  uint64_t sp = 0;  // rsp (esp) in that frame (for callers: just above the return address)
  FrameTrust trust = FrameTrust::kContext;

  // The address that names the frame's code: a return address points after the
  // call, which may be the next function or the next line, so callers use pc - 1.
  uint64_t LookupPc() const { return trust == FrameTrust::kContext || pc == 0 ? pc : pc - 1; }
};

// Finds a caller's registers from its callee's. callee's rip is the frame's pc:
// for the first frame the faulting instruction, afterwards a return address
// (look up rip - 1 to find the calling function). On success caller has at least
// rip (the return address) and rsp; registers it cannot tell are left invalid.
class FrameUnwinder {
 public:
  virtual ~FrameUnwinder() = default;
  virtual bool Unwind(const Registers& callee, bool first_frame, const Memory& memory,
                      Registers* caller) const = 0;
  // How the frames this unwinder finds are marked.
  virtual FrameTrust trust() const = 0;
};

struct WalkLimits {
  // The program's code: the size of a scanned word and of the registers.
  Arch arch = Arch::kX64;
  size_t max_frames = 256;
  // The thread's stack: every frame's sp and every scanned word lie in
  // [stack_low, stack_high). Unknown limits leave the whole address space.
  uint64_t stack_low = 0;
  uint64_t stack_high = UINT64_MAX;
  // How many stack words a scan looks at for one caller.
  size_t max_scan_words = 1024;
  // A scanned candidate needs a call instruction right before it. When the
  // code bytes cannot be read (a dump without the images) the candidate is
  // refused, unless this is set and says the address follows a call site (for
  // example SymbolFileUnwinder::FollowsCall: a symbol file's function covers it).
  std::function<bool(uint64_t return_address)> unreadable_code_check;
};

// Frame 0 from context (it needs rip and rsp), then each caller from the first
// unwinder whose answer is plausible (a pc inside a module, an sp that grows
// and stays on the stack), else by scanning. Ends at a zero return address,
// at the limits, or when no caller can be found.
std::vector<Frame> Walk(const Registers& context, const Memory& memory, const ModuleMap& modules,
                        const std::vector<const FrameUnwinder*>& unwinders, const WalkLimits& limits);

// True when the bytes before return_address end in a call instruction
// (call rel32, or call through a register or memory operand; the encodings
// are the same in 32-bit code, where the ModRM form 00/101 is disp32).
bool PrecededByCall(const Memory& memory, uint64_t return_address);

// x86 only: the caller of a frame that keeps the EBP chain (push ebp; mov ebp,
// esp): its return address at [ebp + 4], its esp at ebp + 8, its ebp at [ebp].
// Not for the first frame, which may have faulted before its prolog set ebp
// up; the walk's plausibility test refuses a chain that leads off the stack.
class FramePointerUnwinder final : public FrameUnwinder {
 public:
  bool Unwind(const Registers& callee, bool first_frame, const Memory& memory,
              Registers* caller) const override;
  FrameTrust trust() const override { return FrameTrust::kFramePointer; }
};

}  // namespace vx::stackwalk
