// Stand-ins for the product's closed libraries. They keep the contract the sender
// relies on; folders can be redirected through environment variables so that
// tests and the demo run on temporary folders.
#include "host/host.h"

#include <commctrl.h>
#include <shlobj.h>

#include <algorithm>

#include <cstdio>
#include <string>

#include "collect/config.h"
#include "common/folder_variables.h"
#include "common/scoped_win.h"
#include "common/u16.h"
#include "vx_build_config.h"

namespace {

constexpr wchar_t kResourceDllName[] = L"VXCrashReportRes.dll";
constexpr wchar_t kHostLogName[] = L"VXCrashReport.log";

// A null module handle stands for the running program, so this is the folder of the .exe, without
// a separator at its end. A path with no separator gives an empty text.
std::wstring ModuleFolder() {
  wchar_t path[MAX_PATH * 4] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::wstring folder(path, n);
  const size_t slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash);
}

// Unset, empty and oversized variables give an empty text alike: when the buffer is too small the
// call returns the size it needs, which fails the upper test.
std::wstring Env(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
  return n > 0 && n < std::size(buffer) ? std::wstring(buffer, n) : std::wstring();
}

// KF_FLAG_CREATE makes the folder when it is missing. The shell allocates raw, so it has to go
// back through CoTaskMemFree, which accepts null.
std::wstring KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::wstring out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &raw))) out = raw;
  ::CoTaskMemFree(raw);
  return out;
}

// An empty folder stays empty; with a separator added it would name the root of the current drive.
std::wstring WithTrailingSeparator(std::wstring folder) {
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  return folder;
}

// Stopping at three characters keeps the separator of a drive root: "C:\" shortened to "C:" would
// mean the current folder of that drive.
std::wstring WithoutTrailingSeparator(std::wstring folder) {
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder;
}

void CreateFolderTree(const std::wstring& folder) {
  ::SHCreateDirectoryExW(nullptr, WithoutTrailingSeparator(folder).c_str(), nullptr);
}

HMODULE ResourceModule() {
  const wchar_t* path = GetResourceDllPath();
  HMODULE module = ::GetModuleHandleW(path);
  // Mapped as data, the library gives access to its resources without running any of its code.
  if (!module) module = ::LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  return module;
}

void AppendUtf8Line(const std::wstring& file, const std::wstring& line) {
  // Append access without general write access puts the bytes at the file's current end, so a
  // second process that logs at the same time overwrites nothing.
  vx::ScopedFile f(::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return;
  const std::string bytes = vx::ToUtf8(vx::as_u16(line)) + "\r\n";
  DWORD written = 0;
  ::WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

const wchar_t* GetResourceDllPath() {
  // Built at the first call and kept until the process ends, so the returned pointer stays valid
  // for callers.
  static const std::wstring path = ModuleFolder() + L"\\" + kResourceDllName;
  return path.c_str();
}

BOOL RegisterDialogWindowClasses(HMODULE resource_module) {
  if (!resource_module) return FALSE;
  // The templates use the common controls (list view, header); version 6 through the manifest.
  INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES | ICC_LINK_CLASS};
  return ::InitCommonControlsEx(&icc);
}

const wchar_t* GetStringResource(UINT id) {
  // A ring of buffers: callers hold up to five texts at once.
  static std::wstring ring[8];
  static unsigned next = 0;
  std::wstring& slot = ring[next++ % std::size(ring)];
  // The slot still holds the text of eight calls ago; cleared, it makes a missing resource come
  // back as "".
  slot.clear();
  if (HMODULE module = ResourceModule()) {
    const wchar_t* text = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the text inside the resource. That
    // text need not end with a null, so the length has to come from n.
    const int n = ::LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
    if (n > 0 && text) slot.assign(text, n);
  }
  return slot.c_str();
}

int GlobalMessageBox(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type) {
  // Test hook of the stand-in: record instead of showing, so window-less tests never block.
  const std::wstring record = Env(L"VX_MESSAGEBOX_LOG");
  if (!record.empty()) {
    // One record is the caption, a tab and the text; IDOK then answers as if the user had pressed
    // OK.
    AppendUtf8Line(record, std::wstring(caption ? caption : L"") + L"\t" + (text ? text : L""));
    return IDOK;
  }
  return ::MessageBoxW(owner, text, caption, type | MB_SETFOREGROUND | MB_TOPMOST);
}

void VXGetFullProductVersion(wchar_t* buffer, int size) {
  if (!buffer || size <= 0) return;
  const std::u16string version = vx::FromUtf8(VX_PRODUCT_VERSION);
  // Leaves one unit for the terminator: with a size of 4, "1.2.3" is cut to "1.2".
  const size_t n = std::min(version.size(), static_cast<size_t>(size - 1));
  version.copy(reinterpret_cast<char16_t*>(buffer), n);
  buffer[n] = L'\0';
}

namespace vxlib {
CVXString VLAppendFilename(const wchar_t* folder, const wchar_t* name, const wchar_t*) {
  return vx::as_wstring(vx::JoinFolderAndName(vx::as_u16(folder), vx::as_u16(name)));
}
}  // namespace vxlib

// The environment variable wins over the default place. The program folder comes without a
// trailing separator, the settings and log folders with one, and Log relies on that when it
// appends the file name directly.
CVXString CVxEnvironment::GetFolderPath(SpecialFolder folder, SpecialFolderOption) {
  switch (folder) {
    case kProgramFolder: {
      const std::wstring env = Env(vx::as_wcstr(vx::kProgramFolderVariable));
      return WithoutTrailingSeparator(env.empty() ? ModuleFolder() : env);
    }
    case kSettingsFolder: {
      std::wstring env = Env(vx::as_wcstr(vx::kSettingsFolderVariable));
      if (env.empty()) env = KnownFolder(FOLDERID_RoamingAppData) + L"\\Corvane";
      return WithTrailingSeparator(env);
    }
    case kLogFolder: {
      std::wstring env = Env(vx::as_wcstr(vx::kLogFolderVariable));
      if (env.empty()) env = KnownFolder(FOLDERID_LocalAppData) + L"\\Corvane\\Logs";
      env = WithTrailingSeparator(env);
      CreateFolderTree(env);
      return env;
    }
  }
  return CVXString();
}

void CVxEnvironment::Log(int record, const char* timestamp, const char* source, int line, const char* function) {
  char text[512];
  // snprintf cuts a long record at 511 bytes and still ends it with a null. Should the cut split a
  // UTF-8 character, FromUtf8 turns the rest of it into U+FFFD.
  std::snprintf(text, sizeof(text), "%d\t%s\t%s\t%d\t%s", record, timestamp ? timestamp : "", source ? source : "",
                line, function ? function : "");
  const std::wstring wide = vx::as_wstring(vx::FromUtf8(text));
  ::OutputDebugStringW((wide + L"\n").c_str());
  AppendUtf8Line(GetFolderPath(kLogFolder, kFolderDefault) + kHostLogName, wide);
}
