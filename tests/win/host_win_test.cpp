// The host stand-ins and the INI reading over the real Win32 calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "collect/collect_win.h"
#include "collect/config.h"
#include "collect/file_items.h"
#include "common/u16.h"
#include "host/host.h"
#include "tests/win/held_file.h"

namespace {

// The process id and tick count keep runs apart. GetTempPathW ends its result with a backslash, so
// none is added before the name; the returned folder has none at the end, and callers put one
// before each file name.
std::wstring TempFolder() {
  wchar_t base[MAX_PATH];
  ::GetTempPathW(MAX_PATH, base);
  std::wstring folder = std::wstring(base) + L"vxhost" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                        std::to_wstring(::GetTickCount());
  ::CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

// Returns void because ASSERT_NE needs that. A failed assertion leaves only this helper, and the
// calling test runs on. An existing file is replaced, and the handle is closed before the code
// under test opens the path.
void WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE f = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ::WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(f);
}

// Writes each unit low byte first whatever the host's byte order: u'A' (0x0041) becomes the bytes
// 41 00.
std::string Utf16LeWithBom(const std::u16string& text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Sets an environment variable for the enclosing scope. The destructor deletes the variable rather
// than restoring an earlier value, and only the name's pointer is kept, so the name must outlive
// the object; the tests pass literals.
class EnvVar {
 public:
  EnvVar(const wchar_t* name, const std::wstring& value) : name_(name) { ::SetEnvironmentVariableW(name, value.c_str()); }
  ~EnvVar() { ::SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

// Longer than the 1989 characters that the INI test expects back, so that the cut shows.
const std::u16string kLong(2500, u'x');

TEST(IniConfigSource, AnsiAndUtf16FilesGiveTheSameValues) {
  const std::wstring folder = TempFolder();
  // The address carries quotes and trailing blanks, File001 has blanks on both sides, and the
  // subfolder value ends in a backslash that must survive.
  const std::u16string body = u"[Email]\r\nAddress = \"SMTP:help@example.org\"  \r\n[Log]\r\nsubfolder=Logs\\\r\n"
                              u"[FilesToAdd]\r\nFile001=  a.txt, A file, Text  \r\nFile002=" + kLong + u"\r\n";
  const std::wstring ansi = folder + L"\\ansi.ini", wide = folder + L"\\wide.ini";
  WriteBytes(ansi, vx::ToUtf8(body));  // ASCII only, so also the ANSI form
  WriteBytes(wide, Utf16LeWithBom(body));
  for (const std::wstring& path : {ansi, wide}) {
    vx::IniConfigSource ini(vx::as_u16(path));
    // Blanks around the value and one pair of enclosing quotes go; names match without case.
    EXPECT_EQ(ini.Read(u"email", u"ADDRESS", u"def"), u"SMTP:help@example.org");
    EXPECT_EQ(ini.Read(u"Log", u"SubFolder", u""), u"Logs\\");
    EXPECT_EQ(ini.Read(u"FilesToAdd", u"File001", u""), u"a.txt, A file, Text");
    // 2500 characters go in and the first 1989 come back, the same count for the one-byte and the
    // two-byte file.
    EXPECT_EQ(ini.Read(u"FilesToAdd", u"File002", u""), kLong.substr(0, 1989));
    EXPECT_EQ(ini.Read(u"FilesToAdd", u"File003", u"dflt"), u"dflt");
    EXPECT_EQ(ini.Read(u"Missing", u"Key", u""), u"");
  }
  // This file was never written, so the lookup has to end at the default address instead of
  // failing.
  vx::IniConfigSource none(vx::as_u16(folder + L"\\none.ini"));
  EXPECT_EQ(vx::ReadMailAddress(none, u"SMTP:x@y"), vx::DefaultMailAddress());
}

// The defaults are checked before the EnvVar objects exist, since those change the answers until
// the test ends. The program folder comes back without a closing backslash, the log and settings
// folders with one.
TEST(HostFolders, DefaultsAndOverrides) {
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring exe_folder(exe);
  exe_folder.erase(exe_folder.find_last_of(L'\\'));
  EXPECT_EQ(CVxEnvironment::GetFolderPath(kProgramFolder, kFolderDefault), exe_folder);

  const std::wstring log = CVxEnvironment::GetFolderPath(kLogFolder, kFolderDefault);
  EXPECT_EQ(log.back(), L'\\');
  EXPECT_NE(log.find(L"\\Corvane\\Logs\\"), std::wstring::npos);
  const std::wstring settings = CVxEnvironment::GetFolderPath(kSettingsFolder, kFolderDefault);
  EXPECT_NE(settings.find(L"\\Corvane\\"), std::wstring::npos);

  const std::wstring folder = TempFolder();
  const std::wstring new_logs = folder + L"\\new\\logs";  // created on demand
  // Each override is given in the opposite form to the one expected back: the program folder with
  // a closing backslash, the other two without.
  EnvVar program(L"VX_PROGRAM_FOLDER", folder + L"\\");
  EnvVar logs(L"VX_LOG_FOLDER", new_logs);
  EnvVar settings_env(L"VX_SETTINGS_FOLDER", folder);
  EXPECT_EQ(CVxEnvironment::GetFolderPath(kProgramFolder, kFolderDefault), folder);
  EXPECT_EQ(CVxEnvironment::GetFolderPath(kLogFolder, kFolderDefault), new_logs + L"\\");
  EXPECT_NE(::GetFileAttributesW(new_logs.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(CVxEnvironment::GetFolderPath(kSettingsFolder, kFolderDefault), folder + L"\\");

  // Log records land in the log folder, one line each.
  CVxEnvironment::Log(193, "Wed Dec 16 10:00:00 2026", "Dlg", 132, "CDlg::OnInitDialog");
  // The folder is new, so the record just logged is the first line. The file is opened in text
  // mode, so the line compares without its line ending.
  std::ifstream in(vx::ToUtf8(vx::as_u16(new_logs + L"\\VXCrashReport.log")));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "193\tWed Dec 16 10:00:00 2026\tDlg\t132\tCDlg::OnInitDialog");
}

TEST(HostLibrary, PathJoinVersionAndStrings) {
  EXPECT_EQ(vxlib::VLAppendFilename(L"C:\\A", L"b.ini", nullptr), L"C:\\A\\b.ini");
  EXPECT_EQ(vxlib::VLAppendFilename(L"C:\\A\\", L"b.ini", nullptr), L"C:\\A\\b.ini");
  wchar_t version[100] = {};
  VXGetFullProductVersion(version, 100);
  EXPECT_GT(std::wcslen(version), 0u);
  // Room for three characters and the terminator: a longer version must be cut to fit and still be
  // terminated.
  wchar_t tiny[4];
  VXGetFullProductVersion(tiny, 4);
  EXPECT_EQ(std::wcslen(tiny), 3u);
  // The resource library lies beside the test; five texts fetched one after another all
  // stay valid (the details dialog holds the five column headers at once).
  const wchar_t* texts[5];
  // All five are fetched before the first comparison. If the calls shared one buffer, every
  // pointer would show the last text, "Size".
  for (int i = 0; i < 5; ++i) texts[i] = GetStringResource(2319 + i);
  const wchar_t* expected[5] = {L"Send", L"File Name", L"Description", L"Type", L"Size"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(texts[i], expected[i]);
  // A missing resource gives an empty text, never null.
  const wchar_t* missing = GetStringResource(2399);
  ASSERT_NE(missing, nullptr);
  EXPECT_STREQ(missing, L"");
}

TEST(SizeText, ThousandsOfKilobytesAreGroupedAsTheSystemLocaleSays) {
  // The system itself is the oracle for the separator.
  wchar_t separator[8] = {};
  ASSERT_GT(::GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_STHOUSAND, separator, 8), 0);
  const std::u16string sep = vx::as_u16(separator);
  // 999 KB is the largest size without a separator and 1000 KB the smallest with one. The last two
  // have a remainder: 1258291 / 1024 is about 1228.8 and gives 1229, and 12345 KB plus 700 bytes
  // gives 12346. Both remainders exceed half a kilobyte, so these cases don't tell rounding up
  // from rounding to nearest.
  struct Case {
    uint64_t bytes;
    std::u16string text;
  } const cases[] = {
      {999 * 1024, u"999 KB"},
      {1000 * 1024, u"1" + sep + u"000 KB"},
      {1258291, u"1" + sep + u"229 KB"},
      {12345 * 1024 + 700, u"12" + sep + u"346 KB"},
  };
  const std::wstring folder = TempFolder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::wstring path = folder + L"\\sized.bin";
    // The file really has that many bytes, about 12.6 million in the last case, because the size
    // is read from disk.
    WriteBytes(path, std::string(static_cast<size_t>(c.bytes), 'x'));
    std::u16string size_text;
    ASSERT_TRUE(vx::FormatFileSizeText(vx::as_u16(path), &size_text));
    EXPECT_EQ(size_text, c.text);
    ::DeleteFileW(path.c_str());
  }
}

TEST(ErrorLog, FileHeldWithoutSharingByAnotherProcessIsListedWithoutLines) {
  const std::wstring folder = TempFolder();
  const std::wstring log = folder + L"\\VXErrorLog.txt";
  WriteBytes(log, Utf16LeWithBom(u"line one\r\nline two\r\n"));

  // Marker values: they show that a failed read leaves the caller's lines untouched rather than
  // clearing them.
  std::u16string lines[2] = {u"keep1", u"keep2"};
  {
    // Not exclusive: the holder shares reading and writing, but has write access itself, so an
    // open that doesn't share writing is refused. Reading the lines fails on that, while the size
    // can still be read.
    vx::test::HeldFile holder(log, false);
    ASSERT_TRUE(holder.held());

    vx::ReadErrorLogLines(vx::NativeFileSystem(), vx::as_u16(log), lines);
    EXPECT_EQ(lines[0], u"keep1");
    EXPECT_EQ(lines[1], u"keep2");
    std::u16string size_text;
    EXPECT_TRUE(vx::FormatFileSizeText(vx::as_u16(log), &size_text));  // opened with read/write sharing
    EXPECT_FALSE(size_text.empty());
  }
  // The holder's destructor has closed its input and waited for the process to exit, so the same
  // call now gets the file.
  vx::ReadErrorLogLines(vx::NativeFileSystem(), vx::as_u16(log), lines);
  // The byte order mark is not stripped; it stays as the first character of the first line.
  EXPECT_EQ(lines[0], u"\ufeffline one");
  EXPECT_EQ(lines[1], u"line two");
}

}  // namespace
