/*
 * Exercises archive naming, numbered backups and the report build against in-memory file systems,
 * so a full disk, a failed write or a locked file can be staged exactly. The pure name functions
 * are checked with tables; the fixtures hold a file system and, for builds, an item list that
 * persists between calls within a test. Built archives are read back through a separate zip reader
 * and compared with the returned count. The last two build tests sweep a write budget and a disk
 * capacity, checking after each build that the older report survives and no temporary file
 * remains.
 */
#include "send/archive.h"

#include <gtest/gtest.h>

#include <random>

#include "common/u16.h"
#include "send/zip_test_reader.h"
#include "tests/util/memory_fs.h"

namespace vx {
namespace {

using test::MemoryFileSystem;

// Ends in a backslash because ArchivePathFor joins folder and program name without adding a
// separator.
constexpr char16_t kLogs[] = u"C:\\Logs\\";
// What ArchivePathFor yields for kLogs and Main.exe. The builds below pass that program name, so
// the three must change together.
constexpr char16_t kArchive[] = u"C:\\Logs\\Main.vxc";

// The cut works on the joined text, so a program without a dot can be cut inside the folder: in
// C:\Users\a.b\Logs\Main the last dot is the one in a.b, which leaves C:\Users\a. A dot at index 0
// is not a cut point, so .exe with an empty folder keeps its text and becomes .exe.vxc.
TEST(ArchivePathFor, CutsAtLastDotOfJoinedText) {
  const struct {
    const char16_t* folder;
    const char16_t* program;
    const char16_t* expected;
  } cases[] = {
      {u"C:\\Logs\\", u"Main.exe", u"C:\\Logs\\Main.vxc"},
      {u"C:\\Logs\\", u"Main.x64.exe", u"C:\\Logs\\Main.x64.vxc"},
      {u"C:\\Users\\a.b\\Logs\\", u"Main", u"C:\\Users\\a.vxc"},
      {u"C:\\Logs\\", u"Main", u"C:\\Logs\\Main.vxc"},
      {u"", u".exe", u".exe.vxc"},
      {u"", u"", u".vxc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArchivePathFor(c.folder, c.program), c.expected) << ToUtf8(c.folder) << ToUtf8(c.program);
  }
}

// A backslash at index 0 does not split, so \only.txt stays whole. A path ending in a backslash
// gives an empty name, a case the build must survive (see UnreadableOrUnnamableItemsAreSkipped).
TEST(ArchiveEntryName, TextAfterLastBackslashPastFirstCharacter) {
  const struct {
    const char16_t* path;
    const char16_t* expected;
  } cases[] = {
      {u"C:\\Logs\\VXErrorLog.txt", u"VXErrorLog.txt"},
      {u"C:\\a\\b\\c.dmp", u"c.dmp"},
      {u"\\only.txt", u"\\only.txt"},
      {u"bare.txt", u"bare.txt"},
      {u"C:\\Logs\\", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(ArchiveEntryName(c.path), c.expected) << ToUtf8(c.path);
}

class BackupTest : public ::testing::Test {
 protected:
  // Spells the name out again because BackupName is local to archive.cpp: Backup(3) is
  // C:\Logs\Main.vxc.0003.
  std::u16string Backup(unsigned n) { return std::u16string(kArchive) + u"." + ZeroPadded(n, 4); }
  MemoryFileSystem fs_;
};

TEST_F(BackupTest, NoFileNoCopy) {
  EXPECT_EQ(BackupArchive(fs_, kArchive), 1);
  EXPECT_EQ(fs_.Count(), 0u);
}

// The search starts at 1 on each call and stops at the first gap, so numbers do not show age: with
// 1 and 3 taken the new copy becomes 0002.
TEST_F(BackupTest, CopiesToFirstFreeNumber) {
  const struct {
    std::vector<unsigned> taken;
    unsigned expected;
  } cases[] = {{{}, 1}, {{1, 2}, 3}, {{2}, 1}, {{1, 3}, 2}};
  for (const auto& c : cases) {
    MemoryFileSystem fs;
    fs.Put(kArchive, std::string("current"));
    for (unsigned n : c.taken) fs.Put(Backup(n), std::string("older"));
    EXPECT_EQ(BackupArchive(fs, kArchive), 1);
    EXPECT_EQ(fs.GetString(Backup(c.expected)), "current");
    EXPECT_EQ(fs.GetString(kArchive), "current");
    // The taken names plus the archive and its one new copy: 4 files when 1 and 2 were taken.
    EXPECT_EQ(fs.Count(), c.taken.size() + 2);
    for (unsigned n : c.taken) EXPECT_EQ(fs.GetString(Backup(n)), "older");
  }
}

TEST_F(BackupTest, AllNamesTakenMakesNoCopy) {
  fs_.Put(kArchive, std::string("current"));
  for (unsigned n = 1; n <= 9999; ++n) fs_.Put(Backup(n), std::string());
  EXPECT_EQ(BackupArchive(fs_, kArchive), 0);
  // 9999 backups and the archive itself; a higher count would mean a name beyond .9999 was made
  // up.
  EXPECT_EQ(fs_.Count(), 10000u);
  EXPECT_EQ(fs_.GetString(Backup(9999)), "");
}

// Reads the archive back: entry names and data, in order.
std::vector<std::pair<std::string, std::string>> Contents(const MemoryFileSystem& fs, const std::u16string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto* bytes = fs.Get(path);
  // A missing archive reads as no entries, so a comparison with expected contents fails instead of
  // dereferencing null.
  if (!bytes) return out;
  test::ZipArchiveInfo info;
  std::string error;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(test::ReadZipArchive(*bytes, &info, &error)) << error;
  for (const auto& e : info.entries) {
    std::vector<uint8_t> data;
    EXPECT_TRUE(test::ReadZipEntryData(test::MemoryBytes(*bytes), e, &data, &error)) << error;
    out.push_back({e.central.name, std::string(data.begin(), data.end())});
  }
  return out;
}

ReportItem Item(const std::u16string& path, int included = 1) {
  ReportItem item;
  item.path = path;
  item.included = included;
  return item;
}

class BuildTest : public ::testing::Test {
 protected:
  int Build() { return BuildReportArchive(fs_, cp_, kLogs, u"Main.exe", items_, &path_); }
  MemoryFileSystem fs_;
  Windows1252CodePage cp_;
  ReportItemList items_;
  std::u16string path_;
};

// Six items, four entries: Deleted.txt was never put and Excluded.txt has its flag at 0. Entry
// names drop the folder, so the two VXErrorLog.txt files share a name and both must stay. An empty
// file still counts as an entry.
TEST_F(BuildTest, PacksIncludedExistingFilesInOrder) {
  fs_.Put(u"C:\\Logs\\VXErrorLog.txt", std::string("error log"));
  fs_.Put(u"C:\\Logs\\VXCrash.dmp", std::string("dump"));
  fs_.Put(u"C:\\Other\\VXErrorLog.txt", std::string("other log"));
  fs_.Put(u"C:\\Logs\\Empty.txt", std::string());
  fs_.Put(u"C:\\Logs\\Excluded.txt", std::string("no"));
  items_.Append(Item(u"C:\\Logs\\VXErrorLog.txt"));
  items_.Append(Item(u"C:\\Logs\\Deleted.txt"));
  items_.Append(Item(u"C:\\Logs\\Excluded.txt", 0));
  items_.Append(Item(u"C:\\Logs\\VXCrash.dmp"));
  items_.Append(Item(u"C:\\Other\\VXErrorLog.txt"));
  items_.Append(Item(u"C:\\Logs\\Empty.txt"));
  EXPECT_EQ(Build(), 4);
  EXPECT_EQ(path_, kArchive);
  const std::vector<std::pair<std::string, std::string>> expected = {{"VXErrorLog.txt", "error log"},
                                                                     {"VXCrash.dmp", "dump"},
                                                                     {"VXErrorLog.txt", "other log"},
                                                                     {"Empty.txt", ""}};
  EXPECT_EQ(Contents(fs_, path_), expected);
}

// The backup is taken before the items are counted, so a build that ends with nothing to pack
// still leaves a .0001 copy.
TEST_F(BuildTest, NothingQualifiesKeepsOldArchiveAndBacksItUp) {
  fs_.Put(kArchive, std::string("old archive"));
  fs_.Put(u"C:\\Logs\\Excluded.txt", std::string("no"));
  items_.Append(Item(u"C:\\Logs\\Excluded.txt", 0));
  items_.Append(Item(u"C:\\Logs\\Deleted.txt"));
  EXPECT_EQ(Build(), 0);
  EXPECT_EQ(path_, kArchive);
  EXPECT_EQ(fs_.GetString(kArchive), "old archive");
  EXPECT_EQ(fs_.GetString(u"C:\\Logs\\Main.vxc.0001"), "old archive");
}

TEST_F(BuildTest, EmptyListSetsPathAndCreatesNothing) {
  EXPECT_EQ(Build(), 0);
  EXPECT_EQ(path_, kArchive);
  EXPECT_EQ(fs_.Count(), 0u);
}

// With no free name, both the backup copy and the later rename are skipped, and the old archive is
// simply overwritten. The 10001 files are 9999 backups, a.txt and the new archive.
TEST_F(BuildTest, ReplacesArchiveWhenAllBackupNamesAreTaken) {
  fs_.Put(kArchive, std::string("old archive"));
  for (unsigned n = 1; n <= 9999; ++n) fs_.Put(std::u16string(kArchive) + u"." + ZeroPadded(n, 4), std::string());
  fs_.Put(u"C:\\Logs\\a.txt", std::string("a"));
  items_.Append(Item(u"C:\\Logs\\a.txt"));
  EXPECT_EQ(Build(), 1);
  EXPECT_EQ(Contents(fs_, kArchive).size(), 1u);
  EXPECT_EQ(fs_.Count(), 10001u);
}

TEST_F(BuildTest, SecondBuildBacksUpFirst) {
  fs_.Put(u"C:\\Logs\\a.txt", std::string("a"));
  items_.Append(Item(u"C:\\Logs\\a.txt"));
  EXPECT_EQ(Build(), 1);
  // Copied by value, because the second build replaces the file under this name.
  const std::vector<uint8_t> first = *fs_.Get(kArchive);
  EXPECT_EQ(Build(), 1);
  EXPECT_EQ(*fs_.Get(u"C:\\Logs\\Main.vxc.0001"), first);
}

// The lock is on the final name, not on the .tmp name the writer uses, so it aims at the move into
// place; when that fails, the built file is removed and 0 returned.
TEST_F(BuildTest, UncreatableArchiveCountsNothing) {
  fs_.Put(u"C:\\Logs\\a.txt", std::string("a"));
  items_.Append(Item(u"C:\\Logs\\a.txt"));
  fs_.Lock(kArchive);
  EXPECT_EQ(Build(), 0);
  EXPECT_EQ(fs_.Get(kArchive), nullptr);
}

// The good file comes last on purpose: it is packed only if the failures before it do not end the
// loop, which stops on kZipWriteFailed alone. The item ending in a backslash has an empty entry
// name.
TEST_F(BuildTest, UnreadableOrUnnamableItemsAreSkipped) {
  fs_.Put(u"C:\\Logs\\a.txt", std::string("a"));
  fs_.Put(u"C:\\Logs\\locked.txt", std::string("l"));
  fs_.Lock(u"C:\\Logs\\locked.txt");
  fs_.Put(u"C:\\Logs\\", std::string("a folder-like path"));
  items_.Append(Item(u"C:\\Logs\\locked.txt"));
  items_.Append(Item(u"C:\\Logs\\"));
  items_.Append(Item(u"C:\\Logs\\a.txt"));
  EXPECT_EQ(Build(), 1);
  const std::vector<std::pair<std::string, std::string>> expected = {{"a.txt", "a"}};
  EXPECT_EQ(Contents(fs_, kArchive), expected);
}

// A full disk at any byte of the build: the archive is either gone (count 0)
// or complete, holding exactly the counted entries.
TEST(BuildWriteFailure, NeverClaimsMissingEntries) {
  MemoryFileSystem base;
  Windows1252CodePage cp;
  base.Put(u"C:\\Logs\\VXErrorLog.txt", std::string(3000, 'e'));
  base.Put(u"C:\\Logs\\Trace.gz", std::string("stored data"));
  base.Put(u"C:\\Logs\\VXCrash.dmp", std::string(20000, 'd'));
  ReportItemList items;
  for (const char16_t* p : {u"C:\\Logs\\VXErrorLog.txt", u"C:\\Logs\\Trace.gz", u"C:\\Logs\\VXCrash.dmp"}) {
    items.Append(Item(p));
  }
  std::u16string path;
  // A reference build without faults; its size sets the range of budgets tried below.
  ASSERT_EQ(BuildReportArchive(base, cp, kLogs, u"Main.exe", items, &path), 3);
  const size_t full_size = base.Get(kArchive)->size();
  // Leaves just the report files in base, so each round starts from the same state with a known
  // older report.
  base.Remove(kArchive);

  // The writer also rewrites each local header, so it hands over more bytes than the file holds.
  size_t complete_builds = 0;
  for (uint64_t budget = 0; budget <= full_size + 400; ++budget) {
    SCOPED_TRACE(budget);
    MemoryFileSystem fs = base;
    fs.Put(kArchive, std::string("older report"));
    test::FaultyFileSystem faulty(fs, budget);
    const int count = BuildReportArchive(faulty, cp, kLogs, u"Main.exe", items, &path);
    EXPECT_EQ(fs.Get(ArchiveBuildName(kArchive)), nullptr);
    // Holds even at budget 0, so the backup copy must not be charged against the budget; only then
    // does the sweep hit the archive writing itself.
    EXPECT_EQ(fs.GetString(u"C:\\Logs\\Main.vxc.0001"), "older report");
    if (faulty.tripped()) {
      EXPECT_EQ(count, 0);
      EXPECT_EQ(fs.GetString(kArchive), "older report");
    } else {
      EXPECT_EQ(count, 3);
      EXPECT_EQ(Contents(fs, kArchive).size(), 3u);
      ++complete_builds;
    }
  }
  // Guards the margin of 400 in the loop bound: if it were too small, each round would trip and
  // the success branch would go untested.
  EXPECT_GT(complete_builds, 0u);
}

// A log folder that runs full: the older archive survives (in place, or under a
// backup name when only a rename had room), no partial file is left, and the
// count is exactly the entries of whatever archive stands under the name.
TEST(BuildFullDisk, OlderReportSurvivesAndWhatFitsIsPacked) {
  Windows1252CodePage cp;
  // A fixed seed gives the same bytes, and so the same archive sizes, on each run.
  std::mt19937 rng(5);
  // Random bytes hardly shrink under compression, so archive sizes follow file sizes and the room
  // arithmetic below holds.
  auto incompressible = [&](size_t n) {
    std::string text(n, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    return text;
  };
  MemoryFileSystem prepared;
  prepared.Put(u"C:\\Logs\\old.txt", incompressible(1200));
  ReportItemList old_items;
  old_items.Append(Item(u"C:\\Logs\\old.txt"));
  std::u16string path;
  ASSERT_EQ(BuildReportArchive(prepared, cp, kLogs, u"Main.exe", old_items, &path), 1);
  const std::vector<uint8_t> older = *prepared.Get(kArchive);
  const std::string big = incompressible(1500);
  // The log folder: the older archive and two report files, full after `room` more bytes.
  auto folder = [&](MemoryFileSystem* fs, uint64_t room) {
    fs->Put(kArchive, older);
    fs->Put(u"C:\\Logs\\Big.bin", big);
    fs->Put(u"C:\\Logs\\Small.txt", std::string("small"));
    // Set after the files are in place, so room counts only the bytes still free.
    fs->SetCapacity(fs->UsedBytes() + room);
  };

  // In the first case nothing gets in, and the build returns before touching the older archive. In
  // the second the small file gets in, so the older archive is renamed to .0001, which needs no
  // room, before the new one takes its place.
  const struct {
    const char* what;
    bool small_file;
    int expected;
  } cases[] = {{"only a file that does not fit", false, 0}, {"and a small one that fits", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem fs;
    // Room for neither a backup copy of the older archive nor the large file.
    folder(&fs, older.size() - 100);
    ReportItemList items;
    items.Append(Item(u"C:\\Logs\\Big.bin"));
    if (c.small_file) items.Append(Item(u"C:\\Logs\\Small.txt"));
    int wanted = 0;
    EXPECT_EQ(BuildReportArchive(fs, cp, kLogs, u"Main.exe", items, &path, &wanted), c.expected);
    // wanted counts items that qualified, not those packed: 2 in the second case, where the build
    // returns 1. The gap tells a caller that something was left out.
    EXPECT_EQ(wanted, static_cast<int>(items.Count()));
    EXPECT_EQ(fs.Get(ArchiveBuildName(kArchive)), nullptr);
    if (c.expected == 0) {
      EXPECT_EQ(*fs.Get(kArchive), older);
      EXPECT_EQ(fs.Get(u"C:\\Logs\\Main.vxc.0001"), nullptr);
    } else {
      EXPECT_EQ(*fs.Get(u"C:\\Logs\\Main.vxc.0001"), older);
      const std::vector<std::pair<std::string, std::string>> expected = {{"Small.txt", "small"}};
      EXPECT_EQ(Contents(fs, kArchive), expected);
    }
  }

  // Every amount of room: the count names exactly the entries that stand under the name.
  for (uint64_t room = 0; room <= 3 * older.size() + 3000; room += 29) {
    SCOPED_TRACE(room);
    MemoryFileSystem fs;
    folder(&fs, room);
    ReportItemList items;
    // A small file on each side of the large one: when Big.bin does not fit, the one after it must
    // still be tried. The shared entry name also checks that the count is of entries, not of
    // distinct names.
    items.Append(Item(u"C:\\Logs\\Small.txt"));
    items.Append(Item(u"C:\\Logs\\Big.bin"));
    items.Append(Item(u"C:\\Logs\\Small.txt"));
    const int count = BuildReportArchive(fs, cp, kLogs, u"Main.exe", items, &path);
    EXPECT_EQ(fs.Get(ArchiveBuildName(kArchive)), nullptr);
    // The older archive may stand in either place, depending on whether a copy, a rename or
    // neither happened. The backup is tested for null first because a build that packs nothing can
    // leave none.
    const bool older_kept = *fs.Get(kArchive) == older ||
                            (fs.Get(u"C:\\Logs\\Main.vxc.0001") && *fs.Get(u"C:\\Logs\\Main.vxc.0001") == older);
    EXPECT_TRUE(older_kept);
    if (count == 0) {
      EXPECT_EQ(*fs.Get(kArchive), older);
    } else {
      EXPECT_EQ(Contents(fs, kArchive).size(), static_cast<size_t>(count));
    }
  }
}

// 1000 bytes to copy with 400 free, so the copy fails partway. Removing the remnant also keeps
// .0001 free for the rename that a build falls back on.
TEST_F(BackupTest, CopyCutShortLeavesNoPartialFile) {
  fs_.Put(kArchive, std::string(1000, 'a'));
  fs_.SetCapacity(fs_.UsedBytes() + 400);
  EXPECT_EQ(BackupArchive(fs_, kArchive), 0);
  EXPECT_EQ(fs_.Get(Backup(1)), nullptr);
  EXPECT_EQ(fs_.Count(), 1u);
}

}  // namespace
}  // namespace vx
