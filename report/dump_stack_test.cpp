// The crashing stack walked with symbol stores: what a dump's module list and
// stack can make the walk ask of a store is bounded by its modules, not its words.
#include "report/dump_stack.h"

#include <gtest/gtest.h>

#include "report/dump_builder.h"
#include "report/minidump.h"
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

}  // namespace
}  // namespace vx::report
