// SendMapiMail against the recording MAPI32.dll, each case in a fresh process
// (mapi_probe.exe copied into a scratch folder beside one variant of the
// double), so that every case loads the library the way the sender does and
// a fault that escaped the guard would only end the probe. Also the guard
// itself, in this process.
#include <windows.h>

#include <mapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/u16.h"
#include "send/mapi_guard_win.h"
#include "send/mapi_win.h"

namespace {

using Record = std::map<std::string, std::string>;

std::wstring Folder(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

std::wstring BuildDir() {
  wchar_t exe[MAX_PATH * 4] = {};
  ::GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
  return Folder(Folder(exe));  // <build>\tests\this.exe
}

std::string ReadFileBytes(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string Utf8(const std::wstring& text) { return vx::ToUtf8(vx::as_u16(text)); }

// The double's quoting: printable ASCII as is, every other byte as \xHH.
std::string Quoted(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7E && b != '"' && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out + "\"";
}
std::string QuotedWide(const std::wstring& text) { return Quoted(Utf8(text)); }
std::string QuotedAnsi(const std::wstring& text) {
  const int n = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string ansi(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, ansi.data(), n, nullptr, nullptr);
  ansi.resize(static_cast<size_t>(n) - 1);
  return Quoted(ansi);
}

std::wstring ResourceText(UINT id) {
  const std::wstring dll = BuildDir() + L"\\bin\\VXCrashReportRes.dll";
  HMODULE module = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  const wchar_t* text = nullptr;
  const int n = module ? ::LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0) : 0;
  std::wstring out = n > 0 ? std::wstring(text, n) : std::wstring();
  if (module) ::FreeLibrary(module);
  return out;
}

// Sets an environment variable for the child processes started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t buffer[32768];
    const DWORD n = ::GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
    if (n > 0 && n < std::size(buffer)) old_ = std::wstring(buffer, n);
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// Wine loads its own mapi32 instead of a MAPI32.dll beside the program unless
// told otherwise. Its loader takes WINEDLLOVERRIDES only from the environment
// the first Wine process started with, so a child is configured through the
// per-program registry settings instead, which the child reads at start-up.
// Harmless on Windows, which loads the DLL beside the program anyway.
class ScopedProbeOverride {
 public:
  explicit ScopedProbeOverride(const wchar_t* load_order) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      ::RegSetValueExW(key, L"mapi32", 0, REG_SZ, reinterpret_cast<const BYTE*>(load_order),
                       static_cast<DWORD>((wcslen(load_order) + 1) * sizeof(wchar_t)));
      ::RegCloseKey(key);
    }
  }
  ~ScopedProbeOverride() { ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\mapi_probe.exe"); }
  ScopedProbeOverride(const ScopedProbeOverride&) = delete;
  ScopedProbeOverride& operator=(const ScopedProbeOverride&) = delete;

 private:
  static constexpr const wchar_t* kKey = L"Software\\Wine\\AppDefaults\\mapi_probe.exe\\DllOverrides";
};

struct Mail {
  std::optional<std::wstring> address = L"SMTP:help@corvane.example";
  std::optional<std::wstring> display_name = L"Corvane Error Report";
  std::optional<std::wstring> subject = L"Error report (Product Version: 8.2.0.1417) - Access violation";
  std::optional<std::wstring> note = L"It crashed when I saved.\r\nSecond line.";
  std::optional<std::wstring> attachment = L"C:\\Users\\u\\Logs\\Main.vxc";
};

struct ProbeRun {
  DWORD exit_code = 0;
  std::vector<std::map<std::string, std::string>> calls;  // the probe's view after each call
  std::vector<Record> records;                            // what the double received, one per call
  std::vector<std::string> message_boxes;                 // "caption\ttext"
};

enum class Library { kFull, kAnsiOnly, kWideOnly, kNone, kAbsent };

class MapiSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(static_cast<DWORD>(std::size(temp)), temp);
    static int counter = 0;
    folder_ = std::wstring(temp) + L"vx_mapi_test_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
              std::to_wstring(++counter);
    ASSERT_TRUE(::CreateDirectoryW(folder_.c_str(), nullptr));
  }
  void TearDown() override {
    for (const wchar_t* name : {L"mapi_probe.exe", L"VXCrashReportRes.dll", L"MAPI32.dll", L"input.bin",
                                L"output.txt", L"record.txt", L"boxes.txt"})
      ::DeleteFileW((folder_ + L"\\" + name).c_str());
    ::RemoveDirectoryW(folder_.c_str());
  }

  // Runs the probe beside the chosen library, with the given load order for
  // mapi32 ("native,builtin": ours when present; "": none at all).
  ProbeRun Send(const Mail& mail, Library library, const wchar_t* result = L"success", int calls = 1,
                const wchar_t* mapi_load_order = L"native,builtin", int pump_ms = 0) {
    const std::wstring build = BuildDir();
    EXPECT_TRUE(::CopyFileW((build + L"\\tests\\mapi_probe.exe").c_str(), (folder_ + L"\\mapi_probe.exe").c_str(),
                            FALSE));
    EXPECT_TRUE(::CopyFileW((build + L"\\bin\\VXCrashReportRes.dll").c_str(),
                            (folder_ + L"\\VXCrashReportRes.dll").c_str(), FALSE));
    static const std::map<Library, const wchar_t*> kVariant = {{Library::kFull, L"full"},
                                                              {Library::kAnsiOnly, L"ansi_only"},
                                                              {Library::kWideOnly, L"wide_only"},
                                                              {Library::kNone, L"none"}};
    if (library != Library::kAbsent) {
      const std::wstring dll = build + L"\\mapi_variants\\" + kVariant.at(library) + L"\\MAPI32.dll";
      EXPECT_TRUE(::CopyFileW(dll.c_str(), (folder_ + L"\\MAPI32.dll").c_str(), FALSE));
    }

    std::wstring input;
    for (const auto* text : {&mail.address, &mail.display_name, &mail.subject, &mail.note, &mail.attachment}) {
      if (!input.empty() || text != &mail.address) input += L'\x01';
      input += text->has_value() ? **text : std::wstring(L"\x02");
    }
    std::ofstream((folder_ + L"\\input.bin").c_str(), std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 2));

    const std::wstring record = folder_ + L"\\record.txt";
    const std::wstring boxes = folder_ + L"\\boxes.txt";
    const std::wstring output = folder_ + L"\\output.txt";
    for (const std::wstring& file : {record, boxes, output}) ::DeleteFileW(file.c_str());
    ScopedProbeOverride override_mapi(mapi_load_order);
    ScopedEnv env_record(L"VX_MAPI_RECORD", record);
    ScopedEnv env_result(L"VX_MAPI_RESULT", result);
    ScopedEnv env_boxes(L"VX_MESSAGEBOX_LOG", boxes);

    std::wstring command = L"\"" + folder_ + L"\\mapi_probe.exe\" \"" + folder_ + L"\\input.bin\" \"" + output +
                           L"\" " + std::to_wstring(calls) + L" " + std::to_wstring(pump_ms);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    ProbeRun run;
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder_.c_str(), &startup,
                          &process)) {
      ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
      return run;
    }
    if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
      // A probe stuck in a fault must not keep the test (and the pipes it inherited) waiting.
      ADD_FAILURE() << "the probe did not end in time";
      ::TerminateProcess(process.hProcess, 99);
      ::WaitForSingleObject(process.hProcess, 10000);
    }
    ::GetExitCodeProcess(process.hProcess, &run.exit_code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);

    for (const std::string& line : Lines(ReadFileBytes(output))) {
      const size_t eq = line.find('=');
      if (line.rfind("result=", 0) == 0) run.calls.emplace_back();
      if (!run.calls.empty() && eq != std::string::npos) run.calls.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const std::string& line : Lines(ReadFileBytes(record))) {
      if (line.rfind("entry=", 0) == 0) run.records.emplace_back();
      const size_t eq = line.find('=');
      if (!run.records.empty() && eq != std::string::npos)
        run.records.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
    run.message_boxes = Lines(ReadFileBytes(boxes));
    return run;
  }

  static void ExpectWindowRestored(const std::map<std::string, std::string>& call) {
    EXPECT_EQ(call.at("enabled"), "1");
    EXPECT_EQ(call.at("capture_released"), "1");
    EXPECT_EQ(call.at("active"), "1");
    EXPECT_EQ(call.at("focus"), "1");
  }

  std::wstring folder_;
};

TEST_F(MapiSendTest, PassesEveryFieldAsTabled) {
  const Mail mail;
  const ProbeRun run = Send(mail, Library::kFull);
  ASSERT_EQ(run.exit_code, 0u);
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0].at("result"), "1");
  ExpectWindowRestored(run.calls[0]);
  EXPECT_EQ(run.calls[0].at("mapi_loaded"), "0");
  ASSERT_EQ(run.records.size(), 1u);
  const Record expected = {
      {"entry", "MAPISendMailW"},
      {"session", "0"},
      {"ui_param", "window"},
      {"ui_enabled", "0"},
      {"focus_none", "1"},
      {"flags", "9"},
      {"reserved", "0"},
      {"message", "set"},
      {"message.ulReserved", "0"},
      {"message.lpszSubject", QuotedWide(*mail.subject)},
      {"message.lpszNoteText", QuotedWide(*mail.note)},
      {"message.lpszMessageType", "null"},
      {"message.lpszDateReceived", "null"},
      {"message.lpszConversationID", "null"},
      {"message.flFlags", "0"},
      {"message.lpOriginator", "null"},
      {"message.nRecipCount", "1"},
      {"message.lpRecips", "set"},
      {"recip[0].ulReserved", "0"},
      {"recip[0].ulRecipClass", "1"},
      {"recip[0].lpszName", "\"Corvane Error Report\""},
      {"recip[0].lpszAddress", "\"SMTP:help@corvane.example\""},
      {"recip[0].ulEIDSize", "0"},
      {"recip[0].lpEntryID", "null"},
      {"message.nFileCount", "1"},
      {"message.lpFiles", "set"},
      {"file[0].ulReserved", "0"},
      {"file[0].flFlags", "0"},
      {"file[0].nPosition", "4294967295"},
      {"file[0].lpszPathName", "\"C:\\x5CUsers\\x5Cu\\x5CLogs\\x5CMain.vxc\""},
      {"file[0].lpszFileName", "\"Main.vxc\""},
      {"file[0].lpFileType", "null"},
      {"file[0].size_at_call", "missing"},  // the example path names no file
      {"result", "success"},
  };
  // The capture that SendMapiMail takes before disabling the window is gone
  // while the client runs: disabling sends WM_CANCELMODE, whose default
  // handling releases it. Only the disabled window and the focus matter.
  Record received = run.records[0];
  received.erase("ui_capture");
  EXPECT_EQ(received, expected);
}

TEST_F(MapiSendTest, EmptyTextsBecomeNullsAndMissingParts) {
  struct Case {
    const char* name;
    Mail mail;
    Record expected;  // the fields that differ from the full message
  };
  auto with = [](auto change) {
    Mail m;
    change(m);
    return m;
  };
  const Case cases[] = {
      {"empty attachment: no file",
       with([](Mail& m) { m.attachment = L""; }),
       {{"message.nFileCount", "0"}, {"message.lpFiles", "null"}}},
      {"null attachment: no file",
       with([](Mail& m) { m.attachment.reset(); }),
       {{"message.nFileCount", "0"}, {"message.lpFiles", "null"}}},
      {"empty note: null", with([](Mail& m) { m.note = L""; }), {{"message.lpszNoteText", "null"}}},
      {"null note: null", with([](Mail& m) { m.note.reset(); }), {{"message.lpszNoteText", "null"}}},
      {"empty subject: null", with([](Mail& m) { m.subject = L""; }), {{"message.lpszSubject", "null"}}},
      {"empty display name: null", with([](Mail& m) { m.display_name = L""; }), {{"recip[0].lpszName", "null"}}},
      {"path without a backslash is path and name",
       with([](Mail& m) { m.attachment = L"Main.vxc"; }),
       {{"file[0].lpszPathName", "\"Main.vxc\""}, {"file[0].lpszFileName", "\"Main.vxc\""}}},
      {"address without SMTP: unchanged",
       with([](Mail& m) { m.address = L"help@corvane.example"; }),
       {{"recip[0].lpszAddress", "\"help@corvane.example\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun run = Send(c.mail, Library::kFull);
    ASSERT_EQ(run.records.size(), 1u);
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].at("result"), "1");
    for (const auto& [key, value] : c.expected) {
      ASSERT_EQ(run.records[0].count(key), 1u) << key;
      EXPECT_EQ(run.records[0].at(key), value) << key;
    }
    if (c.expected.count("message.lpFiles")) {
      EXPECT_EQ(run.records[0].count("file[0].lpszPathName"), 0u);
    }
  }
}

TEST_F(MapiSendTest, UnicodeEntryPointCarriesTextOutsideTheAnsiCodePage) {
  Mail mail;
  mail.note = L"\x0391\x03C0\x03CC\x03C4\x03BF\x03BC\x03B7 \x03B4\x03B9\x03B1\x03BA\x03BF\x03C0\x03AE / "
              L"\x7A0B\x5E8F\x5D29\x6E83\x4E86 \U0001F4A5";
  mail.subject = L"Error report (Product Version: 8.2) - \x0395\x03C1\x03C1\x03BF\x03C1";
  mail.attachment = L"C:\\\x65E5\x5FD7\\Main.vxc";
  const ProbeRun run = Send(mail, Library::kFull);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].at("entry"), "MAPISendMailW");
  EXPECT_EQ(run.records[0].at("message.lpszNoteText"), QuotedWide(*mail.note));
  EXPECT_EQ(run.records[0].at("message.lpszSubject"), QuotedWide(*mail.subject));
  EXPECT_EQ(run.records[0].at("file[0].lpszPathName"), QuotedWide(*mail.attachment));
}

TEST_F(MapiSendTest, AnsiOnlyLibraryGetsAnsiFields) {
  Mail mail;
  mail.note = L"Caf\x00E9 cr\x00E8me \x03A9";
  const ProbeRun run = Send(mail, Library::kAnsiOnly);
  ASSERT_EQ(run.records.size(), 1u);
  const Record& r = run.records[0];
  EXPECT_EQ(r.at("entry"), "MAPISendMail");
  EXPECT_EQ(r.at("flags"), "9");
  EXPECT_EQ(r.at("message.lpszNoteText"), QuotedAnsi(*mail.note));
  EXPECT_EQ(r.at("message.lpszSubject"), QuotedAnsi(*mail.subject));
  EXPECT_EQ(r.at("recip[0].lpszAddress"), "\"SMTP:help@corvane.example\"");
  EXPECT_EQ(r.at("recip[0].lpszName"), "\"Corvane Error Report\"");
  EXPECT_EQ(r.at("file[0].lpszPathName"), QuotedAnsi(*mail.attachment));
  EXPECT_EQ(r.at("file[0].lpszFileName"), "\"Main.vxc\"");
  EXPECT_EQ(r.at("file[0].nPosition"), "4294967295");
  EXPECT_EQ(run.calls.at(0).at("result"), "1");
}

TEST_F(MapiSendTest, FixedFieldsHoldAtMost519Units) {
  Mail mail;
  mail.subject = std::wstring(600, L's');
  mail.note = std::wstring(2000, L'n');  // the note has a buffer of its own
  for (const Library library : {Library::kFull, Library::kAnsiOnly}) {
    const ProbeRun run = Send(mail, library);
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0].at("message.lpszSubject"), Quoted(std::string(519, 's')));
    EXPECT_EQ(run.records[0].at("message.lpszNoteText"), Quoted(std::string(2000, 'n')));
  }
}

TEST_F(MapiSendTest, OnlyAcceptanceCountsAsSent) {
  struct Case {
    const wchar_t* result;
    const char* expected;
  };
  const Case cases[] = {{L"success", "1"}, {L"abort", "0"}, {L"failure", "0"}, {L"crash", "0"}, {L"raise", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(vx::ToUtf8(vx::as_u16(c.result)));
    const ProbeRun run = Send(Mail(), Library::kFull, c.result);
    // The probe survives a fault inside the mail client and goes on normally.
    EXPECT_EQ(run.exit_code, 0u);
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].at("result"), c.expected);
    ExpectWindowRestored(run.calls[0]);
    EXPECT_EQ(run.records.size(), 1u);
    EXPECT_TRUE(run.message_boxes.empty());
  }
}

TEST_F(MapiSendTest, AFaultingLibraryStaysLoaded) {
  const ProbeRun run = Send(Mail(), Library::kFull, L"crash");
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0].at("mapi_loaded"), "1");
}

TEST_F(MapiSendTest, WindowsOfAFaultingClientAreGoneBeforeTheFailureIsShown) {
  // The client opens a window (with a child and a timer) whose code faults on
  // every later message, then faults itself. The probe then dispatches
  // messages, as the failure message's loop would: were a window of the
  // client left, its paint or timer would end the probe.
  const ProbeRun run = Send(Mail(), Library::kFull, L"window_crash", 1, L"native,builtin", /*pump_ms=*/400);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].at("client_window"), "opened");
  EXPECT_EQ(run.exit_code, 0u);
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0].at("result"), "0");
  EXPECT_EQ(run.calls[0].at("client_windows"), "0");
  ExpectWindowRestored(run.calls[0]);
}

TEST_F(MapiSendTest, AStackOverflowInTheClientIsSurvivedTwice) {
  // The second overflow needs the stack's guard page back: without it the
  // system ends the process instead of raising an exception.
  const ProbeRun run = Send(Mail(), Library::kFull, L"overflow", 2);
  EXPECT_EQ(run.exit_code, 0u);
  ASSERT_EQ(run.calls.size(), 2u);
  for (const auto& call : run.calls) {
    EXPECT_EQ(call.at("result"), "0");
    ExpectWindowRestored(call);
  }
  EXPECT_EQ(run.records.size(), 2u);
}

TEST_F(MapiSendTest, EveryCallLoadsTheLibraryAnew) {
  const ProbeRun run = Send(Mail(), Library::kFull, L"failure", 2);
  ASSERT_EQ(run.calls.size(), 2u);
  ASSERT_EQ(run.records.size(), 2u);
  for (const auto& call : run.calls) {
    EXPECT_EQ(call.at("result"), "0");
    EXPECT_EQ(call.at("mapi_loaded"), "0");
  }
}

TEST_F(MapiSendTest, EmptyAddressSendsNothing) {
  for (const std::optional<std::wstring>& address : {std::optional<std::wstring>(L""), std::optional<std::wstring>()}) {
    Mail mail;
    mail.address = address;
    const ProbeRun run = Send(mail, Library::kFull);
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].at("result"), "0");
    EXPECT_EQ(run.calls[0].at("mapi_loaded"), "0");
    EXPECT_TRUE(run.records.empty());
    EXPECT_TRUE(run.message_boxes.empty());
  }
}

TEST_F(MapiSendTest, UnicodeOnlyLibraryIsUsed) {
  const ProbeRun run = Send(Mail(), Library::kWideOnly);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].at("entry"), "MAPISendMailW");
  EXPECT_EQ(run.calls.at(0).at("result"), "1");
}

// The attachment path a client gets always names the archive: a folder with
// characters outside the ANSI code page or a path past the 519-unit field
// reaches the client in a form it can open (short form or a temporary copy,
// which is gone after the call), never cut or full of question marks.
TEST_F(MapiSendTest, AttachmentPathAlwaysNamesTheArchive) {
  std::wstring long_folder = folder_;
  while (long_folder.size() < 560) {
    long_folder += L"\\" + std::wstring(60, L'd');
    ::CreateDirectoryW(long_folder.c_str(), nullptr);
  }
  // Folder names already in 8.3 form: the short form is as long as the path.
  std::wstring deep_folder = folder_;
  while (deep_folder.size() < folder_.size() + 540) {
    deep_folder += L"\\d1234567";
    ::CreateDirectoryW(deep_folder.c_str(), nullptr);
  }
  const std::wstring greek_folder = folder_ + L"\\\x0391\x03BD\x03B1\x03C6\x03BF\x03C1\x03AD\x03C2";
  ::CreateDirectoryW(greek_folder.c_str(), nullptr);
  const struct {
    std::wstring path;
    Library library;
    bool copied;
  } cases[] = {
      {greek_folder + L"\\Main.vxc", Library::kAnsiOnly, false},
      {greek_folder + L"\\\x0395\x03BB\x03BB\x03B7\x03BD\x03B9\x03BA\x03AC.vxc", Library::kAnsiOnly, false},
      {long_folder + L"\\Main.vxc", Library::kAnsiOnly, false},
      {long_folder + L"\\Main.vxc", Library::kFull, false},
      {deep_folder + L"\\Main.vxc", Library::kAnsiOnly, true},
      {deep_folder + L"\\Main.vxc", Library::kFull, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.path));
    std::ofstream(c.path.c_str(), std::ios::binary) << std::string(1234, 'z');
    Mail mail;
    mail.attachment = c.path;
    const ProbeRun run = Send(mail, c.library);
    ASSERT_EQ(run.records.size(), 1u);
    const Record& r = run.records[0];
    EXPECT_EQ(r.at("file[0].size_at_call"), "1234");
    // Where even the short form is too long, the client gets a temporary copy.
    EXPECT_EQ(r.at("file[0].lpszPathName").find("VXReport") != std::string::npos, c.copied);
    EXPECT_EQ(r.at("file[0].lpszPathName").find('?'), std::string::npos);
    EXPECT_EQ(run.calls.at(0).at("result"), "1");
    ::DeleteFileW(c.path.c_str());
  }
  // No temporary copy outlives its call.
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW((std::wstring(temp) + L"VXReport*").c_str(), &found);
  EXPECT_EQ(find, INVALID_HANDLE_VALUE) << Utf8(found.cFileName);
  if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
  ::RemoveDirectoryW(greek_folder.c_str());
  for (std::wstring* folder : {&long_folder, &deep_folder}) {
    while (folder->size() > folder_.size()) {
      ::RemoveDirectoryW(folder->c_str());
      folder->resize(folder->find_last_of(L'\\'));
    }
  }
}

TEST_F(MapiSendTest, MissingLibraryOrEntryPointShowsItsMessage) {
  struct Case {
    const char* name;
    Library library;
    const wchar_t* load_order;
    UINT message;
  };
  const Case cases[] = {
      {"no MAPI32.DLL at all", Library::kAbsent, L"", 2331},
      {"library without MAPISendMail", Library::kNone, L"native,builtin", 2333},
  };
  const std::string caption = Utf8(ResourceText(2332));
  ASSERT_FALSE(caption.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun run = Send(Mail(), c.library, L"success", 1, c.load_order);
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].at("result"), "0");
    EXPECT_EQ(run.calls[0].at("mapi_loaded"), "0");
    EXPECT_TRUE(run.records.empty());
    const std::vector<std::string> expected = {caption + "\t" + Utf8(ResourceText(c.message))};
    EXPECT_EQ(run.message_boxes, expected);
  }
}

// The guard, in this process.

int Fault() {
  *static_cast<volatile int*>(nullptr) = 1;
  return 7;
}

TEST(CallGuarded, ReturnsTheBodysResultOr0) {
  struct Case {
    const char* name;
    int (*body)(void*);
    int expected;
  };
  const Case cases[] = {
      {"normal return", [](void*) { return 42; }, 42},
      {"access violation", [](void*) { return Fault(); }, 0},
      {"C++ exception", [](void*) -> int { throw std::runtime_error("client"); }, 0},
      {"non-continuable software exception",
       [](void*) {
         ::RaiseException(0xE0564D58, EXCEPTION_NONCONTINUABLE, 0, nullptr);
         return 5;
       },
       0},
      {"continuable software exception",
       [](void*) {
         ::RaiseException(0xE0564D59, 0, 0, nullptr);
         return 6;
       },
       0},
      {"divide by zero",
       [](void*) {
         volatile int zero = 0;
         return 10 / zero;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vx::CallGuarded(c.body, nullptr), c.expected);
    // The guard leaves nothing behind: a plain call still works after it.
    EXPECT_EQ(vx::CallGuarded([](void*) { return 3; }, nullptr), 3);
  }
}

TEST(CallGuarded, ExceptionsHandledInsideTheBodyAreNotIntercepted) {
  int inner_result = -1;
  auto body = [&]() -> int {
    // A fault caught by an inner guard never reaches the outer one.
    inner_result = vx::CallGuarded([](void*) { return Fault(); }, nullptr);
    try {
      throw 1;
    } catch (int) {
    }
    return 9;
  };
  EXPECT_EQ(vx::CallGuarded(body), 9);
  EXPECT_EQ(inner_result, 0);
}

// Recurses until the stack is used up (no stack has room for the depth that ends it).
int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

// Whether some committed page of this thread's stack is a guard page.
bool StackHasGuardPage() {
  MEMORY_BASIC_INFORMATION info = {};
  int here = 0;
  if (!::VirtualQuery(&here, &info, sizeof(info))) return false;
  const auto* address = static_cast<const char*>(info.AllocationBase);
  const auto* top = reinterpret_cast<const char*>(&here);
  while (address < top && ::VirtualQuery(address, &info, sizeof(info))) {
    if (info.State == MEM_COMMIT && (info.Protect & PAGE_GUARD)) return true;
    address = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
  }
  return false;
}

TEST(CallGuarded, AStackOverflowIsCaughtAndTheStackGuardedAgain) {
  ASSERT_TRUE(StackHasGuardPage());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(vx::CallGuarded([](void*) { return Recurse(0); }, nullptr), 0);
    EXPECT_TRUE(StackHasGuardPage());
  }
}

TEST(CallGuarded, PassesTheContext) {
  int value = 20;
  EXPECT_EQ(vx::CallGuarded([](void* p) { return *static_cast<int*>(p) + 1; }, &value), 21);
}

}  // namespace

#if defined(__x86_64__)
// Callee-saved registers across a guarded call whose body changes all of them
// and then returns, faults or throws. A body saves them in its prologue and
// describes that in its unwind data, as compiled code does; the guard's
// unwinding must bring back the values the caller had, so an edit of the
// guard's assembly or unwind data that loses one shows here.

extern "C" {
// Loads rbx, rbp, rsi, rdi, r12-r15 from in[0..7] and xmm6-xmm15 from
// in[8..27] (two quadwords each), calls vx_test_call_guarded(mode), stores the
// same registers to out[0..27] and the result to out[28], and restores its
// caller's registers.
void vx_test_registers_across_guard(const uint64_t* in, uint64_t* out, int64_t mode);
// Overwrites every callee-saved register, then: mode 0 restores them and
// returns 7, mode 1 faults, mode 2 throws a C++ exception.
int vx_test_clobbering_body(void* mode);
int vx_test_call_guarded(void* mode) { return vx::CallGuarded(&vx_test_clobbering_body, mode); }
void vx_test_throw() { throw std::runtime_error("body"); }
}

// Both functions: eight pushes, 200 bytes (home area, xmm6-xmm15, one spare
// slot), so the stack stays 16-byte aligned for the calls they make.
#define VX_TEST_PROLOGUE                                                                                       \
  "pushq %rbp\n .seh_pushreg %rbp\n pushq %rbx\n .seh_pushreg %rbx\n pushq %rsi\n .seh_pushreg %rsi\n"         \
  "pushq %rdi\n .seh_pushreg %rdi\n pushq %r12\n .seh_pushreg %r12\n pushq %r13\n .seh_pushreg %r13\n"         \
  "pushq %r14\n .seh_pushreg %r14\n pushq %r15\n .seh_pushreg %r15\n subq $200, %rsp\n .seh_stackalloc 200\n" \
  "movaps %xmm6, 32(%rsp)\n .seh_savexmm %xmm6, 32\n movaps %xmm7, 48(%rsp)\n .seh_savexmm %xmm7, 48\n"       \
  "movaps %xmm8, 64(%rsp)\n .seh_savexmm %xmm8, 64\n movaps %xmm9, 80(%rsp)\n .seh_savexmm %xmm9, 80\n"       \
  "movaps %xmm10, 96(%rsp)\n .seh_savexmm %xmm10, 96\n movaps %xmm11, 112(%rsp)\n .seh_savexmm %xmm11, 112\n"  \
  "movaps %xmm12, 128(%rsp)\n .seh_savexmm %xmm12, 128\n movaps %xmm13, 144(%rsp)\n .seh_savexmm %xmm13, 144\n" \
  "movaps %xmm14, 160(%rsp)\n .seh_savexmm %xmm14, 160\n movaps %xmm15, 176(%rsp)\n .seh_savexmm %xmm15, 176\n" \
  ".seh_endprologue\n"
#define VX_TEST_EPILOGUE                                                                                      \
  "movaps 32(%rsp), %xmm6\n movaps 48(%rsp), %xmm7\n movaps 64(%rsp), %xmm8\n movaps 80(%rsp), %xmm9\n"       \
  "movaps 96(%rsp), %xmm10\n movaps 112(%rsp), %xmm11\n movaps 128(%rsp), %xmm12\n movaps 144(%rsp), %xmm13\n" \
  "movaps 160(%rsp), %xmm14\n movaps 176(%rsp), %xmm15\n addq $200, %rsp\n"                                  \
  "popq %r15\n popq %r14\n popq %r13\n popq %r12\n popq %rdi\n popq %rsi\n popq %rbx\n popq %rbp\n ret\n"

asm(".text\n .p2align 4\n .globl vx_test_registers_across_guard\n"
    " .def vx_test_registers_across_guard; .scl 2; .type 32; .endef\n"
    " .seh_proc vx_test_registers_across_guard\n"
    "vx_test_registers_across_guard:\n" VX_TEST_PROLOGUE
    "movq %rdx, 192(%rsp)\n"
    "movq 0(%rcx), %rbx\n movq 8(%rcx), %rbp\n movq 16(%rcx), %rsi\n movq 24(%rcx), %rdi\n"
    "movq 32(%rcx), %r12\n movq 40(%rcx), %r13\n movq 48(%rcx), %r14\n movq 56(%rcx), %r15\n"
    "movdqu 64(%rcx), %xmm6\n movdqu 80(%rcx), %xmm7\n movdqu 96(%rcx), %xmm8\n movdqu 112(%rcx), %xmm9\n"
    "movdqu 128(%rcx), %xmm10\n movdqu 144(%rcx), %xmm11\n movdqu 160(%rcx), %xmm12\n movdqu 176(%rcx), %xmm13\n"
    "movdqu 192(%rcx), %xmm14\n movdqu 208(%rcx), %xmm15\n"
    "movq %r8, %rcx\n"
    "callq vx_test_call_guarded\n"
    "movq 192(%rsp), %rdx\n"
    "movq %rbx, 0(%rdx)\n movq %rbp, 8(%rdx)\n movq %rsi, 16(%rdx)\n movq %rdi, 24(%rdx)\n"
    "movq %r12, 32(%rdx)\n movq %r13, 40(%rdx)\n movq %r14, 48(%rdx)\n movq %r15, 56(%rdx)\n"
    "movdqu %xmm6, 64(%rdx)\n movdqu %xmm7, 80(%rdx)\n movdqu %xmm8, 96(%rdx)\n movdqu %xmm9, 112(%rdx)\n"
    "movdqu %xmm10, 128(%rdx)\n movdqu %xmm11, 144(%rdx)\n movdqu %xmm12, 160(%rdx)\n movdqu %xmm13, 176(%rdx)\n"
    "movdqu %xmm14, 192(%rdx)\n movdqu %xmm15, 208(%rdx)\n"
    "movq %rax, 224(%rdx)\n" VX_TEST_EPILOGUE " .seh_endproc\n");

asm(".text\n .p2align 4\n .globl vx_test_clobbering_body\n"
    " .def vx_test_clobbering_body; .scl 2; .type 32; .endef\n"
    " .seh_proc vx_test_clobbering_body\n"
    "vx_test_clobbering_body:\n" VX_TEST_PROLOGUE
    "movq %rcx, 192(%rsp)\n"
    "movq $-1, %rbx\n movq $-2, %rbp\n movq $-3, %rsi\n movq $-4, %rdi\n"
    "movq $-5, %r12\n movq $-6, %r13\n movq $-7, %r14\n movq $-8, %r15\n"
    "pcmpeqd %xmm6, %xmm6\n pcmpeqd %xmm7, %xmm7\n pcmpeqd %xmm8, %xmm8\n pcmpeqd %xmm9, %xmm9\n"
    "pcmpeqd %xmm10, %xmm10\n pcmpeqd %xmm11, %xmm11\n pcmpeqd %xmm12, %xmm12\n pcmpeqd %xmm13, %xmm13\n"
    "pcmpeqd %xmm14, %xmm14\n pcmpeqd %xmm15, %xmm15\n"
    "movq 192(%rsp), %rcx\n"
    "cmpq $1, %rcx\n je 1f\n"
    "cmpq $2, %rcx\n je 2f\n"
    "movl $7, %eax\n" VX_TEST_EPILOGUE
    "1:\n xorl %eax, %eax\n movl $1, (%rax)\n nop\n"
    "2:\n callq vx_test_throw\n nop\n"
    " .seh_endproc\n");

TEST(CallGuarded, CalleeSavedRegistersSurviveTheBody) {
  static const char* const kNames[] = {"rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15"};
  uint64_t in[28];
  for (int i = 0; i < 28; ++i) in[i] = 0x0102030405060708ULL * static_cast<uint64_t>(i + 3) + 0x1111ULL * i;
  struct Case {
    const char* name;
    int64_t mode;
    int result;
  } const cases[] = {{"normal return", 0, 7}, {"access violation", 1, 0}, {"C++ exception", 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t out[29] = {};
    vx_test_registers_across_guard(in, out, c.mode);
    EXPECT_EQ(static_cast<int>(out[28]), c.result);
    for (int i = 0; i < 28; ++i) {
      const std::string name =
          i < 8 ? kNames[i] : "xmm" + std::to_string(6 + (i - 8) / 2) + ((i - 8) % 2 ? " high" : " low");
      EXPECT_EQ(out[i], in[i]) << name;
    }
  }
}
#endif

