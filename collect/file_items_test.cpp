/*
 * Checks the size texts, digit grouping, line splitting and the choice of files for a report.
 * Sizes are measured on real sparse files through the native file system, while the other file
 * cases run over memory. FakeHost passes the collector's calls on to the real size and log
 * functions over its own in-memory disk, and Table answers the configuration reads, so the
 * collector tests cover those functions as well. Each of these tests fills the disk and any table
 * entries first, runs the collector once, then compares the items, the log lines and the recorded
 * calls.
 */
#include "collect/file_items.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "common/u16.h"
#include "host/resource_ids.h"
#include "tests/util/memory_fs.h"

namespace vx {
namespace {

// Writes the low byte first, the order SplitErrorLogLines expects; no byte-order mark is added.
std::vector<uint8_t> Utf16Le(std::u16string_view text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// Fixes the separator so that GroupDigits fits the one-argument format_number parameter.
std::u16string Group(const std::u16string& digits) { return GroupDigits(digits, u","); }

TEST(FormatFileSizeText, SizesOnDisk) {
  // Real sparse files, so the 4 GiB case costs no disk space.
  char dir_template[] = "/tmp/vxsizeXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // The cases sit on the rounding edges: 1535 + 512 = 2047 still gives 1 KB, and 1536 + 512 = 2048
  // gives 2. A size cut to 32 bits would turn 4 GiB + 1 into a single byte, shown as "1 KB".
  struct Case {
    uint64_t bytes;
    bool listed;
    const char16_t* text;
  } cases[] = {
      {0, false, u""},        {1, true, u"1 KB"},          {1535, true, u"1 KB"},
      {1536, true, u"2 KB"},  {1258291, true, u"1,229 KB"}, {(4ull << 30) + 1, true, u"4,194,304 KB"},
      {5ull << 30, true, u"5,242,880 KB"},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/f" + std::to_string(c.bytes);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Extending the empty file sets its size without writing any data.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.bytes)), 0);
    // Starts with old text to prove that a refused file also clears the output.
    std::u16string text = u"stale";
    EXPECT_EQ(FormatFileSizeText(NativeFileSystem(), FromUtf8(path), u" KB", Group, &text), c.listed) << c.bytes;
    EXPECT_EQ(text, c.text) << c.bytes;
    // The folder must be empty again for the rmdir at the end to work.
    unlink(path.c_str());
  }
  std::u16string text = u"stale";
  EXPECT_FALSE(FormatFileSizeText(NativeFileSystem(), FromUtf8(dir + "/missing"), u" KB", Group, &text));
  EXPECT_EQ(text, u"");
  rmdir(dir.c_str());
}

// The file has content, so its being empty cannot be what makes the result false.
TEST(FormatFileSizeText, UnreadableFileIsNotListed) {
  test::MemoryFileSystem fs;
  fs.Put(u"held.log", std::string("data"));
  fs.Lock(u"held.log");
  std::u16string text;
  EXPECT_FALSE(FormatFileSizeText(fs, u"held.log", u" KB", Group, &text));
}

// Covers lengths below, at and above a group of three, and a separator other than the comma.
TEST(GroupDigits, Table) {
  EXPECT_EQ(Group(u"1"), u"1");
  EXPECT_EQ(Group(u"123"), u"123");
  EXPECT_EQ(Group(u"1234"), u"1,234");
  EXPECT_EQ(Group(u"1234567"), u"1,234,567");
  EXPECT_EQ(GroupDigits(u"1234567", u"\u00a0"), u"1\u00a0234\u00a0567");
}

// Each case runs on lines that already hold text, so an expected empty string also proves that the
// old value was overwritten. The two long cases stand on either side of the limit: 1038 letters
// leave room for the line feed, 1039 do not.
TEST(SplitErrorLogLines, Rules) {
  struct Case {
    std::u16string content;
    std::u16string first, second;
  } cases[] = {
      {u"only line\r\n", u"only line", u""},
      {u"only line", u"only line", u""},
      {u"first \t\r\nsecond  \r\nthird\r\n", u"first", u"second"},
      {u"\ufeffwith bom\r\nnext", u"\ufeffwith bom", u"next"},  // the byte-order mark stays
      {u"", u"", u""},
      {u"\r\n\r\nx", u"", u""},
      {std::u16string(1039, u'a') + u"bc\r\nnext", std::u16string(1039, u'a'), u"bc"},  // long line split
      {std::u16string(1038, u'a') + u"\nnext", std::u16string(1038, u'a'), u"next"},
  };
  for (const auto& c : cases) {
    std::u16string lines[2] = {u"old1", u"old2"};
    const auto bytes = Utf16Le(c.content);
    SplitErrorLogLines(bytes.data(), bytes.size(), lines);
    EXPECT_EQ(lines[0], c.first);
    EXPECT_EQ(lines[1], c.second);
  }
}

// The first half expects a failed open to leave both lines alone. The second reads the same bytes
// from an unlocked disk into the same array, which shows that the lock, not the content, made the
// difference.
TEST(ReadErrorLogLines, FileHeldByAnotherKeepsLines) {
  test::MemoryFileSystem fs;
  const auto bytes = Utf16Le(u"line one\r\nline two\r\n");
  fs.Put(u"log", std::vector<uint8_t>(bytes.begin(), bytes.end()));
  std::u16string lines[2] = {u"kept1", u"kept2"};
  fs.Lock(u"log");
  ReadErrorLogLines(fs, u"log", lines);
  EXPECT_EQ(lines[0], u"kept1");
  EXPECT_EQ(lines[1], u"kept2");
  test::MemoryFileSystem open_fs;
  open_fs.Put(u"log", std::vector<uint8_t>(bytes.begin(), bytes.end()));
  ReadErrorLogLines(open_fs, u"log", lines);
  EXPECT_EQ(lines[0], u"line one");
  EXPECT_EQ(lines[1], u"line two");
}

// Records what the collector asks of the platform, over an in-memory disk.
class FakeHost : public CollectHost {
 public:
  // Public so that a test can put files here before the run and inspect the two records after it.
  test::MemoryFileSystem fs;
  std::vector<int> messages;
  std::vector<std::u16string> log_reads;
  bool FormatFileSizeText(const std::u16string& path, std::u16string* text) override {
    // The vx:: is needed: inside the class the plain name finds this two-argument member, which
    // hides the free function.
    return vx::FormatFileSizeText(fs, path, u" KB", Group, text);
  }
  bool FileExists(const std::u16string& path) override { return fs.Exists(path); }
  // Puts the id into the text, so a test can tell which resource was asked for.
  std::u16string LoadDescription(int id) override { return u"res" + Ascii(std::to_string(id)); }
  void ShowMessage(int id) override { messages.push_back(id); }
  void ReadErrorLogLines(const std::u16string& path, std::u16string lines[2]) override {
    // Recorded before the read, so attempts that fail are noted as well.
    log_reads.push_back(path);
    vx::ReadErrorLogLines(fs, path, lines);
  }
};

// Configuration held in a map under "section/key"; a key that was not set yields the caller's
// default.
class Table : public ConfigSource {
 public:
  std::map<std::u16string, std::u16string> values;
  std::u16string Read(std::u16string_view section, std::u16string_view key, std::u16string_view def) override {
    auto it = values.find(std::u16string(section) + u"/" + std::u16string(key));
    return it == values.end() ? std::u16string(def) : it->second;
  }
};

// Only the log folder ends in a backslash, since the fallback appends its file names to it
// directly.
const std::u16string kProg = u"P:\\prog", kLogs = u"L:\\logs\\";

TEST(CollectFileItems, ConfiguredFilesInEntryOrderWithErrorLogMarker) {
  FakeHost host;
  host.fs.Put(kLogs + u"Trace.log", std::string(2000, 'x'));
  const auto log = Utf16Le(u"E1\r\nE2\r\n");
  host.fs.Put(u"C:\\Logs\\VXErrorLog.txt.bak", std::vector<uint8_t>(log.begin(), log.end()));
  host.fs.Put(kProg + u"\\app.cfg", std::string("cfg"));
  Table cfg;
  // The folder already ends in a backslash and the entry adds another, yet the path expected below
  // has just one.
  cfg.values[u"FilesToAdd/File001"] = u"$(LOGFOLDER)\\Trace.log,Trace log,Log File";
  cfg.values[u"FilesToAdd/File002"] = u"missing.txt,Missing,Text";  // skipped, scan goes on
  // The name merely contains the error log's name, and that is enough for its lines to be read.
  cfg.values[u"FilesToAdd/File003"] = u"C:\\Logs\\VXErrorLog.txt.bak,Old log,Backup";
  // The blank after the comma is deliberate: the description is expected to keep it.
  cfg.values[u"FilesToAdd/File004"] = u"app.cfg, Settings, Config";
  ReportItemList items;
  std::u16string lines[2];
  CollectFileItems(cfg, kProg, kLogs, JoinFolderAndName, host, items, lines);
  ASSERT_EQ(items.Count(), 3u);
  EXPECT_EQ(items.At(0).path, kLogs + u"Trace.log");
  EXPECT_EQ(items.At(0).description, u"Trace log");
  EXPECT_EQ(items.At(0).type_text, u"Log File");
  // 2000 bytes: (2000 + 512) / 1024 = 2.
  EXPECT_EQ(items.At(0).size_text, u"2 KB");
  EXPECT_EQ(items.At(1).path, u"C:\\Logs\\VXErrorLog.txt.bak");
  EXPECT_EQ(items.At(2).description, u" Settings");
  EXPECT_EQ(items.At(2).included, 1);
  EXPECT_EQ(lines[0], u"E1");
  EXPECT_EQ(lines[1], u"E2");
  EXPECT_TRUE(host.messages.empty());
}

TEST(CollectFileItems, FallBackAnnouncesThenListsErrorLogBeforeDump) {
  FakeHost host;
  const auto log = Utf16Le(u"Fault\r\nAddress\r\n");
  host.fs.Put(kLogs + u"VXErrorLog.txt", std::vector<uint8_t>(log.begin(), log.end()));
  host.fs.Put(kLogs + u"VXCrash.dmp", std::string(4096, 'd'));
  Table cfg;
  // An entry is configured but its file is missing, which must lead to the fallback just as an
  // empty section does.
  cfg.values[u"FilesToAdd/File001"] = u"gone.txt,Gone,Text";
  ReportItemList items;
  std::u16string lines[2];
  CollectFileItems(cfg, kProg, kLogs, JoinFolderAndName, host, items, lines);
  // One message for the whole run, however many entries failed.
  EXPECT_EQ(host.messages, std::vector<int>{IDS_NO_CONFIGURED_FILE});
  ASSERT_EQ(items.Count(), 2u);
  EXPECT_EQ(items.At(0).path, kLogs + u"VXErrorLog.txt");
  // The description comes from the host's resources, unlike that of the dump, which is a fixed
  // text.
  EXPECT_EQ(items.At(0).description, u"res2326");
  EXPECT_EQ(items.At(0).type_text, u"Text Document");
  EXPECT_EQ(items.At(1).path, kLogs + u"VXCrash.dmp");
  EXPECT_EQ(items.At(1).description, u"Crash Dump");
  EXPECT_EQ(items.At(1).type_text, u"DMP File");
  EXPECT_EQ(items.At(1).size_text, u"4 KB");
  EXPECT_EQ(lines[0], u"Fault");
}

TEST(CollectFileItems, FallBackWithEmptyOrMissingFiles) {
  FakeHost host;
  host.fs.Put(kLogs + u"VXErrorLog.txt", std::string());  // empty: lines read, no item
  Table cfg;
  ReportItemList items;
  // Filled beforehand, so the empty first line below shows that the empty log was really read.
  std::u16string lines[2] = {u"a", u"b"};
  CollectFileItems(cfg, kProg, kLogs, JoinFolderAndName, host, items, lines);
  EXPECT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(items.Count(), 0u);
  // The log is read once although it gives no item; the missing dump adds nothing.
  EXPECT_EQ(host.log_reads, std::vector<std::u16string>{kLogs + u"VXErrorLog.txt"});
  EXPECT_EQ(lines[0], u"");
}

}  // namespace
}  // namespace vx
