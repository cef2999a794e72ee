/*
 * Checks the exporter on two levels: single value lines compared byte for byte, and whole exports
 * from an in-memory registry into an in-memory file system. Tests on the shared fixture build a
 * tree, export it, then compare the file with literal text or parse it back with a separate reader
 * and compare that with the tree. The failure tests spoil a key, a write, the close or the file's
 * creation, then look at the file and the key handles left behind. The stage matters: a refusal up
 * front keeps an earlier file, while a later failure removes it.
 */
#include "registry/export_writer.h"

#include <gtest/gtest.h>

#include "common/u16.h"
#include "registry/memory_registry.h"
#include "registry/regedit4_test_reader.h"
#include "registry/test_data.h"
#include "tests/util/memory_fs.h"

namespace vx {
namespace {

using test::Counting;
using test::MemoryFileSystem;
using test::U16Bytes;

// The bytes WriteRegistryValue produces for one value.
std::string ValueLine(std::u16string_view name, uint32_t type, const std::vector<uint8_t>& data) {
  MemoryFileSystem fs;
  auto writer = fs.Create(u"line", Share::ReadWrite);
  {
    // ExportFile declares no destructor that flushes, so without the explicit Flush the buffered
    // bytes would be dropped and the line would read back empty. The flush must also come before
    // the writer is closed.
    ExportFile file(*writer);
    WriteRegistryValue(file, name, type, data.data(), data.size());
    file.Flush();
  }
  writer->Close();
  return fs.GetString(u"line");
}

struct ValueCase {
  const char* what;
  std::u16string_view name;
  uint32_t type;
  std::vector<uint8_t> data;
  std::string line;  // without the CR LF that ends every value line
};

TEST(WriteRegistryValue, LineForms) {
  const std::string hex16 = "00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f";
  // The line break follows the bytes at index 16, 32 and so on, not 15 and 31, which is why the
  // first line holds one byte more. The comma belongs to the next byte and so opens the
  // continuation line. With exactly 17 or 33 bytes the break is still written, and the value's own
  // CR LF then leaves an empty line.
  const std::string hex17 = hex16 + ",10";
  // U16Bytes appends a terminating NUL unless its second argument is false, and only one such NUL
  // is stripped from a string. Texts with embedded NULs need a view with an explicit length,
  // because a plain literal would end at the first NUL. Escapes use at least two lower-case hex
  // digits and grow with the code unit: 9 gives \09, 0x378 gives \378. Adjacent literals such as
  // "\xa0" "b" are split so that the hex escape does not swallow the b.
  const ValueCase cases[] = {
      // Strings.
      {"default value", u"", kRegSz, U16Bytes(u"x"), "\"\"=\"x\""},
      {"backslashes and quotes", u"v", kRegSz, U16Bytes(u"C:\\Temp\\\"a\""), "\"v\"=\"C:\\\\Temp\\\\\\\"a\\\"\""},
      {"tab, CR, LF", u"t", kRegSz, U16Bytes(u"a\tb\rc\nd"), "\"t\"=\"a\\09b\\0dc\\0ad\""},
      {"embedded NUL", u"n", kRegSz, U16Bytes(std::u16string_view(u"a\0b", 3)), "\"n\"=\"a\\00b\""},
      {"two NULs at the end keep one", u"n", kRegSz, U16Bytes(std::u16string_view(u"a\0", 2)), "\"n\"=\"a\\00\""},
      {"terminator alone", u"name", kRegSz, U16Bytes(u""), "\"name\"=\"\""},
      {"zero bytes", u"name", kRegSz, {}, "\"name\"=\"\""},
      {"one byte", u"name", kRegSz, {0x41}, "\"name\"=\"\""},
      {"odd length, terminated", u"o", kRegSz, {'a', 0, 'b', 0, 0, 0, 0x41}, "\"o\"=\"ab\""},
      {"odd length, unterminated", u"o", kRegSz, {'x', 0, 'y'}, "\"o\"=\"x\""},
      {"no terminator keeps the last character", u"u", kRegSz, U16Bytes(u"ab", false), "\"u\"=\"ab\""},
      {"DEL and C1 controls", u"c", kRegSz, U16Bytes(u"\x7f\x80\x85\x9f\x1f"), "\"c\"=\"\\7f\\80\\85\\9f\\1f\""},
      {"U+00A0 is printable", u"s", kRegSz, U16Bytes(u"a\u00a0b"), "\"s\"=\"a\xc2\xa0" "b\""},
      {"soft hyphen is a format character", u"s", kRegSz, U16Bytes(u"\u00ad"), "\"s\"=\"\\ad\""},
      {"letters above U+00FF", u"s", kRegSz, U16Bytes(u"\u0100\u4e2d\u00e9"), "\"s\"=\"\xc4\x80\xe4\xb8\xad\xc3\xa9\""},
      {"unassigned, separator, private use, noncharacter", u"s", kRegSz, U16Bytes(u"\u0378\u2028\ue000\uffff"),
       "\"s\"=\"\\378\\2028\\e000\\ffff\""},
      {"surrogate pair judged unit by unit", u"s", kRegSz, U16Bytes(u"\U0001F600"), "\"s\"=\"\\d83d\\de00\""},
      {"lone surrogate", u"s", kRegSz, U16Bytes(u"a\xdc00"), "\"s\"=\"a\\dc00\""},
      // Names are written unchanged.
      {"quote in a name", u"a\"b", kRegSz, U16Bytes(u"x"), "\"a\"b\"=\"x\""},
      {"backslash in a name", u"a\\b", kRegDword, {1, 0, 0, 0}, "\"a\\b\"=dword:00000001"},
      {"non-ASCII name", u"\u00e9t\u00e9", kRegSz, U16Bytes(u"x"), "\"\xc3\xa9t\xc3\xa9\"=\"x\""},
      {"lone surrogate in a name", u"a\xd800", kRegSz, U16Bytes(u"x"), "\"a\xef\xbf\xbd\"=\"x\""},
      // DWORDs: bytes from last to first.
      {"dword 1", u"d", kRegDword, {1, 0, 0, 0}, "\"d\"=dword:00000001"},
      {"dword 42", u"d", kRegDword, {42, 0, 0, 0}, "\"d\"=dword:0000002a"},
      {"dword max", u"d", kRegDword, {0xff, 0xfe, 0xfd, 0xfc}, "\"d\"=dword:fcfdfeff"},
      {"dword of 3 bytes", u"d", kRegDword, {1, 2, 3}, "\"d\"=dword:030201"},
      {"dword of 5 bytes", u"d", kRegDword, {1, 2, 3, 4, 5}, "\"d\"=dword:0504030201"},
      {"dword of 0 bytes", u"d", kRegDword, {}, "\"d\"=dword:"},
      // Hexadecimal lists: 17 bytes on the first line, 16 on later ones.
      {"binary of 0 bytes", u"b", kRegBinary, {}, "\"b\"=hex:"},
      {"binary of 1 byte", u"b", kRegBinary, {0xab}, "\"b\"=hex:ab"},
      {"binary of 16 bytes", u"b", kRegBinary, Counting(16), "\"b\"=hex:" + hex16},
      {"binary of 17 bytes", u"b", kRegBinary, Counting(17), "\"b\"=hex:" + hex17 + "\r\n"},
      {"binary of 18 bytes", u"b", kRegBinary, Counting(18), "\"b\"=hex:" + hex17 + "\r\n,11"},
      {"binary of 33 bytes", u"b", kRegBinary, Counting(33),
       "\"b\"=hex:" + hex17 + "\r\n,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20\r\n"},
      {"binary of 34 bytes", u"b", kRegBinary, Counting(34),
       "\"b\"=hex:" + hex17 + "\r\n,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20\r\n,21"},
      {"multi_sz", u"m", kRegMultiSz, U16Bytes(std::u16string_view(u"a\0b\0", 4)),
       "\"m\"=hex(7):61,00,00,00,62,00,00,00,00,00"},
      {"qword in stored order", u"q", kRegQword, {1, 2, 3, 4, 5, 6, 7, 0x8f}, "\"q\"=hex(b):01,02,03,04,05,06,07,8f"},
      {"expand_sz as hex(2)", u"e", kRegExpandSz, U16Bytes(u"%P%"), "\"e\"=hex(2):25,00,50,00,25,00,00,00"},
      {"none", u"z", kRegNone, {0xff}, "\"z\"=hex(0):ff"},
      {"big-endian dword", u"z", 5, {0, 0, 0, 1}, "\"z\"=hex(5):00,00,00,01"},
      {"type beyond the table", u"z", 0x12345678, {}, "\"z\"=hex(12345678):"},
      {"largest type", u"z", 0xffffffff, {0}, "\"z\"=hex(ffffffff):00"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's
  // description names the one that failed.
  for (const auto& c : cases) {
    EXPECT_EQ(ValueLine(c.name, c.type, c.data), c.line + "\r\n") << c.what;
  }
}

// Fixture: a tree in memory and a file system in memory.
class ExportTest : public ::testing::Test {
 protected:
  // Creates the key on first use and finds the same key afterwards; tests rely on this when they
  // call it again to get the tree they built earlier.
  MemoryRegistry::Key& Key(std::u16string_view path) { return registry_.CreateKey(RegistryRoot::kCurrentUser, path); }

  bool Export(const std::u16string& key_path, const std::u16string& file = u"out.txt") {
    return ExportRegistryKeyPath(registry_, fs_, key_path, file);
  }

  // Every key opened was closed, through valid handles only.
  void ExpectAllClosed() {
    // The counters run over the fixture's whole life, so one call at the end of a test covers each
    // export made through registry_, including those that failed halfway.
    EXPECT_EQ(registry_.open_keys(), 0u);
    EXPECT_EQ(registry_.opens(), registry_.closes());
    EXPECT_EQ(registry_.bad_handles(), 0u);
  }

  // The file reads back as the tree below top (named path in its first key line).
  void ExpectReadsBackAs(const std::u16string& file, const MemoryRegistry::Key& top, const std::u16string& path) {
    std::vector<test::ExportedKey> keys;
    std::string error;
    // A failed ASSERT leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(test::ReadRegedit4(fs_.GetString(file), &keys, &error)) << error;
    const auto expected = test::ExpectedExport(top, path);
    EXPECT_EQ(keys, expected) << "read back:\n" << test::Describe(keys) << "expected:\n" << test::Describe(expected);
  }

  // The example tree: four values of the top key and one child.
  void BuildExample() {
    auto& top = Key(u"Software\\Example");
    top.Add(u"Path", kRegSz, U16Bytes(u"C:\\Program Files\\Example"));
    top.Add(u"Count", kRegDword, {42, 0, 0, 0});
    top.Add(u"", kRegSz, U16Bytes(u"default text"));
    // Twenty bytes are enough to force one continuation line: 17 on the first line and 3 on the
    // second.
    top.Add(u"Blob", kRegBinary, Counting(20));
    // The CR LF inside the text must come out as \0d\0a; written raw, it would split the value
    // line in two.
    Key(u"Software\\Example\\Child").Add(u"Note", kRegSz, U16Bytes(u"line one\r\nline two"));
  }

  // googletest builds a new fixture object for each test, so trees, files and counters start out
  // empty and checks such as opens() == 0 hold without a reset.
  MemoryRegistry registry_;
  MemoryFileSystem fs_;
};

// The blank line belongs to the start of a key block, so the file ends right after the last value
// line. The unnamed value stays third, where it was added, and is written as "" instead of being
// moved to the front.
constexpr char kExampleFile[] =
    "REGEDIT4\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Example]\r\n"
    "\"Path\"=\"C:\\\\Program Files\\\\Example\"\r\n"
    "\"Count\"=dword:0000002a\r\n"
    "\"\"=\"default text\"\r\n"
    "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10\r\n"
    ",11,12,13\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Example\\Child]\r\n"
    "\"Note\"=\"line one\\0d\\0aline two\"\r\n";

TEST_F(ExportTest, WholeFileOfTheExampleTreeWithEitherRootSpelling) {
  BuildExample();
  // Both spellings must give identical bytes, since the key line is built from the root's full
  // name and not from the token typed. The second pass also overwrites the file of the first.
  for (const std::u16string path : {u"HKCU\\Software\\Example", u"HKEY_CURRENT_USER\\Software\\Example"}) {
    ASSERT_TRUE(Export(path)) << ToUtf8(path);
    EXPECT_EQ(fs_.GetString(u"out.txt"), kExampleFile);
    ExpectReadsBackAs(u"out.txt", Key(u"Software\\Example"), u"HKEY_CURRENT_USER\\Software\\Example");
  }
  ExpectAllClosed();
}

TEST_F(ExportTest, WholeFiles) {
  struct Case {
    const char* what;
    std::u16string key_path;
    std::string file;
    const MemoryRegistry::Key* top;
    std::u16string line_path;  // path of the first key line
  };
  Key(u"Empty");
  auto& tree = Key(u"Tree");
  // B is created before A, so an export that sorted subkeys by name would fail the comparison.
  tree.Subkey(u"B").Subkey(u"B1").Add(u"v", kRegDword, {2, 0, 0, 0});
  tree.Subkey(u"A").Add(u"w", kRegSz, U16Bytes(u"\u00e9"));
  // Added after the subkeys on purpose: the value must still appear before their blocks.
  tree.Add(u"top", kRegBinary, {});
  // Exported below as "Deep\x\". The trailing backslash stays in the path text and the separator
  // is added after it, so the child line shows two backslashes between x and y.
  Key(u"Deep\\x\\y\\z");
  const Case cases[] = {
      {"key without values or subkeys", u"HKCU\\Empty", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Empty]\r\n", &Key(u"Empty"),
       u"HKEY_CURRENT_USER\\Empty"},
      {"subkey path written as configured", u"HKCU\\EMPTY", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\EMPTY]\r\n", &Key(u"Empty"),
       u"HKEY_CURRENT_USER\\EMPTY"},
      {"values before subkeys, subkeys in enumeration order, depth first", u"HKCU\\Tree",
       "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Tree]\r\n\"top\"=hex:\r\n"
       "\r\n[HKEY_CURRENT_USER\\Tree\\B]\r\n"
       "\r\n[HKEY_CURRENT_USER\\Tree\\B\\B1]\r\n\"v\"=dword:00000002\r\n"
       "\r\n[HKEY_CURRENT_USER\\Tree\\A]\r\n\"w\"=\"\xc3\xa9\"\r\n",
       &tree, u"HKEY_CURRENT_USER\\Tree"},
      {"several levels in the configured path, trailing backslash kept", u"HKCU\\Deep\\x\\",
       "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Deep\\x\\]\r\n\r\n[HKEY_CURRENT_USER\\Deep\\x\\\\y]\r\n"
       "\r\n[HKEY_CURRENT_USER\\Deep\\x\\\\y\\z]\r\n",
       &Key(u"Deep\\x"), u"HKEY_CURRENT_USER\\Deep\\x\\"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Export(c.key_path)) << c.what;
    EXPECT_EQ(fs_.GetString(u"out.txt"), c.file) << c.what;
    ExpectReadsBackAs(u"out.txt", *c.top, c.line_path);
  }
  ExpectAllClosed();
}

TEST_F(ExportTest, EnumerationFailuresSkipOnlyThatEntry) {
  auto& top = Key(u"Skip");
  top.Add(u"a", kRegDword, {1, 0, 0, 0});
  // The failing value sits between two good ones, which shows that enumeration goes on past the
  // failure instead of stopping there.
  top.Add(u"gone", kRegDword, {2, 0, 0, 0}).enum_fails = true;
  top.Add(u"c", kRegDword, {3, 0, 0, 0});
  // Only the name lookup fails here, so the branch is left out and the export still succeeds. A
  // subkey whose name is found but which cannot be opened fails the whole export instead.
  top.Subkey(u"Lost").enum_fails = true;
  top.Subkey(u"Kept");
  ASSERT_TRUE(Export(u"HKCU\\Skip"));
  EXPECT_EQ(fs_.GetString(u"out.txt"),
            "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Skip]\r\n\"a\"=dword:00000001\r\n\"c\"=dword:00000003\r\n"
            "\r\n[HKEY_CURRENT_USER\\Skip\\Kept]\r\n");
  ExpectAllClosed();
}

TEST_F(ExportTest, RefusedBeforeAnyFileIsTouched) {
  Key(u"Software\\Example").Add(u"v", kRegSz, U16Bytes(u"x"));
  // "HKCU\" passes ParseRegistryKeyPath, which returns true with an empty subkey path, so its
  // refusal comes from the export functions. "hkcu" fails in the parser because root tokens are
  // case-sensitive.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"", u"out.txt"},                        // no key path
      {u"HKCU\\Software\\Example", u""},        // no file name
      {u"HKCU", u"out.txt"},                    // no backslash
      {u"hkcu\\Software\\Example", u"out.txt"}, // unknown root
      {u"HKCU\\", u"out.txt"},                  // empty subkey path
  };
  for (const auto& [key_path, file] : cases) {
    // Put back for each row, so the checks below see whether this call alone changed or removed
    // the file, or added a second one.
    fs_.Put(u"out.txt", std::string("earlier"));
    EXPECT_FALSE(Export(key_path, file)) << ToUtf8(key_path);
    EXPECT_EQ(fs_.GetString(u"out.txt"), "earlier") << ToUtf8(key_path);
    EXPECT_EQ(fs_.Count(), 1u);
  }
  EXPECT_EQ(registry_.opens(), 0u);
  // Bypasses the parser, which cannot yield such a root. RegistryRoot has int as its underlying
  // type, so 7 is a well-defined value just past the last enumerator, 6.
  EXPECT_FALSE(ExportRegistryKey(registry_, fs_, static_cast<RegistryRoot>(7), u"Software", u"new.txt"));
  EXPECT_FALSE(fs_.Exists(u"new.txt"));
}

TEST_F(ExportTest, UnreadableKeysLeaveNoFile) {
  struct Case {
    const char* what;
    void (*spoil)(MemoryRegistry::Key& top);
  };
  const Case cases[] = {
      {"top key missing", [](MemoryRegistry::Key& top) { top.name = u"Renamed"; }},
      {"top key refuses to open", [](MemoryRegistry::Key& top) { top.open_fails = true; }},
      {"top key cannot be queried", [](MemoryRegistry::Key& top) { top.query_fails = true; }},
      {"deep subkey refuses to open",
       [](MemoryRegistry::Key& top) { top.Subkey(u"a").Subkey(u"b").Subkey(u"c").open_fails = true; }},
      {"deep subkey cannot be queried",
       [](MemoryRegistry::Key& top) { top.Subkey(u"a").Subkey(u"b").query_fails = true; }},
  };
  for (const auto& c : cases) {
    // Each case gets its own registry, because the spoiling is permanent and would leak into the
    // next case.
    MemoryRegistry registry;
    auto& top = registry.CreateKey(RegistryRoot::kLocalMachine, u"Software\\Product");
    top.Add(u"v", kRegSz, U16Bytes(u"x"));
    top.Subkey(u"a").Subkey(u"b").Subkey(u"c").Add(u"w", kRegBinary, Counting(40));
    // This sibling comes after the spoiled branch and is readable, yet the export must fail as a
    // whole and not just leave the branch out.
    top.Subkey(u"z").Add(u"after", kRegDword, {1, 0, 0, 0});
    c.spoil(top);
    fs_.Put(u"out.txt", std::string("earlier"));
    EXPECT_FALSE(ExportRegistryKeyPath(registry, fs_, u"HKLM\\Software\\Product", u"out.txt")) << c.what;
    // Unlike a refused call, these exports have already replaced the earlier file by the time the
    // key fails, so the old content is gone as well.
    EXPECT_FALSE(fs_.Exists(u"out.txt")) << c.what;
    // When c refuses to open, the top key, a and b are still open; the failure has to close each
    // of them on the way up.
    EXPECT_EQ(registry.open_keys(), 0u) << c.what;
    EXPECT_EQ(registry.bad_handles(), 0u) << c.what;
  }
}

TEST_F(ExportTest, FileThatCannotBeCreatedIsLeftAlone) {
  Key(u"K");
  fs_.Put(u"out.txt", std::string("held"));
  fs_.Lock(u"out.txt");
  EXPECT_FALSE(Export(u"HKCU\\K"));
  EXPECT_EQ(fs_.GetString(u"out.txt"), "held");
  // Zero opens pins the order of steps: the file is created before the registry is touched. A
  // failed creation must not lead to the removal step, or the held file would be lost.
  EXPECT_EQ(registry_.opens(), 0u);
}

// A file system whose writers report a failed Close, as a flush that fails at the end does.
class FailingCloseFileSystem : public MemoryFileSystem {
 public:
  std::unique_ptr<FileWriter> Create(const std::u16string& path, Share share) override {
    struct Writer : FileWriter {
      std::unique_ptr<FileWriter> inner;
      bool Write(const void* d, size_t n) override { return inner->Write(d, n); }
      bool Seek(uint64_t o) override { return inner->Seek(o); }
      uint64_t Position() const override { return inner->Position(); }
      bool Truncate(uint64_t size) override { return inner->Truncate(size); }
      bool Close() override {
        // The inner writer is really closed, so only the reported result is bad. That isolates the
        // case where every write succeeded and the last step fails.
        inner->Close();
        return false;
      }
    };
    auto w = std::make_unique<Writer>();
    w->inner = MemoryFileSystem::Create(path, share);
    // Passes a failed creation on as null; a wrapper around a null writer would look like success
    // and crash on the first write.
    if (!w->inner) return nullptr;
    return w;
  }
};

TEST_F(ExportTest, FailedCloseFailsTheExport) {
  Key(u"K").Add(u"v", kRegSz, U16Bytes(u"x"));
  FailingCloseFileSystem fs;
  EXPECT_FALSE(ExportRegistryKeyPath(registry_, fs, u"HKCU\\K", u"out.txt"));
  EXPECT_FALSE(fs.Exists(u"out.txt"));
}

TEST_F(ExportTest, WriteFailureAtEveryByteLeavesNoFile) {
  BuildExample();
  // Fifty bytes take four lines (17, 16, 16 and 1), so the failure points below also fall inside
  // continuation lines and three key levels deep.
  Key(u"Software\\Example\\Child\\Grandchild").Add(u"Long", kRegBinary, Counting(50));
  ASSERT_TRUE(Export(u"HKCU\\Software\\Example", u"full.txt"));
  const std::string full = fs_.GetString(u"full.txt");
  // Size 1 sends each longer piece down the slow path, 7 makes pieces straddle the buffer's end,
  // and the default holds the whole file at once.
  for (size_t buffer_size : {size_t{1}, size_t{7}, kExportBufferSize}) {
    for (uint64_t budget = 0; budget < full.size(); ++budget) {
      MemoryFileSystem mem;
      test::FaultyFileSystem faulty(mem, budget);
      ASSERT_FALSE(ExportRegistryKeyPath(registry_, faulty, u"HKCU\\Software\\Example", u"out.txt", buffer_size))
          << "buffer " << buffer_size << " budget " << budget;
      // Proves that the export failed because the write budget ran out and not for some unrelated
      // reason.
      ASSERT_TRUE(faulty.tripped());
      ASSERT_EQ(mem.Count(), 0u) << "buffer " << buffer_size << " budget " << budget;
    }
    MemoryFileSystem mem;
    // The boundary case: a budget of exactly the file's size must succeed, so the loop above stops
    // one byte short of it.
    test::FaultyFileSystem exact(mem, full.size());
    ASSERT_TRUE(ExportRegistryKeyPath(registry_, exact, u"HKCU\\Software\\Example", u"out.txt", buffer_size));
    EXPECT_EQ(mem.GetString(u"out.txt"), full);
  }
  ExpectAllClosed();
}

TEST_F(ExportTest, SecondExportReplacesTheFirstAndAFailedOneRemovesIt) {
  // The first file is much longer than the second, so leftover bytes would show if the old file
  // were overwritten without being cut.
  Key(u"Big").Add(u"blob", kRegBinary, Counting(200));
  Key(u"Small").Add(u"d", kRegDword, {1, 0, 0, 0});
  ASSERT_TRUE(Export(u"HKCU\\Big"));
  ASSERT_TRUE(Export(u"HKCU\\Small"));
  EXPECT_EQ(fs_.GetString(u"out.txt"), "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Small]\r\n\"d\"=dword:00000001\r\n");
  EXPECT_FALSE(Export(u"HKCU\\Missing"));
  EXPECT_FALSE(fs_.Exists(u"out.txt"));
  ExpectAllClosed();
}

TEST_F(ExportTest, DepthIsBoundedByTheRegistryLimit) {
  // A chain of exactly the deepest tree the registry allows exports; one level more cannot be
  // a real tree (only a link cycle reaches it) and fails instead of exhausting the stack.
  MemoryRegistry::Key* k = &Key(u"Chain");
  // k starts at the top key, which counts as level 1, so 511 further subkeys make a chain of 512.
  for (int depth = 1; depth < kMaxRegistryKeyDepth; ++depth) k = &k->Subkey(u"k");
  ASSERT_TRUE(Export(u"HKCU\\Chain"));
  const std::string file = fs_.GetString(u"out.txt");
  size_t key_lines = 0;
  // Each key line has exactly one CR LF directly before its bracket, the first one included
  // because of the header's blank line, so the matches count the keys.
  for (size_t at = file.find("\r\n["); at != std::string::npos; at = file.find("\r\n[", at + 1)) ++key_lines;
  EXPECT_EQ(key_lines, static_cast<size_t>(kMaxRegistryKeyDepth));
  k->Subkey(u"k");
  EXPECT_FALSE(Export(u"HKCU\\Chain"));
  EXPECT_FALSE(fs_.Exists(u"out.txt"));
  ExpectAllClosed();
}

}  // namespace
}  // namespace vx
