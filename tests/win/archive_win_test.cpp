// The report archive over real Win32 files: a source another program holds
// without any sharing is left out, the others are packed; an archive name that
// cannot be replaced leaves the older report as it was; the file layer cuts and
// renames as SetEndOfFile and MoveFileExW do.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collect/report_item.h"
#include "common/file_io.h"
#include "common/u16.h"
#include "send/archive.h"
#include "send/zip_code_page_win.h"
#include "send/zip_test_reader.h"
#include "tests/win/held_file.h"

namespace vx {
namespace {

std::wstring TempFolder() {
  wchar_t base[MAX_PATH];
  ::GetTempPathW(MAX_PATH, base);
  std::wstring folder = std::wstring(base) + L"vxarchive" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
  ::CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

void Write(const std::wstring& path, const std::string& bytes) {
  auto writer = NativeFileSystem().Create(as_u16(path), Share::None);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Write(bytes.data(), bytes.size()));
  ASSERT_TRUE(writer->Close());
}

TEST(ArchiveWin, SourceHeldWithoutSharingIsSkipped) {
  const std::wstring folder = TempFolder();
  ReportItemList items;
  for (const wchar_t* name : {L"first.log", L"held.dmp", L"last.txt"}) {
    Write(folder + name, std::string(5000, 'x') + ToUtf8(as_u16(name)));
    items.Append(ReportItem{as_u16(folder + name), u"", u"", u"", 1});
  }
  test::HeldFile holder(folder + L"held.dmp", /*exclusive=*/true);
  ASSERT_TRUE(holder.held());
  Win32AnsiCodePage code_page;
  std::u16string archive_path;
  EXPECT_EQ(BuildReportArchive(NativeFileSystem(), code_page, as_u16(folder), u"Main.exe", items, &archive_path), 2);
  EXPECT_EQ(archive_path, as_u16(folder + L"Main.vxc"));

  auto reader = NativeFileSystem().OpenRead(archive_path, Share::ReadWrite);
  ASSERT_TRUE(reader);
  uint64_t size = 0;
  ASSERT_TRUE(reader->Size(&size));
  std::vector<uint8_t> bytes(size);
  size_t got = 0;
  ASSERT_TRUE(reader->Read(bytes.data(), bytes.size(), &got));
  ASSERT_EQ(got, size);
  test::ZipArchiveInfo info;
  std::string error;
  ASSERT_TRUE(test::ReadZipArchive(bytes, &info, &error)) << error;
  ASSERT_EQ(info.entries.size(), 2u);
  EXPECT_EQ(info.entries[0].central.name, "first.log");
  EXPECT_EQ(info.entries[1].central.name, "last.txt");
}

std::string ReadAll(const std::wstring& path) {
  auto reader = NativeFileSystem().OpenRead(as_u16(path), Share::ReadWrite);
  if (!reader) return "<missing>";
  std::string bytes(4096, '\0');
  size_t got = 0;
  reader->Read(bytes.data(), bytes.size(), &got);
  bytes.resize(got);
  return bytes;
}

TEST(ArchiveWin, NameThatCannotBeReplacedKeepsTheOlderReport) {
  const std::wstring folder = TempFolder() + L"taken\\";
  ::CreateDirectoryW(folder.c_str(), nullptr);
  Write(folder + L"VXErrorLog.txt", "error log");
  ReportItemList items;
  items.Append(ReportItem{as_u16(folder + L"VXErrorLog.txt"), u"", u"", u"", 1});
  Win32AnsiCodePage code_page;
  std::u16string archive_path;
  const std::wstring archive = folder + L"Main.vxc";
  const std::wstring building = as_wstring(ArchiveBuildName(as_u16(archive)));

  // A folder of the archive's name (after whatever an earlier run left).
  ::DeleteFileW(archive.c_str());
  ::RemoveDirectoryW(archive.c_str());
  ::DeleteFileW((archive + L".0001").c_str());
  ::RemoveDirectoryW((archive + L".0001").c_str());
  ASSERT_TRUE(::CreateDirectoryW(archive.c_str(), nullptr));
  EXPECT_EQ(BuildReportArchive(NativeFileSystem(), code_page, as_u16(folder), u"Main.exe", items, &archive_path), 0);
  EXPECT_NE(::GetFileAttributesW(archive.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(::GetFileAttributesW(building.c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(::RemoveDirectoryW(archive.c_str()));

  // An older archive that another program holds open.
  Write(archive, "older report");
  {
    test::HeldFile holder(archive, /*exclusive=*/true);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(BuildReportArchive(NativeFileSystem(), code_page, as_u16(folder), u"Main.exe", items, &archive_path),
              0);
    EXPECT_EQ(::GetFileAttributesW(building.c_str()), INVALID_FILE_ATTRIBUTES);
  }
  EXPECT_EQ(ReadAll(archive), "older report");
}

TEST(FileLayerWin, TruncateCutsAndMoveReplacesOnlyWhenAsked) {
  const std::wstring folder = TempFolder();
  const std::wstring a = folder + L"cut.bin";
  auto writer = NativeFileSystem().Create(as_u16(a), Share::None);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Write("0123456789", 10));
  ASSERT_TRUE(writer->Truncate(4));
  EXPECT_EQ(writer->Position(), 4u);
  ASSERT_TRUE(writer->Write("ab", 2));
  ASSERT_TRUE(writer->Close());
  EXPECT_EQ(ReadAll(a), "0123ab");

  const std::wstring b = folder + L"other.bin";
  Write(b, "other");
  EXPECT_FALSE(NativeFileSystem().Move(as_u16(a), as_u16(b), false));
  EXPECT_EQ(ReadAll(b), "other");
  EXPECT_TRUE(NativeFileSystem().Move(as_u16(a), as_u16(b), true));
  EXPECT_EQ(ReadAll(b), "0123ab");
  EXPECT_EQ(ReadAll(a), "<missing>");
}

}  // namespace
}  // namespace vx
