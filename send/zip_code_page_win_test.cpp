#include "send/zip_code_page_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "common/file_io.h"
#include "common/scoped_win.h"
#include "common/u16.h"
#include "send/archive.h"
#include "send/zip_test_reader.h"

namespace vx {
namespace {

TEST(Win32AnsiCodePage, AsciiIsExact) {
  Win32AnsiCodePage cp;
  std::string out;
  bool lossy = true;
  ASSERT_TRUE(cp.Encode(u"VXErrorLog.txt", &out, &lossy));
  EXPECT_EQ(out, "VXErrorLog.txt");
  EXPECT_FALSE(lossy);
  ASSERT_TRUE(cp.Encode(u"", &out, &lossy));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(lossy);
}

TEST(Win32AnsiCodePage, CharacterOutsideEveryAnsiCodePageIsLossy) {
  if (GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page is UTF-8";
  Win32AnsiCodePage cp;
  std::string out;
  bool lossy = false;
  ASSERT_TRUE(cp.Encode(u"a\U0001F600.txt", &out, &lossy));
  EXPECT_TRUE(lossy);
  EXPECT_EQ(out.substr(0, 1), "a");
  EXPECT_EQ(out.substr(out.size() - 4), ".txt");
}

// Where the system code page is Windows-1252, the portable table is the oracle.
TEST(Win32AnsiCodePage, AgreesWithWindows1252Table) {
  if (GetACP() != 1252) GTEST_SKIP() << "ANSI code page " << GetACP();
  const char16_t* cases[] = {u"caf\u00e9 \u20ac \u2122.txt", u"\u00c4\u00d6\u00dc\u00df", u"\u0160\u017d\u0178",
                             u"\u041e\u0442\u0447\u0451\u0442.txt", u"\u0101bc", u"\u4e2d\u6587"};
  Win32AnsiCodePage win;
  Windows1252CodePage table;
  for (const char16_t* text : cases) {
    SCOPED_TRACE(ToUtf8(text));
    std::string a, b;
    bool lossy_a = false, lossy_b = false;
    ASSERT_TRUE(win.Encode(text, &a, &lossy_a));
    ASSERT_TRUE(table.Encode(text, &b, &lossy_b));
    EXPECT_EQ(lossy_a, lossy_b);
    // Best-fit mappings may differ from the table's '?', so bytes agree only for exact texts.
    if (!lossy_b) {
      EXPECT_EQ(a, b);
    }
  }
}


// The archive build over the real file layer: the archive is held without
// sharing while written, a source held open by another program for writing is
// still packed, and the result reads back with the ANSI name.
TEST(Win32ReportArchive, BuildsOverWin32Files) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  const std::u16string folder = as_u16(temp) + u"vx_zip_win_test\\";
  CreateDirectoryW(as_wcstr(folder), nullptr);
  const std::u16string source = folder + u"caf\u00e9.log";
  const std::string data(100000, 'x');
  {
    ScopedFile f(CreateFileW(as_wcstr(source), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(f);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(f.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  }
  // Another program still writing the file, sharing it as a log writer does.
  ScopedFile writer(CreateFileW(as_wcstr(source), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer);

  ReportItemList items;
  ReportItem item;
  item.path = source;
  items.Append(item);
  Win32AnsiCodePage cp;
  std::u16string archive;
  ASSERT_EQ(BuildReportArchive(NativeFileSystem(), cp, folder, u"Main.exe", items, &archive), 1);
  EXPECT_EQ(archive, folder + u"Main.vxc");

  ScopedFile in(CreateFileW(as_wcstr(archive), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(in);
  std::vector<uint8_t> bytes(1 << 20);
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(in.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr));
  bytes.resize(got);
  test::ZipArchiveInfo info;
  std::string error;
  ASSERT_TRUE(test::ReadZipArchive(bytes, &info, &error)) << error;
  ASSERT_EQ(info.entries.size(), 1u);
  std::vector<uint8_t> out;
  ASSERT_TRUE(test::ReadZipEntryData(test::MemoryBytes(bytes), info.entries[0], &out, &error)) << error;
  EXPECT_EQ(std::string(out.begin(), out.end()), data);
  if (GetACP() == 1252) {
    EXPECT_EQ(info.entries[0].central.name, "caf\xe9.log");
  }

  // While a writer holds the archive, nobody else can open it.
  ZipWriter zip(NativeFileSystem(), cp);
  ASSERT_TRUE(zip.Create(archive + u"2"));
  ScopedFile other(CreateFileW(as_wcstr(archive + u"2"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(other);
  EXPECT_TRUE(zip.Close());

  in.reset();
  writer.reset();
  for (const std::u16string& p : {source, archive, archive + u"2"}) DeleteFileW(as_wcstr(p));
  RemoveDirectoryW(as_wcstr(folder));
}

}  // namespace
}  // namespace vx
