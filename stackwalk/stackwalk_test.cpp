// The walk over fake stacks: frames from unwinders in order, careful scanning,
// and every way a walk must end.
#include <gtest/gtest.h>

#include "stackwalk/stackwalk.h"
#include "stackwalk/test_process.h"

namespace vx::stackwalk {
namespace {

using test::Block;
using test::Context;
using test::FakeProcess;

constexpr uint64_t kCode = 0x140001000;   // one module's code, 0x1000 bytes
constexpr uint64_t kStack = 0x7f000;      // stack words from here up
constexpr uint64_t kStackSize = 0x1000;

ModuleMap OneModule() { return ModuleMap({{kCode - 0x1000, 0x2000, u"Main.exe"}}); }

TEST(ModuleMapTest, FindsByRangeAndDropsDamagedEntries) {
  ModuleMap map({{0x3000, 0x1000, u"c"},
                 {0x1000, 0x1000, u"a"},
                 {0x1800, 0x1000, u"overlaps a"},
                 {0x5000, 0, u"empty"},
                 {UINT64_MAX - 0x10, 0x100, u"wraps"}});
  struct Case {
    uint64_t address;
    const char16_t* name;  // null: no module
  } cases[] = {{0x0fff, nullptr}, {0x1000, u"a"}, {0x1fff, u"a"}, {0x2000, nullptr}, {0x2800, nullptr},
               {0x3000, u"c"},    {0x3fff, u"c"}, {0x4000, nullptr}, {0x5000, nullptr}, {UINT64_MAX - 1, nullptr}};
  for (const Case& c : cases) {
    const ModuleRange* m = map.Find(c.address);
    if (c.name == nullptr) {
      EXPECT_EQ(m, nullptr) << std::hex << c.address;
    } else {
      ASSERT_NE(m, nullptr) << std::hex << c.address;
      EXPECT_EQ(m->name, c.name) << std::hex << c.address;
    }
  }
  EXPECT_EQ(map.modules().size(), 2u);
}

TEST(RangeMemoryTest, ReadsOnlyInsideOneRange) {
  std::string a = "abcdefgh", b = "ijkl", overlapping = "XXXX";
  // A second range at 0x100 comes later in the list: the first listed wins.
  RangeMemory memory({{0x100, b}, {0x10, a}, {0x14, overlapping}, {0x18, "tail"}, {0x100, "mnop"}});
  struct Case {
    uint64_t address;
    size_t size;
    const char* expect;  // null: the read fails
  } cases[] = {{0x10, 8, "abcdefgh"}, {0x14, 4, "efgh"}, {0x17, 2, nullptr},  // spans two ranges
               {0x18, 4, "tail"},     {0x0f, 1, nullptr}, {0x100, 4, "ijkl"},
               {0x102, 3, nullptr},   {UINT64_MAX, 1, nullptr}};
  for (const Case& c : cases) {
    char out[16] = {};
    const bool ok = memory.Read(c.address, out, c.size);
    EXPECT_EQ(ok, c.expect != nullptr) << std::hex << c.address;
    if (ok && c.expect) {
      EXPECT_EQ(std::string(out, c.size), c.expect) << std::hex << c.address;
    }
  }
  uint64_t v;
  EXPECT_TRUE(memory.ReadU32(0x10, reinterpret_cast<uint32_t*>(&v)));
  EXPECT_EQ(static_cast<uint32_t>(v), 0x64636261u);  // little-endian "abcd"
}

// The first range answers alone only when no other range meets it; a read that
// meets no range fails without the list being sorted; any other read sorts it.
TEST(RangeMemoryTest, FirstRangeAnswersOnlyWhenNothingMeetsIt) {
  const std::string stack = "STACKSTACK", low = "lowlow", code = "code";
  struct Case {
    const char* what;
    std::vector<RangeMemory::Range> ranges;
    uint64_t address;
    size_t size;
    const char* expect;  // null: the read fails
    bool sorts;          // the read needed the sorted list
  } cases[] = {
      {"inside the lone first range", {{0x1000, stack}, {0x50, code}}, 0x1002, 4, "ACKS", false},
      {"past the first range's end", {{0x1000, stack}, {0x50, code}}, 0x1008, 4, nullptr, false},
      {"meets nothing", {{0x1000, stack}, {0x50, code}}, 0x60, 2, nullptr, false},
      {"below every range", {{0x1000, stack}, {0x50, code}}, 0x10, 1, nullptr, false},
      {"inside another range", {{0x1000, stack}, {0x50, code}}, 0x51, 2, "od", true},
      {"first overlapped by a lower range", {{0x1004, stack}, {0x1000, low}}, 0x1004, 2, "ow", true},
      {"first dropped, read past the lower one", {{0x1004, stack}, {0x1000, low}}, 0x1006, 2, nullptr, true},
      {"first listed again at its address", {{0x1000, stack}, {0x1000, code}}, 0x1000, 5, "STACK", true},
      {"empty first range", {{0x1000, ""}, {0x1000, code}}, 0x1000, 4, "code", true},
      {"wrapping first range", {{UINT64_MAX - 1, stack}, {0x50, code}}, UINT64_MAX - 1, 1, nullptr, false},
      {"read past the address space", {{0x1000, stack}}, UINT64_MAX, 2, nullptr, false},
  };
  for (const Case& c : cases) {
    const RangeMemory memory(c.ranges);
    char out[16] = {};
    const bool ok = memory.Read(c.address, out, c.size);
    EXPECT_EQ(ok, c.expect != nullptr) << c.what;
    if (ok && c.expect) {
      EXPECT_EQ(std::string(out, c.size), c.expect) << c.what;
    }
    EXPECT_EQ(memory.sorted(), c.sorts) << c.what;
  }
}

// Call encodings that end right at a return address, and look-alikes that are not calls.
TEST(PrecededByCallTest, RecognizesCallEncodings) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;  // the bytes just before the return address
    bool call;
  } cases[] = {
      {"call rel32", {0xE8, 0x10, 0x20, 0x30, 0x40}, true},
      {"call rax", {0xFF, 0xD0}, true},
      {"call r11 (REX.B)", {0x41, 0xFF, 0xD3}, true},
      {"call [rip+disp32]", {0xFF, 0x15, 0x00, 0x10, 0x00, 0x00}, true},
      {"call [rax+disp8]", {0xFF, 0x50, 0x08}, true},
      {"call [rax]", {0xFF, 0x10}, true},
      {"call [rsp+disp8] (SIB)", {0xFF, 0x54, 0x24, 0x08}, true},
      {"call [rsp+disp32] (SIB)", {0xFF, 0x94, 0x24, 0x00, 0x01, 0x00, 0x00}, true},
      {"call [rax*8+disp32] (SIB, no base)", {0xFF, 0x14, 0xC5, 0x00, 0x10, 0x00, 0x00}, true},
      {"call [rbx+disp32]", {0xFF, 0x93, 0x00, 0x01, 0x00, 0x00}, true},
      {"jmp rax", {0xFF, 0xE0}, false},
      {"push [rax+8]", {0xFF, 0x70, 0x08}, false},
      {"E8 too early", {0xE8, 0x10, 0x20, 0x30, 0x40, 0x90}, false},
      {"nops", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, false},
      {"ret then code", {0xC3, 0x48, 0x89, 0xC8}, false},
  };
  for (const Case& c : cases) {
    FakeProcess process;
    Block& code = process.Add(0x1000, 0x100);
    std::fill(code.bytes.begin(), code.bytes.end(), '\xCC');  // int3 padding
    const uint64_t ret = 0x1080;
    code.Put(ret - c.code.size(), c.code.data(), c.code.size());
    RangeMemory memory = process.Memory();
    EXPECT_EQ(PrecededByCall(memory, ret), c.call) << c.what;
  }
  // Only two bytes readable before the address: a short call is still seen.
  FakeProcess process;
  process.Add(0x2000, 0x10).PutBytes(0x2000, {0xFF, 0xD2});
  EXPECT_TRUE(PrecededByCall(process.Memory(), 0x2002));
  EXPECT_FALSE(PrecededByCall(process.Memory(), 0x2001));
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    code_ = &process_.Add(kCode, 0x1000);
  }
  Block& Stack() {
    if (!stack_) stack_ = &process_.Add(kStack, kStackSize);
    return *stack_;
  }
  uint64_t ReturnAfterCall(uint64_t offset) {
    code_->PutBytes(kCode + offset, {0xE8, 0, 0, 0, 0});
    return kCode + offset + 5;
  }
  std::vector<Frame> Run(const Registers& context, const std::vector<const FrameUnwinder*>& unwinders = {},
                         WalkLimits limits = Limits()) {
    RangeMemory memory = process_.Memory();
    return Walk(context, memory, modules_, unwinders, limits);
  }
  static WalkLimits Limits() {
    WalkLimits l;
    l.stack_low = kStack;
    l.stack_high = kStack + kStackSize;
    return l;
  }
  FakeProcess process_;
  Block* code_ = nullptr;
  Block* stack_ = nullptr;
  ModuleMap modules_ = OneModule();
};

TEST_F(WalkTest, ScanTakesOnlyValuesAfterACallInsideAModule) {
  const uint64_t after_call = ReturnAfterCall(0x100);
  const uint64_t no_call = kCode + 0x200;  // int3 padding before it? zeros: not a call
  const uint64_t outside = 0x7000000;
  Block& stack = Stack();
  stack.Put64(kStack + 0x00, outside);
  stack.Put64(kStack + 0x08, no_call);
  stack.Put64(kStack + 0x10, kStack + 0x40);  // a stack address
  stack.Put64(kStack + 0x18, after_call);
  const auto frames = Run(Context(kCode + 0x300, kStack));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].pc, kCode + 0x300);
  EXPECT_EQ(frames[0].trust, FrameTrust::kContext);
  EXPECT_EQ(frames[1].pc, after_call);
  EXPECT_EQ(frames[1].sp, kStack + 0x20);
  EXPECT_EQ(frames[1].trust, FrameTrust::kScan);
  EXPECT_EQ(frames[1].LookupPc(), after_call - 1);
  EXPECT_EQ(frames[0].LookupPc(), kCode + 0x300);
}

TEST_F(WalkTest, ScanWithoutReadableCodeAsksTheCheck) {
  // The module's range holds addresses whose code is not in memory (a dump without images).
  modules_ = ModuleMap({{kCode - 0x1000, 0x10000, u"Main.exe"}});
  const uint64_t refused = kCode + 0x5000, taken = kCode + 0x6000;
  Stack().Put64(kStack + 0x8, refused);
  Stack().Put64(kStack + 0x10, taken);
  EXPECT_EQ(Run(Context(kCode, kStack)).size(), 1u);  // no check: refused
  WalkLimits limits = Limits();
  std::vector<uint64_t> asked;
  limits.unreadable_code_check = [&](uint64_t address) {
    asked.push_back(address);
    return address == taken;
  };
  const auto frames = Run(Context(kCode, kStack), {}, limits);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].pc, taken);
  EXPECT_EQ(frames[1].sp, kStack + 0x18);
  EXPECT_EQ(asked, (std::vector<uint64_t>{refused, taken}));
}

TEST_F(WalkTest, ContextNeedsRipAndRsp) {
  Registers only_rip;
  only_rip.Set(kRip, kCode);
  EXPECT_TRUE(Run(only_rip).empty());
  Registers only_rsp;
  only_rsp.Set(kRsp, kStack);
  EXPECT_TRUE(Run(only_rsp).empty());
}

// An unwinder that answers from a table keyed by pc.
class TableUnwinder : public FrameUnwinder {
 public:
  struct Answer {
    uint64_t pc, caller_pc, caller_sp;
  };
  TableUnwinder(std::vector<Answer> answers, FrameTrust trust) : answers_(std::move(answers)), trust_(trust) {}
  bool Unwind(const Registers& callee, bool, const Memory&, Registers* caller) const override {
    ++calls;
    for (const Answer& a : answers_) {
      if (a.pc == callee.Get(kRip)) {
        *caller = Context(a.caller_pc, a.caller_sp);
        return true;
      }
    }
    return false;
  }
  FrameTrust trust() const override { return trust_; }
  mutable int calls = 0;

 private:
  std::vector<Answer> answers_;
  FrameTrust trust_;
};

TEST_F(WalkTest, FirstUnwinderThatKnowsThePcWins) {
  const uint64_t a = kCode + 0x10, b = kCode + 0x20, c = kCode + 0x30;
  TableUnwinder data({{a, b, kStack + 0x10}}, FrameTrust::kUnwindData);
  TableUnwinder cfi({{a, 0x1234, kStack + 0x10}, {b, c, kStack + 0x20}, {c, 0, kStack + 0x30}},
                    FrameTrust::kSymbolCfi);
  Stack();
  const auto frames = Run(Context(a, kStack), {&data, &cfi});
  ASSERT_EQ(frames.size(), 3u);  // c returns to 0: the outermost frame
  EXPECT_EQ(frames[1].pc, b);
  EXPECT_EQ(frames[1].trust, FrameTrust::kUnwindData);
  EXPECT_EQ(frames[2].pc, c);
  EXPECT_EQ(frames[2].sp, kStack + 0x20);
  EXPECT_EQ(frames[2].trust, FrameTrust::kSymbolCfi);
}

// Answers a walk must not take: each falls through to scanning, which finds the real caller.
TEST_F(WalkTest, ImplausibleUnwinderAnswersFallBackToScanning) {
  const uint64_t start = kCode + 0x10;
  struct Case {
    const char* what;
    uint64_t caller_pc, caller_sp;
  } cases[] = {
      {"sp does not grow", kCode + 0x20, kStack},
      {"sp shrinks", kCode + 0x20, kStack - 8},
      {"sp beyond the stack", kCode + 0x20, kStack + kStackSize + 8},
      {"pc outside every module", 0x99999999, kStack + 0x10},
  };
  const uint64_t real = ReturnAfterCall(0x400);
  Stack().Put64(kStack + 0x28, real);
  for (const Case& c : cases) {
    TableUnwinder bad({{start, c.caller_pc, c.caller_sp}}, FrameTrust::kUnwindData);
    const auto frames = Run(Context(start, kStack), {&bad});
    ASSERT_GE(frames.size(), 2u) << c.what;
    EXPECT_EQ(frames[1].pc, real) << c.what;
    EXPECT_EQ(frames[1].sp, kStack + 0x30) << c.what;
    EXPECT_EQ(frames[1].trust, FrameTrust::kScan) << c.what;
  }
}

TEST_F(WalkTest, LoopsAndLimitsEndTheWalk) {
  // Every frame's return address is a call site in the same module: the scan
  // alone would walk the whole stack.
  const uint64_t ret = ReturnAfterCall(0x500);
  Block& stack = Stack();
  for (uint64_t at = kStack; at < kStack + kStackSize; at += 8) stack.Put64(at, ret);
  WalkLimits many = Limits();
  many.max_frames = 10000;
  EXPECT_EQ(Run(Context(kCode, kStack), {}, many).size(), kStackSize / 8 + 1);

  WalkLimits few = Limits();
  few.max_frames = 5;
  EXPECT_EQ(Run(Context(kCode, kStack), {}, few).size(), 5u);

  WalkLimits low_high = Limits();
  low_high.stack_high = kStack + 0x40;  // 8 words of stack
  EXPECT_EQ(Run(Context(kCode, kStack), {}, low_high).size(), 9u);

  WalkLimits none = Limits();
  none.max_frames = 0;
  EXPECT_TRUE(Run(Context(kCode, kStack), {}, none).empty());

  // An unwinder that loops (returns to the same frame) is refused; the scan stops
  // within its word budget when nothing qualifies.
  for (uint64_t at = kStack; at < kStack + kStackSize; at += 8) stack.Put64(at, 0);
  TableUnwinder loop({{kCode, kCode, kStack}}, FrameTrust::kUnwindData);
  EXPECT_EQ(Run(Context(kCode, kStack), {&loop}).size(), 1u);
  EXPECT_EQ(loop.calls, 1);

  // An sp below the stack's low limit finds nothing to scan.
  EXPECT_EQ(Run(Context(kCode, kStack - 0x100)).size(), 1u);
}

TEST_F(WalkTest, ScanLooksNoFurtherThanItsWordBudget) {
  const uint64_t ret = ReturnAfterCall(0x600);
  Stack().Put64(kStack + 8 * 20, ret);
  WalkLimits near = Limits();
  near.max_scan_words = 20;
  EXPECT_EQ(Run(Context(kCode, kStack), {}, near).size(), 1u);
  near.max_scan_words = 21;
  EXPECT_EQ(Run(Context(kCode, kStack), {}, near).size(), 2u);
}

TEST(NamesTest, TrustAndRegisterNames) {
  EXPECT_STREQ(TrustName(FrameTrust::kContext), "context");
  EXPECT_STREQ(TrustName(FrameTrust::kUnwindData), "unwind data");
  EXPECT_STREQ(TrustName(FrameTrust::kSymbolCfi), "symbol CFI");
  EXPECT_STREQ(TrustName(FrameTrust::kScan), "scan");
  EXPECT_STREQ(RegisterName(kR12), "r12");
  EXPECT_STREQ(RegisterName(kRip), "rip");
  EXPECT_STREQ(RegisterName(kRegisterCount), "");
}

}  // namespace
}  // namespace vx::stackwalk
