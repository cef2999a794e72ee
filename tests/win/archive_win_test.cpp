// The report archive over real Win32 files: a source another program holds
// without any sharing is left out, the others are packed.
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

}  // namespace
}  // namespace vx
