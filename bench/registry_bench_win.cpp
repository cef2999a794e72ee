// Under Wine: builds a registry tree of 20,000 keys and 100,000 values of mixed types
// below HKCU\Software\VXBench-<pid>, then in the same run times our export of it and
// Wine's `regedit /E` of the same key (started as a process, as a user would run it).
// Prints both times and the ratio (target: ours at most half of regedit's). Removes the tree.
// Usage: registry_bench_win [output folder, default the temp folder]
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/scoped_win.h"
#include "common/u16.h"
#include "registry/registry_win.h"

namespace {

double Now() {
  LARGE_INTEGER f, c;
  ::QueryPerformanceFrequency(&f);
  ::QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

bool SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, size_t size) {
  return ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)) == ERROR_SUCCESS;
}

bool BuildTree(const std::wstring& base) {
  for (int i = 0; i < 200; ++i) {
    for (int j = 0; j < 100; ++j) {
      wchar_t path[128];
      std::swprintf(path, std::size(path), L"%ls\\Group%03d\\Item%03d", base.c_str(), i, j);
      vx::ScopedRegKey key;
      if (::RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_WRITE, nullptr, key.receive(), nullptr) !=
          ERROR_SUCCESS) {
        return false;
      }
      wchar_t text[96];
      const int n = std::swprintf(text, std::size(text), L"C:\\Program Files\\Corvane\\\"Item %05d\"\tend", i * 100 + j);
      const DWORD count = static_cast<DWORD>(i * 100 + j);
      BYTE blob[40];
      for (int b = 0; b < 40; ++b) blob[b] = static_cast<BYTE>(b * 7 + j);
      const wchar_t list[] = L"one\0two\0";
      const unsigned long long stamp = 0x0102030405060708ull + static_cast<unsigned>(j);
      if (!SetValue(key.get(), L"Path", REG_SZ, text, (n + 1) * sizeof(wchar_t)) ||
          !SetValue(key.get(), L"Count", REG_DWORD, &count, sizeof count) ||
          !SetValue(key.get(), L"Blob", REG_BINARY, blob, sizeof blob) ||
          !SetValue(key.get(), L"List", REG_MULTI_SZ, list, sizeof list) ||
          !SetValue(key.get(), L"Stamp", REG_QWORD, &stamp, sizeof stamp)) {
        return false;
      }
    }
  }
  return true;
}

// Runs a command line and waits for it; false when it cannot start or exits non-zero.
bool Run(std::wstring command) {
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  vx::ScopedKernelHandle process(pi.hProcess), thread(pi.hThread);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(process.get(), &code);
  return code == 0;
}

long long FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t temp[MAX_PATH];
  const std::wstring folder = argc > 1 ? std::wstring(argv[1]) + L"\\"
                                       : std::wstring(temp, ::GetTempPathW(static_cast<DWORD>(std::size(temp)), temp));
  const std::wstring base = L"Software\\VXBench-" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring ours = folder + L"vx-bench-ours.txt";
  const std::wstring theirs = folder + L"vx-bench-regedit.reg";

  const double t_build = Now();
  if (!BuildTree(base)) {
    std::fputs("building the tree failed\n", stderr);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, base.c_str());
    return 1;
  }
  std::printf("tree: 20000 keys, 100000 values built in %.1f s\n", Now() - t_build);

  double best_ours = 1e9, best_regedit = 1e9, best_start = 1e9;
  bool ok = true;
  for (int run = 0; run < 2 && ok; ++run) {
    double t = Now();
    ok = vx::ExportRegistryKeyPathToFile(vx::as_u16(L"HKCU\\" + base), vx::as_u16(ours));
    best_ours = std::min(best_ours, Now() - t);
    t = Now();
    ok = ok && Run(L"regedit.exe /E \"" + theirs + L"\" \"HKEY_CURRENT_USER\\" + base + L"\"");
    best_regedit = std::min(best_regedit, Now() - t);
    // What starting regedit alone costs, so the figure can be read without it.
    t = Now();
    Run(L"regedit.exe /E \"" + theirs + L".none\" \"HKEY_CURRENT_USER\\Software\\VXBench-missing\"");
    best_start = std::min(best_start, Now() - t);
  }
  std::printf("ours:          %.3f s, %lld bytes (UTF-8)\n", best_ours, FileSize(ours));
  std::printf("regedit /E:    %.3f s, %lld bytes (UTF-16), of which about %.3f s start-up\n", best_regedit,
              FileSize(theirs), best_start);
  std::printf("ratio ours/regedit: %.2f (target <= 0.50); without regedit's start-up: %.2f\n",
              best_ours / best_regedit, best_ours / (best_regedit - best_start));
  ::DeleteFileW(ours.c_str());
  ::DeleteFileW(theirs.c_str());
  ::RegDeleteTreeW(HKEY_CURRENT_USER, base.c_str());
  if (!ok) std::fputs("an export failed\n", stderr);
  return ok ? 0 : 1;
}
