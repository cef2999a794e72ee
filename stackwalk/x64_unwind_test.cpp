// The x64 unwinder on synthetic images: one case per unwind code and prolog
// state, chained entries, leaf functions, epilogs, a walk through several
// functions, and the STACK CFI rows made from the same data.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "stackwalk/stackwalk.h"
#include "stackwalk/test_image.h"
#include "stackwalk/test_process.h"
#include "stackwalk/x64_unwind.h"

namespace vx::stackwalk {
namespace {

using test::Op;
using test::TestImage;
using test::UnwindSpec;

constexpr uint64_t kBase = 0x140000000;
constexpr uint64_t kStackLow = 0x70000;
constexpr uint64_t kS = 0x71000;  // the body's rsp in most cases
constexpr uint8_t kPush = 0, kAllocLarge = 1, kAllocSmall = 2, kSetFp = 3, kSave = 4, kSaveFar = 5,
                  kEpilog = 6, kSaveXmm = 8, kSaveXmmFar = 9, kMachFrame = 10;
constexpr uint64_t kRet = 0x1111000011110000, kSavedRbx = 0xB0B0B0B0, kSavedRbp = 0xB9B9B9B9,
                   kSavedRsi = 0x5151, kSavedRdi = 0xD1D1, kSavedR12 = 0x1212;

struct Expect {
  uint64_t rip, rsp;
  std::map<Register, uint64_t> regs;  // nonvolatile registers with the caller's values
};

struct UnwindCase {
  const char* what;
  UnwindSpec spec;                            // the function at kText, 0x100 bytes
  uint32_t pc_offset;
  std::map<Register, uint64_t> callee;        // besides rip
  std::vector<std::pair<uint64_t, uint64_t>> stack;  // address, word
  Expect expect;
  bool first_frame = true;
};

UnwindSpec Spec(uint8_t prolog, std::vector<uint16_t> codes, uint8_t frame_register = 0, uint8_t frame_offset = 0,
                uint8_t version = 1) {
  UnwindSpec s;
  s.version = version;
  s.prolog_size = prolog;
  s.codes = std::move(codes);
  s.frame_register = frame_register;
  s.frame_offset = frame_offset;
  return s;
}

// push rbp (1); push rbx (2); sub rsp, 0x28 (6)
UnwindSpec PushPushAlloc() {
  return Spec(6, {Op(6, kAllocSmall, 4), Op(2, kPush, kRbx), Op(1, kPush, kRbp)});
}

std::vector<UnwindCase> Cases() {
  const uint64_t kCalleeRbx = 0xCA11EE, kCalleeRdi = 0xCA11ED;
  return {
      {"push, push, alloc: in the body", PushPushAlloc(), 0x40, {{kRsp, kS}, {kRbx, kCalleeRbx}},
       {{kS + 0x28, kSavedRbx}, {kS + 0x30, kSavedRbp}, {kS + 0x38, kRet}},
       {kRet, kS + 0x40, {{kRbx, kSavedRbx}, {kRbp, kSavedRbp}}}},
      {"push, push, alloc: at the first instruction", PushPushAlloc(), 0, {{kRsp, kS}, {kRbx, kCalleeRbx}},
       {{kS, kRet}}, {kRet, kS + 8, {{kRbx, kCalleeRbx}}}},
      {"push, push, alloc: after the first push", PushPushAlloc(), 1, {{kRsp, kS}, {kRbx, kCalleeRbx}},
       {{kS, kSavedRbp}, {kS + 8, kRet}}, {kRet, kS + 0x10, {{kRbx, kCalleeRbx}, {kRbp, kSavedRbp}}}},
      {"push, push, alloc: before the alloc", PushPushAlloc(), 2, {{kRsp, kS}},
       {{kS, kSavedRbx}, {kS + 8, kSavedRbp}, {kS + 0x10, kRet}},
       {kRet, kS + 0x18, {{kRbx, kSavedRbx}, {kRbp, kSavedRbp}}}},
      {"push, push, alloc: a caller frame uses every code", PushPushAlloc(), 0x40, {{kRsp, kS}},
       {{kS + 0x28, kSavedRbx}, {kS + 0x30, kSavedRbp}, {kS + 0x38, kRet}},
       {kRet, kS + 0x40, {{kRbx, kSavedRbx}, {kRbp, kSavedRbp}}}, false},
      {"alloc large, scaled 16-bit size", Spec(7, {Op(7, kAllocLarge, 0), 0x0200}), 0x20, {{kRsp, kS}},
       {{kS + 0x1000, kRet}}, {kRet, kS + 0x1008, {}}},
      {"alloc large, unscaled 32-bit size", Spec(11, {Op(11, kAllocLarge, 1), 0x0008, 0x0001}), 0x20,
       {{kRsp, kS}}, {{kS + 0x10008, kRet}}, {kRet, kS + 0x10010, {}}},
      {"alloc large not yet done (a call to the stack probe)", Spec(11, {Op(11, kAllocLarge, 1), 0x0008, 0x0001}),
       10, {{kRsp, kS}}, {{kS, kRet}}, {kRet, kS + 8, {}}, false},
      // push rbp (1); sub rsp, 0x40 (5); lea rbp, [rsp+0x20] (10); the body moved rsp (alloca).
      {"set frame register: rsp moved by the body",
       Spec(10, {Op(10, kSetFp, 0), Op(5, kAllocSmall, 7), Op(1, kPush, kRbp)}, kRbp, 2), 0x30,
       {{kRsp, kS - 0x200}, {kRbp, kS + 0x20}}, {{kS + 0x40, kSavedRbp}, {kS + 0x48, kRet}},
       {kRet, kS + 0x50, {{kRbp, kSavedRbp}}}},
      {"set frame register: not yet set, rsp still counts",
       Spec(10, {Op(10, kSetFp, 0), Op(5, kAllocSmall, 7), Op(1, kPush, kRbp)}, kRbp, 2), 5,
       {{kRsp, kS}, {kRbp, 0xBAD}}, {{kS + 0x40, kSavedRbp}, {kS + 0x48, kRet}},
       {kRet, kS + 0x50, {{kRbp, kSavedRbp}}}},
      // sub rsp, 0x48 (4); mov [rsp+0x20], rsi (9); mov [rsp+0x30], rdi (14)
      {"save nonvolatile, near and far",
       Spec(14, {Op(14, kSaveFar, kRdi), 0x0030, 0x0000, Op(9, kSave, kRsi), 0x0004, Op(4, kAllocSmall, 8)}), 0x20,
       {{kRsp, kS}, {kRdi, kCalleeRdi}}, {{kS + 0x20, kSavedRsi}, {kS + 0x30, kSavedRdi}, {kS + 0x48, kRet}},
       {kRet, kS + 0x50, {{kRsi, kSavedRsi}, {kRdi, kSavedRdi}}}},
      {"save nonvolatile: the far save not yet done",
       Spec(14, {Op(14, kSaveFar, kRdi), 0x0030, 0x0000, Op(9, kSave, kRsi), 0x0004, Op(4, kAllocSmall, 8)}), 9,
       {{kRsp, kS}, {kRdi, kCalleeRdi}}, {{kS + 0x20, kSavedRsi}, {kS + 0x30, kSavedRdi}, {kS + 0x48, kRet}},
       {kRet, kS + 0x50, {{kRsi, kSavedRsi}, {kRdi, kCalleeRdi}}}},
      // push rbp (1); sub rsp, 0x60 (5); lea rbp, [rsp+0x30] (10); mov [rsp+8], rbx (14)
      {"save nonvolatile relative to the frame register",
       Spec(14, {Op(14, kSave, kRbx), 0x0001, Op(10, kSetFp, 0), Op(5, kAllocSmall, 11), Op(1, kPush, kRbp)}, kRbp,
            3),
       0x40, {{kRsp, kS - 0x100}, {kRbp, kS + 0x30}},
       {{kS + 8, kSavedRbx}, {kS + 0x60, kSavedRbp}, {kS + 0x68, kRet}},
       {kRet, kS + 0x70, {{kRbx, kSavedRbx}, {kRbp, kSavedRbp}}}},
      // push rbx (1); sub rsp, 0x48 (5); movaps [rsp+0x20], xmm6 (10); movaps [rsp+0x30], xmm7 far (15)
      {"xmm saves take their slots",
       Spec(15, {Op(15, kSaveXmmFar, 7), 0x0030, 0x0000, Op(10, kSaveXmm, 6), 0x0002, Op(5, kAllocSmall, 8),
                 Op(1, kPush, kRbx)}),
       0x20, {{kRsp, kS}}, {{kS + 0x48, kSavedRbx}, {kS + 0x50, kRet}}, {kRet, kS + 0x58, {{kRbx, kSavedRbx}}}},
      {"machine frame", Spec(0, {Op(0, kMachFrame, 0)}), 0x10, {{kRsp, kS}},
       {{kS, kRet}, {kS + 24, kS + 0x800}}, {kRet, kS + 0x800, {}}},
      {"machine frame with an error code", Spec(0, {Op(0, kMachFrame, 1)}), 0x10, {{kRsp, kS}},
       {{kS + 8, kRet}, {kS + 32, kS + 0x900}}, {kRet, kS + 0x900, {}}},
      {"machine frame below a push", Spec(1, {Op(1, kPush, kR12), Op(0, kMachFrame, 0)}), 0x10, {{kRsp, kS}},
       {{kS, kSavedR12}, {kS + 8, kRet}, {kS + 32, kS + 0x700}}, {kRet, kS + 0x700, {{kR12, kSavedR12}}}},
      {"version 2: epilog descriptors are skipped",
       Spec(1, {Op(1, kEpilog, 1), Op(4, kEpilog, 0), Op(1, kPush, kRbx)}, 0, 0, 2), 0x10, {{kRsp, kS}},
       {{kS, kSavedRbx}, {kS + 8, kRet}}, {kRet, kS + 0x10, {{kRbx, kSavedRbx}}}},
  };
}

class ImageFixture {
 public:
  explicit ImageFixture(const TestImage& image) : image_bytes_(image.Mapped()) {
    modules_ = ModuleMap({{kBase, TestImage::kSize, u"Main.exe"}});
  }
  RangeMemory Memory(const std::vector<std::pair<uint64_t, uint64_t>>& words) {
    stack_words_ = std::string(0x20000, '\0');
    for (const auto& w : words) std::memcpy(&stack_words_[w.first - kStackLow], &w.second, 8);
    return RangeMemory({{kBase, image_bytes_}, {kStackLow, stack_words_}});
  }
  const ModuleMap& modules() const { return modules_; }

 private:
  std::string image_bytes_;
  std::string stack_words_;
  ModuleMap modules_;
};

TEST(ImageUnwinderTest, EachUnwindCodeAndPrologState) {
  for (const UnwindCase& c : Cases()) {
    TestImage image;
    image.AddFunction(TestImage::kText, 0x100, c.spec);
    ImageFixture fixture(image);
    RangeMemory memory = fixture.Memory(c.stack);
    Registers callee;
    for (const auto& r : c.callee) callee.Set(r.first, r.second);
    callee.Set(kRax, 0x1234);  // a volatile register: never passed to the caller
    callee.Set(kRip, kBase + TestImage::kText + c.pc_offset);
    ImageUnwinder unwinder(fixture.modules());
    Registers caller;
    ASSERT_TRUE(unwinder.Unwind(callee, c.first_frame, memory, &caller)) << c.what;
    EXPECT_EQ(caller.Get(kRip), c.expect.rip) << c.what;
    EXPECT_EQ(caller.Get(kRsp), c.expect.rsp) << c.what;
    EXPECT_FALSE(caller.Has(kRax)) << c.what;
    for (const auto& r : c.expect.regs) {
      EXPECT_TRUE(caller.Has(r.first)) << c.what << " " << RegisterName(r.first);
      EXPECT_EQ(caller.Get(r.first), r.second) << c.what << " " << RegisterName(r.first);
    }
  }
}

// Damaged unwind data is refused, never followed.
TEST(ImageUnwinderTest, RefusesDamagedUnwindData) {
  struct Case {
    const char* what;
    UnwindSpec spec;
  } cases[] = {
      {"unknown operation", Spec(1, {Op(1, 11, 0)})},
      {"version 3", Spec(1, {Op(1, kPush, kRbx)}, 0, 0, 3)},
      {"alloc large with a bad info", Spec(4, {Op(4, kAllocLarge, 2), 0, 0})},
      {"far save cut short", Spec(4, {Op(4, kSaveFar, kRbx), 0x0030})},
      {"set frame register without one", Spec(4, {Op(4, kSetFp, 0)})},
      {"machine frame with a bad info", Spec(1, {Op(1, kMachFrame, 2)})},
      {"version 2 spare code", Spec(1, {Op(1, 7, 0), 0, 0}, 0, 0, 2)},
  };
  for (const Case& c : cases) {
    TestImage image;
    image.AddFunction(TestImage::kText, 0x100, c.spec);
    ImageFixture fixture(image);
    RangeMemory memory = fixture.Memory({{kS, kRet}});
    Registers callee = test::Context(kBase + TestImage::kText + 0x20, kS);
    callee.Set(kRbp, kS);
    Registers caller;
    EXPECT_FALSE(ImageUnwinder(fixture.modules()).Unwind(callee, true, memory, &caller)) << c.what;
  }
}

TEST(ImageUnwinderTest, ChainedEntriesUndoTheFragmentThenTheParent) {
  TestImage image;
  // The parent: push rbp (1); sub rsp, 0x20 (5). The fragment saved r12 with a push of its own.
  const int parent = image.AddFunction(TestImage::kText, 0x80, Spec(5, {Op(5, kAllocSmall, 3), Op(1, kPush, kRbp)}));
  UnwindSpec fragment = Spec(2, {Op(2, kPush, kR12)});
  fragment.flags = 0x4;  // UNW_FLAG_CHAININFO
  fragment.chained_to = parent;
  image.AddFunction(TestImage::kText + 0x80, 0x40, fragment);
  ImageFixture fixture(image);
  RangeMemory memory = fixture.Memory({{kS, kSavedR12}, {kS + 0x28, kSavedRbp}, {kS + 0x30, kRet}});
  ImageUnwinder unwinder(fixture.modules());
  for (bool first : {true, false}) {
    Registers caller;
    ASSERT_TRUE(unwinder.Unwind(test::Context(kBase + TestImage::kText + 0x90, kS), first, memory, &caller));
    EXPECT_EQ(caller.Get(kRip), kRet);
    EXPECT_EQ(caller.Get(kRsp), kS + 0x38);
    EXPECT_EQ(caller.Get(kR12), kSavedR12);
    EXPECT_EQ(caller.Get(kRbp), kSavedRbp);
  }
}

TEST(ImageUnwinderTest, LeafFunctionsAndCallerLookup) {
  TestImage image;
  image.AddFunction(TestImage::kText, 0x100, PushPushAlloc());
  ImageFixture fixture(image);
  RangeMemory memory = fixture.Memory({{kS, kRet}, {kS + 0x28, kSavedRbx}, {kS + 0x30, kSavedRbp}, {kS + 0x38, 77}});
  ImageUnwinder unwinder(fixture.modules());
  Registers caller;
  // Frame 0 in code without an entry, or outside every module: a leaf.
  for (uint64_t pc : {kBase + 0x5000, uint64_t{0x4141414141}}) {
    ASSERT_TRUE(unwinder.Unwind(test::Context(pc, kS), true, memory, &caller)) << std::hex << pc;
    EXPECT_EQ(caller.Get(kRip), kRet);
    EXPECT_EQ(caller.Get(kRsp), kS + 8);
    // A caller frame there has no unwind data: the walk must scan instead.
    EXPECT_FALSE(unwinder.Unwind(test::Context(pc, kS), false, memory, &caller)) << std::hex << pc;
  }
  // A return address just past the function's end belongs to the call at its last bytes.
  ASSERT_TRUE(unwinder.Unwind(test::Context(kBase + TestImage::kText + 0x100, kS), false, memory, &caller));
  EXPECT_EQ(caller.Get(kRip), 77u);
  EXPECT_EQ(caller.Get(kRbx), kSavedRbx);
}

// Frame 0 stopped inside an epilog: the rest of the epilog runs instead of the prolog's codes.
TEST(ImageUnwinderTest, EpilogsOfTheFirstFrame) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;  // from the pc on
    std::map<Register, uint64_t> callee;
    std::vector<std::pair<uint64_t, uint64_t>> stack;
    Expect expect;
  } cases[] = {
      {"add rsp, pops, ret", {0x48, 0x83, 0xC4, 0x28, 0x5B, 0x5D, 0xC3}, {{kRsp, kS}},
       {{kS + 0x28, kSavedRbx}, {kS + 0x30, kSavedRbp}, {kS + 0x38, kRet}},
       {kRet, kS + 0x40, {{kRbx, kSavedRbx}, {kRbp, kSavedRbp}}}},
      {"add rsp imm32", {0x48, 0x81, 0xC4, 0x00, 0x01, 0x00, 0x00, 0xC3}, {{kRsp, kS}}, {{kS + 0x100, kRet}},
       {kRet, kS + 0x108, {}}},
      {"at the second pop", {0x5D, 0xC3}, {{kRsp, kS + 0x30}}, {{kS + 0x30, kSavedRbp}, {kS + 0x38, kRet}},
       {kRet, kS + 0x40, {{kRbp, kSavedRbp}}}},
      {"pop r12 then ret", {0x41, 0x5C, 0xC3}, {{kRsp, kS}}, {{kS, kSavedR12}, {kS + 8, kRet}},
       {kRet, kS + 0x10, {{kR12, kSavedR12}}}},
      {"at the ret", {0xC3}, {{kRsp, kS}}, {{kS, kRet}}, {kRet, kS + 8, {}}},
      {"pop then a tail jmp out of the function", {0x5B, 0xE9, 0x00, 0x10, 0x00, 0x00}, {{kRsp, kS}},
       {{kS, kSavedRbx}, {kS + 8, kRet}}, {kRet, kS + 0x10, {{kRbx, kSavedRbx}}}},
      {"tail jmp through the import table", {0x48, 0xFF, 0x25, 0x00, 0x10, 0x00, 0x00}, {{kRsp, kS}},
       {{kS, kRet}}, {kRet, kS + 8, {}}},
  };
  for (const Case& c : cases) {
    TestImage image;
    std::vector<uint8_t> code(0x40, 0x90);
    code.insert(code.end(), c.code.begin(), c.code.end());
    image.AddFunction(TestImage::kText, 0x100, PushPushAlloc(), code);
    ImageFixture fixture(image);
    // The prolog's codes would read other words: a wrong choice shows.
    RangeMemory memory = fixture.Memory(c.stack);
    Registers callee;
    for (const auto& r : c.callee) callee.Set(r.first, r.second);
    callee.Set(kRip, kBase + TestImage::kText + 0x40);
    Registers caller;
    ASSERT_TRUE(ImageUnwinder(fixture.modules()).Unwind(callee, true, memory, &caller)) << c.what;
    EXPECT_EQ(caller.Get(kRip), c.expect.rip) << c.what;
    EXPECT_EQ(caller.Get(kRsp), c.expect.rsp) << c.what;
    for (const auto& r : c.expect.regs) EXPECT_EQ(caller.Get(r.first), r.second) << c.what;
  }
  // Not an epilog: a jmp inside the function, and an add rsp not followed by a return.
  for (std::vector<uint8_t> body : {std::vector<uint8_t>{0x5B, 0xEB, 0x02}, {0x48, 0x83, 0xC4, 0x28, 0x90, 0xC3}}) {
    TestImage image;
    std::vector<uint8_t> code(0x40, 0x90);
    code.insert(code.end(), body.begin(), body.end());
    image.AddFunction(TestImage::kText, 0x100, PushPushAlloc(), code);
    ImageFixture fixture(image);
    RangeMemory memory = fixture.Memory({{kS + 0x28, kSavedRbx}, {kS + 0x30, kSavedRbp}, {kS + 0x38, kRet}});
    Registers caller;
    ASSERT_TRUE(ImageUnwinder(fixture.modules())
                    .Unwind(test::Context(kBase + TestImage::kText + 0x40, kS), true, memory, &caller));
    EXPECT_EQ(caller.Get(kRsp), kS + 0x40);  // by the prolog's codes
    EXPECT_EQ(caller.Get(kRbx), kSavedRbx);
  }
}

// A walk through three functions of one image, each found by its unwind data,
// ending where the outermost returns to zero.
TEST(ImageUnwinderTest, WalkThroughNestedCalls) {
  TestImage image;
  image.AddFunction(TestImage::kText, 0x100, PushPushAlloc());                           // inner
  image.AddFunction(TestImage::kText + 0x100, 0x100, Spec(4, {Op(4, kAllocSmall, 4)}));  // middle: sub rsp, 0x28
  image.AddFunction(TestImage::kText + 0x200, 0x100, Spec(1, {Op(1, kPush, kRbx)}));     // outer: push rbx
  ImageFixture fixture(image);
  const uint64_t ret_middle = kBase + TestImage::kText + 0x150, ret_outer = kBase + TestImage::kText + 0x250;
  RangeMemory memory = fixture.Memory({{kS + 0x28, kSavedRbx},
                                       {kS + 0x30, kSavedRbp},
                                       {kS + 0x38, ret_middle},
                                       {kS + 0x40 + 0x28, ret_outer},
                                       {kS + 0x70, 0x5EED},
                                       {kS + 0x78, 0}});
  ImageUnwinder unwinder(fixture.modules());
  WalkLimits limits;
  limits.stack_low = kStackLow;
  limits.stack_high = kStackLow + 0x20000;
  const auto frames =
      Walk(test::Context(kBase + TestImage::kText + 0x40, kS), memory, fixture.modules(), {&unwinder}, limits);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].pc, ret_middle);
  EXPECT_EQ(frames[1].sp, kS + 0x40);
  EXPECT_EQ(frames[1].trust, FrameTrust::kUnwindData);
  EXPECT_EQ(frames[2].pc, ret_outer);
  EXPECT_EQ(frames[2].sp, kS + 0x70);
  EXPECT_EQ(frames[2].trust, FrameTrust::kUnwindData);
}

TEST(StackCfiTest, RowsFollowTheProlog) {
  TestImage image;
  image.AddFunction(TestImage::kText, 0x100, PushPushAlloc());
  image.AddFunction(TestImage::kText + 0x100, 0x80,
                    Spec(10, {Op(10, kSetFp, 0), Op(5, kAllocSmall, 7), Op(1, kPush, kRbp)}, kRbp, 2));
  image.AddFunction(TestImage::kText + 0x180, 0x10, Spec(0, {Op(0, kMachFrame, 0)}));
  const std::string expected =
      "STACK CFI INIT 3000 100 .cfa: $rsp 8 + .ra: $rsp ^\n"
      "STACK CFI 3001 .cfa: $rsp 16 + .ra: $rsp 8 + ^ $rbp: $rsp ^\n"
      "STACK CFI 3002 .cfa: $rsp 24 + .ra: $rsp 16 + ^ $rbx: $rsp ^ $rbp: $rsp 8 + ^\n"
      "STACK CFI 3006 .cfa: $rsp 64 + .ra: $rsp 56 + ^ $rbx: $rsp 40 + ^ $rbp: $rsp 48 + ^\n"
      "STACK CFI INIT 3100 80 .cfa: $rsp 8 + .ra: $rsp ^\n"
      "STACK CFI 3101 .cfa: $rsp 16 + .ra: $rsp 8 + ^ $rbp: $rsp ^\n"
      "STACK CFI 3105 .cfa: $rsp 80 + .ra: $rsp 72 + ^ $rbp: $rsp 64 + ^\n"
      "STACK CFI 310a .cfa: $rbp 48 + .ra: $rbp 40 + ^ $rbp: $rbp 32 + ^\n"
      "STACK CFI INIT 3180 10 .cfa: $rsp 24 + ^ .ra: $rsp ^\n";
  // The same rows from the image in a process and from the PE file on disk.
  const std::string mapped = image.Mapped();
  RangeMemory memory({{kBase, mapped}});
  std::string rows, error;
  ASSERT_TRUE(AppendStackCfi(memory, kBase, TestImage::kSize, &rows, &error)) << error;
  EXPECT_EQ(rows, expected);
  const std::string file = image.File();
  PeFileImage pe(file);
  ASSERT_TRUE(pe.ok());
  EXPECT_EQ(pe.image_size(), TestImage::kSize);
  std::string from_file;
  ASSERT_TRUE(AppendStackCfi(pe, 0, pe.image_size(), &from_file, &error)) << error;
  EXPECT_EQ(from_file, expected);
}

TEST(StackCfiTest, ImagesWithoutExceptionData) {
  std::string rows, error;
  const std::string junk(0x1000, 'x');
  RangeMemory memory({{kBase, junk}});
  EXPECT_FALSE(AppendStackCfi(memory, kBase, junk.size(), &rows, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(PeFileImage(junk).ok());
  EXPECT_FALSE(PeFileImage("").ok());
  // A file cut inside its section table.
  TestImage image;
  image.AddFunction(TestImage::kText, 0x10, PushPushAlloc());
  EXPECT_FALSE(PeFileImage(image.File().substr(0, 0x1A0)).ok());
}

// Entries that share a 31-deep chain whose every level pushes the frame
// register and sets it again (each rule reads memory through the last): the
// shared chain gives none of them rows, and a sound function beside them keeps its own.
TEST(StackCfiTest, ASharedDeepChainGrowsNoRows) {
  TestImage image;
  std::vector<uint16_t> level;
  for (uint8_t k = 20; k > 0; k -= 2) {
    level.push_back(Op(k, kPush, kRbp));
    level.push_back(Op(k - 1, kSetFp, 0));
  }
  constexpr int kLevels = 31, kSharers = 64;
  std::vector<int> chain;
  for (int i = 0; i < kLevels; ++i) chain.push_back(-1);
  for (int i = kLevels - 1; i >= 0; --i) {
    UnwindSpec u = Spec(20, level, kRbp, 1);
    if (i + 1 < kLevels) {
      u.flags = 0x4;  // UNW_FLAG_CHAININFO
      u.chained_to = chain[i + 1];
    }
    chain[i] = image.AddFunction(TestImage::kText + 0x20 * i, 0x20, u);
  }
  for (int j = 0; j < kSharers; ++j) {
    UnwindSpec u = Spec(4, {Op(4, kPush, kRbp), Op(3, kSetFp, 0), Op(2, kPush, kRbp), Op(1, kSetFp, 0)}, kRbp, 1);
    u.flags = 0x4;
    u.chained_to = chain[0];
    image.AddFunction(TestImage::kText + 0x400 + 0x40 * j, 0x40, u);
  }
  image.AddFunction(TestImage::kText + 0x2000, 0x100, PushPushAlloc());
  TestImage sound;
  sound.AddFunction(TestImage::kText + 0x2000, 0x100, PushPushAlloc());
  std::string expected, rows, error;
  const std::string sound_mapped = sound.Mapped(), mapped = image.Mapped();
  ASSERT_TRUE(AppendStackCfi(RangeMemory({{kBase, sound_mapped}}), kBase, TestImage::kSize, &expected, &error));
  ASSERT_TRUE(AppendStackCfi(RangeMemory({{kBase, mapped}}), kBase, TestImage::kSize, &rows, &error)) << error;
  EXPECT_EQ(rows, expected);
}

// Memory that counts the reads made through it: the work a reader does.
class CountingMemory final : public Memory {
 public:
  explicit CountingMemory(const Memory& inner) : inner_(inner) {}
  bool Read(uint64_t address, void* out, size_t size) const override {
    ++reads;
    return inner_.Read(address, out, size);
  }
  uint64_t Backed(uint64_t address, uint64_t size) const override { return inner_.Backed(address, size); }
  mutable size_t reads = 0;

 private:
  const Memory& inner_;
};

std::string SeedFile(const std::string& name) {
  std::ifstream in(std::string(VX_STACKWALK_FUZZ_SEEDS) + "/images/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files whose exception directory claims 0xE0000000 bytes (313 million entries)
// where a kilobyte or a few back it, found by fuzzing: the entries read as a
// file (vxsym) and as a mapped image are only those that real bytes back.
TEST(StackCfiTest, DeclaredSizesAreBoundedByTheBytesBehindThem) {
  for (const char* name : {"unwind-declared-size-1.bin", "unwind-declared-size-2.bin"}) {
    SCOPED_TRACE(name);
    const std::string file = SeedFile(name);
    ASSERT_FALSE(file.empty());
    const PeFileImage pe(file);
    ASSERT_TRUE(pe.ok());
    EXPECT_GT(pe.image_size(), 0xE0000000u);
    EXPECT_EQ(pe.Backed(0, 0xE0000000), file.size());  // its headers, stretched over the file
    const RangeMemory mapped({{kBase, file}});
    const struct {
      const Memory& memory;
      uint64_t base;
    } images[] = {{pe, 0}, {mapped, kBase}};
    for (const auto& image : images) {
      CountingMemory counting(image.memory);
      std::string rows, error;
      AppendStackCfi(counting, image.base, pe.image_size(), &rows, &error);
      // Three words an entry at most, and a few reads for each entry that has unwind data.
      EXPECT_LE(counting.reads, file.size()) << error;
    }
  }
}

TEST(PeFileImageTest, MapsSectionsAtTheirAddresses) {
  TestImage image;
  image.AddFunction(TestImage::kText, 0x10, PushPushAlloc(), {0x55, 0x53});
  const std::string file = image.File(), mapped = image.Mapped();
  PeFileImage pe(file);
  ASSERT_TRUE(pe.ok());
  struct Case {
    uint64_t address;
    size_t size;
    bool readable;
  } cases[] = {{0, 64, true},       {TestImage::kText, 2, true},       {TestImage::kPdata, 12, true},
               {0x400, 4, false},   {TestImage::kSize - 4, 4, true},   {TestImage::kSize - 2, 4, false},
               {TestImage::kXdata - 2, 4, false}};  // spans two sections
  for (const Case& c : cases) {
    std::string out(c.size, '\0');
    EXPECT_EQ(pe.Read(c.address, &out[0], c.size), c.readable) << std::hex << c.address;
    if (c.readable) {
      EXPECT_EQ(out, mapped.substr(c.address, c.size)) << std::hex << c.address;
      EXPECT_EQ(pe.Backed(c.address, c.size), c.size) << std::hex << c.address;  // raw data backs every section
    }
  }
}

}  // namespace
}  // namespace vx::stackwalk
