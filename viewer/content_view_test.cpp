/*
 * Checks the text test, the hex dump, the read size, the loader and the key filter against tables
 * of cases and spelled-out results. The pure functions get byte arrays directly, while the loader
 * runs on an in-memory file system where failures can be arranged. SizedFileSystem extends that
 * one to report a chosen size and to cut reads into pieces. Larger dumps are compared with
 * HexDumpText's own output, so the dump format itself rests on the tests that write the lines out.
 */
#include "viewer/content_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/u16.h"
#include "tests/util/memory_fs.h"

namespace vx {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::u16string Latin1(std::string_view ansi) {
  std::u16string out;
  // Going through uint8_t stops sign extension: where char is signed, 0xFC would otherwise become
  // 0xFFFC instead of 0x00FC.
  for (const char c : ansi) out += static_cast<char16_t>(static_cast<uint8_t>(c));
  return out;
}

TEST(IsTextBuffer, FollowsTheStatedRules) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t length;
    int limit;
    uint8_t lowest;
    uint8_t highest;
    bool expected;
  };
  // The letter is 0x78, so in the row with both bounds at 0x78 every byte equals the bounds and
  // only the rule that lowest must be below highest can give false.
  const std::string letters(100, 'x');
  // As signed values 0x80 is -128 and 0xF0 is -16. A range of 0x20 to 0x80 is therefore reversed
  // and refused, while 0x80 to 0x7E runs from -128 to 126 and takes 0xF0.
  const Case cases[] = {
      {"letters", letters, 100, 5, 0x20, 0x7E, true},
      {"zero length", letters, 0, 5, 0x20, 0x7E, false},
      {"zero limit", letters, 100, 0, 0x20, 0x7E, false},
      {"lowest equals highest", letters, 100, 5, 0x78, 0x78, false},
      {"lowest above highest", letters, 100, 5, 0x7E, 0x20, false},
      {"0x80 is below 0x20 when signed", letters, 100, 5, 0x20, 0x80, false},
      {"signed range from 0x80 takes high bytes", std::string(100, '\xF0'), 100, 5, 0x80, 0x7E, true},
      {"control bytes 09..0D are text", std::string("\t\n\v\f\r") + std::string(95, 'a'), 100, 5, 0x20, 0x7E, true},
      {"four non-text bytes pass", std::string("\x01\x08\x0E\x7F") + std::string(96, 'a'), 100, 5, 0x20, 0x7E, true},
      {"five non-text bytes fail", std::string("\x01\x08\x0E\x7F\x1F") + std::string(95, 'a'), 100, 5, 0x20, 0x7E,
       false},
      {"four high bytes pass", std::string("\x80\xA0\xE9\xFF") + std::string(96, 'a'), 100, 5, 0x20, 0x7E, true},
      {"five high bytes fail", std::string("\x80\xA0\xE9\xFF\xC3") + std::string(95, 'a'), 100, 5, 0x20, 0x7E, false},
      {"bytes past the length are not looked at", std::string(100, 'a') + std::string(10, '\0'), 100, 5, 0x20, 0x7E,
       true},
      {"limit one fails at the first non-text byte", "ab\x01", 3, 1, 0x20, 0x7E, false},
      {"examined bytes stop at 10000", std::string(10000, 'a') + std::string(10, '\0'), 10010, 5, 0x20, 0x7E, true},
      {"the 10000th byte still counts", std::string(9995, 'a') + std::string(15, '\0'), 10010, 5, 0x20, 0x7E, false},
  };
  // The two rows of 10010 bytes pin the cut-off. With 9995 letters, offsets 9995 to 9999 hold five
  // zero bytes, just enough to fail; with 10000 letters the zeros start right after the last byte
  // examined.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    // The length comes from the row, not from the string, so a row can hold bytes that must be
    // ignored.
    EXPECT_EQ(IsTextBuffer(p, c.length, c.limit, c.lowest, c.highest), c.expected);
  }
  EXPECT_FALSE(IsTextBuffer(nullptr, 100, 5, 0x20, 0x7E));
}

TEST(HexDumpText, SeventeenBytes) {
  const std::string file = "ABCDEFGHIJKLMNOP\n";
  // 17 / 16 + 1 gives two lines. The newline is the lowest byte of its group, hence 0000000a, and
  // shows as a dot.
  EXPECT_EQ(HexDumpText(reinterpret_cast<const uint8_t*>(file.data()), file.size()),
            u"0x00000000: 44434241 48474645 4c4b4a49 504f4e4d ABCDEFGHIJKLMNOP\r\n"
            u"0x00000010: 0000000a 00000000 00000000 00000000 ................\r\n"
            u"\r\n");
}

TEST(HexDumpText, SixteenBytesGetAZeroLine) {
  // The values sit on both edges of the printable range: 0x20 and 0x7E show as themselves, 0x1F
  // and 0x7F as dots. Since 16 / 16 + 1 is 2, a line of zeros follows the full one.
  const uint8_t bytes[16] = {0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF, 0x41, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(HexDumpText(bytes, 16),
            u"0x00000000: 7e201f00 41ff807f 04030201 08070605 .. ~...A........\r\n"
            u"0x00000010: 00000000 00000000 00000000 00000000 ................\r\n"
            u"\r\n");
}

TEST(HexDumpText, ReadsNothingPastCount) {
  // Under ASan a read past the 3-byte array would be reported.
  const uint8_t bytes[3] = {'a', 'b', 'c'};
  // The missing fourth byte counts as zero, which gives 00636261.
  EXPECT_EQ(HexDumpText(bytes, 3),
            u"0x00000000: 00636261 00000000 00000000 00000000 abc.............\r\n\r\n");
}

TEST(ContentReadSize, UsesTheFull64BitSize) {
  const std::pair<uint64_t, uint32_t> cases[] = {
      {1, 1}, {65535, 65535}, {65536, 65536}, {70000, 65536}, {0x100000000ULL, 65536}, {0x100000005ULL, 65536}};
  for (const auto& [size, expected] : cases) EXPECT_EQ(ContentReadSize(size), expected) << size;
}

TEST(ContentFromBytes, ChoosesTextOrDump) {
  struct Case {
    const char* name;
    std::string file;
    bool hex_dump;
    size_t text_units;  // for text: the shown length
  };
  std::string zero_at_500(700, 'q');
  // Offset 500 lies beyond the 100-byte sample, so the zero byte cannot turn the file into a dump
  // and only ends the text.
  zero_at_500[500] = '\0';
  std::string high_after_sample(100, 'a');
  high_after_sample += std::string(50, '\xFF');
  // 96 letters leave four zero bytes in the sample, which pass, and 95 leave five, which fail. The
  // UTF-16 row has seven non-text bytes: the two of the byte order mark and five zeros. Its length
  // of 12 is given because the literal would otherwise stop at the first zero.
  const Case cases[] = {
      {"96 letters are text", std::string(96, 'a'), false, 96},
      {"95 letters are a dump", std::string(95, 'a'), true, 0},
      {"four high bytes are text", "\xE4\xF6\xFC\xDF" + std::string(96, 'a'), false, 100},
      {"five high bytes are a dump", "\xE4\xF6\xFC\xDF\xE9" + std::string(95, 'a'), true, 0},
      {"bytes after the sample do not matter", high_after_sample, false, 150},
      {"a zero byte at 500 ends the text", zero_at_500, false, 500},
      {"UTF-16 text is a dump", std::string("\xFF\xFEh\0e\0l\0l\0o\0", 12) + std::string(88, 'a'), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer = Bytes(c.file);
    // Pads the bytes as the loader does; the count passed on leaves the padding out.
    buffer.resize(buffer.size() + kContentReadPadding, 0);
    const ItemContent content = ContentFromBytes(buffer.data(), c.file.size(), DecodeWindows1252);
    EXPECT_EQ(content.hex_dump, c.hex_dump);
    if (c.hex_dump) {
      EXPECT_EQ(content.text, HexDumpText(buffer.data(), c.file.size()));
    } else {
      EXPECT_EQ(content.text, DecodeWindows1252(std::string_view(c.file).substr(0, c.text_units)));
    }
  }
}

TEST(ContentFromBytes, DecodesWithTheGivenDecoder) {
  // The literal is split because "\xDFe" would take the letter e as one more hex digit.
  const std::string file = "Gr\xFC\xDF" "e\r\n" + std::string(100, 'x');
  const ItemContent content = ContentFromBytes(reinterpret_cast<const uint8_t*>(file.data()), file.size(), Latin1);
  EXPECT_FALSE(content.hex_dump);
  EXPECT_EQ(content.text, u"Gr\u00FC\u00DFe\r\n" + std::u16string(100, u'x'));
}

class LoadItemContentTest : public ::testing::Test {
 protected:
  test::MemoryFileSystem files_;
  // Starting values that a failed load must leave alone and a successful text load must replace,
  // the flag included.
  ItemContent content_{u"before", true};
};

TEST_F(LoadItemContentTest, FailuresLeaveTheViewUntouched) {
  files_.Put(u"C:\\empty.txt", std::string());
  // 200 letters would load as text, so only the lock can make this file fail.
  files_.Put(u"C:\\locked.txt", std::string(200, 'a'));
  files_.Lock(u"C:\\locked.txt");
  for (const char16_t* path : {u"C:\\missing.txt", u"C:\\empty.txt", u"C:\\locked.txt"}) {
    SCOPED_TRACE(ToUtf8(path));
    EXPECT_FALSE(LoadItemContent(files_, path, DecodeWindows1252, &content_));
    EXPECT_EQ(content_.text, u"before");
    EXPECT_TRUE(content_.hex_dump);
  }
}

TEST_F(LoadItemContentTest, TextFile) {
  files_.Put(u"C:\\a.txt", "line one\r\nline two\r\n" + std::string(100, 'z'));
  ASSERT_TRUE(LoadItemContent(files_, u"C:\\a.txt", DecodeWindows1252, &content_));
  EXPECT_FALSE(content_.hex_dump);
  EXPECT_EQ(content_.text, u"line one\r\nline two\r\n" + std::u16string(100, u'z'));
}

TEST_F(LoadItemContentTest, LargeFileShowsItsFirst65536BytesAsA4097LineDump) {
  std::vector<uint8_t> data(70000);
  // The first five bytes are 1, 8, 15, 22 and 29, all outside the text ranges, so the test already
  // fails there and a dump is built.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  files_.Put(u"C:\\big.dmp", data);
  ASSERT_TRUE(LoadItemContent(files_, u"C:\\big.dmp", DecodeWindows1252, &content_));
  EXPECT_TRUE(content_.hex_dump);
  // 65536 / 16 + 1 = 4097 lines of 66 characters, plus the closing line end of 2.
  EXPECT_EQ(content_.text.size(), 270404u);
  // The data goes on past 65536, yet the last line must be zeros, as the dump treats positions
  // from count on as zero.
  EXPECT_EQ(content_.text, HexDumpText(data.data(), 65536));
  const std::u16string last_line = u"0x00010000: 00000000 00000000 00000000 00000000 ................\r\n\r\n";
  EXPECT_EQ(content_.text.substr(content_.text.size() - last_line.size()), last_line);
  size_t lines = 0;
  for (size_t pos = content_.text.find(u"\r\n0x"); pos != std::u16string::npos; pos = content_.text.find(u"\r\n0x", pos + 1))
    ++lines;
  // The search finds the line ends that another line follows, so the first line is added here.
  EXPECT_EQ(lines + 1, 4097u);
}

// A file whose reader reports a chosen 64-bit size and serves its bytes in
// small pieces, the way a slow device may.
class SizedFileSystem : public test::MemoryFileSystem {
 public:
  // Stays 0 until a test sets it, and the loader refuses a size of 0.
  uint64_t reported_size = 0;
  // At this size the loader needs at least 66 reads for 65536 bytes, the last asking for 536.
  size_t piece = 1000;
  bool fail_reads = false;

  std::unique_ptr<FileReader> OpenRead(const std::u16string& path, Share share) override {
    auto inner = MemoryFileSystem::OpenRead(path, share);
    if (!inner) return nullptr;
    return std::make_unique<Reader>(std::move(inner), this);
  }

 private:
  class Reader : public FileReader {
   public:
    // The reader keeps a plain pointer to the file system, which must outlive it, and looks up the
    // settings on each call.
    Reader(std::unique_ptr<FileReader> inner, SizedFileSystem* owner) : inner_(std::move(inner)), owner_(owner) {}
    bool Read(void* buffer, size_t n, size_t* got) override {
      if (owner_->fail_reads) return false;
      return inner_->Read(buffer, std::min(n, owner_->piece), got);
    }
    bool Size(uint64_t* size) override {
      *size = owner_->reported_size;
      return true;
    }

   private:
    std::unique_ptr<FileReader> inner_;
    SizedFileSystem* owner_;
  };
};

TEST(LoadItemContent, ReadsByTheFull64BitSizeInPieces) {
  SizedFileSystem files;
  // 0x90 is negative as a signed byte, so the whole sample counts as non-text.
  std::vector<uint8_t> data(70000, 0x90);
  files.Put(u"C:\\huge.dmp", data);
  // 4 GiB + 5 bytes: its low 32 bits alone would ask for only 5 bytes.
  files.reported_size = 0x100000005ULL;
  ItemContent content;
  ASSERT_TRUE(LoadItemContent(files, u"C:\\huge.dmp", DecodeWindows1252, &content));
  EXPECT_EQ(content.text, HexDumpText(data.data(), 65536));
  // Exactly 4 GiB: its low 32 bits are 0, yet the file is not empty.
  files.reported_size = 0x100000000ULL;
  ASSERT_TRUE(LoadItemContent(files, u"C:\\huge.dmp", DecodeWindows1252, &content));
  EXPECT_EQ(content.text.size(), 270404u);
}

TEST(LoadItemContent, FailedOrEmptyReadShowsNothing) {
  SizedFileSystem files;
  files.Put(u"C:\\a.txt", std::string(200, 'a'));
  ItemContent content{u"before", false};
  // A size above 0 takes the loader past its empty-file check, so the failure comes from reading.
  files.reported_size = 200;
  files.fail_reads = true;
  EXPECT_FALSE(LoadItemContent(files, u"C:\\a.txt", DecodeWindows1252, &content));
  // A file that shrank to nothing after its size was taken.
  files.fail_reads = false;
  // The reported size is still 200, so the loader goes on to read and ends with a count of 0.
  files.Put(u"C:\\a.txt", std::string());
  EXPECT_FALSE(LoadItemContent(files, u"C:\\a.txt", DecodeWindows1252, &content));
  EXPECT_EQ(content.text, u"before");
}

TEST(ContentViewSwallowsKey, FollowsTheKeyTable) {
  struct Range {
    unsigned first;
    unsigned last;
    bool swallowed_without_control;
    bool swallowed_with_control;
  };
  // Only 0x43 depends on the Control key; the other rows give the same answer in both columns.
  const Range ranges[] = {
      {0x00, 0x07, false, false}, {0x08, 0x08, true, true},   {0x09, 0x1F, false, false},
      {0x20, 0x20, true, true},   {0x21, 0x2D, false, false}, {0x2E, 0x2E, true, true},
      {0x2F, 0x2F, false, false}, {0x30, 0x42, true, true},   {0x43, 0x43, true, false},
      {0x44, 0x5A, true, true},   {0x5B, 0x5F, false, false}, {0x60, 0x6F, true, true},
      {0x70, 0xB7, false, false}, {0xB8, 0xFF, true, true},
  };
  unsigned next = 0;
  for (const Range& r : ranges) {
    // Each range must start right after the one before. A gap or overlap stops the test here.
    ASSERT_EQ(r.first, next) << "ranges must cover every code once";
    for (unsigned key = r.first; key <= r.last; ++key) {
      EXPECT_EQ(ContentViewSwallowsKey(key, false), r.swallowed_without_control) << std::hex << key;
      EXPECT_EQ(ContentViewSwallowsKey(key, true), r.swallowed_with_control) << std::hex << key;
    }
    next = r.last + 1;
  }
  // Ending at 0x100 shows that the ranges reached 0xFF.
  EXPECT_EQ(next, 0x100u);
}

}  // namespace
}  // namespace vx
