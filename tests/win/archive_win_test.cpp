// The report archive over real Win32 files: a source another program holds
// without any sharing is left out, the others are packed; an archive name that
// cannot be replaced leaves the older report as it was; the file layer cuts and
// renames as SetEndOfFile and MoveFileExW do, and creates a file only at a free name.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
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

// A symbolic link at the name to a file whose content it reads. Wine 8's
// CreateSymbolicLinkW reports success and creates nothing, and Wine refuses
// FSCTL_SET_REPARSE_POINT; there the link is a Unix one, made by the system's ln
// (Wine starts Unix programs), which Wine's file calls meet as Windows meets its links.
bool MakeLink(const std::wstring& link, const std::wstring& target) {
  const std::string content = ReadAll(target);
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      ReadAll(link) == content) {
    return true;
  }
  using UnixFileName = char*(CDECL*)(const wchar_t*);
  auto unix_name = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return false;
  std::wstring command = L"ln -s";
  for (const std::wstring* path : {&target, &link}) {
    char* name = unix_name(path->c_str());
    if (!name) return false;
    command += L" \"" + std::wstring(name, name + strlen(name)) + L"\"";
    ::HeapFree(::GetProcessHeap(), 0, name);
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // Wine does not wait for a Unix program through its handle: poll for the link.
  for (int i = 0; i < 100; ++i) {
    if (ReadAll(link) == content) return true;
    ::Sleep(50);
  }
  return false;
}

TEST(FileLayerWin, CreateNewTakesOnlyANameThatIsFree) {
  const std::wstring folder = TempFolder() + L"new\\";
  ::CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring target = folder + L"target.txt";
  const std::wstring file = folder + L"file.txt";
  Write(file, "older");
  ASSERT_TRUE(::CreateDirectoryW((folder + L"folder").c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
  // A link that leads nowhere once its target is gone: Wine sees no file at its name
  // (nor lists one), so a check for the name finds it free, and a write through the
  // link would create the target.
  const std::wstring link = folder + L"link.txt";
  Write(target, "target");
  ASSERT_TRUE(MakeLink(link, target)) << "no link could be made at " << std::string(link.begin(), link.end());
  ASSERT_TRUE(::DeleteFileW(target.c_str()));
  ASSERT_FALSE(NativeFileSystem().Exists(as_u16(target)));

  // What stands at the name: each must make CreateNew fail and stay as it was.
  struct Case {
    const char* what;
    std::wstring path;
  } cases[] = {{"a file", file}, {"a folder", folder + L"folder"}, {"a link to a file that does not exist", link}};
  for (const Case& c : cases) {
    auto writer = NativeFileSystem().CreateNew(as_u16(c.path), Share::None);
    EXPECT_FALSE(writer) << c.what;
    if (writer) writer->Close();
  }
  EXPECT_EQ(ReadAll(file), "older");
  EXPECT_FALSE(NativeFileSystem().Exists(as_u16(target))) << "a file was created through the link";

  // A free name is created, and written.
  auto writer = NativeFileSystem().CreateNew(as_u16(target), Share::None);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Write("new", 3));
  ASSERT_TRUE(writer->Close());
  EXPECT_EQ(ReadAll(target), "new");
}

// The archive as the report's reader sees it.
test::ZipArchiveInfo ReadArchive(const std::u16string& path) {
  test::ZipArchiveInfo info;
  auto reader = NativeFileSystem().OpenRead(path, Share::ReadWrite);
  EXPECT_TRUE(reader);
  if (!reader) return info;
  uint64_t size = 0;
  EXPECT_TRUE(reader->Size(&size));
  std::vector<uint8_t> bytes(size);
  size_t got = 0;
  EXPECT_TRUE(reader->Read(bytes.data(), bytes.size(), &got));
  std::string error;
  EXPECT_TRUE(test::ReadZipArchive(bytes, &info, &error)) << error;
  return info;
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(ArchiveWin, ModificationTimeBefore1980) {
  // DOS dates start in 1980: such a file's entry says 1980-01-01 00:00 there,
  // while the extended timestamp keeps its real time where 32 bits hold it.
  struct Case {
    const wchar_t* name;
    WORD year;
    int64_t unix_time;  // of the extended timestamp's modification time
  } const cases[] = {
      {L"y1975.log", 1975, 170856000},  // 1975-06-01 12:00:00 UTC
      {L"y1960.log", 1960, 0},          // before 1970: the field's earliest time
  };
  const std::wstring folder = TempFolder() + L"old\\";
  ::CreateDirectoryW(folder.c_str(), nullptr);
  ReportItemList items;
  for (const Case& c : cases) {
    const std::wstring path = folder + c.name;
    Write(path, "an old file");
    SYSTEMTIME when = {};
    when.wYear = c.year;
    when.wMonth = 6;
    when.wDay = 1;
    when.wHour = 12;
    FILETIME time = {};
    ASSERT_TRUE(::SystemTimeToFileTime(&when, &time));
    HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(::SetFileTime(file, &time, &time, &time));
    ::CloseHandle(file);
    items.Append(ReportItem{as_u16(path), u"", u"", u"", 1});
  }
  Win32AnsiCodePage code_page;
  std::u16string archive_path;
  ASSERT_EQ(BuildReportArchive(NativeFileSystem(), code_page, as_u16(folder), u"Main.exe", items, &archive_path), 2);
  const test::ZipArchiveInfo info = ReadArchive(archive_path);
  ASSERT_EQ(info.entries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].year);
    for (const test::ZipHeaderFields* header : {&info.entries[i].central, &info.entries[i].local}) {
      EXPECT_EQ(header->dos_date, (0 << 9) | (1 << 5) | 1);
      EXPECT_EQ(header->dos_time, 0);
      ASSERT_EQ(header->extra.count(0x5455), 1u);
      const std::vector<uint8_t>& stamp = header->extra.at(0x5455);
      ASSERT_GE(stamp.size(), 5u);
      EXPECT_EQ(static_cast<int64_t>(Le32(stamp, 1)), cases[i].unix_time);
    }
  }
}

}  // namespace
}  // namespace vx
