// Breakpad text symbol files: lookups with lines and inlined calls, damaged
// lines, STACK CFI evaluation (checked against the unwind-data unwinder on the
// same synthetic images), identities and the store on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>

#include "stackwalk/symbols.h"
#include "stackwalk/test_image.h"
#include "stackwalk/test_process.h"
#include "stackwalk/x64_unwind.h"

namespace vx::stackwalk {
namespace {

using test::Op;
using test::TestImage;
using test::UnwindSpec;

const char kSample[] =
    "MODULE windows x86_64 0123456789ABCDEF0123456789ABCDEF1 Main.exe\r\n"
    "INFO CODE_ID 5F00AA0043000 Main.exe\r\n"
    "FILE 0 C:\\src\\main.cpp\n"
    "FILE 7 C:\\src\\util.h\n"
    "INLINE_ORIGIN 0 Clamp(int)\n"
    "INLINE_ORIGIN 1 std::min<int>(int const&, int const&)\n"
    "FUNC m 1000 100 0 Run(int)\n"
    "INLINE 0 20 0 0 1010 40\n"
    "INLINE 1 30 7 1 1020 10 1040 8\n"
    "1000 10 10 0\n"
    "1030 20 31 7\n"   // out of order on purpose
    "1010 10 12 7\n"
    "1020 10 33 7\n"
    "1040 10 35 7\n"
    "1080 80 50 0\n"
    "PUBLIC 2000 0 exported_helper\n"
    "FUNC 3000 10 0 Later()\n"
    "PUBLIC 2800 0 second_public\n"
    "PUBLIC m 4000 0 folded_public\n"
    "STACK CFI INIT 1000 100 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n"
    "STACK CFI 1001 .cfa: $rsp 16 + $rbp: .cfa 16 - ^\n"
    "STACK WIN 4 1000 10 0 0 0 0 0 0 1 $eip\n";

struct Want {
  const char* function;
  const char* file;
  uint32_t line;
};

TEST(SymbolFileTest, LookupNamesFunctionsLinesAndInlinedCalls) {
  std::string error;
  auto file = SymbolFile::Parse(kSample, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(file->name(), "Main.exe");
  EXPECT_EQ(file->os(), "windows");
  EXPECT_EQ(file->arch(), "x86_64");
  EXPECT_EQ(file->debug_id(), "0123456789ABCDEF0123456789ABCDEF1");
  EXPECT_EQ(file->code_id(), "5F00AA0043000");
  EXPECT_EQ(file->skipped_lines(), 0u);
  struct Case {
    uint64_t rva;
    std::vector<Want> frames;  // innermost first; empty: not found
    uint64_t function_address;
    bool from_public;
  } cases[] = {
      {0x1000, {{"Run(int)", "C:\\src\\main.cpp", 10}}, 0x1000, false},
      {0x1012, {{"Clamp(int)", "C:\\src\\util.h", 12}, {"Run(int)", "C:\\src\\main.cpp", 20}}, 0x1000, false},
      {0x1025,
       {{"std::min<int>(int const&, int const&)", "C:\\src\\util.h", 33},
        {"Clamp(int)", "C:\\src\\util.h", 30},
        {"Run(int)", "C:\\src\\main.cpp", 20}},
       0x1000, false},
      {0x1032, {{"Clamp(int)", "C:\\src\\util.h", 31}, {"Run(int)", "C:\\src\\main.cpp", 20}}, 0x1000, false},
      {0x1044,  // the inline's second range
       {{"std::min<int>(int const&, int const&)", "C:\\src\\util.h", 35},
        {"Clamp(int)", "C:\\src\\util.h", 30},
        {"Run(int)", "C:\\src\\main.cpp", 20}},
       0x1000, false},
      {0x1060, {{"Run(int)", "", 0}}, 0x1000, false},  // no line record covers it
      {0x10FF, {{"Run(int)", "C:\\src\\main.cpp", 50}}, 0x1000, false},
      {0x1100, {}, 0, false},                          // after the FUNC, before any PUBLIC
      {0x2004, {{"exported_helper", "", 0}}, 0x2000, true},
      {0x3008, {{"Later()", "", 0}}, 0x3000, false},
      {0x3010, {}, 0, false},                          // a FUNC lies between the PUBLIC and the address
      {0x4100, {{"folded_public", "", 0}}, 0x4000, true},
      {0xFFF, {}, 0, false},
  };
  SymbolInfo info;  // reused, as callers do
  for (const Case& c : cases) {
    const bool found = file->Lookup(c.rva, &info);
    ASSERT_EQ(found, !c.frames.empty()) << std::hex << c.rva;
    if (!found) continue;
    ASSERT_EQ(info.frames.size(), c.frames.size()) << std::hex << c.rva;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(info.frames[i].function, c.frames[i].function) << std::hex << c.rva << " " << i;
      EXPECT_EQ(info.frames[i].file, c.frames[i].file) << std::hex << c.rva << " " << i;
      EXPECT_EQ(info.frames[i].line, c.frames[i].line) << std::hex << c.rva << " " << i;
    }
    EXPECT_EQ(info.function_address, c.function_address) << std::hex << c.rva;
    EXPECT_EQ(info.from_public, c.from_public) << std::hex << c.rva;
  }
}

TEST(SymbolFileTest, DamagedLinesAreSkippedAndCounted) {
  const std::string text =
      "MODULE windows x86_64 ID app.exe\n"
      "1000 10 5 0\n"                    // a line record before any FUNC
      "FUNC zz 10 0 bad address\n"
      "FUNC 1000 0 0 empty\n"            // no size
      "FUNC ffffffffffffffff 10 0 wraps\n"
      "FUNC 1000 20 0 good\n"
      "1010 10 7 0\n"
      "1000 10 notanumber 0\n"
      "1000 10 5\n"
      "1000 10 99999999999 0\n"
      "INLINE 0 1\n"
      "INLINE 99 1 0 0 1000 10\n"        // too deep
      "FILE x name\n"
      "STACK CFI 1000 .cfa: $rsp 8 +\n"  // a row without INIT
      "STACK CFI INIT 1000 20 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n"
      "STACK CFI INIT 1000 0 .cfa: $rsp 8 +\n"
      "STACK CFI 1008 .cfa: $rsp 24 +\n"  // a row of the damaged INIT, not of the one before
      "MODULE windows x86_64 ID other.exe\n"
      "1000 10 8 0\n";                  // a line record after STACK records belongs to no FUNC
  std::string error;
  auto file = SymbolFile::Parse(text, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(file->skipped_lines(), 15u);
  SymbolInfo info;
  // The good FUNC and its line still serve; no later line changed it.
  ASSERT_TRUE(file->Lookup(0x1012, &info));
  EXPECT_EQ(info.frames[0].function, "good");
  EXPECT_EQ(info.frames[0].line, 7u);
  std::string stack_bytes(0x40, '\0');
  const RangeMemory memory({{0x100, stack_bytes}});
  Registers caller;
  ASSERT_TRUE(file->UnwindCfi(0x1010, test::Context(0, 0x100), memory, &caller));
  EXPECT_EQ(caller.Get(kRsp), 0x108u);

  for (const char* bad : {"", "\n", "FUNC 1000 10 0 f\n", "MODULE windows\n", "MODULE windows x86_64 ID\n"}) {
    std::string why;
    EXPECT_FALSE(SymbolFile::Parse(bad, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

// Rules evaluated on a small stack.
TEST(SymbolFileTest, CfiRulesEvaluate) {
  std::string stack_bytes(0x100, '\0');
  auto put = [&](size_t at, uint64_t v) { std::memcpy(&stack_bytes[at], &v, 8); };
  constexpr uint64_t kStack = 0x8000;
  put(0x00, 0x1111);
  put(0x08, 0x2222);
  put(0x10, 0x3333);
  put(0x18, 0x4444);
  RangeMemory memory({{kStack, stack_bytes}});
  struct Case {
    const char* what;
    std::string rules;  // INIT rules at 100, size 100
    uint64_t rip, rsp;
    std::vector<std::pair<Register, uint64_t>> regs;
    bool ok = true;
  } cases[] = {
      {"plain", ".cfa: $rsp 8 + .ra: .cfa 8 - ^", 0x1111, kStack + 8, {}},
      {"saved register", ".cfa: $rsp 24 + .ra: .cfa 8 - ^ $rbx: .cfa 24 - ^", 0x3333, kStack + 24, {{kRbx, 0x1111}}},
      {"frame pointer base", ".cfa: $rbp 16 + .ra: $rbp 8 + ^ $rbp: $rbp ^", 0x4444, kStack + 0x20,
       {{kRbp, 0x3333}}},
      {"hex, negative and align", ".cfa: $rsp 0x20 + -8 + 16 @ .ra: $rsp ^", 0x1111, kStack + 0x10, {}},
      {"multiply, divide, remainder", ".cfa: $rsp 2 * 2 / 7 % $rsp + .ra: $rsp 8 + ^", 0x2222,
       kStack + (kStack * 2 / 2) % 7, {}},
      {"unknown register ignored", ".cfa: $rsp 8 + .ra: .cfa 8 - ^ $xmm6: .cfa 100 - ^ $rsi: $rsi", 0x1111,
       kStack + 8, {{kRsi, 0x5151}}},
      {"missing .ra", ".cfa: $rsp 8 +", 0, 0, {}, false},
      {".cfa that uses itself", ".cfa: .cfa 8 + .ra: $rsp ^", 0, 0, {}, false},
      {"unreadable address", ".cfa: $rsp 8 + .ra: $rsp 4096 + ^", 0, 0, {}, false},
      {"stack underflow", ".cfa: $rsp + .ra: $rsp ^", 0, 0, {}, false},
      {"two values left", ".cfa: $rsp 8 8 .ra: $rsp ^", 0, 0, {}, false},
      {"divide by zero", ".cfa: $rsp 0 / .ra: $rsp ^", 0, 0, {}, false},
      {"unknown callee register", ".cfa: $r13 8 + .ra: $rsp ^", 0, 0, {}, false},
      {"garbage token", ".cfa: $rsp 8 + .ra: $rsp ^ ^x", 0, 0, {}, false},
  };
  for (const Case& c : cases) {
    const std::string text = "MODULE windows x86_64 ID a.exe\nSTACK CFI INIT 100 100 " + c.rules + "\n";
    std::string error;
    auto file = SymbolFile::Parse(text, &error);
    ASSERT_TRUE(file) << error;
    Registers callee = test::Context(0x180, kStack);
    callee.Set(kRbp, kStack + 0x10);
    callee.Set(kRsi, 0x5151);
    callee.Set(kRax, 1);
    Registers caller;
    ASSERT_EQ(file->UnwindCfi(0x180, callee, memory, &caller), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(caller.Get(kRip), c.rip) << c.what;
    EXPECT_EQ(caller.Get(kRsp), c.rsp) << c.what;
    EXPECT_FALSE(caller.Has(kRax)) << c.what;  // volatile: not known in the caller
    for (const auto& r : c.regs) EXPECT_EQ(caller.Get(r.first), r.second) << c.what << RegisterName(r.first);
  }
}

TEST(SymbolFileTest, CfiRowsApplyFromTheirAddressOn) {
  std::string error;
  auto file = SymbolFile::Parse(kSample, &error);
  ASSERT_TRUE(file);
  std::string stack_bytes(0x40, '\0');
  for (uint64_t i = 0; i < 8; ++i) std::memcpy(&stack_bytes[i * 8], &(i), 8);
  RangeMemory memory({{0x100, stack_bytes}});
  Registers caller;
  ASSERT_TRUE(file->UnwindCfi(0x1000, test::Context(0, 0x100), memory, &caller));
  EXPECT_EQ(caller.Get(kRsp), 0x108u);
  EXPECT_EQ(caller.Get(kRip), 0u);
  ASSERT_TRUE(file->UnwindCfi(0x1001, test::Context(0, 0x100), memory, &caller));
  EXPECT_EQ(caller.Get(kRsp), 0x110u);
  EXPECT_EQ(caller.Get(kRip), 1u);  // .ra: .cfa 8 - ^ from INIT, with the row's new .cfa
  EXPECT_EQ(caller.Get(kRbp), 0u);
  EXPECT_FALSE(file->UnwindCfi(0x1100, test::Context(0, 0x100), memory, &caller));
  EXPECT_FALSE(file->UnwindCfi(0xFFF, test::Context(0, 0x100), memory, &caller));
}

// A large file is read in pieces side by side, split at FUNC lines: the index
// must be the one a single pass makes, whatever falls on either side of a split
// (files and origins named after the functions, a damaged FUNC, the last
// CODE_ID, CRLF lines, CFI rows).
std::string EveryAnswer(const SymbolFile& file, uint64_t end) {
  std::string out = "skipped " + std::to_string(file.skipped_lines()) + " code_id " + file.code_id() + "\n";
  std::string stack_bytes(0x40, '\0');
  for (uint64_t i = 0; i < 8; ++i) std::memcpy(&stack_bytes[i * 8], &i, 8);
  const RangeMemory memory({{0x100, stack_bytes}});
  SymbolInfo info;
  for (uint64_t rva = 0xFF0; rva < end; rva += 4) {
    out += std::to_string(rva) + (file.HasFunctionAt(rva) ? " F" : " -");
    if (file.Lookup(rva, &info)) {
      out += " @" + std::to_string(info.function_address) + (info.from_public ? " public" : "");
      for (const SourceFrame& f : info.frames) {
        out += " " + std::string(f.function) + "|" + std::string(f.file) + ":" + std::to_string(f.line);
      }
    }
    Registers caller;
    if (file.UnwindCfi(rva, test::Context(0, 0x100), memory, &caller)) {
      out += " cfi " + std::to_string(caller.Get(kRsp)) + " " + std::to_string(caller.Get(kRip)) + " " +
             std::to_string(caller.Get(kRbp));
    }
    out += "\n";
  }
  return out;
}

TEST(SymbolFileTest, AFileReadInPiecesIndexesAsOnePass) {
  std::string text = "MODULE windows x86_64 0123456789ABCDEF0123456789ABCDEF1 Main.exe\n"
                     "INFO CODE_ID 5F00AA0043000 Main.exe\n";
  uint64_t end = 0x1000;
  for (int f = 0; f < 40; ++f) {
    const uint64_t at = 0x1000 + f * 0x100u;
    char line[200];
    const char* eol = f % 3 == 0 ? "\r\n" : "\n";
    std::snprintf(line, sizeof line, "FUNC %llx c0 0 f%d(int)%s", static_cast<unsigned long long>(at), f, eol);
    text += line;
    std::snprintf(line, sizeof line, "INLINE 0 %d %d %d %llx 20\n", 10 + f, f % 5, f % 4,
                  static_cast<unsigned long long>(at + 0x20));
    text += line;
    for (int l = 3; l >= 0; --l) {  // out of order on purpose
      std::snprintf(line, sizeof line, "%llx 30 %d %d%s", static_cast<unsigned long long>(at + l * 0x30), 100 * f + l,
                    f % 5, eol);
      text += line;
    }
    if (f % 7 == 0) text += "not a record\n";
    std::snprintf(line, sizeof line, "FILE %d C:\\src\\file%d.cpp\nINLINE_ORIGIN %d helper%d\n", f % 5, f, f % 4, f);
    if (f < 20) text += line;  // later ones, by the same numbers, do not change the first
    if (f % 4 == 1) {
      std::snprintf(line, sizeof line, "PUBLIC %llx 0 public%d\n", static_cast<unsigned long long>(at + 0xC0), f);
      text += line;
    }
    std::snprintf(line, sizeof line, "STACK CFI INIT %llx c0 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n"
                  "STACK CFI %llx .cfa: $rsp %d + $rbp: .cfa 16 - ^\n",
                  static_cast<unsigned long long>(at), static_cast<unsigned long long>(at + 1 + f), 16 + 8 * (f % 3));
    text += line;
    if (f == 25) text += "FUNC zz damaged\n" "1000 10 1 0\n";  // its line record has no function either
    for (int row = 0; f >= 31 && row < 130; ++row) {  // rules kept as they stand every 64 rows
      std::snprintf(line, sizeof line, "STACK CFI %llx .cfa: $rsp %d + $rbp: .cfa %d - ^\n",
                    static_cast<unsigned long long>(at + 0x40 + row / (f - 29)), 8 * ((row + f) % 5 + 2),
                    8 * ((row + f) % 3 + 2));
      text += line;
    }
    if (f == 30) text += "INFO CODE_ID 5F00AA0043001 Main.exe\n";
    if (f == 35) text += "STACK CFI INIT zz damaged\nSTACK CFI 3345 .cfa: $rsp 48 +\n";
    end = at + 0x110;
  }
  std::string error;
  const std::unique_ptr<SymbolFile> whole = SymbolFile::Parse(text, &error, 1);
  ASSERT_TRUE(whole) << error;
  const std::string expected = EveryAnswer(*whole, end);
  ASSERT_NE(expected.find("f39(int)|C:\\src\\file4.cpp:3900"), std::string::npos) << expected;
  ASSERT_NE(expected.find("helper1|"), std::string::npos) << expected;
  EXPECT_NE(expected.find("code_id 5F00AA0043001"), std::string::npos);
  for (const size_t pieces : {2u, 3u, 7u, 40u, 100u}) {
    SCOPED_TRACE(pieces);
    const std::unique_ptr<SymbolFile> file = SymbolFile::Parse(text, &error, pieces);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(EveryAnswer(*file, end), expected);
  }
}

// A symbol store is outside input: a file of any size costs a lookup and an
// unwind step a bounded number of records, and gives the answer a short file would.
TEST(SymbolFileTest, HugeFilesCostALookupAndAStepBoundedWork) {
  constexpr size_t kRecords = 100000;
  // A function whose 64 levels of inlined calls at 0x1010 come after 100,000
  // INLINE records (of all depths) that cover nothing there.
  std::string inlines = "MODULE windows x86_64 0 Main.exe\nFUNC 1000 100000 0 outer\n";
  for (size_t i = 0; i < kRecords; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "INLINE %zu 1 0 0 %zx 1\n", i % 64, 0x2000 + i);
    inlines += line;
  }
  for (int d = 0; d < 64; ++d) inlines += "INLINE " + std::to_string(d) + " 1 0 0 1000 100\n";
  // One INIT with 100,000 rows; each sets the CFA at rsp + 8 or + 16 in turn.
  std::string cfi = "MODULE windows x86_64 0 Main.exe\nSTACK CFI INIT 1000 100000 .cfa: $rsp 8 + .ra: .cfa 8 - ^\n";
  for (size_t i = 0; i < kRecords; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "STACK CFI %zx .cfa: $rsp %d + $rbx: .cfa 16 - ^\n", 0x1001 + i, i % 2 ? 16 : 8);
    cfi += line;
  }
  std::string error;
  const auto inline_file = SymbolFile::Parse(inlines, &error);
  const auto cfi_file = SymbolFile::Parse(cfi, &error);
  ASSERT_TRUE(inline_file && cfi_file) << error;

  SymbolInfo info;
  ASSERT_TRUE(inline_file->Lookup(0x1010, &info));
  EXPECT_EQ(info.frames.size(), 65u);  // the innermost call, 63 callers inlined, then outer itself
  EXPECT_EQ(info.frames.back().function, "outer");
  EXPECT_LE(inline_file->cost().records, 65u * 20);  // a search of the 100,064 records at each depth

  std::string stack_bytes(0x100, '\0');  // word i at 0x80 + 8i holds i
  for (uint64_t i = 0; i < 0x20; ++i) std::memcpy(&stack_bytes[i * 8], &i, 8);
  const RangeMemory memory({{0x80, stack_bytes}});
  // Rows just before and after the kept states, and the last.
  for (const size_t row : {size_t{0}, size_t{62}, size_t{63}, size_t{64}, size_t{127}, size_t{128}, kRecords - 1}) {
    SCOPED_TRACE(row);
    const size_t before = cfi_file->cost().records;
    Registers caller;
    ASSERT_TRUE(cfi_file->UnwindCfi(0x1001 + row, test::Context(0, 0x100), memory, &caller));
    const uint64_t cfa = 0x100 + (row % 2 ? 16 : 8);
    EXPECT_EQ(caller.Get(kRsp), cfa);
    EXPECT_EQ(caller.Get(kRip), (cfa - 8 - 0x80) / 8);
    EXPECT_EQ(caller.Get(kRbx), (cfa - 16 - 0x80) / 8);
    EXPECT_LE(cfi_file->cost().records - before, 64u + 20);  // a search, then the rows since the last kept state
  }
}

// The rows written from an image's unwind data, read back by the CFI
// evaluator, unwind every prolog state as the unwind data itself does.
TEST(SymbolFileTest, CfiRowsFromUnwindDataAgreeWithTheImageUnwinder) {
  constexpr uint64_t kBase = 0x140000000, kStack = 0x70000, kSp = 0x71000;
  TestImage image;
  auto spec = [](uint8_t prolog, std::vector<uint16_t> codes, uint8_t frame_register = 0, uint8_t offset = 0) {
    UnwindSpec s;
    s.prolog_size = prolog;
    s.codes = std::move(codes);
    s.frame_register = frame_register;
    s.frame_offset = offset;
    return s;
  };
  image.AddFunction(TestImage::kText, 0x40, spec(6, {Op(6, 2, 4), Op(2, 0, kRbx), Op(1, 0, kRbp)}));
  image.AddFunction(TestImage::kText + 0x40, 0x40, spec(14, {Op(14, 4, kRbx), 1, Op(10, 3, 0), Op(5, 2, 11),
                                                             Op(1, 0, kRbp)}, kRbp, 3));
  image.AddFunction(TestImage::kText + 0x80, 0x40, spec(11, {Op(11, 1, 1), 0x0008, 0x0001, Op(4, 5, kRdi), 0x30, 0}));
  image.AddFunction(TestImage::kText + 0xC0, 0x40, spec(15, {Op(15, 9, 7), 0x30, 0, Op(10, 8, 6), 2, Op(5, 2, 8),
                                                             Op(1, 0, kR15)}));
  image.AddFunction(TestImage::kText + 0x100, 0x40, spec(1, {Op(1, 0, kR12), Op(0, 10, 1)}));
  const std::string mapped = image.Mapped();
  std::string rows = "MODULE windows x86_64 ID Main.exe\n", error;
  RangeMemory image_memory({{kBase, mapped}});
  ASSERT_TRUE(AppendStackCfi(image_memory, kBase, TestImage::kSize, &rows, &error)) << error;
  auto file = SymbolFile::Parse(rows, &error);
  ASSERT_TRUE(file) << error;

  // A stack of distinct words, so every read shows where it came from.
  std::string stack(0x20000, '\0');
  for (uint64_t i = 0; i < stack.size() / 8; ++i) {
    const uint64_t v = kSp + 0x100 + i * 8;  // each word points further up the stack
    std::memcpy(&stack[i * 8], &v, 8);
  }
  RangeMemory memory({{kBase, mapped}, {kStack, stack}});
  const ModuleMap modules({{kBase, TestImage::kSize, u"Main.exe"}});
  ImageUnwinder by_data(modules);
  SymbolFileUnwinder by_cfi(modules, [&](const ModuleRange&) { return file.get(); });
  int compared = 0;
  for (uint32_t pc = 0; pc < 0x140; ++pc) {
    for (bool first : {true, false}) {
      Registers callee = test::Context(kBase + TestImage::kText + pc, kSp);
      callee.Set(kRbp, kSp + 0x30);
      callee.Set(kRbx, 0xB);
      callee.Set(kRdi, 0xD);
      callee.Set(kR12, 0xC);
      callee.Set(kR15, 0xF);
      Registers a, b;
      const bool ok_a = by_data.Unwind(callee, first, memory, &a);
      const bool ok_b = by_cfi.Unwind(callee, first, memory, &b);
      if (!first && (pc % 0x40) == 0) continue;  // pc - 1 lies in the previous function
      ASSERT_TRUE(ok_a) << std::hex << pc;
      ASSERT_TRUE(ok_b) << std::hex << pc;
      ++compared;
      for (uint8_t r = 0; r < kRegisterCount; ++r) {
        EXPECT_EQ(a.Has(static_cast<Register>(r)), b.Has(static_cast<Register>(r)))
            << std::hex << pc << " " << RegisterName(static_cast<Register>(r));
        EXPECT_EQ(a.Get(static_cast<Register>(r)), b.Get(static_cast<Register>(r)))
            << std::hex << pc << " " << RegisterName(static_cast<Register>(r));
      }
    }
  }
  EXPECT_GT(compared, 0);
}

// A scan over a dump without code bytes: only values right after code that a FUNC covers qualify.
TEST(SymbolFileTest, FollowsCallNeedsAFunctionBeforeTheAddress) {
  std::string error;
  auto file = SymbolFile::Parse(kSample, &error);
  ASSERT_TRUE(file) << error;
  constexpr uint64_t kBase = 0x140000000;
  const ModuleMap modules({{kBase, 0x10000, u"Main.exe"}, {0x7FF000000000, 0x10000, u"system.dll"}});
  SymbolFileUnwinder unwinder(modules, [&](const ModuleRange& m) { return m.base == kBase ? file.get() : nullptr; });
  struct Case {
    uint64_t address;
    bool follows;
  } cases[] = {{kBase + 0x1001, true},  {kBase + 0x1100, true},  // the byte before is the FUNC's last
               {kBase + 0x1000, false}, {kBase + 0x1101, false}, {kBase + 0x2004, false},  // PUBLIC only
               {0x7FF000001001, false},  // no symbol file
               {0x10, false},           {0, false}};
  for (const Case& c : cases) EXPECT_EQ(unwinder.FollowsCall(c.address), c.follows) << std::hex << c.address;
}

TEST(SymbolIdentityTest, CodeAndDebugIds) {
  EXPECT_EQ(CodeId(0x5F00AA00, 0x43000), "5F00AA0043000");
  EXPECT_EQ(CodeId(0x1, 0x9d000), "000000019d000");
  const uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                            0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(DebugId(guid, 1), "123456789ABCDEF00123456789ABCDEF1");
  EXPECT_EQ(DebugId(guid, 0x1a), "123456789ABCDEF00123456789ABCDEF1a");
}

class SymbolStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("vx_symbol_store_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Write(const std::string& relative, const std::string& text) {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Sym(const char* function) {
    return std::string("MODULE windows x86_64 ID Main.exe\nFUNC 1000 10 0 ") + function + "\n";
  }
  std::string FunctionAt(const SymbolFile* file, uint64_t rva = 0x1000) {
    SymbolInfo info;
    return file && file->Lookup(rva, &info) ? std::string(info.frames[0].function) : "";
  }
  std::filesystem::path root_;
};

TEST_F(SymbolStoreTest, FindsByPdbThenDebugIdThenCodeIdWithoutCase) {
  Write("Main.exe/5F00AA0043000/Main.exe.sym", Sym("by_code_id"));
  Write("App.pdb/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1/App.sym", Sym("by_pdb"));
  Write("MAIN.EXE/0123456789ABCDEF0123456789ABCDEF1/main.exe.sym", Sym("by_debug_id"));
  Write("other.dll/5F00AA0043000/other.dll.sym", Sym("other"));
  // Names that are not UTF-8 (a POSIX name may hold any bytes) are no module's and are passed by.
  Write("\xe9.exe/5F00AA0043000/\xe9.exe.sym", Sym("latin1"));
  Write("Main.exe/\xe9/Main.exe.sym", Sym("latin1"));
  Write("other.dll/5F00AA0043000/other\xe9.sym", Sym("latin1"));
  SymbolStore store({root_.u16string()});
  const std::string kPdbId = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1", kMainId = "0123456789ABCDEF0123456789ABCDEF1";
  struct Case {
    const char* what;
    ModuleIdentity module;
    const char* function;  // "" for none
  } cases[] = {
      {"debug id first", {u"main.exe", 0x5F00AA00, 0x43000, "0123456789ABCDEF0123456789ABCDEF1", ""}, "by_debug_id"},
      {"code id when the debug id has no file", {u"Main.exe", 0x5F00AA00, 0x43000, "FFFF", ""}, "by_code_id"},
      {"code id, name in other case, from a path", {u"C:\\Program Files\\App\\MAIN.exe", 0x5F00AA00, 0x43000, "", ""},
       "by_code_id"},
      {"other size", {u"Main.exe", 0x5F00AA00, 0x44000, "", ""}, ""},
      {"other module", {u"Other.DLL", 0x5F00AA00, 0x43000, "", ""}, "other"},
      {"unknown module", {u"none.dll", 0x5F00AA00, 0x43000, "", ""}, ""},
      {"a path for an id", {u"Main.exe", 0, 0, "../../Main.exe", ""}, ""},
      {"a dot name", {u"..", 0x5F00AA00, 0x43000, "", ""}, ""},
      // A module whose dump names its PDB: <pdb>/<debug id>/<pdb without .pdb>.sym first.
      {"PDB name from a Windows path", {u"main.exe", 0x5F00AA00, 0x43000, kPdbId, "C:\\build\\APP.PDB"}, "by_pdb"},
      {"PDB name from a POSIX path", {u"x.exe", 0, 0, kPdbId, "/home/b/app.pdb"}, "by_pdb"},
      {"PDB without a file for the id", {u"main.exe", 0x5F00AA00, 0x43000, kMainId, "app.pdb"}, "by_debug_id"},
      {"PDB name without a debug id", {u"x.exe", 0, 0, "", "app.pdb"}, ""},
      {"PDB name that climbs", {u"x.exe", 0, 0, kPdbId, "C:\\b\\.."}, ""},
      {"PDB name that climbs, module name known", {u"Main.exe", 0x5F00AA00, 0x43000, "", ".."}, "by_code_id"},
  };
  for (const Case& c : cases) EXPECT_EQ(FunctionAt(store.Find(c.module)), c.function) << c.what;
}

TEST_F(SymbolStoreTest, LoadsEachFileOnceAndRemembersMisses) {
  Write("Main.exe/5F00AA0043000/Main.exe.sym", Sym("first"));
  SymbolStore store({(root_ / "missing").u16string(), root_.u16string()});
  const ModuleIdentity main{u"Main.exe", 0x5F00AA00, 0x43000, "", ""};
  const ModuleIdentity late{u"Late.dll", 1, 2, "", ""};
  const SymbolFile* first = store.Find(main);
  EXPECT_EQ(FunctionAt(first), "first");
  EXPECT_EQ(FunctionAt(store.Find(late)), "");
  // Changes on disk after the first look are not seen: each file is read once.
  Write("Main.exe/5F00AA0043000/Main.exe.sym", Sym("second"));
  Write("Late.dll/000000012/Late.dll.sym", Sym("late"));
  EXPECT_EQ(store.Find(main), first);
  EXPECT_EQ(FunctionAt(store.Find(main)), "first");
  EXPECT_EQ(store.Find(late), nullptr);
  // A new store sees them.
  SymbolStore fresh({root_.u16string()});
  EXPECT_EQ(FunctionAt(fresh.Find(main)), "second");
  EXPECT_EQ(FunctionAt(fresh.Find(late)), "late");
}

TEST_F(SymbolStoreTest, BrokenFilesAreReportedAndLaterRootsServe) {
  // What stands at the symbol file's name in the first root; none of it may hold the run.
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    const char* problem;
  } cases[] = {
      {"not a symbol file", [this](const auto& p) { Write(p.lexically_relative(root_).string(), "text\n"); },
       "MODULE"},
      {"a FIFO, which would wait for a writer", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "cannot open as a regular file"},
      {"a link to a device", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "cannot open as a regular file"},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, "cannot open as a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_);
    const auto sym = root_ / "a" / "Main.exe" / "5F00AA0043000" / "Main.exe.sym";
    std::filesystem::create_directories(sym.parent_path());
    c.make(sym);
    Write("b/Main.exe/5F00AA0043000/Main.exe.sym", Sym("from_b"));
    SymbolStore store({(root_ / "a").u16string(), (root_ / "b").u16string()});
    EXPECT_EQ(FunctionAt(store.Find({u"Main.exe", 0x5F00AA00, 0x43000, "", ""})), "from_b");
    ASSERT_EQ(store.problems().size(), 1u);
    EXPECT_NE(store.problems()[0].find(c.problem), std::string::npos) << store.problems()[0];
  }
}

}  // namespace
}  // namespace vx::stackwalk
