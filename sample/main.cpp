// Corvane's main application, reduced to what the crash reporter needs from the
// product: a version resource and an icon to show, and, when started with /crash,
// a crash of the asked kind. The crash capture library, installed at start-up,
// turns it into a dump, an error log and a trace file and starts the reporter from
// the program's own folder, as the product does.
//
//   Main.exe /crash [KIND] [/silent] [/dump small|data|full] [/wait MS] [/ignore-failure-exit]
//
// KIND: access-violation (the default), read, execute, stack-overflow,
// stack-overflow-large-frames, divide, illegal-instruction, privileged-instruction,
// abort, terminate, pure-call, invalid-parameter, heap-corruption, two-threads; for
// the capture's tests also helper-gone, wild-write, two-codes, extra-after-crash,
// uninstall-during-crash, fail-fast, long-path-module, end-abruptly and exit-failure.
// /wait MS sets the capture's wait_ms, /ignore-failure-exit its ignore_failure_exit.
// Without /crash the program does nothing and exits with 2; an unknown KIND exits with 3.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/vxcapture.h"
#include "common/scoped_win.h"
#include "vx_build_config.h"

namespace sample {

// A pure virtual function called while the base class is being built. g++ sends
// this to std::terminate; the Microsoft run-time sends it to the pure-call handler.
// The call goes through a function pointer the optimiser cannot follow, and the
// classes are outside the anonymous namespace, so it can neither prove the call
// undefined and drop it nor turn it into a call of Circle::Name.
struct Shape;
void CallName(Shape* shape);
extern void (*volatile g_call_name)(Shape*);
struct Shape {
  Shape() { g_call_name(this); }
  virtual ~Shape() = default;
  virtual void Name() = 0;
};
void CallName(Shape* shape) { shape->Name(); }
void (*volatile g_call_name)(Shape*) = CallName;
struct Circle : Shape {
  void Name() override {}
};

}  // namespace sample

namespace {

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

// The product's log folder, with a trailing backslash: VX_LOG_FOLDER when set (the
// tests' choice), else %LOCALAPPDATA%\Corvane\Logs\. The capture creates it when missing.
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
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  return folder;
}

// The folder of the reporter and the capture's helper: VX_SENDER_FOLDER when set
// (the tests' choice, may be relative), else empty for the program's own folder.
std::wstring SenderFolder() {
  wchar_t env[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"VX_SENDER_FOLDER", env, static_cast<DWORD>(std::size(env)));
  return n > 0 && n < std::size(env) ? std::wstring(env, n) : std::wstring();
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

// --- the crashes -------------------------------------------------------------------
// Pointers, values and conditions are volatile, so the optimiser can neither see the
// fault coming nor drop it.

void WriteNull() {
  volatile int* volatile target = nullptr;
  *target = 0;
}

void ReadLowAddress() {
  volatile int* volatile source = reinterpret_cast<int*>(0x10);
  volatile int value = *source;
  (void)value;
}

// Set after a call that crashes: never reached, but the work after the call keeps
// the compiler from turning it into a jump, so the caller stays on the stack.
volatile bool g_called = false;

// Jumps into a page that is readable and writable but not executable.
void ExecuteData() {
  void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!page) return;
  std::memset(page, 0xC3, 4096);  // "ret" everywhere, were it executable
  auto* volatile code = reinterpret_cast<void (*)()>(page);
  code();
  g_called = true;
}

volatile bool g_forever = true;

int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (g_forever) return Recurse(depth + 1) + frame[0];
  return frame[0];
}

void StackOverflow() { Recurse(0); }

// Deep recursion through C++ frames of a few KB, each with a destructor: searching
// such frames' handlers at the overflow takes more stack than an overflow leaves.
int RecurseLarge(int depth, const std::string& from) {
  const std::string here(from);
  volatile char frame[3000];
  frame[static_cast<size_t>(depth) % sizeof(frame)] = here[0];
  if (g_forever) return RecurseLarge(depth + 1, here) + frame[static_cast<size_t>(depth) % sizeof(frame)];
  return frame[0];
}

void StackOverflowLargeFrames() { RecurseLarge(0, "x"); }

// Ends with a failure code, as Wine ends a thread whose stack overflow leaves no
// room for any handler: no handler runs and no exit() of the program's own.
void EndAbruptly() { ExitProcess(1); }

// The program's own failure exit through the C run-time: no crash.
void ExitFailure() { std::exit(4); }

void Divide() {
  volatile int zero = 0;
  volatile int one = 1;
  volatile int quotient = one / zero;
  (void)quotient;
}

void IllegalInstruction() { __builtin_trap(); }

void PrivilegedInstruction() { asm volatile("hlt"); }

void Abort() { std::abort(); }

void Terminate() { throw std::runtime_error("the project file is damaged"); }

void PureCall() { sample::Circle circle; }

// A part of the product built with the universal C run-time, which reports its
// invalid parameters to the invalid-parameter handler. It must be loaded before the
// capture is installed, as such parts are when the program starts.
HMODULE g_ucrt = nullptr;

void InvalidParameter() {
  using StrcpyS = int(__cdecl*)(char*, size_t, const char*);
  auto copy = reinterpret_cast<StrcpyS>(reinterpret_cast<void*>(GetProcAddress(g_ucrt, "strcpy_s")));
  if (copy) copy(nullptr, 0, "text");
  g_called = true;
}

// A buffer overrun on the heap: writes past a block over the heap's own records of
// the next one, then frees both and allocates again, so that the heap walks what was
// trampled. Windows's heap (termination on corruption is on) detects it and ends the
// process with 0xC0000374, from Windows 8 on without any handler seeing it; what
// Wine's heap does is its own (see the capture's tests).
void HeapCorruption() {
  HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
  HANDLE heap = GetProcessHeap();
  auto* first = static_cast<unsigned char*>(HeapAlloc(heap, 0, 32));
  auto* second = static_cast<unsigned char*>(HeapAlloc(heap, 0, 32));
  volatile size_t length = 32 + 64;
  std::memset(first, 0xFE, length);
  HeapFree(heap, 0, second);
  HeapFree(heap, 0, first);
  for (int i = 0; i < 64; ++i) HeapFree(heap, 0, HeapAlloc(heap, 0, 32 + i * 16));
  HeapValidate(heap, 0, nullptr);
}

// Jumps to the start of a module loaded from the path in VX_LONG_MODULE (a long
// one, past MAX_PATH): its header is not executable, so the crash happens inside
// that module.
void LongPathModule() {
  wchar_t path[32768];
  DWORD n = GetEnvironmentVariableW(L"VX_LONG_MODULE", path, static_cast<DWORD>(std::size(path)));
  if (n == 0 || n >= std::size(path)) return;
  HMODULE module = LoadLibraryW(path);
  if (!module) return;
  auto* volatile code = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(module));
  code();
}

// What Windows does at a fail-fast (a /GS failure, __fastfail, CFG): the process
// ends with the code at once, and no handler of the program runs.
void FailFast() { TerminateProcess(GetCurrentProcess(), 0xC0000409); }

HANDLE g_go = nullptr;  // releases the threads of a crash at the same moment

DWORD WINAPI FaultWhenReleased(void* crash) {
  WaitForSingleObject(g_go, INFINITE);
  reinterpret_cast<void (*)()>(crash)();
  return 0;
}

// Two threads crash at the same moment, the first one's way and the second one's.
void CrashTogether(void (*first)(), void (*second)()) {
  g_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE threads[2] = {CreateThread(nullptr, 0, FaultWhenReleased, reinterpret_cast<void*>(first), 0, nullptr),
                       CreateThread(nullptr, 0, FaultWhenReleased, reinterpret_cast<void*>(second), 0, nullptr)};
  Sleep(50);  // both are waiting now
  SetEvent(g_go);
  WaitForMultipleObjects(2, threads, TRUE, INFINITE);
}

// One report comes out, and the process ends with the code it names.
void TwoThreads() { CrashTogether(WriteNull, WriteNull); }
void TwoCodes() { CrashTogether(WriteNull, Divide); }

// Crashes on a thread of its own and returns while the crash is in progress.
void CrashInAnotherThread() {
  g_go = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(CreateThread(nullptr, 0, FaultWhenReleased, reinterpret_cast<void*>(WriteNull), 0, nullptr));
}

// True once the helper has begun the dump (its file, temporary or not, is there).
bool DumpBegun(const std::wstring& logs) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((logs + L"VXCrash.dmp*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

// The program goes on changing the extra file while another thread's crash is
// being reported: what the report holds is what was there when the crash began.
void ExtraAfterCrash() {
  const std::wstring logs = LogFolder();
  CrashInAnotherThread();
  while (!DumpBegun(logs)) Sleep(1);
  static const char kLate[] = "written after the crash began\r\n";
  vx_capture_set_extra_file(kLate, sizeof(kLate) - 1);
  Sleep(INFINITE);
}

// Uninstall while another thread's crash is being reported, then crash this thread
// too: the capture stays with the first crash, and this one counts as the second.
void UninstallDuringCrash() {
  static const char kSame[] = "the same content";
  CrashInAnotherThread();
  // The capture refuses new content once a crash owns it.
  for (int i = 0; i < 2000 && vx_capture_set_extra_file(kSame, sizeof(kSame) - 1); ++i) Sleep(1);
  vx_capture_uninstall();
  WriteNull();
}

// The helper dies before the crash (as if something killed it): the crash must
// still end the process at once, with its exception code, and leave no files.
void HelperGone() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != GetCurrentProcessId() || _wcsicmp(entry.szExeFile, L"VXCrashHandler.exe") != 0) {
      continue;
    }
    HANDLE helper = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (helper) {
      TerminateProcess(helper, 1);
      WaitForSingleObject(helper, INFINITE);
      CloseHandle(helper);
    }
  }
  CloseHandle(snapshot);
  WriteNull();
}

// Replaces a zero-terminated text wherever it stands in [begin, end) with another
// one of at most the same length.
void Overwrite(wchar_t* begin, wchar_t* end, const std::wstring& text, const wchar_t* with) {
  const size_t n = text.size() + 1;
  for (wchar_t* p = begin; p + n <= end; ++p) {
    if (std::wmemcmp(p, text.c_str(), n) == 0) std::wcscpy(p, with);
  }
}

// A stray write of the program lands on the capture's shared block (found, as a
// wild pointer finds it, by what it holds: its "VXC1" mark) and changes the
// folders and names there; then the program crashes. The report must still go
// where install said, under the program's own name.
void WildWrite() {
  const std::wstring logs = LogFolder();
  const std::wstring program_folder = FolderOf(ModulePath());
  MEMORY_BASIC_INFORMATION region;
  for (char* at = nullptr; VirtualQuery(at, &region, sizeof(region)) == sizeof(region);
       at = static_cast<char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State != MEM_COMMIT || region.Type != MEM_MAPPED || region.Protect != PAGE_READWRITE ||
        std::memcmp(region.BaseAddress, "VXC1", 4) != 0) {
      continue;
    }
    auto* begin = static_cast<wchar_t*>(region.BaseAddress);
    wchar_t* end = begin + (region.RegionSize < 65536 ? region.RegionSize : 65536) / sizeof(wchar_t);
    Overwrite(begin, end, logs, L"C:\\wild\\");
    Overwrite(begin, end, program_folder, L"C:\\wild\\");
    Overwrite(begin, end, L"Main.exe", L"Wild.exe");
    Overwrite(begin, end, L"Trace.log", L"Wild.log");
  }
  WriteNull();
}

struct CrashKind {
  const wchar_t* name;
  void (*crash)();
};

constexpr CrashKind kKinds[] = {
    {L"access-violation", WriteNull},
    {L"read", ReadLowAddress},
    {L"execute", ExecuteData},
    {L"stack-overflow", StackOverflow},
    {L"stack-overflow-large-frames", StackOverflowLargeFrames},
    {L"divide", Divide},
    {L"illegal-instruction", IllegalInstruction},
    {L"privileged-instruction", PrivilegedInstruction},
    {L"abort", Abort},
    {L"terminate", Terminate},
    {L"pure-call", PureCall},
    {L"invalid-parameter", InvalidParameter},
    {L"heap-corruption", HeapCorruption},
    {L"two-threads", TwoThreads},
    {L"helper-gone", HelperGone},
    {L"wild-write", WildWrite},
    {L"two-codes", TwoCodes},
    {L"extra-after-crash", ExtraAfterCrash},
    {L"uninstall-during-crash", UninstallDuringCrash},
    {L"fail-fast", FailFast},
    {L"long-path-module", LongPathModule},
    {L"end-abruptly", EndAbruptly},
    {L"exit-failure", ExitFailure},
};

const CrashKind* FindKind(const wchar_t* name) {
  for (const CrashKind& kind : kKinds) {
    if (_wcsicmp(kind.name, name) == 0) return &kind;
  }
  return nullptr;
}

// What the product's own trace would hold; the capture writes it as Trace.log.
std::string TraceText(const wchar_t* kind, const char* last) {
  char line[256];
  std::string text;
  std::snprintf(line, sizeof line, "Corvane Studio %s started, crash kind %ls\r\n", VX_PRODUCT_VERSION, kind);
  text += line;
  text += last;
  return text;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 2;
  bool crash = false;
  bool silent = false;
  bool ignore_failure_exit = false;
  const CrashKind* kind = &kKinds[0];
  VxCaptureDumpKind dump = VX_CAPTURE_DUMP_SMALL;
  unsigned wait_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (_wcsicmp(argv[i], L"/crash") == 0) {
      crash = true;
      if (i + 1 < argc && argv[i + 1][0] != L'/') {
        kind = FindKind(argv[++i]);
        if (!kind) return 3;
      }
    } else if (_wcsicmp(argv[i], L"/silent") == 0) {
      silent = true;
    } else if (_wcsicmp(argv[i], L"/ignore-failure-exit") == 0) {
      ignore_failure_exit = true;
    } else if (_wcsicmp(argv[i], L"/dump") == 0 && i + 1 < argc) {
      ++i;
      dump = _wcsicmp(argv[i], L"full") == 0   ? VX_CAPTURE_DUMP_FULL
             : _wcsicmp(argv[i], L"data") == 0 ? VX_CAPTURE_DUMP_WITH_DATA
                                               : VX_CAPTURE_DUMP_SMALL;
    } else if (_wcsicmp(argv[i], L"/wait") == 0 && i + 1 < argc) {
      wait_ms = static_cast<unsigned>(_wtoi(argv[++i]));
    }
  }
  LocalFree(argv);
  if (!crash) return 2;
  if (kind->crash == InvalidParameter) g_ucrt = LoadLibraryW(L"ucrtbase.dll");

  const std::wstring self = ModulePath();
  FillSettingsKey(FolderOf(self));
  const std::wstring log_folder = LogFolder();
  const std::wstring sender_folder = SenderFolder();
  const std::string trace = TraceText(kind->name, "");
  VxCaptureOptions options;
  vx_capture_default_options(&options);
  options.log_folder = log_folder.c_str();
  if (!sender_folder.empty()) options.sender_folder = sender_folder.c_str();
  options.silent = silent;
  options.ignore_failure_exit = ignore_failure_exit;
  options.dump_kind = dump;
  options.wait_ms = wait_ms;
  options.extra_file_name = L"Trace.log";
  options.extra_file_data = trace.data();
  options.extra_file_size = trace.size();
  VxCaptureResult installed = vx_capture_install(&options);
  if (installed != VX_CAPTURE_OK) return 10 + static_cast<int>(installed);

  const std::string last = TraceText(kind->name, "Opening the project file\r\n");
  vx_capture_set_extra_file(last.data(), last.size());
  kind->crash();
  return 0;
}
