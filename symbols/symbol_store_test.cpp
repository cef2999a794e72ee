/*
 * Tests the id format, the store paths and the replacing write, each through a table of cases. The
 * write test runs on an in-memory file system wrapped in one that fails after a set number of
 * bytes, so full disks and held files need no real disk.
 */
#include "symbols/symbol_store.h"

#include <gtest/gtest.h>

#include "tests/util/memory_fs.h"

namespace vx::symbols {
namespace {

TEST(SymbolStoreTest, CodeViewIdReadsTheGuidFieldsLittleEndian) {
  struct Case {
    uint8_t guid[16];
    uint32_t age;
    const char* expected;
  };
  // The first three GUID fields are reversed from their stored bytes, so 78 56 34 12 prints as
  // 12345678, while the last eight bytes keep their order. The age follows without padding: 0x2a
  // adds two digits and makes the id 34 long.
  const Case cases[] = {
      {{0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde, 1, 2, 3, 4, 5, 6, 7, 8}, 1,
       "123456789ABCDEF00102030405060708" "1"},
      {{0}, 0x2a, "00000000000000000000000000000000" "2a"},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeViewId(c.guid, c.age), c.expected);
}

TEST(SymbolStoreTest, PathsFollowTheSymbolServerLayout) {
  const std::string cv = "123456789ABCDEF001020304050607081";
  struct Case {
    const char* name;
    std::string codeview_id, debug_file;
    std::vector<std::string> paths;
  };
  // The code id path is expected first in each case. The .pdb suffix is dropped whatever its case,
  // but another suffix such as .dbg stays and .sym is added after it.
  const Case cases[] = {
      {"no CodeView record", "", "", {"Main.exe/5F00AA0043000/Main.exe.sym"}},
      {"DWARF with a build id", cv, "", {"Main.exe/5F00AA0043000/Main.exe.sym", "Main.exe/" + cv + "/Main.exe.sym"}},
      {"built with a PDB", cv, "main.pdb", {"Main.exe/5F00AA0043000/Main.exe.sym", "main.pdb/" + cv + "/main.sym"}},
      {"PDB suffix in capitals", cv, "Main.PDB", {"Main.exe/5F00AA0043000/Main.exe.sym", "Main.PDB/" + cv + "/Main.sym"}},
      {"debug file of another kind", cv, "main.dbg",
       {"Main.exe/5F00AA0043000/Main.exe.sym", "main.dbg/" + cv + "/main.dbg.sym"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StorePaths("Main.exe", "5F00AA0043000", c.codeview_id, c.debug_file), c.paths);
  }
}

TEST(SymbolStoreTest, WritesCompletelyOrLeavesTheOldFile) {
  const std::u16string path = u"store/Main.exe/ID/Main.exe.sym";
  const std::string text(5000, 'x');
  struct Case {
    const char* name;
    uint64_t budget;     // bytes the disk takes before writes fail
    bool lock;           // the final name is held by another process
    bool written;
  };
  // The text is 5000 bytes, so a budget of 2000 fails partway and 0 fails at the start. The locked
  // case has room for everything and can fail only when the finished file is moved.
  const Case cases[] = {
      {"fits", UINT64_MAX, false, true},
      {"disk full halfway", 2000, false, false},
      {"disk full at once", 0, false, false},
      {"target held open", UINT64_MAX, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryFileSystem memory;
    // An old file under the final name shows whether a failed write leaves it untouched.
    memory.Put(path, std::string("old"));
    if (c.lock) memory.Lock(path);
    test::FaultyFileSystem fs(memory, c.budget);
    std::string error;
    EXPECT_EQ(WriteFileReplacing(fs, path, text, &error), c.written);
    EXPECT_EQ(memory.GetString(path), c.written ? text : "old");
    // One file, old or new, must remain, which also proves that the temporary one is gone.
    EXPECT_EQ(memory.Count(), 1u) << "no temporary file stays behind";
    EXPECT_EQ(error.empty(), c.written) << error;
  }
}

}  // namespace
}  // namespace vx::symbols
