// x86 walks over synthetic frames: the .eh_frame of a small PE32 image read
// from its "/4" section, the same rules as STACK CFI rows of a symbol file (both
// roads must give the same frames), the EBP chain, and scanning by 4-byte words.
#include <gtest/gtest.h>

#include <cstring>

#include "stackwalk/eh_frame.h"
#include "stackwalk/symbols.h"

namespace vx::stackwalk {
namespace {

constexpr uint64_t kBase = 0x400000;
constexpr uint32_t kText = 0x1000, kEhFrame = 0x2000, kImageSize = 0x3000;
constexpr uint64_t kStack = 0x30000;  // the thread's stack, 0x1000 bytes
// Functions of the image (RVAs): A keeps the EBP chain, B does not, C has no FDE,
// D returns in mid-function (remember/restore state) and keeps ebx where an
// expression says ([ebp - 4]), as GCC writes realigned frames.
constexpr uint32_t kA = 0x1010, kASize = 0x30, kB = 0x1100, kBSize = 0x40, kC = 0x1200, kD = 0x1180,
                   kDSize = 0x20;

void Put16(std::string* m, size_t at, uint32_t v) { (*m)[at] = char(v); (*m)[at + 1] = char(v >> 8); }
void Put32(std::string* m, size_t at, uint32_t v) {
  Put16(m, at, v & 0xFFFF);
  Put16(m, at + 2, v >> 16);
}

// The CIE as i686 MinGW gcc writes it ("zR", pc-relative sdata4 addresses,
// CFA = esp + 4, return address at CFA - 4), then one FDE per function.
std::string EhFrame(uint32_t section_rva) {
  std::string s = {0x14, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x7C, 8, 1, 0x1B,
                   0x0C, 4, 4, char(0x88), 1, 0, 0};
  auto fde = [&](uint32_t begin, uint32_t size, std::string instructions) {
    while ((instructions.size() + 13) % 4) instructions.push_back(0);  // DW_CFA_nop padding
    const size_t at = s.size();
    s.append(4, '\0');
    Put32(&s, at, static_cast<uint32_t>(4 + 4 + 4 + 1 + instructions.size()));
    s.append(4, '\0');
    Put32(&s, at + 4, static_cast<uint32_t>(at + 4));  // back to the CIE at 0
    s.append(8, '\0');
    Put32(&s, at + 8, begin - (section_rva + static_cast<uint32_t>(at) + 8));  // pc-relative
    Put32(&s, at + 12, size);
    s.push_back(0);  // no augmentation data
    s += instructions;
  };
  // A: push ebp (at +0); mov ebp, esp (at +1); body from +3; leave (at +0x2e); ret.
  fde(kA, kASize, {0x41, 0x0E, 8, char(0x85), 2, 0x42, 0x0D, 5, 0x40 | 0x2B, 0x0C, 4, 4});
  // B: push ebx (at +0); sub esp, 24 (at +1); body from +4 with CFA = esp + 32, ebx at CFA - 8.
  fde(kB, kBSize, {0x41, 0x0E, 8, char(0x83), 2, 0x43, 0x0E, 32});
  // D: push ebp; mov ebp, esp (CFA = ebp + 8 from +3); ebx at [ebp - 4] from +4; an
  // epilog at +0x10 (pop ebp; ret) and the body again from +0x12.
  fde(kD, kDSize, {0x41, 0x0E, 8, char(0x85), 2, 0x42, 0x0D, 5, 0x41, 0x10, 3, 2, 0x75, 0x7C,
                   0x4C, 0x0A, char(0xC5), char(0xC3), 0x0C, 4, 4, 0x42, 0x0B});
  s.append(4, '\0');  // terminator
  return s;
}

std::string Image() {
  std::string m(kImageSize, '\xCC');
  std::fill(m.begin(), m.begin() + kText, '\0');
  Put16(&m, 0, 0x5A4D);
  Put32(&m, 0x3C, 0x80);
  Put32(&m, 0x80, 0x00004550);
  Put16(&m, 0x84, 0x14C);
  Put16(&m, 0x86, 2);
  Put16(&m, 0x94, 0xE0);
  const uint32_t opt = 0x98;
  Put16(&m, opt, 0x10B);
  Put32(&m, opt + 28, static_cast<uint32_t>(kBase));
  Put32(&m, opt + 56, kImageSize);
  Put32(&m, opt + 60, 0x400);
  const uint32_t table = opt + 0xE0;
  std::memcpy(&m[table], ".text\0\0\0", 8);
  Put32(&m, table + 8, kEhFrame - kText);
  Put32(&m, table + 12, kText);
  Put32(&m, table + 36, 0x60000020);
  std::memcpy(&m[table + 40], "/4\0\0\0\0\0\0", 8);
  Put32(&m, table + 48, kImageSize - kEhFrame);
  Put32(&m, table + 52, kEhFrame);
  Put32(&m, table + 76, 0x40300040);  // initialized data, readable, 4-byte aligned
  const std::string eh = EhFrame(kEhFrame);
  std::fill(m.begin() + kEhFrame, m.end(), '\0');
  m.replace(kEhFrame, eh.size(), eh);
  // Call sites before each return address: call rel32 (E8) and call [eax] (FF 10).
  m[kA + 0x1B] = char(0xE8);
  m[kC + 0x06] = char(0xFF);
  m[kC + 0x07] = 0x10;
  m[kC + 0x3B] = char(0xE8);
  return m;
}

struct Walked {
  std::string image = Image();
  std::string stack = std::string(0x1000, '\0');
  uint32_t esp = 0, ebp = 0;

  // B (crashed after its prolog) <- A (ebp frame) <- C (no FDE, kept ebp) <- C again (scan only).
  Walked() {
    esp = kStack + 0x100;
    const uint32_t a_ebp = esp + 0x40, c_ebp = a_ebp + 0x20;
    Word(esp + 24, 0x0B0B0B0B);                      // B saved ebx
    Word(esp + 28, kBase + kA + 0x20);                  // B's return into A
    Word(a_ebp, c_ebp);                                 // A saved ebp
    Word(a_ebp + 4, kBase + kC + 0x08);                 // A's return into C
    Word(c_ebp, 0);                                     // the chain ends
    Word(c_ebp + 4, kBase + kC + 0x40);                 // C's return, found by scanning past c_ebp
    ebp = a_ebp;
  }
  void Word(uint32_t address, uint32_t value) { Put32(&stack, address - kStack, value); }
  Registers Context() const {
    Registers r;
    r.Set(kRip, kBase + kB + 0x10);
    r.Set(kRsp, esp);
    r.Set(kRbp, ebp);
    r.Set(kRbx, 0x1234);
    return r;
  }
};

TEST(EhFrameTest, ReadsTheFdesOfTheLongNamedSection) {
  const std::string image = Image();
  RangeMemory memory({{kBase, image}});
  std::vector<EhFrameEntry> entries;
  std::string error;
  ASSERT_TRUE(ReadEhFrame(memory, kBase, kImageSize, &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].pc_begin, kBase + kA);
  EXPECT_EQ(entries[0].pc_end, kBase + kA + kASize);
  EXPECT_EQ(entries[1].pc_begin, kBase + kB);
  EXPECT_EQ(entries[1].data_alignment, -4);
  EXPECT_EQ(entries[2].pc_begin, kBase + kD);

  // Not an i386 image, a section that is code, a section without a CIE: no call frame information.
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {{"x64 machine", 0x84, 0x8664},
               {"executable section", 0x98 + 0xE0 + 76, 0x60000020},
               {"no CIE at its start", kEhFrame + 4, 7}};
  for (const Case& c : cases) {
    std::string broken = image;
    if (c.at == 0x84) Put16(&broken, c.at, c.value); else Put32(&broken, c.at, c.value);
    RangeMemory m({{kBase, broken}});
    EXPECT_FALSE(ReadEhFrame(m, kBase, kImageSize, &entries, &error)) << c.what;
  }
}

std::vector<Frame> WalkX86(const Walked& w, const FrameUnwinder* cfi) {
  RangeMemory memory({{kBase, w.image}, {kStack, w.stack}});
  ModuleMap modules({{kBase, kImageSize, u"Main.exe"}});
  FramePointerUnwinder frame_pointer;
  WalkLimits limits;
  limits.arch = Arch::kX86;
  limits.stack_low = kStack;
  limits.stack_high = kStack + 0x1000;
  return Walk(w.Context(), memory, modules, {cfi, &frame_pointer}, limits);
}

TEST(EhFrameTest, WalksCfiThenTheEbpChainThenScans) {
  Walked w;
  ModuleMap modules({{kBase, kImageSize, u"Main.exe"}});
  EhFrameUnwinder cfi(modules);
  const std::vector<Frame> frames = WalkX86(w, &cfi);
  ASSERT_EQ(frames.size(), 4u);
  const uint32_t a_ebp = w.ebp, c_ebp = a_ebp + 0x20;
  EXPECT_EQ(frames[0].pc, kBase + kB + 0x10);
  EXPECT_EQ(frames[1].pc, kBase + kA + 0x20);
  EXPECT_EQ(frames[1].sp, w.esp + 32u);
  EXPECT_EQ(frames[1].trust, FrameTrust::kUnwindData);
  EXPECT_EQ(frames[2].pc, kBase + kC + 0x08);
  EXPECT_EQ(frames[2].sp, a_ebp + 8u);
  EXPECT_EQ(frames[2].trust, FrameTrust::kUnwindData);
  // C has no FDE: its kept ebp leads to a saved ebp of 0 and the return address above it.
  EXPECT_EQ(frames[3].pc, kBase + kC + 0x40);
  EXPECT_EQ(frames[3].sp, c_ebp + 8u);
  EXPECT_EQ(frames[3].trust, FrameTrust::kFramePointer);
}

TEST(EhFrameTest, WithoutCfiTheChainAndFourByteScanningFindTheSameCallers) {
  Walked w;
  const std::vector<Frame> frames = WalkX86(w, nullptr);
  // B keeps no frame pointer: its caller is scanned (a 4-byte word after a call);
  // A's own ebp then leads on.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[1].pc, kBase + kA + 0x20);
  EXPECT_EQ(frames[1].sp, w.esp + 32u);
  EXPECT_EQ(frames[1].trust, FrameTrust::kScan);
  EXPECT_EQ(frames[2].pc, kBase + kC + 0x08);
  EXPECT_EQ(frames[2].trust, FrameTrust::kFramePointer);
}

TEST(EhFrameTest, StackCfiRowsAgreeWithTheEhFrameUnwinder) {
  const std::string image = Image();
  RangeMemory at_zero({{0, image}});
  std::string rows, error;
  ASSERT_TRUE(AppendEhFrameCfi(at_zero, 0, kImageSize, &rows, &error)) << error;
  EXPECT_NE(rows.find("STACK CFI INIT 1010 30 .cfa: $esp 4 + .ra: .cfa -4 + ^\n"), std::string::npos) << rows;
  EXPECT_NE(rows.find("STACK CFI 1013 .cfa: $ebp 8 +\n"), std::string::npos) << rows;
  EXPECT_NE(rows.find("STACK CFI 1104 .cfa: $esp 32 +\n"), std::string::npos) << rows;
  std::unique_ptr<SymbolFile> file =
      SymbolFile::Parse("MODULE windows x86 0123456789ABCDEF0123456789ABCDEF1 Main.exe\n" + rows, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(file->skipped_lines(), 0u);

  Walked w;
  ModuleMap modules({{kBase, kImageSize, u"Main.exe"}});
  SymbolFileUnwinder by_file(modules, [&](const ModuleRange&) { return file.get(); });
  EhFrameUnwinder by_image(modules);
  const std::vector<Frame> from_file = WalkX86(w, &by_file), from_image = WalkX86(w, &by_image);
  ASSERT_EQ(from_file.size(), from_image.size());
  for (size_t i = 0; i < from_file.size(); ++i) {
    EXPECT_EQ(from_file[i].pc, from_image[i].pc) << i;
    EXPECT_EQ(from_file[i].sp, from_image[i].sp) << i;
  }
  EXPECT_EQ(from_file[1].trust, FrameTrust::kSymbolCfi);

  // Every step of A's and B's code, each register the rows restore.
  Registers callee;
  callee.Set(kRsp, w.esp);
  callee.Set(kRbp, w.ebp);
  callee.Set(kRbx, 0x1234);
  RangeMemory memory({{kBase, w.image}, {kStack, w.stack}});
  for (uint32_t rva : {kA, kA + 1, kA + 2, kA + 3, kA + 0x2E, kB, kB + 1, kB + 4, kB + 0x3F, kD + 4, kD + 0x10,
                       kD + 0x12}) {
    callee.Set(kRip, kBase + rva);
    Registers a, b;
    const bool ok_file = by_file.Unwind(callee, true, memory, &a), ok_image = by_image.Unwind(callee, true, memory, &b);
    ASSERT_EQ(ok_file, ok_image) << std::hex << rva;
    for (Register r : {kRip, kRsp, kRbp, kRbx}) {
      EXPECT_EQ(a.Has(r), b.Has(r)) << std::hex << rva << " " << RegisterName(r, Arch::kX86);
      EXPECT_EQ(a.Get(r), b.Get(r)) << std::hex << rva << " " << RegisterName(r, Arch::kX86);
    }
  }
}

TEST(EhFrameTest, StateRestoredAfterAMidFunctionReturnAndExpressionRules) {
  // In D's body the caller's esp is ebp + 8 and ebx lies at [ebp - 4]; in its
  // epilog ebp is popped (CFA = esp + 4); after it the body's rules hold again,
  // the CFA's included (as GCC's own unwinder restores it).
  std::string stack(0x100, '\0');
  const uint32_t ebp = kStack + 0x80;
  Put32(&stack, 0x80 - 4, 0xB0B0);                 // [ebp - 4]: the caller's ebx
  Put32(&stack, 0x80, kStack + 0xC0);              // [ebp]: the caller's ebp
  Put32(&stack, 0x84, kBase + kC + 0x08);          // [ebp + 4]: the return address
  Put32(&stack, 0x10, kBase + kC + 0x40);          // [esp] in the epilog after pop ebp
  const std::string image = Image();
  RangeMemory memory({{kBase, image}, {kStack, stack}});
  ModuleMap modules({{kBase, kImageSize, u"Main.exe"}});
  EhFrameUnwinder unwinder(modules);
  struct Case {
    uint32_t rva;
    uint64_t esp, ra, caller_esp;
    bool ebx;  // the caller's ebx is known
  } cases[] = {{kD + 8, kStack + 0x40, kBase + kC + 0x08, ebp + 8u, true},
               {kD + 0x10, kStack + 0x10, kBase + kC + 0x40, kStack + 0x14, false},
               {kD + 0x12, kStack + 0x40, kBase + kC + 0x08, ebp + 8u, true}};
  for (const Case& c : cases) {
    Registers callee, caller;
    callee.Set(kRip, kBase + c.rva);
    callee.Set(kRsp, c.esp);
    callee.Set(kRbp, ebp);
    ASSERT_TRUE(unwinder.Unwind(callee, true, memory, &caller)) << std::hex << c.rva;
    EXPECT_EQ(caller.Get(kRip), c.ra) << std::hex << c.rva;
    EXPECT_EQ(caller.Get(kRsp), c.caller_esp) << std::hex << c.rva;
    EXPECT_EQ(caller.Has(kRbx), c.ebx) << std::hex << c.rva;
    if (c.ebx) {
      EXPECT_EQ(caller.Get(kRbx), 0xB0B0u) << std::hex << c.rva;
      EXPECT_EQ(caller.Get(kRbp), kStack + 0xC0) << std::hex << c.rva;
    }
  }
}

TEST(EhFrameTest, DamagedSectionsEndTheReadWithoutHarm) {
  // Each record length, CIE pointer and instruction is outside input: cut or
  // wrong values drop an FDE or end the list, never read out of the section.
  const std::string image = Image();
  for (size_t at = kEhFrame; at < kEhFrame + 0x60; ++at) {
    for (uint8_t value : {uint8_t(0x00), uint8_t(0x7F), uint8_t(0xFF)}) {
      std::string broken = image;
      broken[at] = static_cast<char>(value);
      RangeMemory memory({{kBase, broken}});
      std::vector<EhFrameEntry> entries;
      if (!ReadEhFrame(memory, kBase, kImageSize, &entries, nullptr)) continue;
      for (const EhFrameEntry& e : entries) {
        EXPECT_GE(e.pc_begin, kBase);
        EXPECT_LE(e.pc_end, kBase + kImageSize);
        EXPECT_LE(e.instructions_end, kBase + kImageSize);
      }
      std::string rows;
      RangeMemory at_zero({{0, broken}});
      AppendEhFrameCfi(at_zero, 0, kImageSize, &rows, nullptr);
    }
  }
}

TEST(FramePointerTest, FollowsOnlyAnAlignedChainAboveTheFrame) {
  std::string stack(0x100, '\0');
  Put32(&stack, 0x40, kStack + 0x80);
  Put32(&stack, 0x44, kBase + kC + 0x08);
  RangeMemory memory({{kStack, stack}});
  FramePointerUnwinder unwinder;
  struct Case {
    const char* what;
    uint64_t esp, ebp;
    bool first;
    bool ok;
  } cases[] = {{"a kept frame", kStack, kStack + 0x40, false, true},
               {"the first frame", kStack, kStack + 0x40, true, false},
               {"ebp below esp", kStack + 0x50, kStack + 0x40, false, false},
               {"unaligned", kStack, kStack + 0x41, false, false},
               {"off the memory", kStack, kStack + 0x200, false, false}};
  for (const Case& c : cases) {
    Registers callee, caller;
    callee.Set(kRip, kBase + kA);
    callee.Set(kRsp, c.esp);
    callee.Set(kRbp, c.ebp);
    EXPECT_EQ(unwinder.Unwind(callee, c.first, memory, &caller), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(caller.Get(kRip), kBase + kC + 0x08) << c.what;
      EXPECT_EQ(caller.Get(kRsp), kStack + 0x48) << c.what;
      EXPECT_EQ(caller.Get(kRbp), kStack + 0x80) << c.what;
    }
  }
}

}  // namespace
}  // namespace vx::stackwalk
