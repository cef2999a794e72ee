// Corvane's main application, reduced to what the crash reporter needs from the
// product: a version resource and an icon to show, and, when started with /crash,
// a crash whose filter leaves a dump, an error log and settings behind and then
// starts the reporter from the program's own folder, as the product does.
//
//   Main.exe /crash [/silent]
//
// Without /crash the program does nothing and exits with 2.
#include <windows.h>

#include <dbghelp.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "common/scoped_win.h"
#include "vx_build_config.h"

namespace {

bool g_silent = false;

std::wstring ModulePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::wstring();
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

// The folder part of a path, with its trailing backslash.
std::wstring FolderOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring NameOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The product's log folder, with a trailing backslash: VX_LOG_FOLDER when set (the
// tests' choice), else %LOCALAPPDATA%\Corvane\Logs\. Created when missing.
std::wstring LogFolder() {
  std::wstring folder;
  wchar_t env[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"VX_LOG_FOLDER", env, static_cast<DWORD>(std::size(env)));
  if (n > 0 && n < std::size(env)) {
    folder.assign(env, n);
  } else {
    PWSTR local = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) {
      folder = std::wstring(local) + L"\\Corvane\\Logs";
    }
    CoTaskMemFree(local);
  }
  if (folder.empty()) return folder;
  if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  return folder;
}

bool WriteDump(const std::wstring& path, EXCEPTION_POINTERS* pointers) {
  vx::ScopedFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  MINIDUMP_EXCEPTION_INFORMATION info = {};
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = pointers;
  info.ClientPointers = FALSE;
  return MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file.get(), MiniDumpNormal,
                           &info, nullptr, nullptr) != FALSE;
}

const wchar_t* ExceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return L"access violation";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return L"integer division by zero";
    case EXCEPTION_STACK_OVERFLOW: return L"stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return L"illegal instruction";
    default: return L"unknown exception";
  }
}

// The fault lines the reporter puts into the mail subject come first. The file is
// UTF-16LE without a byte-order mark, CRLF line ends, as the product writes it.
bool WriteErrorLog(const std::wstring& path, const std::wstring& program, const EXCEPTION_RECORD& record) {
  wchar_t line[512];
  std::wstring text;
  std::swprintf(line, std::size(line), L"Unhandled exception 0x%08lX (%ls) in %ls\r\n",
                static_cast<unsigned long>(record.ExceptionCode), ExceptionName(record.ExceptionCode),
                program.c_str());
  text += line;
  std::swprintf(line, std::size(line), L"Faulting address 0x%016llX",
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(record.ExceptionAddress)));
  text += line;
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2) {
    const wchar_t* access = record.ExceptionInformation[0] == 0   ? L"reading"
                            : record.ExceptionInformation[0] == 8 ? L"executing"
                                                                  : L"writing";
    std::swprintf(line, std::size(line), L" %ls 0x%llX", access,
                  static_cast<unsigned long long>(record.ExceptionInformation[1]));
    text += line;
  }
  text += L"\r\n";
  SYSTEMTIME now;
  GetLocalTime(&now);
  std::swprintf(line, std::size(line), L"Process %lu, thread %lu, %04u-%02u-%02u %02u:%02u:%02u\r\n",
                GetCurrentProcessId(), GetCurrentThreadId(), now.wYear, now.wMonth, now.wDay, now.wHour,
                now.wMinute, now.wSecond);
  text += line;

  vx::ScopedFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  DWORD written = 0;
  return WriteFile(file.get(), text.data(), bytes, &written, nullptr) && written == bytes;
}

bool SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, size_t size) {
  return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)) ==
         ERROR_SUCCESS;
}

bool SetText(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  return SetValue(key, name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// The product's settings key, which the reporter exports when nothing else is configured.
// It holds one value of each type the export writer knows, and a subkey.
bool FillSettingsKey(const std::wstring& folder) {
  vx::ScopedRegKey key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Corvane Technologies\\Corvane", 0, nullptr, 0,
                      KEY_READ | KEY_WRITE, nullptr, key.receive(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  DWORD crashes = 0;
  DWORD size = sizeof(crashes);
  DWORD type = 0;
  if (RegQueryValueExW(key.get(), L"CrashCount", nullptr, &type, reinterpret_cast<BYTE*>(&crashes), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    crashes = 0;
  }
  ++crashes;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULONGLONG stamp = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const BYTE placement[] = {0x2C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                            0x64, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x00};
  static const wchar_t recent[] = L"C:\\Projects\\Bridge.cvp\0C:\\Projects\\Tower.cvp\0";
  bool ok = SetText(key.get(), L"InstallFolder", folder) && SetText(key.get(), L"Version", L"" VX_PRODUCT_VERSION) &&
            SetText(key.get(), L"Workspace", L"C:\\Users\\Zo\u00eb\\Projekte") &&
            SetText(key.get(), L"TempFolder", L"%TEMP%\\Corvane", REG_EXPAND_SZ) &&
            SetValue(key.get(), L"CrashCount", REG_DWORD, &crashes, sizeof(crashes)) &&
            SetValue(key.get(), L"LastCrashTime", REG_QWORD, &stamp, sizeof(stamp)) &&
            SetValue(key.get(), L"WindowPlacement", REG_BINARY, placement, sizeof(placement)) &&
            SetValue(key.get(), L"RecentProjects", REG_MULTI_SZ, recent, sizeof(recent));
  vx::ScopedRegKey editor;
  if (RegCreateKeyExW(key.get(), L"Editor", 0, nullptr, 0, KEY_WRITE, nullptr, editor.receive(), nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const DWORD font_size = 11;
  return ok && SetValue(editor.get(), L"FontSize", REG_DWORD, &font_size, sizeof(font_size)) &&
         SetText(editor.get(), L"Theme", L"Light");
}

// Starts "<folder>VXCrashReport.exe <program> [SILENT]" and lets it run on its own.
bool StartReporter(const std::wstring& folder, const std::wstring& program, bool silent) {
  std::wstring exe = folder + L"VXCrashReport.exe";
  std::wstring command = L"\"" + exe + L"\" " + program + (silent ? L" SILENT" : L"");
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                      &process)) {
    return false;
  }
  vx::ScopedKernelHandle owned_process(process.hProcess);
  vx::ScopedKernelHandle owned_thread(process.hThread);
  return true;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  const std::wstring self = ModulePath();
  const std::wstring program = NameOf(self);
  const std::wstring log_folder = LogFolder();
  // Each step is worth trying even when an earlier one failed: the reporter copes with gaps.
  WriteErrorLog(log_folder + L"VXErrorLog.txt", program, *pointers->ExceptionRecord);
  WriteDump(log_folder + L"VXCrash.dmp", pointers);
  FillSettingsKey(FolderOf(self));
  StartReporter(FolderOf(self), program, g_silent);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Both the pointer and the store are volatile, so the optimiser can neither see
// the null nor drop the write.
void Crash() {
  volatile int* volatile target = nullptr;
  *target = 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 2;
  bool crash = false;
  for (int i = 1; i < argc; ++i) {
    if (_wcsicmp(argv[i], L"/crash") == 0) crash = true;
    if (_wcsicmp(argv[i], L"/silent") == 0) g_silent = true;
  }
  LocalFree(argv);
  if (!crash) return 2;
  SetUnhandledExceptionFilter(OnUnhandledException);
  Crash();
  return 0;
}
