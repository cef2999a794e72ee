// The walk on real code under Windows (Wine): this program's own stack, from a
// context taken by RtlCaptureContext, unwound through the x64 unwind data of
// every loaded module (32-bit: the .eh_frame of the images, then the EBP chain),
// must give the return addresses the system's own RtlCaptureStackBackTrace
// gives. The STACK CFI rows made from this program's image give the same
// frames, and a scan finds every real caller.
#include <windows.h>

#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "stackwalk/eh_frame.h"
#include "stackwalk/stackwalk.h"
#include "stackwalk/symbols.h"
#include "stackwalk/x64_unwind.h"

namespace vx::stackwalk {
namespace {

#if defined(_WIN64)
constexpr Arch kArch = Arch::kX64;
constexpr const char* kModuleLine = "MODULE windows x86_64 ID self.exe\n";
uint64_t ContextPc(const CONTEXT& c) { return c.Rip; }
uint64_t ContextSp(const CONTEXT& c) { return c.Rsp; }
Registers FromContext(const CONTEXT& c) {
  const DWORD64 values[kRegisterCount] = {c.Rax, c.Rcx, c.Rdx, c.Rbx, c.Rsp, c.Rbp, c.Rsi, c.Rdi, c.R8,
                                          c.R9,  c.R10, c.R11, c.R12, c.R13, c.R14, c.R15, c.Rip};
  Registers r;
  for (uint8_t i = 0; i < kRegisterCount; ++i) r.Set(static_cast<Register>(i), values[i]);
  return r;
}
bool AppendRows(const Memory& memory, uint64_t base, uint64_t size, std::string* out, std::string* error) {
  return AppendStackCfi(memory, base, size, out, error);
}
#else
constexpr Arch kArch = Arch::kX86;
constexpr const char* kModuleLine = "MODULE windows x86 ID self.exe\n";
uint64_t ContextPc(const CONTEXT& c) { return c.Eip; }
uint64_t ContextSp(const CONTEXT& c) { return c.Esp; }
Registers FromContext(const CONTEXT& c) {
  const DWORD values[] = {c.Eax, c.Ecx, c.Edx, c.Ebx, c.Esp, c.Ebp, c.Esi, c.Edi};
  Registers r;
  for (uint8_t i = 0; i < std::size(values); ++i) r.Set(static_cast<Register>(i), values[i]);
  r.Set(kRip, c.Eip);
  return r;
}
bool AppendRows(const Memory& memory, uint64_t base, uint64_t size, std::string* out, std::string* error) {
  return AppendEhFrameCfi(memory, base, size, out, error);
}
#endif

// The unwinders the crash helper uses for this bitness.
struct ImageUnwinders {
  explicit ImageUnwinders(const ModuleMap& modules) : x64(modules), eh_frame(modules) {}
  std::vector<const FrameUnwinder*> list() const {
    if (kArch == Arch::kX64) return {&x64};
    return {&eh_frame, &frame_pointer};
  }
  ImageUnwinder x64;
  EhFrameUnwinder eh_frame;
  FramePointerUnwinder frame_pointer;
};

// This process's memory, read as the crash helper reads another's.
class SelfMemory final : public Memory {
 public:
  bool Read(uint64_t address, void* out, size_t size) const override {
    SIZE_T got = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), out, size, &got) &&
           got == size;
  }
};

ModuleMap SelfModules() {
  HMODULE handles[512];
  DWORD needed = 0;
  std::vector<ModuleRange> modules;
  if (!EnumProcessModules(GetCurrentProcess(), handles, sizeof handles, &needed)) return ModuleMap();
  const size_t count = std::min<size_t>(needed / sizeof(HMODULE), std::size(handles));
  for (size_t i = 0; i < count; ++i) {
    MODULEINFO info = {};
    wchar_t name[MAX_PATH] = {};
    if (!GetModuleInformation(GetCurrentProcess(), handles[i], &info, sizeof info)) continue;
    GetModuleBaseNameW(GetCurrentProcess(), handles[i], name, static_cast<DWORD>(std::size(name)));
    modules.push_back({reinterpret_cast<uint64_t>(info.lpBaseOfDll), info.SizeOfImage,
                       std::u16string(reinterpret_cast<const char16_t*>(name))});
  }
  return ModuleMap(std::move(modules));
}

WalkLimits ThreadStack() {
  // The stack's reservation and the top of its committed part, found from a local.
  volatile int local = 0;
  MEMORY_BASIC_INFORMATION info = {};
  WalkLimits limits;
  limits.arch = kArch;
  if (VirtualQuery(const_cast<int*>(&local), &info, sizeof info) == sizeof info) {
    limits.stack_low = reinterpret_cast<uint64_t>(info.AllocationBase);
    limits.stack_high = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
  }
  return limits;
}

// The state at one moment deep in a call chain: the context, the system's
// backtrace and a copy of the stack from the context's rsp up, as a dump holds
// it (the calls made after the moment overwrite the live stack).
struct Snapshot {
  CONTEXT context;
  void* trace[64];
  USHORT depth;
  std::string stack;
};

// The copied stack over the live process's other memory (its code and data).
class SnapshotMemory final : public Memory {
 public:
  explicit SnapshotMemory(const Snapshot& s) : s_(s) {}
  bool Read(uint64_t address, void* out, size_t size) const override {
    const uint64_t low = ContextSp(s_.context), high = low + s_.stack.size();
    if (address + size > low && address < high) {
      if (address < low || size > high - address) return false;
      std::memcpy(out, s_.stack.data() + (address - low), size);
      return true;
    }
    return live_.Read(address, out, size);
  }

 private:
  const Snapshot& s_;
  SelfMemory live_;
};

volatile int g_sink;

__attribute__((noinline)) void Take(Snapshot* s) {
  RtlCaptureContext(&s->context);
  s->depth = RtlCaptureStackBackTrace(0, 64, s->trace, nullptr);
  const WalkLimits limits = ThreadStack();
  const uint64_t sp = ContextSp(s->context);
  if (limits.stack_high > sp) {
    s->stack.assign(reinterpret_cast<const char*>(static_cast<uintptr_t>(sp)), limits.stack_high - sp);
  }
  g_sink = g_sink + 1;  // keeps the calls above from being tail calls
}
__attribute__((noinline)) void Level3(Snapshot* s, int n) {
  volatile char local[64 + 16 * 3];  // a frame of its own size
  local[n] = 1;
  Take(s);
  g_sink = g_sink + local[n];
}
__attribute__((noinline)) void Level2(Snapshot* s, int n) {
  Level3(s, n + 1);
  g_sink = g_sink + 2;
}
__attribute__((noinline)) void Level1(Snapshot* s, int n) {
  Level2(s, n + 1);
  g_sink = g_sink + 3;
}

class RealStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Level1(&snapshot_, 0);
    modules_ = SelfModules();
    ASSERT_GE(snapshot_.depth, 5) << "the system's own backtrace";
  }
  // The walk's return addresses must be the system's, frame by frame. Wine's
  // 32-bit backtrace follows the EBP chain only, which holds through this
  // program's frames (built with frame pointers for it) and no further.
  void ExpectSystemFrames(const std::vector<Frame>& frames, size_t at_least) {
    size_t n = std::min<size_t>(frames.size(), snapshot_.depth);
    if (kArch == Arch::kX86) n = std::min<size_t>(n, at_least);
    ASSERT_GE(n, at_least);
    for (size_t i = 1; i < n; ++i) {
      EXPECT_EQ(frames[i].pc, reinterpret_cast<uint64_t>(snapshot_.trace[i])) << "frame " << i;
    }
  }
  Snapshot snapshot_ = {};
  ModuleMap modules_;
  SnapshotMemory memory_{snapshot_};
};

TEST_F(RealStackTest, UnwindDataGivesTheSystemsFrames) {
  const ImageUnwinders unwinders(modules_);
  const auto frames = Walk(FromContext(snapshot_.context), memory_, modules_, unwinders.list(), ThreadStack());
  ExpectSystemFrames(frames, 5);
  for (size_t i = 1; i < std::min<size_t>(frames.size(), snapshot_.depth); ++i) {
    EXPECT_EQ(frames[i].trust, FrameTrust::kUnwindData) << "frame " << i;
  }
}

TEST_F(RealStackTest, CfiRowsOfThisProgramGiveTheSameFrames) {
  const uint64_t pc = ContextPc(snapshot_.context);
  const ModuleRange* self = modules_.Find(pc);
  ASSERT_NE(self, nullptr);
  // The rows come from a copy of the mapped image, as vxsym reads a file.
  std::string mapped(self->size, '\0');
  ASSERT_TRUE(memory_.Read(self->base, &mapped[0], mapped.size()));
  const RangeMemory image_copy({{self->base, mapped}});
  std::string text = kModuleLine, error;
  ASSERT_TRUE(AppendRows(image_copy, self->base, self->size, &text, &error)) << error;
  auto file = SymbolFile::Parse(text, &error);
  ASSERT_TRUE(file) << error;
  const uint64_t base = self->base;
  SymbolFileUnwinder cfi(modules_, [&](const ModuleRange& m) { return m.base == base ? file.get() : nullptr; });
  const ImageUnwinders image(modules_);
  std::vector<const FrameUnwinder*> unwinders = image.list();
  unwinders.insert(unwinders.begin(), &cfi);
  const auto frames = Walk(FromContext(snapshot_.context), memory_, modules_, unwinders, ThreadStack());
  ExpectSystemFrames(frames, 5);
  // The frames in this program came from its rows.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(frames[i].trust, FrameTrust::kSymbolCfi) << "frame " << i;
}

TEST_F(RealStackTest, ScanFindsEveryRealCallerInOrder) {
  const auto frames = Walk(FromContext(snapshot_.context), memory_, modules_, {}, ThreadStack());
  // Stale return addresses may sit between them; the real ones must all be there, in order.
  size_t next = 1;
  for (size_t i = 1; i < frames.size() && next < 5; ++i) {
    if (frames[i].pc == reinterpret_cast<uint64_t>(snapshot_.trace[next])) ++next;
  }
  EXPECT_EQ(next, 5u) << "found " << next - 1 << " of the first 4 callers";
}

}  // namespace
}  // namespace vx::stackwalk
