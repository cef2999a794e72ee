#include "app/App.h"

#include <cstdlib>
#include <cwchar>

#include "app/Dlg.h"
#include "host/host.h"

HMODULE g_hResourceLibrary = nullptr;

namespace {
CApp theApp;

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
  if (!g_hResourceLibrary) {
    wchar_t text[1024];
    std::swprintf(text, std::size(text), kNoResourcesText, resource_path);
    GlobalMessageBox(nullptr, text, L"Error Report", MB_ICONERROR);
    SetExitCode(2);
    return FALSE;
  }

  if (__argc < 2) return FALSE;
  m_pszCrashedProgram = __wargv[1];
  if (__argc >= 3 && _wcsicmp(__wargv[2], L"SILENT") == 0) m_bSilent = true;

  {
    CDlg dlg(nullptr);
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
  }
  return FALSE;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return AfxWinMain(); }
