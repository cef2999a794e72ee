// vxreport's readers on a real report from the sample product and on damaged
// and hostile archives, dumps and texts built from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "capture/vxcapture.h"
#include "common/u16.h"
#include "registry/export_writer.h"
#include "registry/random_tree.h"
#include "registry/regedit4_test_reader.h"
#include "report/report.h"
#include "report/report_test_util.h"
#include "common/windows1252.h"
#include "tests/util/memory_fs.h"

namespace vx::report {
namespace {

using test::RawEntry;

// Wraps the bytes in a MemorySource that lives just for the call and passes no scratch buffer.
// False means the archive itself could not be read; a damaged entry still gives true, so callers
// look at EntriesIntact() or the entry's error as well.
bool Read(const std::string& archive, Report* report, std::string* error) {
  MemorySource source(archive);
  return ReadReport(source, DecodeWindows1252, report, error);
}

// Where a fixture's dump data lie: after its local header's name and timestamp field, up to the next header.
struct DataSpan {
  // Offset from the archive's first byte, so it can index the archive string directly.
  size_t at = 0;
  size_t size = 0;
};
DataSpan DumpData(const std::string& archive) {
  // The first match is the name in the local header, because the central directory with its second
  // copy of the name follows all entry data. 11 is the length of "VXCrash.dmp" and 17 the length
  // of the timestamp field behind it.
  const size_t at = archive.find("VXCrash.dmp") + 11 + 17;
  // The span ends at the next local header's signature, so the dump must not be the archive's last
  // entry: find would then give npos and the size would be meaningless. In the fixtures Trace.log
  // follows it.
  return {at, archive.find("PK\x03\x04", at) - at};
}

// The archive with one bit of the span flipped at random; *at tells where.
std::string FlipOneBit(std::string archive, DataSpan span, std::mt19937& rng, size_t* at) {
  *at = span.at + rng() % span.size;
  // XOR with a single set bit changes the byte whatever it held, so the copy is sure to differ
  // from the original. The archive came in by value, so the caller's good copy stays as it was.
  // The span must not be empty, or the modulo above divides by zero; callers assert its size
  // first.
  archive[*at] = static_cast<char>(archive[*at] ^ (1 << (rng() % 8)));
  return archive;
}

// The fixtures are real reports: the sample product crashed under Wine in three ways, the crash
// capture's helper wrote the dump and the error log, the sender packed them. The error log is an
// independent account of the same crash (the helper formats it from the exception record and the
// module list it reads itself), so the dump's reading is checked against it.
TEST(ReportRead, RealReportsFromTheSampleProduct) {
  // log_name is the wording with which the error log's first line opens; the code and the log's
  // text are checked as a pair, so a new fixture needs both.
  const struct {
    const char* file;
    uint32_t code;
    const char* log_name;
  } cases[] = {
      {"access-violation.vxc", 0xC0000005, "Access violation"},
      {"divide.vxc", 0xC0000094, "Integer division by zero"},
      {"stack-overflow.vxc", 0xC00000FD, "Stack overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = test::FixtureBytes(c.file);
    Report r;
    std::string error;
    ASSERT_TRUE(Read(bytes, &r, &error)) << error;
    EXPECT_TRUE(r.EntriesIntact());
    std::vector<std::u16string> names;
    for (const EntryReport& e : r.entries) names.push_back(e.entry.name);
    // The order matters beyond this test: LargeEntriesInflatedWholeNameFaultsAsTheStream takes the
    // dump to be entry 1.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"VXErrorLog.txt", u"VXCrash.dmp", u"Trace.log",
                                                  u"VXRegistryKeys.txt"}));
    ASSERT_EQ(r.dumps.size(), 1u);
    ASSERT_EQ(r.dumps[0].error, "");
    const Minidump& m = r.dumps[0].dump;
    ASSERT_TRUE(m.exception.has_value());
    EXPECT_EQ(m.exception->code, c.code);
    EXPECT_TRUE(m.warnings.empty());

    Signature sig;
    uint32_t when = 0;
    std::string reason;
    ASSERT_TRUE(SignatureOf(r, &sig, &when, &reason)) << reason;
    EXPECT_EQ(sig.code, c.code);
    // rfind with position 0 can match nowhere but at the start, so this is a starts-with test. No
    // symbol store is given, hence module plus offset instead of a function name.
    EXPECT_EQ(sig.text.rfind("Main.exe+0x", 0), 0u) << sig.text;  // every kind here crashes in the program's own code
    EXPECT_EQ(sig.version, "8.2.0.1417");
    EXPECT_EQ(when, m.time_stamp);

    ASSERT_EQ(r.logs.size(), 1u);
    const std::vector<std::u16string>& log = r.logs[0].log.lines;
    ASSERT_GE(log.size(), 6u);
    // For the first fixture this composes "Access violation (0xC0000005) in Main.exe 8.2.0.1417",
    // joining the version found in the dump to the text the helper wrote.
    EXPECT_EQ(ToUtf8(log[0]), std::string(c.log_name) + " (" + HexText(c.code, 8) + ") in Main.exe " + sig.version);
    // The log gives the crash place in the same module+offset form as the signature; text may
    // follow it, such as the address being written, so just the start is compared.
    EXPECT_EQ(ToUtf8(log[1]).rfind(" at " + sig.text, 0), 0u) << ToUtf8(log[1]);
    EXPECT_EQ(ToUtf8(log[2]), "Thread: " + std::to_string(m.exception->thread_id));
    ASSERT_TRUE(m.process_id.has_value());
    EXPECT_EQ(ToUtf8(log[5]).rfind("Process: " + std::to_string(*m.process_id) + ",", 0), 0u) << ToUtf8(log[5]);
    // The exception stream and the thread list are separate parts of the dump; the faulting thread
    // has to turn up in both.
    EXPECT_NE(std::find(m.thread_ids.begin(), m.thread_ids.end(), m.exception->thread_id), m.thread_ids.end());
    if (c.code == 0xC0000005) {
      // A null write: the first parameter says write, the second the address 0, as the log says.
      ASSERT_GE(m.exception->parameters.size(), 2u);
      EXPECT_EQ(AccessKind(m.exception->parameters[0]), "write");
      EXPECT_NE(ToUtf8(log[1]).find(", writing address " + HexText(m.exception->parameters[1], 16)),
                std::string::npos);
    }

    ASSERT_FALSE(m.modules.empty());
    // The main program is expected first in the module list; ExceptionChangesShowInTheSignature
    // also relies on that when it takes modules[0] as Main.exe.
    EXPECT_EQ(m.modules[0].FileName(), u"Main.exe");
    ASSERT_TRUE(m.modules[0].file_version.has_value());
    EXPECT_EQ(m.modules[0].file_version->Text(), "8.2.0.1417");
    // Module names are compared in lower case because Windows file names ignore case and a dump
    // may spell them either way.
    EXPECT_TRUE(std::any_of(m.modules.begin(), m.modules.end(),
                            [](const DumpModule& mod) { return AsciiLower(mod.FileName()) == u"ntdll.dll"; }));
    ASSERT_TRUE(m.system.has_value());
    EXPECT_EQ(ArchitectureName(m.system->architecture), "x64");
    const std::string os = ToUtf8(log[4]);
    // The version is rebuilt from the dump's system stream and looked up in the log's line, so a
    // wrong major, minor or build number in either account shows up.
    EXPECT_NE(os.find("Windows " + std::to_string(m.system->major) + "." + std::to_string(m.system->minor) + "." +
                      std::to_string(m.system->build) + " (x64)"),
              std::string::npos)
        << os;

    // The registry export is the sample's settings key with its Editor subkey; the values
    // are counted as the project's strict test reader reads them.
    ASSERT_EQ(r.registry.size(), 1u);
    EXPECT_EQ(r.registry[0].error, "");
    EXPECT_EQ(r.registry[0].counts.keys, 2u);
    // The second reader parses the same text in full, value by value, while the report just
    // counts; agreeing totals check the counting without a number fixed in the test.
    std::vector<vx::test::ExportedKey> keys;
    ASSERT_TRUE(vx::test::ReadRegedit4(test::EntryData(bytes, "VXRegistryKeys.txt"), &keys, &error)) << error;
    size_t values = 0;
    for (const auto& k : keys) values += k.values.size();
    EXPECT_EQ(r.registry[0].counts.values, values);
  }
}

TEST(ReportRead, ShowTextNamesWhatADeskNeeds) {
  Report r;
  std::string error;
  ASSERT_TRUE(Read(test::FixtureBytes(), &r, &error)) << error;
  const std::string text = ShowText(u"Main.vxc", r);
  // The runs of spaces are part of what is checked: they pin the column in which ShowText starts
  // its values. "Dump time:        20" matches the first two digits of the year, so it does not
  // depend on the fixture's date.
  for (const char* part : {"VXCrash.dmp", "EXCEPTION_ACCESS_VIOLATION (0xC0000005)", "Access:           write at",
                           "Main.exe+0x", "8.2.0.1417", "x64", "Registry export VXRegistryKeys.txt: 2 keys",
                           "Access violation (0xC0000005) in Main.exe", "Dump time:        20"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

// Every damaged copy reads as an archive fault or an entry fault, never as a good report.
TEST(ReportRead, DamagedCopiesAreFaultsNotCrashes) {
  const std::string good = test::FixtureBytes();
  Report r;
  std::string error;
  // Accepts either outcome of a damaged copy: Read fails with a reason of one line, or it succeeds
  // and some entry carries a fault. What it rejects is a report that looks intact.
  auto expect_fault = [&](const std::string& bytes, const std::string& what) {
    SCOPED_TRACE(what);
    error.clear();
    const bool read = Read(bytes, &r, &error);
    if (read) {
      EXPECT_FALSE(r.EntriesIntact());
    } else {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
  };
  // The stride of 997 bytes samples cuts over the whole archive, beginning with the empty file,
  // without reading it once per byte.
  for (size_t cut = 0; cut < good.size(); cut += 997) expect_fault(good.substr(0, cut), "cut at " + std::to_string(cut));
  // The tail is cut at each single byte, because the central records and the end record lie there
  // and a cut may fall between any two of their fields. The fixture must be longer than 300 bytes,
  // or the subtraction wraps.
  for (size_t cut = good.size() - 300; cut < good.size(); ++cut) expect_fault(good.substr(0, cut), "cut at " + std::to_string(cut));

  // A flipped bit in the dump's deflate data: zlib or the CRC-32 notices.
  const DataSpan dump = DumpData(good);
  // Shows that the span was really found and keeps FlipOneBit from taking a remainder by zero.
  ASSERT_GT(dump.size, 1000u);
  // A fixed seed gives the same flips on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 40; ++i) {
    size_t at = 0;
    expect_fault(FlipOneBit(good, dump, rng, &at), "flip at " + std::to_string(at));
  }
}

// A large dump inflated whole (2 MiB from 18 KiB) names a fault in the stream's words, as before.
TEST(ReportRead, LargeEntriesInflatedWholeNameFaultsAsTheStream) {
  const std::string good = test::FixtureBytes("stack-overflow.vxc");
  const DataSpan dump = DumpData(good);
  ASSERT_GT(dump.size, 10000u);
  std::mt19937 rng(11);
  for (int i = 0; i < 20; ++i) {
    size_t at = 0;
    const std::string bad = FlipOneBit(good, dump, rng, &at);
    SCOPED_TRACE(at);
    Report r;
    std::string error;
    // The flip lies in the dump's data and leaves the headers and the directory alone, so the
    // archive must still open and the fault belong to the entry.
    ASSERT_TRUE(Read(bad, &r, &error)) << error;
    ASSERT_EQ(r.entries.size(), 4u);
    // Entry 1 is VXCrash.dmp, after VXErrorLog.txt.
    const std::string& fault = r.entries[1].error;
    EXPECT_EQ(fault.rfind("entry VXCrash.dmp: ", 0), 0u) << fault;
    EXPECT_EQ(fault.find("damaged or cut short"), std::string::npos) << fault;  // the one-call inflater's words
    // A dump whose data failed their check is not interpreted at all: it gets no DumpReport, not
    // even one with an error.
    EXPECT_TRUE(r.dumps.empty());
  }
}

TEST(ReportRead, WrongCrcAndSizesAreNamed) {
  struct Case {
    const char* what;
    RawEntry entry;
    const char* expected;
  };
  // Small entries may be inflated whole and large ones streamed: both roads are checked alike.
  const std::string text(5000, 'x');
  // 3 MiB is 3145728 bytes, the figure the messages for the large entries must name as the real
  // size.
  const std::string big(3u << 20, 'y');
  // In these entries a nonzero fifth field makes the stored CRC-32 wrong, and the sixth is added
  // to the declared size. So -4000 on 5000 bytes declares 1000, 0xFFFFFFF0 - 5000 declares
  // 0xFFFFFFF0, and -(3 << 20) + 1000 on the large text declares 1000. When too much is declared,
  // the message names the size really inflated; when too little, inflating stops as soon as the
  // data pass it.
  const Case cases[] = {
      {"stored, wrong CRC", {"a.txt", "hello", false, "", 1, 0}, "CRC-32"},
      {"deflated, wrong CRC", {"a.txt", text, true, "", 1, 0}, "CRC-32"},
      {"declared larger than the data", {"a.txt", text, true, "", 0, 10}, "size 5000 differs"},
      {"declared smaller than the data", {"a.txt", text, true, "", 0, -4000}, "inflates past"},
      {"declared near 4 GiB for 5000 bytes", {"a.txt", text, true, "", 0, 0xFFFFFFF0 - 5000}, "size 5000 differs"},
      {"large, wrong CRC", {"a.txt", big, true, "", 1, 0}, "CRC-32"},
      {"large, declared larger", {"a.txt", big, true, "", 0, 10}, "size 3145728 differs"},
      {"large, declared smaller", {"a.txt", big, true, "", 0, -(1 << 20)}, "inflates past"},
      {"large, declared below the whole road's limit", {"a.txt", big, true, "", 0, -(3 << 20) + 1000}, "inflates past"},
      // More than its 3 KiB of deflate data can make: streamed, never allocated whole.
      {"large, declared beyond its data's reach", {"a.txt", big, true, "", 0, 1 << 20}, "size 3145728 differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Report r;
    std::string error;
    // The archive's structure is sound in all these cases, so Read succeeds and the fault is
    // looked for in the entry.
    ASSERT_TRUE(Read(test::RawArchive({c.entry}), &r, &error)) << error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_NE(r.entries[0].error.find(c.expected), std::string::npos) << r.entries[0].error;
  }
}

TEST(ReportRead, AReportHeldKeepsItsDumpWhileTheNextIsReadIntoTheSameScratch) {
  // The dump's memory views the buffer it was inflated into: a report still
  // held must not see the next report's bytes there.
  const std::string first_bytes = test::FixtureBytes("stack-overflow.vxc");
  const std::string second_bytes = test::FixtureBytes("access-violation.vxc");
  // Starts as a null pointer; the first ReadReport creates the buffer and leaves it here for the
  // next call.
  ScratchBuffer scratch;
  Report first, second, alone;
  std::string error;
  // The third source serves the first archive once more, for a reading without a scratch buffer to
  // compare with at the end.
  MemorySource a(first_bytes), b(second_bytes), again(first_bytes);
  ASSERT_TRUE(ReadReport(a, DecodeWindows1252, &first, &error, &scratch)) << error;
  ASSERT_EQ(first.dumps.size(), 1u);
  ASSERT_FALSE(first.dumps[0].dump.memory.empty());
  // Kept for comparing addresses. The first report still shares this buffer, so it cannot be freed
  // and its address cannot be handed out again; a different address later therefore proves that a
  // new buffer was made.
  const char* room = scratch->data();
  const std::string_view stack = first.dumps[0].dump.memory[0].bytes;
  // The view must lie wholly between the buffer's start and end, which a copy of the memory
  // elsewhere would not.
  EXPECT_TRUE(stack.data() >= room && stack.data() + stack.size() <= room + scratch->size())
      << "the dump copied its memory instead of sharing the buffer";
  // A real copy of the bytes taken before the second read; the view alone would change along with
  // the buffer and compare equal to itself.
  const std::string kept(stack);
  ASSERT_TRUE(ReadReport(b, DecodeWindows1252, &second, &error, &scratch)) << error;
  EXPECT_NE(scratch->data(), room) << "the next report was read into the buffer the first still holds";
  EXPECT_EQ(std::string(first.dumps[0].dump.memory[0].bytes), kept);
  ASSERT_TRUE(ReadReport(again, DecodeWindows1252, &alone, &error)) << error;
  // Compares everything the text shows, not just the one memory range, with the same archive read
  // on its own.
  EXPECT_EQ(ShowText(u"r.vxc", first), ShowText(u"r.vxc", alone));
}

TEST(FileSourceTest, ReadsThroughItsWindowGiveTheFilesBytes) {
  test::Folder f;
  std::mt19937 rng(11);
  // The sizes cover a small file, one that fills the window exactly, and one of three windows and
  // 17 bytes, whose last window is partly filled.
  for (const size_t size : {size_t{3000}, FileSource::kWindow, FileSource::kWindow * 3 + 17}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    // The size is part of the name, so the three rounds do not write over each other's file.
    const auto path = f.path() / ("file-" + std::to_string(size));
    test::WriteFile(path, bytes);
    std::unique_ptr<FileSource> source = FileSource::Open(NativeFileSystem(), path.u16string());
    ASSERT_TRUE(source);
    ASSERT_EQ(source->size(), size);
    // Tail first (as the end records are read), then from the start, across a
    // window's edge, a large read, back into an earlier window, and past the end.
    const struct {
      uint64_t at;
      size_t n;
    } reads[] = {{size - 22, 22},         {0, 30},   {30, 100},       {FileSource::kWindow - 10, 20},
                 {1, size - 1},           {size / 2, size - size / 2}, {5, 7},
                 {size - 1, 1},           {size, 0}};
    for (const auto& r : reads) {
      // The list is shared by all sizes, and reads that reach past a smaller file are left out.
      // With a file of exactly one window, the read of 20 bytes at kWindow - 10 would end 10 bytes
      // too far. The read of 0 bytes at the file's end stays in and must succeed.
      if (r.at + r.n > size) continue;
      std::string out(r.n, '\0');
      ASSERT_TRUE(source->ReadAt(r.at, out.data(), r.n)) << r.at << "+" << r.n;
      EXPECT_EQ(out, bytes.substr(r.at, r.n)) << r.at << "+" << r.n;
    }
    char c = 0;
    EXPECT_FALSE(source->ReadAt(size, &c, 1));
    // One of the two bytes exists, yet the read fails: ReadAt gives all the bytes asked for or
    // reports failure, never a short count.
    EXPECT_FALSE(source->ReadAt(size - 1, &c, 2));
  }
}

TEST(ZipRead, Zip64RecordsAndFieldsAreFollowed) {
  const std::string archive =
      test::RawArchive({{"one.txt", "first entry", false, "", 0, 0}, {"two.txt", std::string(3000, 'b'), true, "", 0, 0}},
                       /*zip64=*/true);
  MemorySource source(archive);
  ZipReader zip(source);
  std::string error;
  ASSERT_TRUE(zip.Open(&error)) << error;
  EXPECT_TRUE(zip.zip64());
  ASSERT_EQ(zip.entries().size(), 2u);
  std::string data;
  bool cut = false;
  // The limit of 1 MiB is far above the entry's 3000 bytes, so the whole entry comes back.
  ASSERT_TRUE(zip.ReadEntryPrefix(zip.entries()[1], 1 << 20, &data, &cut, &error)) << error;
  EXPECT_EQ(data, std::string(3000, 'b'));
  // The entry "first entry" has 11 bytes, so a limit of 5 cuts it and sets the flag. data still
  // holds the 3000 bytes of the call before; getting just "first" shows that it is replaced and
  // not appended to.
  ASSERT_TRUE(zip.ReadEntryPrefix(zip.entries()[0], 5, &data, &cut, &error)) << error;
  EXPECT_EQ(data, "first");
  EXPECT_TRUE(cut);
}

// One room serves entries of any size in any order: it keeps the size of the
// largest, and each read views exactly its own entry; a bad CRC-32 is named as always.
TEST(ZipRead, EntriesReadIntoOneRoomViewOnlyTheirOwnBytes) {
  test::RawEntry bad{"bad.bin", std::string(500, 'c'), true, "", 1, 0};
  const std::string archive = test::RawArchive({{"big.bin", std::string(5000, 'a'), true, "", 0, 0},
                                                {"small.txt", "tiny", true, "", 0, 0},
                                                test::Stored("stored.txt", "kept as is"),
                                                bad});
  MemorySource source(archive);
  ZipReader zip(source);
  std::string error;
  ASSERT_TRUE(zip.Open(&error)) << error;
  ASSERT_EQ(zip.entries().size(), 4u);
  std::string room;
  // A view into room, not a copy: the next ReadEntryInto with the same room may overwrite or move
  // what it points to, so it is compared before the loop goes on.
  std::string_view data;
  const struct {
    size_t entry;
    // Null stands for the large entry's 5000 letters. The order goes from large to small and back,
    // so a view that took the room's size instead of the entry's would show up as "tiny" with old
    // letters behind it.
    const char* want;
  } kCases[] = {{0, nullptr}, {1, "tiny"}, {0, nullptr}, {2, "kept as is"}, {1, "tiny"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(zip.ReadEntryInto(zip.entries()[c.entry], &room, &data, &error)) << error;
    EXPECT_EQ(data, c.want ? std::string(c.want) : std::string(5000, 'a'));
  }
  EXPECT_FALSE(zip.ReadEntryInto(zip.entries()[3], &room, &data, &error));
  EXPECT_NE(error.find("CRC-32"), std::string::npos) << error;
}

TEST(ZipRead, UnicodePathFieldNamesTheEntryWhenItMatches) {
  // The writer adds the field when the code page cannot hold the name.
  const std::string archive = test::WriterArchive({{u"\u041e\u0442\u0447\u0451\u0442.txt", "report"}, {u"caf\u00e9.txt", "x"}});
  MemorySource source(archive);
  ZipReader zip(source);
  std::string error;
  ASSERT_TRUE(zip.Open(&error)) << error;
  ASSERT_EQ(zip.entries().size(), 2u);
  // The expected name comes from the Unicode path field; raw_name below keeps the header's own
  // bytes, in which each Cyrillic letter became a question mark.
  EXPECT_EQ(zip.entries()[0].name, u"\u041e\u0442\u0447\u0451\u0442.txt");
  EXPECT_TRUE(zip.entries()[0].from_unicode_path);
  EXPECT_EQ(zip.entries()[0].raw_name, "?????.txt");
  EXPECT_EQ(zip.entries()[1].name, u"caf\u00e9.txt");  // Windows-1252 holds it: no field
  EXPECT_FALSE(zip.entries()[1].from_unicode_path);

  // A field whose CRC-32 belongs to another name is stale and ignored.
  std::string stale;
  // Builds the extra field by hand: id 0x7075 in little-endian order, then the length 10, which is
  // 1 byte of version, 4 of CRC-32 and the 5 letters of "other". The pieces that hold zero bytes
  // need an explicit length, since a plain literal would end at the first of them.
  stale += std::string("\x75\x70", 2);
  stale += std::string("\x0a\x00", 2);
  stale += std::string("\x01\x00\x00\x00\x00", 5);
  stale += "other";
  const std::string stale_archive = test::RawArchive({{"plain.txt", "x", false, stale, 0, 0}});
  MemorySource source2(stale_archive);
  ZipReader zip2(source2);
  ASSERT_TRUE(zip2.Open(&error)) << error;
  EXPECT_EQ(zip2.entries()[0].name, u"plain.txt");
}

TEST(ZipRead, HostileDirectoriesAreRefused) {
  const std::string good = test::RawArchive({{"a.txt", "hello", false, "", 0, 0}});
  // The end record is 22 bytes long when it has no comment, so it starts that far from the
  // archive's end.
  const size_t end = good.size() - 22;
  // Returns a copy of the good archive with the low n bytes of v written at the offset in
  // little-endian order, so each case has one damaged field and the rest intact.
  auto patched = [&](size_t at, uint64_t v, int n) {
    std::string s = good;
    for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* expected;
  };
  // Within the end record, 4 is the disk number, 10 the entry count, 12 the directory's size and
  // 16 its offset; in a central record, 28 is the name's length and 42 the local header's offset.
  // 0x7FFFFFF0 is merely too large, whereas 0xFFFFFFFF is the marker that sends the reader to
  // ZIP64 records, which this archive lacks.
  const Case cases[] = {
      {"empty file", "", "too short"},
      {"no end record", std::string(100, 'z'), "no end of central directory"},
      {"65535 entries in a tiny directory", patched(end + 10, 0xFFFF, 2), "does not fit"},
      {"directory offset past the end", patched(end + 16, 0x7FFFFFF0, 4), "outside the archive"},
      {"directory size past the end", patched(end + 12, 0x7FFFFFF0, 4), "outside the archive"},
      {"size marker without ZIP64 records", patched(end + 12, 0xFFFFFFFF, 4), "ZIP64"},
      {"name length past the directory", patched(good.find("PK\x01\x02") + 28, 0x4000, 2), "runs past"},
      {"local header offset past the entries", patched(good.find("PK\x01\x02") + 42, 0x1000, 4), "offset past"},
      {"multi-disk", patched(end + 4, 1, 2), "multi-disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource source(c.bytes);
    ZipReader zip(source);
    std::string error;
    EXPECT_FALSE(zip.Open(&error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
  // A local header that disagrees with its central one.
  std::string bad_local = good;
  bad_local[30] = 'b';  // the local name's first byte
  MemorySource source(bad_local);
  ZipReader zip(source);
  std::string error;
  // Open does not compare local headers with central records, so it succeeds; the disagreement
  // comes out when the entry is read. The changed byte is at 30 because the first local header
  // starts at 0 and has 30 fixed bytes before the name.
  ASSERT_TRUE(zip.Open(&error)) << error;
  EXPECT_FALSE(zip.ReadEntry(zip.entries()[0], [](const uint8_t*, size_t) { return true; }, &error));
  EXPECT_NE(error.find("disagree on the name"), std::string::npos) << error;
}

// Central records that point at one piece of data would have it inflated once for
// each of them; every entry whose local range meets another's is refused unread.
TEST(ZipRead, EntriesSharingDataAreRefused) {
  const std::string big(100000, 'z');
  // Takes the entry by value and gives it an offset, so that its central record points at a place
  // inside data another entry already occupies.
  auto at = [](RawEntry e, int64_t offset) {
    e.at = offset;
    return e;
  };
  RawEntry deflated = test::Stored("big.txt", big);
  deflated.deflate = true;
  // A stored entry whose data hold a whole second entry (local header, name, data).
  const std::string inner = test::RawArchive({test::Stored("b", "x")});
  // The data are the inner archive up to its central directory: a 30-byte local header, the name
  // "b" and the data "x", 32 bytes in all.
  RawEntry outer = test::Stored("a", inner.substr(0, inner.find("PK\x01\x02")));
  // Two entries with their central records in the other order than their data.
  std::string swapped = test::RawArchive({test::Stored("p", "1"), test::Stored("q", "22")});
  // A central record has 46 fixed bytes, and these names have one letter with nothing after it, so
  // both records are 47 bytes long.
  const size_t cd = swapped.find("PK\x01\x02"), record = 46 + 1;
  // Puts together the entries' data, the second record, the first record and then the end record.
  // As the records are equally long, the directory's size and offset in the end record stay right.
  swapped = swapped.substr(0, cd) + swapped.substr(cd + record, record) + swapped.substr(cd, record) +
            swapped.substr(cd + 2 * record);
  struct Case {
    const char* what;
    std::string bytes;
    const char* read;  // per entry in central order: 'o' read whole, 'x' refused
  };
  // An overlap refuses both sides: the entry that came first is an 'x' too, since nothing tells
  // which record is the true one. An entry outside the overlap, such as "d", is still read. In the
  // second case the offset 30 + 1 skips the outer header and its one-letter name, landing on the
  // header inside its data.
  const Case cases[] = {
      {"three records on one deflated entry", test::RawArchive({deflated, at(deflated, 0), at(deflated, 0)}), "xxx"},
      {"a record inside another entry's data", test::RawArchive({outer, at(test::Stored("b", "x"), 30 + 1)}), "xx"},
      {"the second of three shares the first's", test::RawArchive({test::Stored("c", "1"), at(test::Stored("c", "1"), 0),
                                                                   test::Stored("d", "2")}),
       "xxo"},
      {"separate entries", test::RawArchive({deflated, test::Stored("c", "1"), test::Stored("d", "2")}), "ooo"},
      {"central order differs from the data's", swapped, "oo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource source(c.bytes);
    ZipReader zip(source);
    std::string error;
    ASSERT_TRUE(zip.Open(&error)) << error;
    std::string read;
    uint64_t inflated = 0;
    for (const ZipEntry& e : zip.entries()) {
      error.clear();
      // The callback adds up the bytes and, through the comma operator, returns true to ask for
      // more.
      const bool ok = zip.ReadEntry(e, [&](const uint8_t*, size_t n) { return inflated += n, true; }, &error);
      read += ok ? 'o' : 'x';
      if (!ok) {
        EXPECT_NE(error.find("overlap"), std::string::npos) << error;
      }
    }
    EXPECT_EQ(read, c.read);
    // The separate entries inflate to 100000 + 1 + 2 = 100003 bytes, within the bound; inflating
    // the large text twice would pass it, because the deflated archive itself is small.
    EXPECT_LE(inflated, c.bytes.size() + big.size()) << "data read more than once";
  }
}

TEST(ZipRead, EntryCountIsCappedAboveAnyReport) {
  // Tests both sides of the limit: exactly kMaxEntries must open, one more must be refused. The
  // entries are empty to keep the archives small.
  for (const uint64_t count : {ZipReader::kMaxEntries, ZipReader::kMaxEntries + 1}) {
    std::vector<RawEntry> entries;
    for (uint64_t i = 0; i < count; ++i) entries.push_back(test::Stored("e" + std::to_string(i), ""));
    const std::string bytes = test::RawArchive(entries);
    MemorySource source(bytes);
    ZipReader zip(source);
    std::string error;
    EXPECT_EQ(zip.Open(&error), count <= ZipReader::kMaxEntries) << count;
    if (count > ZipReader::kMaxEntries) {
      EXPECT_NE(error.find("more than a report holds"), std::string::npos) << error;
    }
  }
}

// The minidump reader over every prefix and over damaged directories of the real dump.
TEST(MinidumpRead, PrefixesAndDamagedFieldsNeverReadOutside) {
  const std::string dump = test::EntryData(test::FixtureBytes(), "VXCrash.dmp");
  Minidump m;
  std::string error;
  ASSERT_TRUE(ReadMinidump(dump, &m, &error)) << error;
  const size_t modules = m.modules.size();
  for (size_t cut = 0; cut < dump.size(); cut += 4099) {
    SCOPED_TRACE(cut);
    if (ReadMinidump(std::string_view(dump).substr(0, cut), &m, &error)) {
      // A cut dump may still be readable with warnings, but it must not list more modules than the
      // whole one did.
      EXPECT_LE(m.modules.size(), modules);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::string bad = dump;
    // The header, the directory and the small streams come first in the file.
    const size_t at = rng() % 9000;
    bad[at] = static_cast<char>(rng());
    // The result is left unchecked on purpose, because a changed byte may or may not make the dump
    // unreadable. What counts is that the reader returns whatever the counts and offsets say.
    ReadMinidump(bad, &m, &error);
  }
}

TEST(MinidumpRead, CountsAndRvasAreChecked) {
  const std::string dump = test::EntryData(test::FixtureBytes(), "VXCrash.dmp");
  // Takes the dump by value and returns the changed copy, so the cases below do not add up their
  // damage.
  auto put32 = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  auto get32 = [&](size_t at) {
    uint32_t v = 0;
    // The cast to uint8_t comes first because char may be signed: a byte such as 0xF0 would
    // otherwise fill the upper bits with ones.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(dump[at + i])) << (8 * i);
    return v;
  };
  const uint32_t dir = get32(12);
  size_t module_entry = 0, exception_entry = 0;
  // The header holds the number of streams at 8 and the directory's offset at 12. A directory
  // entry takes 12 bytes: type, size and offset (RVA). Type 4 is the module list, type 6 the
  // exception.
  for (uint32_t i = 0; i < get32(8); ++i) {
    if (get32(dir + 12 * i) == 4) module_entry = dir + 12 * i;
    if (get32(dir + 12 * i) == 6) exception_entry = dir + 12 * i;
  }
  ASSERT_NE(module_entry, 0u);
  const uint32_t module_rva = get32(module_entry + 8);
  struct Case {
    const char* what;
    std::string bytes;
    bool readable;
    const char* expected;  // in the error or a warning
  };
  // The module stream starts with a 4-byte count, and a module's name RVA lies 20 bytes into its
  // record, hence module_rva + 4 + 20. The name begins with its length in bytes, which must be
  // even for UTF-16, so 7 is refused. The exception's parameter count lies at 32 in its stream,
  // and a record has room for 15. Damage to the header or directory makes the dump unreadable;
  // damage inside one stream costs a warning.
  const Case cases[] = {
      {"not a dump", "MZ" + std::string(100, '\0'), false, "not a minidump"},
      {"stream count past the file", put32(dump, 8, 0x10000000), false, "stream directory"},
      {"directory RVA past the file", put32(dump, 12, 0xFFFFFFF0), false, "stream directory"},
      {"module stream past the file", put32(dump, module_entry + 8, 0xFFFFFF00), true, "lies outside"},
      {"module count past the stream", put32(dump, module_rva, 0x0FFFFFFF), true, "module list"},
      {"module name RVA past the file", put32(dump, module_rva + 4 + 20, 0xFFFFFFF0), true, "module 1: name"},
      {"module name of odd length", put32(dump, get32(module_rva + 4 + 20), 7), true, "module 1: name"},
      {"exception with 16 parameters", put32(dump, get32(exception_entry + 8) + 32, 16), true, "16 parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Minidump m;
    std::string error;
    const bool read = ReadMinidump(c.bytes, &m, &error);
    ASSERT_EQ(read, c.readable) << error;
    // An unreadable dump gives its reason in error, a readable one in its warnings; joined, both
    // kinds can be searched in the same way.
    std::string all = error;
    for (const std::string& w : m.warnings) all += w + ";";
    EXPECT_NE(all.find(c.expected), std::string::npos) << all;
  }
}

TEST(MinidumpRead, ExceptionChangesShowInTheSignature) {
  const std::string bytes = test::FixtureBytes();
  const std::string dump = test::EntryData(bytes, "VXCrash.dmp");
  Minidump m;
  std::string error;
  ASSERT_TRUE(ReadMinidump(dump, &m, &error));
  const uint64_t base = m.modules[0].base;
  struct Case {
    uint32_t code;
    uint64_t address;
    std::string text;
  };
  // base + size - 1 is the module's last byte and still counts as inside it, so an end check that
  // is off by one would give a bare address here. HexText with 0 digits adds no leading zeros.
  const Case cases[] = {
      {0xC0000094, base + 0x1000, "Main.exe+0x1000"},
      {0xC00000FD, base + m.modules[0].size - 1, "Main.exe+" + HexText(m.modules[0].size - 1, 0)},
      {0x80000003, 0x10, "0x10"},  // in no module: the address itself
  };
  for (const Case& c : cases) {
    const std::string changed =
        test::WriterArchive({{u"VXCrash.dmp", test::WithException(dump, c.code, c.address)}});
    Report r;
    ASSERT_TRUE(Read(changed, &r, &error)) << error;
    Signature sig;
    uint32_t when = 0;
    ASSERT_TRUE(SignatureOf(r, &sig, &when, &error)) << error;
    EXPECT_EQ(sig.code, c.code);
    EXPECT_EQ(sig.text, c.text);
    ASSERT_FALSE(sig.frames.empty());
    EXPECT_EQ(sig.frames[0], c.text);
  }
}

TEST(MinidumpRead, CodesOfTheCaptureAreNamedAsTheSystemsAre) {
  // Crashes that are not structured exceptions end with the capture's own codes;
  // triage must name them, not leave them blank.
  struct Case {
    uint32_t code;
    const char* name;
  };
  // Terminate and pure call keep the capture's names, while abort and invalid parameter appear
  // under the system's status names. The last code has no name here and must give an empty string,
  // not a wrong neighbour's name.
  const Case cases[] = {
      {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
      {VX_CAPTURE_CODE_TERMINATE, "VX_CAPTURE_CODE_TERMINATE"},
      {VX_CAPTURE_CODE_PURE_CALL, "VX_CAPTURE_CODE_PURE_CALL"},
      {VX_CAPTURE_CODE_ABORT, "STATUS_FATAL_APP_EXIT"},
      {VX_CAPTURE_CODE_INVALID_PARAMETER, "STATUS_INVALID_CRUNTIME_PARAMETER"},
      {0xC0000004, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExceptionName(c.code), c.name) << std::hex << c.code;
}

TEST(MinidumpRead, ProcessStartGivesTheUptime) {
  // Wine's dbghelp records only the process id; Windows also records the process times.
  std::string dump = test::EntryData(test::FixtureBytes(), "VXCrash.dmp");
  auto get32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(dump[at + i])) << (8 * i);
    return v;
  };
  // Unlike put32 in CountsAndRvasAreChecked, this one changes the dump in place, and get32 reads
  // the changed bytes.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) dump[at + i] = static_cast<char>(v >> (8 * i));
  };
  size_t misc = 0;
  for (uint32_t i = 0; i < get32(8); ++i) {
    // Type 15 is the misc info stream; the third field of its directory entry, 8 bytes in, is the
    // stream's offset.
    if (get32(get32(12) + 12 * i) == 15) misc = get32(get32(12) + 12 * i + 8);
  }
  ASSERT_NE(misc, 0u);
  // The flags at 4 say which fields are valid: 1 for the process id at 8, 2 for the times from 12
  // on. Without the second bit the start time written below would not count as recorded.
  put32(misc + 4, 3);                     // process id and times
  // The dump's own time is at 20 in its header. 3725 seconds are 3600 + 2 * 60 + 5, which the text
  // must show as "1h 02m 05s".
  put32(misc + 12, get32(20) - 3725);     // started 1 h 2 min 5 s before the dump
  Report r;
  std::string error;
  ASSERT_TRUE(Read(test::WriterArchive({{u"VXCrash.dmp", dump}}), &r, &error)) << error;
  ASSERT_EQ(r.dumps.size(), 1u);
  EXPECT_EQ(r.dumps[0].dump.process_id, get32(misc + 8));
  const std::string text = ShowText(u"a.vxc", r);
  EXPECT_NE(text.find("Process started:  " + UtcText(get32(20) - 3725) + ", uptime 1h 02m 05s"), std::string::npos)
      << text;
}

TEST(TextRead, ErrorLogLines) {
  struct Case {
    std::u16string text;
    bool odd;
    std::vector<std::u16string> lines;
  };
  // The rules at work: a byte order mark is dropped, spaces and tabs at a line's end are trimmed,
  // an empty line in the middle is kept, and the last line end does not open another line. A last
  // line without a line end still counts.
  const Case cases[] = {
      {u"\uFEFFfirst\r\nsecond  \r\n", false, {u"first", u"second"}},
      {u"only", false, {u"only"}},
      {u"a\r\n\r\nc\r\n", false, {u"a", u"", u"c"}},
      {u"\u00fc\u4e2d\t\r\n", false, {u"\u00fc\u4e2d"}},
      {u"", false, {}},
  };
  for (const Case& c : cases) {
    std::string bytes;
    for (char16_t u : c.text) {
      // Writes UTF-16 with the low byte first, the order the reader expects.
      bytes += static_cast<char>(u & 0xFF);
      bytes += static_cast<char>(u >> 8);
    }
    const ErrorLog log = ReadErrorLog(bytes);
    EXPECT_EQ(log.lines, c.lines) << ToUtf8(c.text);
    EXPECT_FALSE(log.odd_byte);
    // One byte more leaves half a character at the end; this also holds for the empty log, which
    // then has a single byte.
    EXPECT_TRUE(ReadErrorLog(bytes + "x").odd_byte);
  }
}

TEST(TextRead, RegistryCountsOfRandomExportsMatchTheTree) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Gives a number from 0 to bound - 1. The bound must be at least 1, since 0 would wrap to the
    // largest uint32_t.
    vx::test::Chooser choose = [&rng](uint32_t bound) {
      return std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng);
    };
    MemoryRegistry registry;
    auto& top = registry.CreateKey(RegistryRoot::kCurrentUser, u"Software\\R");
    vx::test::FillRandomTree(choose, top, 3, 4);
    vx::test::MemoryFileSystem fs;
    ASSERT_TRUE(ExportRegistryKeyPath(registry, fs, u"HKCU\\Software\\R", u"r.txt"));
    // The expectation is made from the tree in memory and not from the exported text, so the
    // writer and the counting reader are both checked against it.
    const auto expected = vx::test::ExpectedExport(top, u"HKEY_CURRENT_USER\\Software\\R");
    size_t values = 0;
    for (const auto& k : expected) values += k.values.size();
    RegistryCounts counts;
    std::string error;
    ASSERT_TRUE(ReadRegistryCounts(fs.GetString(u"r.txt"), &counts, &error)) << error;
    EXPECT_EQ(counts.keys, expected.size());
    EXPECT_EQ(counts.values, values);
  }
}

TEST(TextRead, RegistryExportFaultsNameTheLine) {
  struct Case {
    std::string text;
    bool ok;
    size_t keys, values;
    const char* expected;
  };
  // A hex value counts once, even when a backslash carries it over to the next line; a line
  // starting with a comma and no such backslash before it is neither key nor value. The bytes C3
  // 28 are not UTF-8, because C3 opens a two-byte character and 28 cannot continue it. Blank lines
  // and a leading byte order mark do not matter, but the version 5 heading is refused.
  const Case cases[] = {
      {"REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"v\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11\r\n\r\n"
       "\"w\"=dword:00000001\r\n",
       true, 1, 2, ""},
      {"REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"v\"=hex:01,02,\\\r\n  03,04\r\n\"w\"=\"x\"\r\n", true, 1, 2, ""},
      {"\xEF\xBB\xBFREGEDIT4\r\n[K]\r\n", true, 1, 0, ""},
      {"Windows Registry Editor Version 5.00\r\n", false, 0, 0, "first line"},
      {"REGEDIT4\r\n\"v\"=\"x\"\r\n", false, 0, 0, "line 2: a value before any key"},
      {"REGEDIT4\r\n[K]\r\n,01,02\r\n", false, 0, 0, "line 3: neither"},
      {"REGEDIT4\r\n[K]\r\n\"v\"=\"\xC3\x28\"\r\n", false, 0, 0, "UTF-8"},
      {"", false, 0, 0, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RegistryCounts counts;
    std::string error;
    EXPECT_EQ(ReadRegistryCounts(c.text, &counts, &error), c.ok) << error;
    // The counts are compared for good exports alone; after a failure just the message is checked.
    if (c.ok) {
      EXPECT_EQ(counts.keys, c.keys);
      EXPECT_EQ(counts.values, c.values);
    } else {
      EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
  }
}

TEST(ReportText, TimesAndNumbers) {
  EXPECT_EQ(UtcText(0), "1970-01-01T00:00:00Z");
  // 2000 is a leap year although it ends a century, because it divides by 400; a date routine with
  // the century rule alone would print 1 March.
  EXPECT_EQ(UtcText(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(UtcText(1797452961), "2026-12-16T20:29:21Z");
  EXPECT_EQ(HexText(0xC0000005, 8), "0xC0000005");
  // With 0 digits the number is as short as it can be, as in the offsets of "Main.exe+0x174E".
  EXPECT_EQ(HexText(0x174E, 0), "0x174E");
  EXPECT_EQ(DurationText(12), "12s");
  EXPECT_EQ(DurationText(250), "4m 10s");
  // 3 * 3600 + 125 is 3 hours, 2 minutes and 5 seconds. Units after the first are padded to two
  // digits, and leading units that are zero are left out, as in "12s".
  EXPECT_EQ(DurationText(3 * 3600 + 125), "3h 02m 05s");
}

}  // namespace
}  // namespace vx::report
