// Test tool of the crash-capture tests, two programs in one:
//   crash_probe.exe run [/cwd FOLDER] <program> [arguments...]
//     runs the program (in FOLDER when given) to its end and prints
//     {"exit_code": N, "pid": P} as one JSON line: under Wine only a Windows parent
//     sees the full 32-bit exit code.
//   copied as VXCrashReport.exe: a recording sender. It appends one line,
//     "<FILETIME ticks> <its command line>", to the file named by VX_CAPTURE_RECORD
//     and ends, so that tests see that, when and how the sender was started. Without
//     that variable (Wine starts the AeDebug debugger with an environment of its own)
//     it appends to record.txt beside itself.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring Quote(const wchar_t* argument) {
  std::wstring text = argument;
  if (!text.empty() && text.find_first_of(L" \t\"") == std::wstring::npos) return text;
  std::wstring quoted = L"\"";
  for (wchar_t c : text) {
    if (c == L'"') quoted += L'\\';
    quoted += c;
  }
  return quoted + L"\"";
}

int Run(int argc, wchar_t** argv) {
  int first = 2;
  const wchar_t* folder = nullptr;
  if (argc > 4 && std::wcscmp(argv[2], L"/cwd") == 0) {
    folder = argv[3];
    first = 4;
  }
  std::wstring command;
  for (int i = first; i < argc; ++i) command += (i > first ? L" " : L"") + Quote(argv[i]);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(argv[first], command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder, &startup, &process)) {
    std::printf("{\"error\": %lu}\n", GetLastError());
    return 1;
  }
  CloseHandle(process.hThread);
  DWORD exit_code = 0;
  bool ended = WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  if (!ended) {
    std::printf("{\"error\": \"still running\", \"pid\": %lu}\n", process.dwProcessId);
    return 1;
  }
  std::printf("{\"exit_code\": %lu, \"pid\": %lu}\n", exit_code, process.dwProcessId);
  return 0;
}

int Record() {
  using PreciseTime = void(WINAPI*)(FILETIME*);
  auto precise = reinterpret_cast<PreciseTime>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
  FILETIME now;
  (precise ? precise : GetSystemTimeAsFileTime)(&now);
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"VX_CAPTURE_RECORD", path, MAX_PATH);
  if (n == 0) {
    n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    wchar_t* name = std::wcsrchr(path, L'\\');
    if (n == 0 || n >= MAX_PATH || !name || name + 11 >= path + MAX_PATH) return 1;
    std::wcscpy(name + 1, L"record.txt");
  } else if (n >= MAX_PATH) {
    return 1;
  }
  FILE* file = _wfopen(path, L"ab");
  if (!file) return 1;
  unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  std::fprintf(file, "%llu %ls\n", ticks, GetCommandLineW());
  std::fclose(file);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wcscmp(argv[1], L"run") == 0) return Run(argc, argv);
  return Record();
}
