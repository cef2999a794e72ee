// The crashing stack walked with symbol stores: what a dump's module list and
// stack can make the walk ask of a store is bounded by its modules, not its words.
// And the real dumps' stacks, whose memory the walk reads lazily.
#include "report/dump_stack.h"

#include <gtest/gtest.h>

#include "report/dump_builder.h"
#include "report/minidump.h"
#include "report/report.h"
#include "report/report_test_util.h"
#include "report/store_symbols.h"

namespace vx::report {
namespace {

constexpr uint64_t kAppBase = 0x140000000;
constexpr uint64_t kLongBase = 0x180000000;  // the long-named modules follow one another from here
constexpr uint32_t kModuleSize = 0x10000;
constexpr uint64_t kStackBase = 0x7000;
constexpr size_t kLongModules = 16;
constexpr size_t kStackWords = 4096;

// App.exe crashed; 16 modules with 16,000-character paths alike up to their last
// characters, and a stack whose words point into them and into App.exe in turn.
std::string LongNamesDump() {
  test::DumpBuilder b;
  stackwalk::Registers r;
  r.Set(stackwalk::kRip, kAppBase + 0x1000);
  r.Set(stackwalk::kRsp, kStackBase);
  const uint32_t context = b.Add(test::X64Context(r));
  std::string stack;
  for (size_t i = 0; i < kStackWords; ++i) {
    test::Put(&stack, i % 2 ? kAppBase + 0x100 + i : kLongBase + (i / 2 % kLongModules) * kModuleSize + 0x40, 8);
  }
  const uint32_t stack_rva = b.Add(stack);
  b.AddStream(kThreadListStream, test::ThreadList({{5, kStackBase, static_cast<uint32_t>(stack.size()), stack_rva,
                                                    0x4D0, context}}));
  std::vector<test::TestModule> modules = {{kAppBase, kModuleSize, 0x5F000001, b.Add(test::DumpString(u"C:\\app\\App.exe"))}};
  for (size_t i = 0; i < kLongModules; ++i) {
    const std::u16string name = u"C:\\" + std::u16string(16000, u'a') + static_cast<char16_t>(u'A' + i) + u".dll";
    modules.push_back({kLongBase + i * kModuleSize, kModuleSize, 0x5F000001, b.Add(test::DumpString(name))});
  }
  b.AddStream(kModuleListStream, test::ModuleList(modules));
  b.AddStream(kExceptionStream, test::ExceptionStream(5, 0xC0000005, kAppBase + 0x1000, 0x4D0, context));
  b.AddStream(kSystemInfoStream, test::SystemInfoX64());
  return b.Finish();
}

TEST(CrashingStackWithStore, EachModulesFileIsLookedForOncePerDump) {
  const std::string bytes = LongNamesDump();
  Minidump dump;
  std::string error;
  ASSERT_TRUE(ReadMinidump(bytes, &dump, &error)) << error;
  ASSERT_EQ(dump.modules.size(), kLongModules + 1);
  test::Folder f;
  // App.exe's file knows all of its code, so every App.exe word on the stack
  // passes the scan; the long-named modules have none and refuse every word.
  test::WriteFile(f.path() / "App.exe" / stackwalk::CodeId(0x5F000001, kModuleSize) / "App.exe.sym",
                  "MODULE windows x86_64 0 App.exe\nFUNC 0 10000 0 everything\n");
  StoreSymbols symbols({f.path().u16string()});
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    CrashStack stack;
    ASSERT_TRUE(CrashingStack(dump, &symbols, 256, &stack, &error)) << error;
    ASSERT_EQ(stack.frames.size(), 256u);
    EXPECT_EQ(stack.frames[1].source.function, "everything");
    EXPECT_EQ(stack.frames[1].trust, stackwalk::FrameTrust::kScan);
    // 255 scans over some 500 words: each module is looked for once a dump.
    EXPECT_LE(symbols.lookups(), run * dump.modules.size());
  }
}

// A module of a PDB-built program: the dump's CodeView record names the PDB,
// and the store's file under the PDB's name and debug id names its frames,
// ahead of a file under the module's own name.
TEST(CrashingStackWithStore, AModuleIsFoundByThePdbItsCodeViewRecordNames) {
  test::DumpBuilder b;
  const uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::string record = test::CodeViewRecord(guid, 2, "C:\\build\\Release\\App.pdb");
  const uint32_t cv = b.Add(record);
  b.AddStream(kModuleListStream, test::ModuleList({{kAppBase, kModuleSize, 0x5F000001,
                                                     b.Add(test::DumpString(u"C:\\app\\Renamed.exe")),
                                                     static_cast<uint32_t>(record.size()), cv}}));
  Minidump dump;
  std::string error;
  ASSERT_TRUE(ReadMinidump(b.Finish(), &dump, &error)) << error;
  ASSERT_EQ(dump.modules.size(), 1u);
  test::Folder f;
  const std::string debug_id = stackwalk::DebugId(guid, 2);
  test::WriteFile(f.path() / "Renamed.exe" / stackwalk::CodeId(0x5F000001, kModuleSize) / "Renamed.exe.sym",
                  "MODULE windows x86_64 0 Renamed.exe\nFUNC 0 10000 0 by_code_id\n");
  test::WriteFile(f.path() / "App.pdb" / debug_id / "App.sym",
                  "MODULE windows x86_64 " + debug_id + " App.pdb\nFUNC 0 10000 0 by_pdb\n");
  StoreSymbols symbols({f.path().u16string()});
  std::vector<SourceLine> lines;
  ASSERT_TRUE(symbols.Name(dump.modules[0], 0x1000, &lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].function, "by_pdb");
}

// A 32-bit program's dump written by another tool (no stream of ours): the x86
// context, 4-byte stack words, STACK CFI rows of an x86 symbol file, then the
// EBP chain of a function without rows; without a store, scanning and the chain.
constexpr uint64_t kX86Base = 0x400000;
constexpr uint64_t kX86Stack = 0x20000;

std::string X86Dump() {
  test::DumpBuilder b;
  const uint32_t esp = kX86Stack + 0x100, ebp1 = kX86Stack + 0x140, ebp2 = kX86Stack + 0x180;
  stackwalk::Registers r;
  r.Set(stackwalk::kRip, kX86Base + 0x1110);
  r.Set(stackwalk::kRsp, esp);
  r.Set(stackwalk::kRbp, ebp1);
  r.Set(stackwalk::kRbx, 0x77);
  const uint32_t context = b.Add(test::X86Context(r));
  std::string stack(0x200, '\0');
  auto word = [&stack](uint32_t address, uint64_t value) {
    std::string v;
    test::Put(&v, value, 4);
    stack.replace(address - kX86Stack, 4, v);
  };
  word(esp + 8, 0x77);                       // crash_here saved ebx
  word(esp + 12, kX86Base + 0x1220);         // into caller_cfi
  word(ebp1, ebp2);                          // caller_cfi's saved ebp
  word(ebp1 + 4, kX86Base + 0x1320);         // into keeps_ebp
  word(ebp2, 0);
  word(ebp2 + 4, kX86Base + 0x1420);         // into outer
  const uint32_t stack_rva = b.Add(stack);
  b.AddStream(kThreadListStream, test::ThreadList({{7, kX86Stack, static_cast<uint32_t>(stack.size()), stack_rva,
                                                    test::kX86ContextSize, context}}));
  b.AddStream(kModuleListStream, test::ModuleList({{kX86Base, kModuleSize, 0x5F000002,
                                                    b.Add(test::DumpString(u"C:\\app\\App32.exe"))}}));
  b.AddStream(kExceptionStream,
              test::ExceptionStream(7, 0xC0000005, kX86Base + 0x1110, test::kX86ContextSize, context));
  b.AddStream(kSystemInfoStream, test::SystemInfoX64(0));  // PROCESSOR_ARCHITECTURE_INTEL
  return b.Finish();
}

TEST(CrashingStackX86, WalksByCfiRowsTheEbpChainAndFourByteWords) {
  const std::string bytes = X86Dump();
  Minidump dump;
  std::string error;
  ASSERT_TRUE(ReadMinidump(bytes, &dump, &error)) << error;
  EXPECT_EQ(dump.arch, stackwalk::Arch::kX86);
  ASSERT_TRUE(dump.exception && dump.exception->context);
  EXPECT_EQ(dump.exception->context->Get(stackwalk::kRbp), kX86Stack + 0x140);

  test::Folder f;
  test::WriteFile(f.path() / "App32.exe" / stackwalk::CodeId(0x5F000002, kModuleSize) / "App32.exe.sym",
                  "MODULE windows x86 0 App32.exe\nFILE 0 app.c\n"
                  "FUNC 1100 40 0 crash_here\n1100 40 7 0\n"
                  "FUNC 1200 40 0 caller_cfi\n1200 40 12 0\n"
                  "FUNC 1300 40 0 keeps_ebp\n1300 40 20 0\n"
                  "FUNC 1400 40 0 outer\n1400 40 30 0\n"
                  "STACK CFI INIT 1100 40 .cfa: $esp 4 + .ra: .cfa -4 + ^\n"
                  "STACK CFI 1103 .cfa: $esp 16 + $ebx: .cfa -8 + ^\n"
                  "STACK CFI INIT 1200 40 .cfa: $esp 4 + .ra: .cfa -4 + ^\n"
                  "STACK CFI 1201 .cfa: $esp 8 + $ebp: .cfa -8 + ^\n"
                  "STACK CFI 1203 .cfa: $ebp 8 +\n");
  StoreSymbols symbols({f.path().u16string()});
  using stackwalk::FrameTrust;
  struct Case {
    const char* what;
    FrameSymbols* symbols;
    std::vector<FrameTrust> trusts;
    std::vector<std::string> names;
  } cases[] = {
      {"with the symbol file", &symbols,
       {FrameTrust::kContext, FrameTrust::kSymbolCfi, FrameTrust::kSymbolCfi, FrameTrust::kFramePointer},
       {"App32.exe!crash_here", "App32.exe!caller_cfi", "App32.exe!keeps_ebp", "App32.exe!outer"}},
      {"without symbols", nullptr,
       {FrameTrust::kContext, FrameTrust::kScan, FrameTrust::kFramePointer, FrameTrust::kFramePointer},
       {"App32.exe+0x1110", "App32.exe+0x1220", "App32.exe+0x1320", "App32.exe+0x1420"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CrashStack stack;
    ASSERT_TRUE(CrashingStack(dump, c.symbols, 256, &stack, &error)) << error;
    ASSERT_EQ(stack.frames.size(), c.trusts.size());
    for (size_t i = 0; i < stack.frames.size(); ++i) {
      EXPECT_EQ(stack.frames[i].trust, c.trusts[i]) << i;
      EXPECT_EQ(FrameText(stack.frames[i]), c.names[i]) << i;
    }
    if (c.symbols) {
      EXPECT_EQ(stack.frames[0].source.line, 7u);
    }
  }
}

// The walk reads a dump's memory lazily: the crashing thread's stack first, the
// thousand data ranges of a Wine dump sorted only when a read needs them. On the
// real dumps it finds the frames that sorting every range up front found (taken
// from the reader before it was lazy); a damaged range the walk does not need
// changes nothing, and a damaged one it needs cuts the stack as the rules say.
TEST(CrashingStackOfRealDumps, LazyMemoryFindsTheFramesOfTheSortedList) {
  const std::vector<std::string> av = {"Main.exe+0x1562", "Main.exe+0x302E6", "Main.exe+0x2334",
                                       "ntdll.dll+0x69620", "ntdll.dll+0x71FE2", "ntdll.dll+0x3532F",
                                       "ADVAPI32.dll+0x73E0", "ntdll.dll+0x29D88", "Main.exe+0x30338",
                                       "ntdll.dll+0x29D88"};
  const std::vector<std::string> divide = {"Main.exe+0x15BD", "Main.exe+0x302E6", "Main.exe+0x2334",
                                           "ntdll.dll+0x69620", "ntdll.dll+0x71FE2", "ntdll.dll+0x3532F",
                                           "ADVAPI32.dll+0x73E0", "ntdll.dll+0x29D88", "Main.exe+0x30338",
                                           "msvcrt.dll+0x6D160"};
  const std::vector<std::string> overflow = {"Main.exe+0xFF56", "Main.exe+0x192A", "Main.exe+0x19A8"};
  const std::vector<std::string> top_only = {"Main.exe+0x1562"};

  // Edits of the access violation's dump: a memory list descriptor's or the thread's stack field.
  const std::string dump = test::EntryData(test::FixtureBytes("access-violation.vxc"), "VXCrash.dmp");
  const size_t list = test::StreamAt(dump, kMemoryListStream);
  auto field = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(dump.at(at + i));
    return v;
  };
  const size_t last = list + 4 + 16 * (field(list, 4) - 1);
  const size_t thread_stack = test::StreamAt(dump, kThreadListStream) + 4 + 24;  // the first thread's
  const uint64_t stack_start = field(thread_stack, 8);
  auto with = [&](std::vector<std::pair<size_t, std::string>> fields) {
    std::string d = dump;
    for (const auto& [at, bytes] : fields) d.replace(at, bytes.size(), bytes);
    return d;
  };
  auto le = [](uint64_t v, int n) {
    std::string s;
    test::Put(&s, v, n);
    return s;
  };
  const std::string outside = le(0xFFFFFF00, 4);

  const struct {
    const char* what;
    std::string dump;
    std::vector<std::string> frames;
    const char* warning;  // "" for none
  } cases[] = {
      {"access violation", dump, av, ""},
      {"divide", test::EntryData(test::FixtureBytes("divide.vxc"), "VXCrash.dmp"), divide, ""},
      {"stack overflow", test::EntryData(test::FixtureBytes("stack-overflow.vxc"), "VXCrash.dmp"), overflow, ""},
      {"last listed range outside the dump", with({{last + 12, outside}}), av, "1 memory ranges lie outside"},
      {"the thread's stack outside, listed again", with({{thread_stack + 12, outside}}), av,
       "1 memory ranges lie outside"},
      {"both copies of the stack outside", with({{thread_stack + 12, outside}, {list + 4 + 12, outside}}), top_only,
       "2 memory ranges lie outside"},
      // The lower address wins an overlap: the stack is dropped for a 16-byte range just below its start.
      {"a listed range over the stack's start", with({{last, le(stack_start - 8, 8) + le(16, 4)}}), top_only, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Report report;
    std::string error;
    const std::string archive = test::WriterArchive({{u"VXCrash.dmp", c.dump}});
    MemorySource source(archive);
    ASSERT_TRUE(ReadReport(source, DecodeWindows1252, &report, &error)) << error;
    Signature sig;
    uint32_t when = 0;
    ASSERT_TRUE(SignatureOf(report, &sig, &when, &error)) << error;
    EXPECT_EQ(sig.frames, c.frames);
    std::string warnings;
    for (const std::string& w : report.dumps[0].dump.warnings) warnings += w + ";";
    if (*c.warning) {
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    } else {
      EXPECT_EQ(warnings, "");
    }
  }
}

}  // namespace
}  // namespace vx::report
