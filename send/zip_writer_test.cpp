/*
 * Packs files held in memory into archives, parses the result with a separate test reader, and
 * checks headers, data and return codes. Simple cases share a fixture with one file system and
 * code page; cases that need a failing read, a full disk or several configurations build their
 * own. A read-back comes after Close, since the central directory does not exist before it. Layout
 * tests spell out expected bytes by hand, while failure tests compare the archive with one built
 * without the failing entry, so leftover bytes show up as a difference.
 */
#include "send/zip_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>

#include "common/u16.h"
#include "send/zip_test_reader.h"
#include "tests/util/memory_fs.h"

namespace vx {
namespace {

using test::MemoryFileSystem;
using test::ReadZipArchive;
using test::ReadZipEntryData;
using test::ZipArchiveInfo;

// DOS times are local; pin the zone so the expected bytes hold anywhere.
const bool kUtc = [] {
  // tzset makes the C library take up the new TZ value. The initializer runs during static
  // initialization, before main starts any test.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// Path of every test archive; a second Create on the same file system replaces the first archive.
constexpr char16_t kArchive[] = u"C:\\Logs\\Main.vxc";
// 2023-11-14 22:13:20 UTC.
constexpr int64_t kModified = 1700000000;
// Three different times, in the order modified, accessed, created as the expected extra fields
// list them, so a swapped pair changes the bytes.
constexpr FileTimes kTimes{kModified, kModified + 60, kModified - 3600};

// Writes each value in its given number of bytes, lowest byte first, so {0x5455, 2} becomes 55 54.
// Higher bytes that do not fit the width are dropped silently.
std::vector<uint8_t> Le(std::initializer_list<std::pair<uint64_t, int>> fields) {
  std::vector<uint8_t> out;
  for (auto [v, n] : fields)
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// Both overloads add raw bytes only: no length prefix and no terminating zero, as ZIP headers
// carry name lengths in separate fields.
void Append(std::vector<uint8_t>* out, const std::vector<uint8_t>& more) { out->insert(out->end(), more.begin(), more.end()); }
void Append(std::vector<uint8_t>* out, const std::string& more) { out->insert(out->end(), more.begin(), more.end()); }

// Computed with zlib directly rather than read from the archive, so a wrong checksum in a header
// cannot confirm itself.
uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Mixed data: runs of text-like bytes and of random bytes, from a fixed seed.
std::vector<uint8_t> MixedData(size_t size, uint32_t seed) {
  // The generator's sequence is fixed by the C++ standard, so equal size and seed give equal bytes
  // on any platform. A smaller size gives a prefix of a larger one.
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(size);
  static const char kWords[] = "stack frame module offset thread register exception ";
  while (out.size() < size) {
    // Runs are 1 to 5000 bytes long and about one in three is random, so the output has both
    // compressible and incompressible stretches that cross block edges.
    const size_t run = 1 + rng() % 5000;
    const bool random = rng() % 3 == 0;
    for (size_t i = 0; i < run && out.size() < size; ++i) {
      // Within a text run the index advances by 8 per byte, 7 from the growing output and 1 from
      // i. Over 52 characters that repeats every 13 bytes, which deflates well. The -1 leaves out
      // the terminating zero.
      out.push_back(random ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(kWords[(out.size() * 7 + i) % (sizeof kWords - 1)]));
    }
  }
  return out;
}

class ZipWriterTest : public ::testing::Test {
 protected:
  // Packs (entry name, source path) pairs and returns each Add's result.
  std::vector<int> Pack(const std::vector<std::pair<std::u16string, std::u16string>>& adds, ZipOptions options = {}) {
    // The writer lives only for this call, so each Pack starts a new archive at kArchive. An
    // archive to be compared later must be copied before the next Pack.
    ZipWriter zip(fs_, cp_, options);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
    // only in void functions.
    EXPECT_TRUE(zip.Create(kArchive));
    std::vector<int> results;
    for (const auto& [name, path] : adds) results.push_back(zip.Add(name, path));
    EXPECT_TRUE(zip.Close());
    return results;
  }
  // Parses the archive now at kArchive. Call it after Close; on a parse error the test is marked
  // failed but goes on with whatever was filled in.
  ZipArchiveInfo Read() {
    ZipArchiveInfo info;
    std::string error;
    EXPECT_TRUE(ReadZipArchive(*fs_.Get(kArchive), &info, &error)) << error;
    return info;
  }
  // Extracts one entry's content. The entry must come from Read on the archive that is still at
  // kArchive, as its positions refer to those bytes.
  std::vector<uint8_t> Data(const test::ZipEntryInfo& e) {
    std::vector<uint8_t> data;
    std::string error;
    EXPECT_TRUE(ReadZipEntryData(test::MemoryBytes(*fs_.Get(kArchive)), e, &data, &error)) << error;
    return data;
  }

  // Googletest builds a new fixture for each test, so files and locks do not carry over. As
  // members, both objects outlive any writer created in a test body, which ZipWriter requires.
  MemoryFileSystem fs_;
  Windows1252CodePage cp_;
};

// Checks every byte of a whole archive. Stored data makes this possible, since no byte depends on
// zlib's compression choices.
TEST_F(ZipWriterTest, StoredEntryHasExactLayout) {
  fs_.Put(u"C:\\in\\b.gz", std::string("xyz"), kTimes);
  ASSERT_EQ(Pack({{u"b.gz", u"C:\\in\\b.gz"}}), std::vector<int>{kZipOk});

  const uint32_t crc = Crc("xyz");
  // DOS time packs hours, minutes and two-second units: 22:13:20 gives 45056 + 416 + 10 = 0xB1AA.
  // The date counts years from 1980: 43, 11, 14 gives 0x576E.
  const uint64_t dos_time = (22 << 11) | (13 << 5) | (20 / 2);
  const uint64_t dos_date = ((2023 - 1980) << 9) | (11 << 5) | 14;
  // The last field, 17, is the extra length: a 4-byte id and size, then 13 bytes made of one flag
  // byte and three 4-byte times. Both size fields are 3, as stored data keeps its length.
  std::vector<uint8_t> expected = Le({{0x04034b50, 4}, {20, 2}, {0, 2}, {0, 2}, {dos_time, 2}, {dos_date, 2},
                                      {crc, 4}, {3, 4}, {3, 4}, {4, 2}, {17, 2}});
  Append(&expected, std::string("b.gz"));
  Append(&expected, Le({{0x5455, 2}, {13, 2}, {7, 1}, {kModified, 4}, {kModified + 60, 4}, {kModified - 3600, 4}}));
  Append(&expected, std::string("xyz"));
  // The directory starts right after the data: 30 header bytes + 4 name + 17 extra + 3 data = 54.
  const uint64_t cd_offset = expected.size();
  Append(&expected, Le({{0x02014b50, 4}, {0x0B17, 2}, {20, 2}, {0, 2}, {0, 2}, {dos_time, 2}, {dos_date, 2},
                        {crc, 4}, {3, 4}, {3, 4}, {4, 2}, {9, 2}, {0, 2}, {0, 2}, {0, 2}, {0x20, 4}, {0, 4}}));
  Append(&expected, std::string("b.gz"));
  // The central copy carries the modification time alone, so its body is 5 bytes and the extra
  // length above is 9. The flag byte stays 7, as it describes the times in the local header.
  Append(&expected, Le({{0x5455, 2}, {5, 2}, {7, 1}, {kModified, 4}}));
  // 46 fixed bytes + 4 name + 9 extra = 59. With the 22-byte end record the whole archive is 54 +
  // 59 + 22 = 135 bytes.
  const uint64_t cd_size = expected.size() - cd_offset;
  Append(&expected, Le({{0x06054b50, 4}, {0, 2}, {0, 2}, {1, 2}, {1, 2}, {cd_size, 4}, {cd_offset, 4}, {0, 2}}));
  EXPECT_EQ(*fs_.Get(kArchive), expected);
}

// Checks both headers of a deflated entry exactly, but takes the compressed size from the archive,
// because it may differ between zlib versions.
TEST_F(ZipWriterTest, DeflatedEntryHeadersAndData) {
  const std::string text(5000, 'a');
  fs_.Put(u"C:\\in\\a.txt", text, kTimes);
  ASSERT_EQ(Pack({{u"a.txt", u"C:\\in\\a.txt"}}), std::vector<int>{kZipOk});
  const ZipArchiveInfo info = Read();
  ASSERT_EQ(info.entries.size(), 1u);
  const auto& e = info.entries[0];
  // Guards the borrowed size: 5000 equal bytes must shrink, so an entry that was merely copied
  // would fail here.
  ASSERT_LT(e.compressed, text.size());
  const uint64_t dos_time = (22 << 11) | (13 << 5) | 10;
  const uint64_t dos_date = (43 << 9) | (11 << 5) | 14;
  std::vector<uint8_t> local = Le({{0x04034b50, 4}, {20, 2}, {2, 2}, {8, 2}, {dos_time, 2}, {dos_date, 2},
                                   {Crc(text), 4}, {e.compressed, 4}, {text.size(), 4}, {5, 2}, {17, 2}});
  Append(&local, std::string("a.txt"));
  Append(&local, Le({{0x5455, 2}, {13, 2}, {7, 1}, {kModified, 4}, {kModified + 60, 4}, {kModified - 3600, 4}}));
  EXPECT_EQ(e.local.raw, local);
  std::vector<uint8_t> central = Le({{0x02014b50, 4}, {0x0B17, 2}, {20, 2}, {2, 2}, {8, 2}, {dos_time, 2},
                                     {dos_date, 2}, {Crc(text), 4}, {e.compressed, 4}, {text.size(), 4}, {5, 2},
                                     {9, 2}, {0, 2}, {0, 2}, {0, 2}, {0x20, 4}, {0, 4}});
  Append(&central, std::string("a.txt"));
  Append(&central, Le({{0x5455, 2}, {5, 2}, {7, 1}, {kModified, 4}}));
  EXPECT_EQ(e.central.raw, central);
  EXPECT_FALSE(info.zip64_end);
  // Inflating the data confirms that the compressed size copied into the expected headers really
  // matches the stream.
  const auto data = Data(e);
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

// The choice depends on the name alone: all cases share one source of 300 equal bytes, which would
// compress well. Case is ignored, the whole extension must match (zipx is not zip), and only the
// text after the last dot counts, so "a.gz." is deflated while ".gz" is stored.
TEST_F(ZipWriterTest, StoresOnlyCompressedFormats) {
  const struct {
    const char16_t* name;
    bool stored;
  } cases[] = {
      {u"Report.ZIP", true}, {u"Trace.gz", true},   {u"Data.zipx", false}, {u"x.Z", true},
      {u"x.z", true},        {u"a.tgz", true},      {u"a.ARJ", true},      {u"a.lzh", true},
      {u"a.zoo", true},      {u"a.arc", true},      {u"a.tar", false},     {u"noext", false},
      {u"a.zip.txt", false}, {u"a.gz.", false},     {u".gz", true},
  };
  fs_.Put(u"C:\\in\\f", std::string(300, 'q'), kTimes);
  std::vector<std::pair<std::u16string, std::u16string>> adds;
  for (const auto& c : cases) adds.push_back({c.name, u"C:\\in\\f"});
  Pack(adds);
  const ZipArchiveInfo info = Read();
  ASSERT_EQ(info.entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(ToUtf8(cases[i].name));
    const auto& e = info.entries[i];
    EXPECT_EQ(e.central.method, cases[i].stored ? 0 : 8);
    // Deflated entries set flag value 2, stored ones leave the flags at zero.
    EXPECT_EQ(e.central.flags, cases[i].stored ? 0 : 2);
    EXPECT_EQ(Data(e), std::vector<uint8_t>(300, 'q'));
  }
}

// Names become relative and '/' separated. The drive, leading separators and "." or ".." parts are
// dropped, not resolved: the fifth case keeps "x", where resolving ".." would remove it. A name
// with nothing left is rejected.
TEST_F(ZipWriterTest, EntryNames) {
  const struct {
    const char16_t* given;
    const char* stored;  // nullptr: the add fails with kZipBadName
  } cases[] = {
      {u"plain.txt", "plain.txt"},
      {u"caf\u00e9 \u20ac.txt", "caf\xe9 \x80.txt"},
      {u"sub\\name.txt", "sub/name.txt"},
      {u"\\lead.txt", "lead.txt"},
      {u"C:\\x\\..\\.\\y.txt", "x/y.txt"},
      {u"", nullptr},
      {u"\\", nullptr},
      {u"..", nullptr},
  };
  fs_.Put(u"C:\\in\\f", std::string("data"), kTimes);
  std::vector<std::pair<std::u16string, std::u16string>> adds;
  for (const auto& c : cases) adds.push_back({c.given, u"C:\\in\\f"});
  const auto results = Pack(adds);
  const ZipArchiveInfo info = Read();
  // Rejected names take no place in the archive, so entries are counted apart from the cases.
  size_t next = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    if (!cases[i].stored) {
      EXPECT_EQ(results[i], kZipBadName);
      continue;
    }
    EXPECT_EQ(results[i], kZipOk);
    ASSERT_LT(next, info.entries.size());
    EXPECT_EQ(info.entries[next].central.name, cases[i].stored);
    // These names convert to the code page without loss, so no Unicode path field is written.
    EXPECT_EQ(info.entries[next].central.extra.count(0x7075), 0u);
    ++next;
  }
  EXPECT_EQ(next, info.entries.size());
}

// The limit counts the extension too: 255 + 4 = 259 bytes passes, 256 + 4 = 260 is refused.
TEST_F(ZipWriterTest, NameLengthLimitIs259Bytes) {
  fs_.Put(u"C:\\in\\f", std::string("data"), kTimes);
  const std::u16string longest(255, u'n');
  const auto results = Pack({{longest + u".txt", u"C:\\in\\f"}, {longest + u"n.txt", u"C:\\in\\f"}});
  EXPECT_EQ(results, (std::vector<int>{kZipOk, kZipBadName}));
  const ZipArchiveInfo info = Read();
  ASSERT_EQ(info.entries.size(), 1u);
  EXPECT_EQ(info.entries[0].central.name.size(), 259u);
}

TEST_F(ZipWriterTest, LossyNameCarriesUnicodePath) {
  fs_.Put(u"C:\\in\\f", std::string("data"), kTimes);
  // Five Cyrillic letters, a space and an emoji. The emoji is two UTF-16 units but yields a single
  // question mark below.
  const std::u16string name = u"\u041e\u0442\u0447\u0451\u0442 \U0001F600.txt";
  ASSERT_EQ(Pack({{name, u"C:\\in\\f"}}), std::vector<int>{kZipOk});
  const ZipArchiveInfo info = Read();
  ASSERT_EQ(info.entries.size(), 1u);
  const std::string ansi = "????? ?.txt";
  const std::string utf8 = ToUtf8(name);
  // The field body is a version byte, the CRC-32 of the code-page name and the UTF-8 name. The
  // checksum ties it to the header's name, so a reader can tell when that name was changed without
  // updating the field.
  std::vector<uint8_t> expected = Le({{1, 1}, {Crc(ansi), 4}});
  Append(&expected, utf8);
  for (const auto* h : {&info.entries[0].central, &info.entries[0].local}) {
    EXPECT_EQ(h->name, ansi);
    // Bit 0x800 would declare the header name to be UTF-8, but it holds code-page bytes, so the
    // bit must stay clear.
    EXPECT_EQ(h->flags & 0x800, 0);
    ASSERT_EQ(h->extra.count(0x7075), 1u);
    EXPECT_EQ(h->extra.at(0x7075), expected);
  }
}

TEST_F(ZipWriterTest, UnopenableSourceLeavesArchiveUnchanged) {
  fs_.Put(u"C:\\in\\a.txt", std::string("first"), kTimes);
  fs_.Put(u"C:\\in\\b.txt", std::string("second"), kTimes);
  fs_.Put(u"C:\\in\\locked.txt", std::string("locked"), kTimes);
  fs_.Lock(u"C:\\in\\locked.txt");
  Pack({{u"a.txt", u"C:\\in\\a.txt"}, {u"b.txt", u"C:\\in\\b.txt"}});
  // A copy, because the next Pack writes over the same path.
  const std::vector<uint8_t> clean = *fs_.Get(kArchive);

  const auto results = Pack({{u"a.txt", u"C:\\in\\a.txt"},
                             {u"gone.txt", u"C:\\in\\gone.txt"},
                             {u"locked.txt", u"C:\\in\\locked.txt"},
                             {u"b.txt", u"C:\\in\\b.txt"}});
  EXPECT_EQ(results, (std::vector<int>{kZipOk, kZipSourceOpen, kZipSourceOpen, kZipOk}));
  // Byte equality shows that the missing and the locked source left no gap, no directory entry and
  // no shifted offset.
  EXPECT_EQ(*fs_.Get(kArchive), clean);
}

// Follows one writer through its states: open, a refused second Create that leaves the first
// archive usable, then closed, when Add reports kZipNotOpen.
TEST_F(ZipWriterTest, HoldsArchiveWithoutSharingUntilClose) {
  fs_.Put(kArchive, std::string("old archive"));
  fs_.Put(u"C:\\in\\a.txt", std::string("a"), kTimes);
  ZipWriter zip(fs_, cp_);
  ASSERT_TRUE(zip.Create(kArchive));
  EXPECT_EQ(fs_.OpenRead(kArchive, Share::ReadWrite), nullptr);
  // The archive cannot be packed into itself, because opening it as a source is refused while the
  // writer holds it.
  EXPECT_EQ(zip.Add(u"self.vxc", kArchive), kZipSourceOpen);
  EXPECT_EQ(zip.Add(u"a.txt", u"C:\\in\\a.txt"), kZipOk);
  EXPECT_FALSE(zip.Create(u"C:\\other.zip"));
  EXPECT_TRUE(zip.Close());
  EXPECT_NE(fs_.OpenRead(kArchive, Share::ReadWrite), nullptr);
  EXPECT_EQ(Read().entries.size(), 1u);
  EXPECT_EQ(zip.Add(u"a.txt", u"C:\\in\\a.txt"), kZipNotOpen);
}

TEST_F(ZipWriterTest, CreateFailsOnLockedPath) {
  fs_.Lock(kArchive);
  ZipWriter zip(fs_, cp_);
  EXPECT_FALSE(zip.Create(kArchive));
  // The source does not exist either, so this result shows that the missing archive is reported
  // ahead of the missing source.
  EXPECT_EQ(zip.Add(u"a", u"C:\\in\\a"), kZipNotOpen);
}

// Serves one path from an inner file system through a reader that fails after
// a number of bytes, as a file on a failing disk or network would.
class FailingReadFs : public MemoryFileSystem {
 public:
  FailingReadFs(std::u16string path, size_t fail_after) : path_(std::move(path)), fail_after_(fail_after) {}
  std::unique_ptr<FileReader> OpenRead(const std::u16string& path, Share share) override {
    // The inner open comes first, so locks, sharing and missing files behave as usual. Only a
    // successful open of the chosen path is wrapped.
    auto inner = MemoryFileSystem::OpenRead(path, share);
    if (!inner || path != path_) return inner;
    return std::make_unique<Reader>(std::move(inner), fail_after_);
  }

 private:
  // Owns the inner reader and counts down the bytes it may still deliver. Each open gets its own
  // count.
  class Reader : public FileReader {
   public:
    Reader(std::unique_ptr<FileReader> inner, size_t left) : inner_(std::move(inner)), left_(left) {}
    bool Read(void* buffer, size_t n, size_t* got) override {
      // The failure comes on the read after the last allowed byte, even if the file ends exactly
      // there.
      if (left_ == 0) return false;
      // Capping the request makes the failure point exact however large the caller's buffer is.
      if (!inner_->Read(buffer, std::min(n, left_), got)) return false;
      left_ -= *got;
      return true;
    }
    // Reports the full size, so the writer cannot foresee the failure and has already written part
    // of the entry when it happens.
    bool Size(uint64_t* size) override { return inner_->Size(size); }

   private:
    std::unique_ptr<FileReader> inner_;
    size_t left_;
  };
  std::u16string path_;
  size_t fail_after_;
};

TEST(ZipWriterReadFailure, EntryIsWithdrawnAndOthersStay) {
  const std::vector<uint8_t> big = MixedData(700000, 7);
  // The failing entry first, between and last: each time the archive holds exactly the others.
  for (int place = 0; place < 3; ++place) {
    SCOPED_TRACE(place);
    // Reading stops at 500000 of 700000 bytes. With 64 KiB blocks that is inside the eighth block,
    // after several complete ones.
    FailingReadFs fs(u"C:\\in\\bad.bin", 500000);
    Windows1252CodePage cp;
    fs.Put(u"C:\\in\\bad.bin", big, kTimes);
    fs.Put(u"C:\\in\\a.txt", std::string("alpha"), kTimes);
    fs.Put(u"C:\\in\\b.gz", std::string("beta"), kTimes);
    std::vector<std::pair<std::u16string, std::u16string>> adds = {{u"a.txt", u"C:\\in\\a.txt"},
                                                                   {u"b.gz", u"C:\\in\\b.gz"}};
    adds.insert(adds.begin() + place, {u"bad.bin", u"C:\\in\\bad.bin"});
    ZipOptions options;
    // Gives 1, 2 and 1 threads for the three places, so withdrawal is tried with both one and two
    // threads.
    options.threads = static_cast<unsigned>(place % 2 + 1);
    options.block_size = 64 * 1024;
    ZipWriter zip(fs, cp, options);
    ASSERT_TRUE(zip.Create(kArchive));
    for (size_t i = 0; i < adds.size(); ++i) {
      EXPECT_EQ(zip.Add(adds[i].first, adds[i].second), static_cast<int>(i) == place ? kZipSourceRead : kZipOk);
    }
    ASSERT_TRUE(zip.Close());
    ZipArchiveInfo info;
    std::string error;
    const auto& bytes = *fs.Get(kArchive);
    ASSERT_TRUE(ReadZipArchive(bytes, &info, &error)) << error;
    ASSERT_EQ(info.entries.size(), 2u);
    std::vector<uint8_t> data;
    EXPECT_EQ(info.entries[0].central.name, "a.txt");
    EXPECT_TRUE(ReadZipEntryData(test::MemoryBytes(bytes), info.entries[0], &data, &error)) << error;
    EXPECT_EQ(info.entries[1].central.name, "b.gz");
    EXPECT_TRUE(ReadZipEntryData(test::MemoryBytes(bytes), info.entries[1], &data, &error)) << error;
    EXPECT_EQ(std::string(data.begin(), data.end()), "beta");

    // No byte of the withdrawn entry stays: the file is the archive of the other two.
    MemoryFileSystem clean;
    clean.Put(u"C:\\in\\a.txt", std::string("alpha"), kTimes);
    clean.Put(u"C:\\in\\b.gz", std::string("beta"), kTimes);
    ZipWriter reference(clean, cp, options);
    ASSERT_TRUE(reference.Create(kArchive));
    EXPECT_EQ(reference.Add(u"a.txt", u"C:\\in\\a.txt"), kZipOk);
    EXPECT_EQ(reference.Add(u"b.gz", u"C:\\in\\b.gz"), kZipOk);
    ASSERT_TRUE(reference.Close());
    EXPECT_EQ(bytes, *clean.Get(kArchive));
  }
}

// A disk with room for some entries: one that does not fit is withdrawn and
// the next, smaller one still goes in, wherever the disk runs full.
TEST(ZipWriterFullDisk, EntryThatDoesNotFitIsWithdrawnAndOthersGoOn) {
  std::mt19937 rng(11);
  std::vector<uint8_t> big(300000);
  // Random bytes do not shrink, so the 300000 bytes cannot fit even in the largest room below,
  // 100000 bytes above the small archive.
  for (uint8_t& b : big) b = static_cast<uint8_t>(rng());  // incompressible
  const std::string small = "small report file";
  MemoryFileSystem reference_fs;
  reference_fs.Put(u"C:\\in\\small.txt", small, kTimes);
  Windows1252CodePage cp;
  {
    ZipWriter zip(reference_fs, cp);
    ASSERT_TRUE(zip.Create(kArchive));
    ASSERT_EQ(zip.Add(u"small.txt", u"C:\\in\\small.txt"), kZipOk);
    ASSERT_TRUE(zip.Close());
  }
  // Its length is the exact room that the small file's archive needs, directory and end record
  // included.
  const std::vector<uint8_t> expected = *reference_fs.Get(kArchive);
  for (const unsigned threads : {1u, 2u}) {
    // The disk fills at different depths of the big entry. With no spare bytes, the small entry
    // and its directory fit only if the withdrawn entry gives back all its space.
    for (const uint64_t room : {expected.size(), expected.size() + 1000, expected.size() + 100000}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << " room " << room);
      MemoryFileSystem fs;
      fs.Put(u"C:\\in\\big.bin", big, kTimes);
      fs.Put(u"C:\\in\\small.txt", small, kTimes);
      // Set after the sources are stored, so the room counts for the archive alone.
      fs.SetCapacity(fs.UsedBytes() + room);
      ZipOptions options;
      options.threads = threads;
      options.block_size = 64 * 1024;
      ZipWriter zip(fs, cp, options);
      ASSERT_TRUE(zip.Create(kArchive));
      EXPECT_EQ(zip.Add(u"big.bin", u"C:\\in\\big.bin"), kZipNoRoom);
      EXPECT_EQ(zip.Add(u"small.txt", u"C:\\in\\small.txt"), kZipOk);
      ASSERT_TRUE(zip.Close());
      EXPECT_EQ(zip.entry_count(), 1u);
      EXPECT_EQ(*fs.Get(kArchive), expected);
    }
  }
}

// When the central directory does not fit after the last entry, that entry
// goes; with no room even for an empty directory, Close reports failure.
TEST(ZipWriterFullDisk, DirectoryThatDoesNotFitWithdrawsTheLastEntry) {
  Windows1252CodePage cp;
  // Builds a two-entry archive with the given room. Returns whether Close succeeded and sets the
  // count of entries left; a closed archive is also parsed and checked.
  auto build = [&](uint64_t room, size_t* entries) {
    MemoryFileSystem fs;
    fs.Put(u"C:\\in\\a.gz", std::string(100, 'a'), kTimes);
    fs.Put(u"C:\\in\\b.gz", std::string(100, 'b'), kTimes);
    fs.SetCapacity(fs.UsedBytes() + room);
    ZipWriter zip(fs, cp);
    EXPECT_TRUE(zip.Create(kArchive));
    const int first = zip.Add(u"a.gz", u"C:\\in\\a.gz");
    const int second = zip.Add(u"b.gz", u"C:\\in\\b.gz");
    const bool closed = zip.Close();
    *entries = zip.entry_count();
    if (!closed) return false;
    ZipArchiveInfo info;
    std::string error;
    EXPECT_TRUE(ReadZipArchive(*fs.Get(kArchive), &info, &error)) << error;
    EXPECT_EQ(info.entries.size(), *entries);
    // The end record is 22 bytes without a comment. A longer, abandoned directory attempt must not
    // leave bytes behind it.
    EXPECT_EQ(fs.Get(kArchive)->size(), info.end_offset + 22);  // nothing after the end record
    // Entries that Add took but that are gone were withdrawn for the directory's sake.
    EXPECT_LE(*entries, static_cast<size_t>((first == kZipOk) + (second == kZipOk)));
    return true;
  };
  // Entries of the closed archive for each room, -1 when Close failed.
  std::vector<int> counts;
  // Each entry takes 30 + 4 + 17 + 100 = 151 bytes plus 59 in the directory. One entry therefore
  // needs 151 + 59 + 22 = 232 bytes and two need 442, so 600 passes every step.
  for (uint64_t room = 0; room <= 600; ++room) {
    size_t entries = 0;
    // The value -1 keeps a failed Close apart from a valid archive with zero entries.
    counts.push_back(build(room, &entries) ? static_cast<int>(entries) : -1);
  }
  // No room: no archive; then one entry; then both, and never a step back.
  EXPECT_EQ(counts.front(), -1);
  EXPECT_EQ(counts.back(), 2);
  EXPECT_NE(std::find(counts.begin(), counts.end(), 1), counts.end());
  // More room must not lose an entry. This also catches a withdrawal that goes too far at some
  // single size.
  for (size_t i = 1; i < counts.size(); ++i) EXPECT_GE(counts[i], counts[i - 1]) << i;
}

TEST(ZipDeflate, ParallelAndSingleStreamsInflateToInput) {
  constexpr size_t kBlock = 64 * 1024;
  // Sizes sit on and beside block edges, where an empty or one-byte last block could go wrong. The
  // largest has 41 blocks, far more than the threads, so workers must take several each.
  const size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 2 * kBlock + 1, 7 * kBlock + 123,
                          40 * kBlock + 5};
  const std::vector<uint8_t> all = MixedData(40 * kBlock + 5, 11);
  for (const unsigned threads : {1u, 2u, 5u}) {
    MemoryFileSystem fs;
    Windows1252CodePage cp;
    std::vector<std::pair<std::u16string, std::u16string>> adds;
    for (size_t size : sizes) {
      const std::u16string path = u"C:\\in\\" + Ascii(std::to_string(size)) + u".bin";
      // Each source is a prefix of the same data, so one buffer serves for all comparisons.
      fs.Put(path, std::vector<uint8_t>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size)), kTimes);
    }
    ZipOptions options;
    options.threads = threads;
    options.block_size = kBlock;
    ZipWriter zip(fs, cp, options);
    ASSERT_TRUE(zip.Create(kArchive));
    for (size_t size : sizes) {
      const std::u16string path = u"C:\\in\\" + Ascii(std::to_string(size)) + u".bin";
      ASSERT_EQ(zip.Add(FileNameOfPath(path), path), kZipOk);
    }
    ASSERT_TRUE(zip.Close());
    ZipArchiveInfo info;
    std::string error;
    const auto& bytes = *fs.Get(kArchive);
    ASSERT_TRUE(ReadZipArchive(bytes, &info, &error)) << error;
    ASSERT_EQ(info.entries.size(), std::size(sizes));
    for (size_t i = 0; i < std::size(sizes); ++i) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << " size " << sizes[i]);
      std::vector<uint8_t> data;
      ASSERT_TRUE(ReadZipEntryData(test::MemoryBytes(bytes), info.entries[i], &data, &error)) << error;
      // A truncated result would still match as a prefix, so the length is compared as well.
      EXPECT_TRUE(std::equal(data.begin(), data.end(), all.begin()) && data.size() == sizes[i]);
    }
  }
}

TEST(ZipDeflate, ParallelStreamStaysCloseToSingleStreamSize) {
  // With the default 1 MiB block this makes four blocks, the last only 5 bytes long.
  const std::vector<uint8_t> data = MixedData(3 * (1 << 20) + 5, 3);
  uint64_t sizes[2] = {};
  for (int threads : {1, 2}) {
    MemoryFileSystem fs;
    Windows1252CodePage cp;
    fs.Put(u"C:\\in\\d.dmp", data, kTimes);
    ZipOptions options;
    options.threads = static_cast<unsigned>(threads);
    ZipWriter zip(fs, cp, options);
    ASSERT_TRUE(zip.Create(kArchive));
    ASSERT_EQ(zip.Add(u"d.dmp", u"C:\\in\\d.dmp"), kZipOk);
    ASSERT_TRUE(zip.Close());
    ZipArchiveInfo info;
    std::string error;
    ASSERT_TRUE(ReadZipArchive(*fs.Get(kArchive), &info, &error)) << error;
    std::vector<uint8_t> out;
    ASSERT_TRUE(ReadZipEntryData(test::MemoryBytes(*fs.Get(kArchive)), info.entries[0], &out, &error)) << error;
    EXPECT_EQ(out, data);
    sizes[threads - 1] = info.entries[0].compressed;
  }
  // Priming each block with the previous 32 KiB keeps the loss to flush markers and block edges.
  EXPECT_LT(sizes[1], sizes[0] + sizes[0] / 100);
}

TEST_F(ZipWriterTest, ManyEntriesGetZip64EndRecord) {
  fs_.Put(u"C:\\in\\e.gz", std::string("e"), kTimes);
  ZipWriter zip(fs_, cp_);
  ASSERT_TRUE(zip.Create(kArchive));
  // 65537 entries, beyond what the 16-bit count in the end record can hold. At about 111 bytes per
  // entry the archive stays far below 4 GiB, so the count alone calls for ZIP64.
  constexpr size_t kCount = 0xFFFF + 2;
  // The same name is added each time; the writer accepts duplicates.
  for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(zip.Add(u"e.gz", u"C:\\in\\e.gz"), kZipOk);
  ASSERT_TRUE(zip.Close());
  const ZipArchiveInfo info = Read();
  EXPECT_TRUE(info.zip64_end);
  EXPECT_EQ(info.entries.size(), kCount);
  const auto& bytes = *fs_.Get(kArchive);
  // Bytes 8 and 9 hold the 16-bit entry count, low byte first. 0xFFFF tells readers to take the
  // real count from the ZIP64 record.
  EXPECT_EQ(bytes[info.end_offset + 8] | bytes[info.end_offset + 9] << 8, 0xFFFF);
  EXPECT_EQ(Data(info.entries.back()), std::vector<uint8_t>{'e'});
}

TEST_F(ZipWriterTest, SmallArchiveHasNoZip64Records) {
  fs_.Put(u"C:\\in\\a.txt", std::string("a"), kTimes);
  Pack({{u"a.txt", u"C:\\in\\a.txt"}, {u"b.txt", u"C:\\in\\a.txt"}});
  const ZipArchiveInfo info = Read();
  EXPECT_FALSE(info.zip64_end);
  for (const auto& e : info.entries) {
    // Extra id 1 is the ZIP64 field. Without it the version needed stays at 20, so readers that
    // lack ZIP64 support can open the archive.
    EXPECT_EQ(e.central.extra.count(1), 0u);
    EXPECT_EQ(e.local.extra.count(1), 0u);
    EXPECT_EQ(e.central.version_needed, 20);
  }
}

}  // namespace
}  // namespace vx
