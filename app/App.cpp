#include "app/App.h"

#include <cstdlib>
#include <cwchar>

#include "app/Dlg.h"
#include "common/program_name.h"
#include "common/u16.h"
#include "host/host.h"
#include "host/resource_ids.h"
#include "send/mail_text.h"

HMODULE g_hResourceLibrary = nullptr;

namespace {
CApp theApp;

constexpr char kLogSource[] = "App";
constexpr char kLogTimestamp[] = __TIMESTAMP__;
// Log record of a refused program name in silent mode (next free number after the dialog's 193 to 196).
constexpr int kLogBadProgramName = 197;
// Log record of an exception that a message handler let out (the framework caught it).
constexpr int kLogHandlerException = 199;
// Log record of a missing resource library in silent mode.
constexpr int kLogNoResources = 201;
// Exit codes of start-up failures: 2 no resource library, 3 a refused program name.
constexpr int kExitBadProgramName = 3;

// Start-up cannot use the library's texts when the library itself is missing.
constexpr wchar_t kNoResourcesText[] =
    L"The error report cannot be shown because its resource library could not be loaded:\n\n%ls\n\n"
    L"Please reinstall the product.";

// The crashed program starts the sender in its own current folder, which may be
// anyone's; a DLL placed there (a MAPI32.DLL, say) must never be loaded. Only
// the program folder and the system folders stay in the search.
void RemoveCurrentFolderFromDllSearch() {
  using SetDefaultDllDirectoriesProc = decltype(&::SetDefaultDllDirectories);
  // Windows 7 has the call only with its security update: looked up, not imported.
  const auto set_default = reinterpret_cast<SetDefaultDllDirectoriesProc>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (set_default && set_default(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) return;
  ::SetDllDirectoryW(L"");
}
}  // namespace

CApp& TheApp() { return theApp; }

CApp::CApp() : CWinApp(nullptr) {}
CApp::~CApp() = default;

BOOL CApp::InitInstance() {
  RemoveCurrentFolderFromDllSearch();
  const wchar_t* resource_path = GetResourceDllPath();
  g_hResourceLibrary = ::LoadLibraryW(resource_path);
  AfxSetResourceHandle(g_hResourceLibrary);
  RegisterDialogWindowClasses(g_hResourceLibrary);
  if (__argc >= 3 && _wcsicmp(__wargv[2], L"SILENT") == 0) m_bSilent = true;
  if (!g_hResourceLibrary) {
    SetExitCode(2);
    // Silent runs are unattended: a box would wait for a click that never comes.
    if (m_bSilent) {
      CVxEnvironment::Log(kLogNoResources, kLogTimestamp, kLogSource, __LINE__, "CApp::InitInstance");
      return FALSE;
    }
    wchar_t text[1024];
    std::swprintf(text, std::size(text), kNoResourcesText, resource_path);
    GlobalMessageBox(nullptr, text, L"Error Report", MB_ICONERROR);
    return FALSE;
  }

  if (__argc < 2) return FALSE;
  // The argument is used as a file name in the program and log folders: only
  // its final part counts, and a name that is no file of its own is refused.
  const wchar_t* argument = __wargv[1];
  const std::u16string_view name = vx::ProgramFileName(vx::as_u16cstr(argument));
  if (!vx::IsUsableProgramName(name)) {
    RefuseProgramName(argument);
    return FALSE;
  }
  m_pszCrashedProgram = argument + (vx::as_wcstr(name.data()) - argument);

  {
    CDlg dlg(nullptr);
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
  }
  return FALSE;
}

void CApp::ProcessWndProcException(const std::exception*, UINT) {
  CVxEnvironment::Log(kLogHandlerException, kLogTimestamp, kLogSource, __LINE__, "CApp::ProcessWndProcException");
}

void CApp::RefuseProgramName(const wchar_t* argument) {
  SetExitCode(kExitBadProgramName);
  if (m_bSilent) {
    CVxEnvironment::Log(kLogBadProgramName, kLogTimestamp, kLogSource, __LINE__, "CApp::InitInstance");
    return;
  }
  const std::u16string text =
      vx::FormatTextArgs(vx::as_u16(GetStringResource(IDS_BAD_PROGRAM_NAME)), {vx::as_u16cstr(argument)}, 2000);
  GlobalMessageBox(nullptr, vx::as_wcstr(text), GetStringResource(IDS_MAPI_CAPTION), MB_ICONERROR);
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return AfxWinMain(); }
