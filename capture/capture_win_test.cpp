// Install and uninstall of the crash capture in a live process (no crash): options
// that are refused, the handlers that are replaced and given back, the helper's life.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "capture/capture_seams.h"
#include "capture/vxcapture.h"

namespace {

// The build's bin folder, where VXCrashHandler.exe lands: ..\bin\ from the tests folder.
std::wstring HelperFolder() {
  // The result keeps its trailing backslash, so a file name can be appended directly: from
  // C:\out\tests\t.exe the first cut leaves C:\out\tests, the second C:\out\, and the result is
  // C:\out\bin\.
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring self(path, n);
  std::wstring tests = self.substr(0, self.find_last_of(L'\\'));
  return tests.substr(0, tests.find_last_of(L'\\') + 1) + L"bin\\";
}

// The process id in the name keeps test processes that run at the same time apart. Within one
// process the same name gives the same folder again, and the failure of CreateDirectoryW on an
// existing folder is ignored for that reason.
std::wstring TempFolder(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + name + std::to_wstring(GetCurrentProcessId()) + L"\\";
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

// Process ids of our helper children that are still running.
std::vector<DWORD> HelperIds() {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry = {};
  // Process32FirstW fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    // The parent check leaves out helpers started by another process, such as a second test run on
    // the same machine.
    if (entry.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(entry.szExeFile, L"VXCrashHandler.exe") == 0) {
      ids.push_back(entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return ids;
}

int RunningHelpers() { return static_cast<int>(HelperIds().size()); }

// The tests install these two before the capture and compare addresses afterwards, so what matters
// is that they are recognisable, not what they do.
LONG WINAPI SentinelFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
void SentinelTerminate() {}

// Gives each test valid options that it can spoil or use as they are. Clean-up sits in TearDown
// because a failed ASSERT leaves the test body early. Uninstall therefore also runs after a
// refused install or a second time, and has to cope with nothing being installed.
class CaptureInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = TempFolder(L"vxcapture-logs");
    helper_folder_ = HelperFolder();
    // The structure starts uninitialised, so the defaults go in first and the two folders are set
    // on top of them.
    vx_capture_default_options(&options_);
    options_.log_folder = logs_.c_str();
    options_.sender_folder = helper_folder_.c_str();
  }
  void TearDown() override {
    // The hook goes before the uninstall, so neither that call nor the next test runs with this
    // test's hook.
    vx::capture::g_seam_hook = nullptr;
    vx_capture_uninstall();
  }

  // The options hold bare pointers into these two strings, so the strings must stay alive and
  // unchanged while the options are in use.
  std::wstring logs_;
  std::wstring helper_folder_;
  VxCaptureOptions options_;
};

// Each case spoils one thing in a fresh copy of options that are otherwise valid, so a refusal can
// be put down to that one change.
TEST_F(CaptureInstall, RefusesOptionsThatCannotWork) {
  static const char kBig[1] = {};
  struct Case {
    const char* what;
    void (*change)(VxCaptureOptions&);
  } cases[] = {
      {"no log folder", [](VxCaptureOptions& o) { o.log_folder = nullptr; }},
      {"empty log folder", [](VxCaptureOptions& o) { o.log_folder = L""; }},
      {"wrong struct size", [](VxCaptureOptions& o) { o.struct_size = 8; }},
      {"program with a folder", [](VxCaptureOptions& o) { o.program_name = L"..\\Main.exe"; }},
      {"program with a quote", [](VxCaptureOptions& o) { o.program_name = L"Main.exe\" /x"; }},
      {"extra file with a folder", [](VxCaptureOptions& o) { o.extra_file_name = L"C:\\Windows\\x.txt"; }},
      {"extra file named ..", [](VxCaptureOptions& o) { o.extra_file_name = L".."; }},
      {"device as program", [](VxCaptureOptions& o) { o.program_name = L"CON"; }},
      {"device with a blank as program", [](VxCaptureOptions& o) { o.program_name = L"nul .exe"; }},
      {"program of blanks", [](VxCaptureOptions& o) { o.program_name = L"  "; }},
      {"extra file named as the log", [](VxCaptureOptions& o) { o.extra_file_name = L"vxerrorlog.TXT"; }},
      {"extra file named as the dump", [](VxCaptureOptions& o) { o.extra_file_name = L"VXCrash.dmp"; }},
      {"version with a line break", [](VxCaptureOptions& o) { o.product_version = L"1.0\r\nBcc: x"; }},
      {"log folder past what the helper can write",
       [](VxCaptureOptions& o) {
         // Static because the pointer stored in the options is read by the install after this
         // lambda has returned; a local string would be gone by then.
         static std::wstring deep;
         // Pads to 240 characters plus the backslash: a log folder of 50 characters gets 190
         // letters, 241 in total. The log folder must not be longer than 240, or the unsigned
         // subtraction wraps round to a huge count.
         deep = std::wstring(o.log_folder) + std::wstring(240 - wcslen(o.log_folder), L'd') + L"\\";
         o.log_folder = deep.c_str();
       }},
      {"unknown dump kind", [](VxCaptureOptions& o) { o.dump_kind = static_cast<VxCaptureDumpKind>(7); }},
      {"extra file too large",
       [](VxCaptureOptions& o) {
         // Just one byte stands behind the claimed size, so the install has to refuse on the size
         // before it reads the data.
         o.extra_file_data = kBig;
         o.extra_file_size = VX_CAPTURE_EXTRA_FILE_MAX + 1;
       }},
      {"extra size without data", [](VxCaptureOptions& o) { o.extra_file_size = 10; }},
  };
  for (const Case& c : cases) {
    VxCaptureOptions options = options_;
    c.change(options);
    EXPECT_EQ(vx_capture_install(&options), VX_CAPTURE_BAD_OPTIONS) << c.what;
  }
  EXPECT_EQ(vx_capture_install(nullptr), VX_CAPTURE_BAD_OPTIONS);
  EXPECT_EQ(RunningHelpers(), 0);
}

TEST_F(CaptureInstall, ReplacesTheHandlersAndUninstallGivesThemBack) {
  LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(SentinelFilter);
  std::terminate_handler terminate_before = std::set_terminate(SentinelTerminate);

  ASSERT_EQ(vx_capture_install(&options_), VX_CAPTURE_OK);
  EXPECT_EQ(RunningHelpers(), 1) << "the helper runs from install on";
  EXPECT_EQ(vx_capture_install(&options_), VX_CAPTURE_ALREADY_INSTALLED);
  // The current filter is learned by swapping another one in, so the next line puts the capture's
  // filter back at once. Without that, uninstall would find the sentinel in place and not the
  // capture's own filter.
  LPTOP_LEVEL_EXCEPTION_FILTER ours = SetUnhandledExceptionFilter(SentinelFilter);
  SetUnhandledExceptionFilter(ours);
  EXPECT_NE(ours, SentinelFilter);
  EXPECT_NE(std::get_terminate(), SentinelTerminate);
  EXPECT_EQ(vx_capture_set_extra_file("trace", 5), 1);

  vx_capture_uninstall();
  // One call does two jobs: it returns the filter that uninstall left, which must be the sentinel,
  // and puts back the one from before the test. The next line does the same for the terminate
  // handler.
  EXPECT_EQ(SetUnhandledExceptionFilter(before), SentinelFilter);
  EXPECT_EQ(std::set_terminate(terminate_before), SentinelTerminate);
  EXPECT_EQ(RunningHelpers(), 0) << "uninstall ends the helper";
  EXPECT_EQ(vx_capture_set_extra_file("trace", 5), 0) << "nothing installed";

  // Installed again after an uninstall, and nothing is written without a crash.
  ASSERT_EQ(vx_capture_install(&options_), VX_CAPTURE_OK);
  vx_capture_uninstall();
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((logs_ + L"*.*").c_str(), &found);
  std::vector<std::wstring> names;
  for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found)) {
    // Leaves out the folder's own "." and ".." entries, which a search for *.* also returns.
    if (found.cFileName[0] != L'.') names.push_back(found.cFileName);
  }
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  EXPECT_TRUE(names.empty()) << (names.empty() ? std::string() : std::string(names[0].begin(), names[0].end()));
}

// The calling thread's stack guarantee: asking with 0 changes nothing.
ULONG StackGuarantee() {
  // The call overwrites the size with the guarantee in force. A failed call gives 0, the same as a
  // thread with no guarantee.
  ULONG size = 0;
  return SetThreadStackGuarantee(&size) ? size : 0;
}

DWORD WINAPI ReportGuarantee(void* out) {
  *static_cast<ULONG*>(out) = StackGuarantee();
  return 0;
}

ULONG GuaranteeOfANewThread() {
  // The new thread writes into this local variable, so the wait must come before the return.
  ULONG guarantee = 0;
  HANDLE thread = CreateThread(nullptr, 0, ReportGuarantee, &guarantee, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return guarantee;
}

// Stack is kept back for the handlers at an overflow on the installing thread and,
// through the library's TLS callback, on every thread started while installed.
TEST_F(CaptureInstall, ThreadsStartedWhileInstalledKeepStackForTheHandlers) {
  // Measured before the install, since the default of a new thread need not be 0; the last check
  // compares with this value.
  const ULONG before = GuaranteeOfANewThread();
  ASSERT_EQ(vx_capture_install(&options_), VX_CAPTURE_OK);
  EXPECT_GE(StackGuarantee(), 32u * 1024);
  EXPECT_GE(GuaranteeOfANewThread(), 32u * 1024);
  vx_capture_uninstall();
  EXPECT_EQ(GuaranteeOfANewThread(), before) << "threads started after uninstall keep their default";
}

TEST_F(CaptureInstall, UninstallAfterThePartThatLoadedTheUniversalRunTimeIsGone) {
  // With the module already loaded, the FreeLibrary below would not drop the last reference and
  // the test would prove nothing.
  if (GetModuleHandleW(L"ucrtbase.dll")) GTEST_SKIP() << "ucrtbase.dll is already loaded for good";
  HMODULE ucrt = LoadLibraryW(L"ucrtbase.dll");
  ASSERT_NE(ucrt, nullptr);
  ASSERT_EQ(vx_capture_install(&options_), VX_CAPTURE_OK);
  FreeLibrary(ucrt);  // the last reference of the program's own
  // GetModuleHandleW adds no reference, so finding the module here shows that the install holds
  // one of its own. Without it, uninstall would give handlers back to a module that is no longer
  // mapped.
  EXPECT_NE(GetModuleHandleW(L"ucrtbase.dll"), nullptr) << "install keeps the run-time whose handlers it replaced";
  vx_capture_uninstall();  // gives the run-time its handlers back
  EXPECT_EQ(RunningHelpers(), 0);
}

TEST_F(CaptureInstall, TheHelperHoldsNoneOfTheProgramsOwnHandles) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  // Manual reset, so a successful wait on the copy does not reset the event by itself.
  HANDLE mine = CreateEventW(&inherit, TRUE, FALSE, nullptr);  // any child started with inheritance gets it
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(vx_capture_install(&options_), VX_CAPTURE_OK);
  const std::vector<DWORD> helpers = HelperIds();
  ASSERT_EQ(helpers.size(), 1u);
  HANDLE helper = OpenProcess(PROCESS_DUP_HANDLE, FALSE, helpers[0]);
  ASSERT_NE(helper, nullptr);
  // An inherited handle has the same value in the child: is ours there, and the same event?
  HANDLE copy = nullptr;
  // Success alone proves little, because the helper may have an unrelated handle of its own with
  // the same value. The copy must follow the event both ways: signalled after SetEvent, then timed
  // out after ResetEvent. An unrelated object that is always signalled passes the first wait but
  // fails the second.
  bool held = DuplicateHandle(helper, mine, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
  if (held) {
    SetEvent(mine);
    held = WaitForSingleObject(copy, 0) == WAIT_OBJECT_0;
    ResetEvent(mine);
    held = held && WaitForSingleObject(copy, 0) == WAIT_TIMEOUT;
    CloseHandle(copy);
  }
  EXPECT_FALSE(held) << "the helper inherited a handle of the program's";
  CloseHandle(helper);
  CloseHandle(mine);
}

// The hook answers true at the handle list seam, which makes that step count as failed. Install
// must then give up before it starts a process or replaces the filter.
TEST_F(CaptureInstall, FailsWhenTheHelperCannotBeGivenOnlyItsHandles) {
  // Without the list the helper would inherit every inheritable handle of the program.
  vx::capture::g_seam_hook = [](vx::capture::Seam seam, void*) { return seam == vx::capture::Seam::kHandleList; };
  LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(SentinelFilter);
  EXPECT_EQ(vx_capture_install(&options_), VX_CAPTURE_HELPER_FAILED);
  EXPECT_EQ(RunningHelpers(), 0) << "no helper was started";
  EXPECT_EQ(SetUnhandledExceptionFilter(before), SentinelFilter) << "no handler was installed";
}

// The helper's four handles as a seam hands them over: how many are valid, how many inheritable.
struct HandleFlags {
  // Both counts start at -1, so a seam that was not reached differs from one reached with no valid
  // handle, which gives 0.
  int valid = -1;
  int inheritable = -1;
};
// The hook's lambda captures nothing, so its counts reach the test through these globals.
HandleFlags g_before_inherit;
HandleFlags g_helper_started;

TEST_F(CaptureInstall, TheHelpersHandlesAreInheritableOnlyWhileItStarts) {
  vx::capture::g_seam_hook = [](vx::capture::Seam seam, void* data) {
    HandleFlags* flags = seam == vx::capture::Seam::kBeforeInherit   ? &g_before_inherit
                         : seam == vx::capture::Seam::kHelperStarted ? &g_helper_started
                                                                     : nullptr;
    if (flags) {
      *flags = HandleFlags{0, 0};
      // The data is read as four handles just at the two seams picked above; elsewhere it is left
      // untouched.
      const HANDLE* handles = static_cast<const HANDLE*>(data);
      for (int i = 0; i < 4; ++i) {
        DWORD bits = 0;
        // The call fails for a value that is not an open handle, which then adds to neither count.
        // Four open handles with one inheritable would give 4 and 1.
        if (!GetHandleInformation(handles[i], &bits)) continue;
        ++flags->valid;
        if (bits & HANDLE_FLAG_INHERIT) ++flags->inheritable;
      }
    }
    // False at each seam lets the install go on as usual while the hook merely looks.
    return false;
  };
  ASSERT_EQ(vx_capture_install(&options_), VX_CAPTURE_OK);
  // Another thread's CreateProcess with inheritance would hand an inheritable one to its child.
  EXPECT_EQ(g_before_inherit.valid, 4);
  EXPECT_EQ(g_before_inherit.inheritable, 0) << "inheritable from their creation on";
  EXPECT_EQ(g_helper_started.valid, 4);
  EXPECT_EQ(g_helper_started.inheritable, 0) << "still inheritable after the helper's start";
}

TEST_F(CaptureInstall, MissingHelperIsAnErrorAndChangesNothing) {
  // The folder exists but holds no helper, so it is the start of the helper that fails and not the
  // check of the options.
  const std::wstring empty = TempFolder(L"vxcapture-nohelper");
  options_.sender_folder = empty.c_str();
  LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(SentinelFilter);
  EXPECT_EQ(vx_capture_install(&options_), VX_CAPTURE_HELPER_FAILED);
  EXPECT_EQ(SetUnhandledExceptionFilter(before), SentinelFilter) << "no handler was installed";
  EXPECT_EQ(vx_capture_set_extra_file("x", 1), 0);
}

TEST_F(CaptureInstall, CreatesAMissingLogFolderTree) {
  // Three levels are missing, and CreateDirectoryW makes one at a time, so the install has to
  // create the parents too. This path also has no trailing backslash, unlike the fixture's.
  const std::wstring nested = logs_ + L"a\\b\\c";
  options_.log_folder = nested.c_str();
  ASSERT_EQ(vx_capture_install(&options_), VX_CAPTURE_OK);
  DWORD attributes = GetFileAttributesW(nested.c_str());
  // Needed besides the next check: INVALID_FILE_ATTRIBUTES has all bits set, so a missing folder
  // would pass the directory test.
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace
