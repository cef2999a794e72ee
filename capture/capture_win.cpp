// The in-process half of crash capture. Install prepares everything a crash needs
// (the shared block, two events, the running helper process); the handlers that a
// crash reaches then only claim the crash, store the exception pointers, wake the
// helper, wait for it and end the process. None of them allocates, formats or takes a
// lock: the heap may be corrupt, the stack nearly used up, the loader lock held.
#include <windows.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <iterator>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <string>
#include <typeinfo>

#include "capture/capture_block.h"
#include "capture/vxcapture.h"

// Test builds call a hook at a few points (capture/capture_seams.h); the shipped
// library compiles them away.
#if defined(VX_CAPTURE_TEST_SEAMS)
#include "capture/capture_seams.h"
vx::capture::SeamHook vx::capture::g_seam_hook = nullptr;
#define VX_SEAM_FAILS(seam, data) (vx::capture::g_seam_hook && vx::capture::g_seam_hook(vx::capture::Seam::seam, data))
#define VX_SEAM(seam, data) static_cast<void>(VX_SEAM_FAILS(seam, data))
#else
#define VX_SEAM_FAILS(seam, data) false
#define VX_SEAM(seam, data) static_cast<void>(0)
#endif

#if defined(_MSC_VER)
#include <intrin.h>
#define VX_RETURN_ADDRESS() _ReturnAddress()
#else
#define VX_RETURN_ADDRESS() __builtin_return_address(0)
#endif

namespace {

using vx::capture::Block;
using vx::capture::Road;
using vx::capture::State;

constexpr DWORD kDefaultWaitMs = 120000;  // above the helper's own bound (kProcessNeededMs)
constexpr DWORD kHelperStartMs = 15000;  // the first process start under a cold system can be slow
constexpr DWORD kHelperQuitMs = 5000;
// Stack kept back for the handlers when a thread overflows its stack (Windows raises the
// overflow while this much is left; Wine keeps two pages whatever the guarantee).
constexpr ULONG kStackGuaranteeBytes = 32 * 1024;
constexpr wchar_t kHelperName[] = L"VXCrashHandler.exe";
// The owner uninstall takes while it takes the capture down; no thread has this id.
constexpr LONG kUninstalling = -1;

// The libgcc C++ runtime raises its throws as these codes (bits 24..28 vary); an
// unhandled one must continue so that the runtime calls std::terminate, as the
// MinGW start-up code's own filter does.
constexpr DWORD kGccExceptionMask = 0x20FFFFFF;
constexpr DWORD kGccException = 0x20474343;

using PureCallHandler = void(__cdecl*)(void);
using InvalidParameterHandler = void(__cdecl*)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                                               uintptr_t);
using SignalHandler = void(__cdecl*)(int);
using SetPureCallHandler = PureCallHandler(__cdecl*)(PureCallHandler);
using SetInvalidParameterHandler = InvalidParameterHandler(__cdecl*)(InvalidParameterHandler);
using SetSignal = SignalHandler(__cdecl*)(int, SignalHandler);
using SetTerminate = std::terminate_handler(__cdecl*)(std::terminate_handler);
using SetAbortBehavior = unsigned int(__cdecl*)(unsigned int, unsigned int);
using AtExit = int(__cdecl*)(void(__cdecl*)(void));
using OnExitFunction = int(__cdecl*)(void);
using OnExit = OnExitFunction(__cdecl*)(OnExitFunction);

// The universal C run-time's abort behaviour bits, as its stdlib.h names them.
constexpr unsigned int kUcrtWriteAbortMessage = 0x1;
constexpr unsigned int kUcrtCallReportFault = 0x2;

// What install set up and what it replaced. Plain data with static storage: the
// crash path reads it without any synchronisation beyond the interlocked claim.
struct Installation {
  HANDLE mapping = nullptr;
  Block* block = nullptr;
  HANDLE crash_event = nullptr;
  HANDLE done_event = nullptr;
  HANDLE self = nullptr;  // a real handle to this process, inherited by the helper
  HANDLE helper = nullptr;
  DWORD wait_ms = kDefaultWaitMs;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
  std::terminate_handler previous_terminate = nullptr;
  void(__cdecl* previous_abort)(int) = nullptr;
  PureCallHandler previous_pure_call = nullptr;
  InvalidParameterHandler previous_invalid_parameter = nullptr;
  int previous_error_mode = 0;
  void* vectored_handler = nullptr;
  // The universal C run-time, when the program (or a part of it) uses it beside our
  // own: pinned at install, so that its setters are still there at uninstall.
  SetPureCallHandler ucrt_set_pure_call = nullptr;
  SetInvalidParameterHandler ucrt_set_invalid_parameter = nullptr;
  SetSignal ucrt_signal = nullptr;
  SetTerminate ucrt_set_terminate = nullptr;
  PureCallHandler previous_ucrt_pure_call = nullptr;
  InvalidParameterHandler previous_ucrt_invalid_parameter = nullptr;
  SignalHandler previous_ucrt_abort = nullptr;
  std::terminate_handler previous_ucrt_terminate = nullptr;
};

Installation g_installed;
// The thread that claimed the crash, kUninstalling while uninstall runs, 0 otherwise.
volatile LONG g_owner = 0;
// The claimed crash's exception code: every crashing thread ends the process with it.
volatile LONG g_code = 0;
SRWLOCK g_extra_lock = SRWLOCK_INIT;

// A crash that is not a structured exception gets a record of its own; only the
// thread that claimed the crash writes these.
CONTEXT g_context;
EXCEPTION_RECORD g_record;
EXCEPTION_POINTERS g_pointers;

[[noreturn]] void EndProcess(DWORD code) {
  TerminateProcess(GetCurrentProcess(), code);
  for (;;) Sleep(INFINITE);  // TerminateProcess on ourselves returns only when it failed
}

// Waits for the helper's answer or its death, at most the installed bound.
bool HelperAnswered() {
  HANDLE waits[2] = {g_installed.done_event, g_installed.helper};
  return WaitForMultipleObjects(2, waits, FALSE, g_installed.wait_ms) == WAIT_OBJECT_0;
}

// The first thread that reaches the capture owns the crash, and Claim returns true.
// Any later thread counts itself, waits for the first one's report and ends the
// process with the reported code; the owning thread itself coming back here means
// the capture crashed, and the process ends at once. While uninstall takes the
// capture down, or once it has, Claim returns false: the crash goes on as if the
// capture were not there.
bool Claim(DWORD code) {
  VX_SEAM(kClaiming, nullptr);
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  const LONG owner = InterlockedCompareExchange(&g_owner, self, 0);
  if (owner == 0) {
    if (!g_installed.block) {  // a handler that was left as uninstall finished
      InterlockedExchange(&g_owner, 0);
      return false;
    }
    InterlockedExchange(&g_code, static_cast<LONG>(code));
    VX_SEAM(kClaimed, nullptr);
    return true;
  }
  if (owner == kUninstalling) return false;
  if (owner != self) {
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&g_installed.block->threads_crashed));
    HelperAnswered();
    code = static_cast<DWORD>(g_code);
  }
  EndProcess(code);
}

// Hands the claimed crash to the helper; true when the helper wrote its report,
// false when it is gone, died meanwhile or did not answer in time.
bool Signal(EXCEPTION_POINTERS* pointers, DWORD code, Road road) {
  if (WaitForSingleObject(g_installed.helper, 0) == WAIT_OBJECT_0) return false;
  Block* block = g_installed.block;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  block->crash_time = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  block->thread_id = GetCurrentThreadId();
  block->exception_code = code;
  block->exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  block->road = static_cast<uint32_t>(road);
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&block->threads_crashed));
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&block->state), static_cast<LONG>(State::kSignalled));
  SetEvent(g_installed.crash_event);
  return HelperAnswered();
}

// The roads that are not structured exceptions, after the claim: a record of our
// own, with the context of this thread at the call. There is no system handling
// to go on to; the process ends with the code.
[[noreturn]] void ReportClaimed(DWORD code, Road road, void* where) {
  RtlCaptureContext(&g_context);
  g_record.ExceptionCode = code;
  g_record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  g_record.ExceptionRecord = nullptr;
  g_record.ExceptionAddress = where;
  g_record.NumberParameters = 0;
  g_pointers.ExceptionRecord = &g_record;
  g_pointers.ContextRecord = &g_context;
  Signal(&g_pointers, code, road);
  EndProcess(code);
}

[[noreturn]] void ReportWithoutException(DWORD code, Road road, void* where) {
  if (!Claim(code)) EndProcess(code);
  ReportClaimed(code, road, where);
}

// Reports a structured exception and ends the process. Without a report the crash
// goes on to the system's own handling (its error reporting, a debugger), which
// ends the process with the code.
LONG ReportException(EXCEPTION_POINTERS* pointers, Road road) {
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  if (!Claim(code) || !Signal(pointers, code, road)) return EXCEPTION_CONTINUE_SEARCH;
  EndProcess(code);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if ((record->ExceptionCode & kGccExceptionMask) == kGccException &&
      !(record->ExceptionFlags & EXCEPTION_NONCONTINUABLE)) {
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return ReportException(pointers, Road::kUnhandledException);
}

// A stack overflow is reported before the frames' own handlers are searched: that
// search runs a personality routine for every C++ frame, which needs more stack than
// an overflow leaves (the process then ends with no handler run at all). Other
// exceptions go their usual way to the unhandled-exception filter.
LONG WINAPI OnVectoredException(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
  return ReportException(pointers, Road::kStackOverflow);
}

// Keeps stack back for the handlers at an overflow of the calling thread.
void GuaranteeStack() {
  ULONG size = kStackGuaranteeBytes;
  SetThreadStackGuarantee(&size);
}

// Every thread that starts while the capture is installed gets the guarantee too, and
// the universal C run-time's terminate handler, which it keeps per thread.
void NTAPI OnThreadEvent(void*, DWORD reason, void*) {
  if (reason != DLL_THREAD_ATTACH || !g_installed.block) return;
  GuaranteeStack();
  if (g_installed.ucrt_set_terminate) g_installed.ucrt_set_terminate(vx_capture_crt_terminate);
}

// exit() of the C run-time, run while installed: a failure exit code that follows is
// the program's own answer, not a crash.
void OnNormalExit() {
  if (Block* block = g_installed.block) {
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&block->normal_exit), 1);
  }
}

}  // namespace

// The handlers of the roads that are not structured exceptions, for our own run-time,
// the universal one, and a run-time that the program points at them itself
// (vx_capture_forward_crt): one function each, so that the return address each takes
// is its caller's (a second copy of a body would be folded into a call of the first).
extern "C" void VX_CAPTURE_CDECL vx_capture_crt_terminate(void) {
  if (!Claim(VX_CAPTURE_CODE_TERMINATE)) EndProcess(VX_CAPTURE_CODE_TERMINATE);
#if defined(__GLIBCXX__)
  // The g++ run-time enters a catch of the uncaught exception before it terminates;
  // its type name is a constant text of the program, which the helper reads.
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    g_installed.block->exception_type_name = reinterpret_cast<uintptr_t>(type->name());
  }
#endif
  ReportClaimed(VX_CAPTURE_CODE_TERMINATE, Road::kTerminate, VX_RETURN_ADDRESS());
}
extern "C" void VX_CAPTURE_CDECL vx_capture_crt_abort(int) {
  ReportWithoutException(VX_CAPTURE_CODE_ABORT, Road::kAbort, VX_RETURN_ADDRESS());
}
extern "C" void VX_CAPTURE_CDECL vx_capture_crt_pure_call(void) {
  ReportWithoutException(VX_CAPTURE_CODE_PURE_CALL, Road::kPureCall, VX_RETURN_ADDRESS());
}
extern "C" void VX_CAPTURE_CDECL vx_capture_crt_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*,
                                                                  unsigned int, size_t) {
  ReportWithoutException(VX_CAPTURE_CODE_INVALID_PARAMETER, Road::kInvalidParameter, VX_RETURN_ADDRESS());
}
extern "C" void VX_CAPTURE_CDECL vx_capture_crt_exit(void) { OnNormalExit(); }

// The loader calls the program's TLS callbacks on every thread it starts.
#if defined(__MINGW32__)
extern "C" __attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK vx_capture_thread_callback =
    OnThreadEvent;
#elif defined(_MSC_VER)
#if defined(_WIN64)
#pragma comment(linker, "/INCLUDE:_tls_used")
#pragma comment(linker, "/INCLUDE:vx_capture_thread_callback")
#else
#pragma comment(linker, "/INCLUDE:__tls_used")
#pragma comment(linker, "/INCLUDE:_vx_capture_thread_callback")
#endif
#pragma const_seg(".CRT$XLB")
extern "C" const PIMAGE_TLS_CALLBACK vx_capture_thread_callback = OnThreadEvent;
#pragma const_seg()
#endif

#if defined(__MINGW32__)
// g++ fills the slot of a pure virtual function with a weak reference to
// __cxa_pure_virtual, which a program linked with the static C++ library leaves
// unresolved: a pure call then jumps to address 0. Defined here, such calls take the
// pure-call road. (Define VX_CAPTURE_KEEP_CXA_PURE_VIRTUAL when the program brings
// its own.)
#if !defined(VX_CAPTURE_KEEP_CXA_PURE_VIRTUAL)
extern "C" void __cxa_pure_virtual() {
  if (!g_installed.block) std::terminate();  // what the C++ library's own definition does
  ReportWithoutException(VX_CAPTURE_CODE_PURE_CALL, Road::kPureCall, VX_RETURN_ADDRESS());
}
#endif
#endif

namespace {

// --- install -----------------------------------------------------------------------

template <typename Proc>
Proc GetProc(HMODULE module, const char* name) {
  return reinterpret_cast<Proc>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring WithSeparator(std::wstring folder) {
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  return folder;
}

bool IsEmpty(const wchar_t* text) { return text == nullptr || *text == L'\0'; }

// The full path of a folder, with its trailing backslash: a relative folder is taken
// from the program's working folder now, not from the helper's at the crash.
std::wstring FullFolder(const wchar_t* folder) {
  DWORD n = GetFullPathNameW(folder, 0, nullptr, nullptr);
  if (n == 0) return std::wstring();
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(folder, static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return std::wstring();
  full.resize(n);
  return WithSeparator(full);
}

// The longest tail the helper puts after the log folder's path: the file name and
// its temporary suffix ".<process id>.tmp".
constexpr size_t kTemporarySuffixChars = 15;

// The helper is no long-path-aware program: a path past MAX_PATH works only in the
// \\?\ form, and CreateProcess takes no such folder as the working folder.
bool HelperCanWrite(const std::wstring& log_folder, const std::wstring& extra_name) {
  if (log_folder.compare(0, 4, L"\\\\?\\") == 0) return true;
  const size_t longest = extra_name.size() > 14 ? extra_name.size() : 14;  // "VXErrorLog.txt"
  return log_folder.size() + longest + kTemporarySuffixChars < MAX_PATH;
}

bool HelperCanStart(const std::wstring& sender_folder) {
  return sender_folder.size() + std::size(kHelperName) - 1 < MAX_PATH;
}

// Creates a folder and its missing parents.
bool CreateFolderTree(const std::wstring& folder) {
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::wstring trimmed = folder;
  while (!trimmed.empty() && (trimmed.back() == L'\\' || trimmed.back() == L'/')) trimmed.pop_back();
  size_t slash = trimmed.find_last_of(L"\\/");
  if (slash != std::wstring::npos && slash > 0 && trimmed[slash - 1] != L':' && trimmed[slash - 1] != L'\\') {
    CreateFolderTree(trimmed.substr(0, slash));
  }
  return CreateDirectoryW(trimmed.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Copies a text into a fixed field of the block; false when it does not fit.
template <size_t N>
bool CopyText(char16_t (&field)[N], const std::wstring& text) {
  if (text.size() >= N) return false;
  for (size_t i = 0; i < text.size(); ++i) field[i] = static_cast<char16_t>(text[i]);
  field[text.size()] = u'\0';
  return true;
}

bool IsBareFileName(const std::wstring& name) { return vx::capture::IsBareFileName(name.data(), name.size()); }
bool IsFullFolder(const std::wstring& folder) { return vx::capture::IsFullFolder(folder.data(), folder.size()); }

void CloseAll(Installation& in) {
  if (in.block) UnmapViewOfFile(in.block);
  for (HANDLE h : {in.mapping, in.crash_event, in.done_event, in.self, in.helper}) {
    if (h) CloseHandle(h);
  }
  in = Installation();
}

// Marks the handles inheritable or not; false when one cannot be changed.
bool SetInheritable(const HANDLE (&handles)[4], bool inheritable) {
  bool ok = true;
  for (HANDLE h : handles) ok = SetHandleInformation(h, HANDLE_FLAG_INHERIT, inheritable ? HANDLE_FLAG_INHERIT : 0) && ok;
  return ok;
}

// Starts the helper with exactly the four handles it needs, and waits until it has
// mapped the block and is waiting (it sets the done event once, as its greeting).
// The handles are inheritable only while the helper is being created, and only the
// listed ones reach it: without the list the helper would inherit every inheritable
// handle of the program, so install fails instead.
bool StartHelper(Installation& in, const std::wstring& folder) {
  const std::wstring path = folder + kHelperName;
  std::wstring command = L"\"" + path + L"\" " + std::to_wstring(reinterpret_cast<uintptr_t>(in.mapping));
  HANDLE inherited[] = {in.mapping, in.crash_event, in.done_event, in.self};

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return false;
  if (VX_SEAM_FAILS(kHandleList, inherited) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited),
                                 nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attributes);
    return false;
  }
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process = {};
  VX_SEAM(kBeforeInherit, inherited);
  BOOL started = SetInheritable(inherited, true) &&
                 CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE,
                                EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, folder.c_str(),
                                &startup.StartupInfo, &process);
  // From now on no other child of the program may inherit them.
  SetInheritable(inherited, false);
  VX_SEAM(kHelperStarted, inherited);
  DeleteProcThreadAttributeList(attributes);
  if (!started) return false;
  CloseHandle(process.hThread);
  in.helper = process.hProcess;

  HANDLE waits[2] = {in.done_event, in.helper};
  if (WaitForMultipleObjects(2, waits, FALSE, kHelperStartMs) != WAIT_OBJECT_0) {
    TerminateProcess(in.helper, 1);
    return false;
  }
  ResetEvent(in.done_event);
  return true;
}

// exit() of the program's run-time must reach OnNormalExit. Linked into the program,
// atexit is the program's. Built as a DLL, our atexit would run at the DLL's unload,
// which ExitProcess brings as well; the run-times' own tables run only in exit():
// the older run-time's _onexit and the universal one's _crt_atexit.
#if defined(VX_CAPTURE_DLL)
int __cdecl OnNormalExitReturning() {
  OnNormalExit();
  return 0;
}
#endif

void NoteNormalExit() {
  static bool noted = false;  // there is no way back: registered once, checks the installation
  if (noted) return;
#if defined(VX_CAPTURE_DLL)
  if (HMODULE msvcrt = GetModuleHandleW(L"msvcrt.dll")) {
    if (auto onexit = GetProc<OnExit>(msvcrt, "_onexit")) noted = onexit(OnNormalExitReturning) != nullptr;
  }
#else
  noted = atexit(OnNormalExit) == 0;
#endif
}

// The universal C run-time's handlers, when the program has it loaded and it is not
// our own run-time (then the calls above set them already).
void InstallUcrtHandlers(Installation& in) {
  HMODULE ucrt = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"ucrtbase.dll", &ucrt)) return;
  auto set_pure = GetProc<SetPureCallHandler>(ucrt, "_set_purecall_handler");
  auto set_invalid = GetProc<SetInvalidParameterHandler>(ucrt, "_set_invalid_parameter_handler");
  if (!set_pure || !set_invalid || set_invalid == &_set_invalid_parameter_handler) return;
  in.ucrt_set_pure_call = set_pure;
  in.ucrt_set_invalid_parameter = set_invalid;
  in.previous_ucrt_pure_call = set_pure(vx_capture_crt_pure_call);
  in.previous_ucrt_invalid_parameter = set_invalid(vx_capture_crt_invalid_parameter);
  // A program of Microsoft's compiler calls abort() and std::terminate there too.
  if ((in.ucrt_signal = GetProc<SetSignal>(ucrt, "signal"))) in.previous_ucrt_abort = in.ucrt_signal(SIGABRT, vx_capture_crt_abort);
  if ((in.ucrt_set_terminate = GetProc<SetTerminate>(ucrt, "set_terminate"))) {
    in.previous_ucrt_terminate = in.ucrt_set_terminate(vx_capture_crt_terminate);
  }
  if (auto behavior = GetProc<SetAbortBehavior>(ucrt, "_set_abort_behavior")) {
    behavior(0, kUcrtWriteAbortMessage | kUcrtCallReportFault);
  }
  static bool exit_noted = false;
  if (!exit_noted) {
    if (auto crt_atexit = GetProc<AtExit>(ucrt, "_crt_atexit")) exit_noted = crt_atexit(OnNormalExit) == 0;
  }
}

void InstallHandlers(Installation& in) {
  NoteNormalExit();
  GuaranteeStack();
  in.vectored_handler = AddVectoredExceptionHandler(0, OnVectoredException);
  in.previous_filter = SetUnhandledExceptionFilter(OnUnhandledException);
  in.previous_terminate = std::set_terminate(vx_capture_crt_terminate);
  in.previous_abort = signal(SIGABRT, vx_capture_crt_abort);
  in.previous_pure_call = _set_purecall_handler(vx_capture_crt_pure_call);
  in.previous_invalid_parameter = _set_invalid_parameter_handler(vx_capture_crt_invalid_parameter);
#if defined(_MSC_VER) || defined(_UCRT)
  // Without this abort() shows a message box (and may bypass the signal) before it ends the process.
  _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
#else
  // The older C run-time has no abort behaviour: abort() of a window program shows a
  // message box before it raises SIGABRT unless its messages go to standard error.
  in.previous_error_mode = _set_error_mode(_OUT_TO_STDERR);
#endif
  // A part of the program built against the universal C run-time reports its
  // crashes there, not to our run-time.
  InstallUcrtHandlers(in);
}

void RestoreHandlers(Installation& in) {
  // In the reverse order of install: when our run-time is ucrtbase.dll itself, its
  // handlers were set twice, and the first previous value is the one to restore.
  if (in.ucrt_set_pure_call) {
    in.ucrt_set_pure_call(in.previous_ucrt_pure_call);
    in.ucrt_set_invalid_parameter(in.previous_ucrt_invalid_parameter);
  }
  if (in.ucrt_signal) in.ucrt_signal(SIGABRT, in.previous_ucrt_abort);
  if (in.ucrt_set_terminate) in.ucrt_set_terminate(in.previous_ucrt_terminate);
#if !defined(_MSC_VER) && !defined(_UCRT)
  _set_error_mode(in.previous_error_mode);
#endif
  _set_invalid_parameter_handler(in.previous_invalid_parameter);
  _set_purecall_handler(in.previous_pure_call);
  signal(SIGABRT, in.previous_abort);
  std::set_terminate(in.previous_terminate);
  SetUnhandledExceptionFilter(in.previous_filter);
  if (in.vectored_handler) RemoveVectoredExceptionHandler(in.vectored_handler);
}

}  // namespace

extern "C" void vx_capture_default_options(VxCaptureOptions* options) {
  if (!options) return;
  *options = VxCaptureOptions();
  options->struct_size = sizeof(VxCaptureOptions);
  options->dump_kind = VX_CAPTURE_DUMP_SMALL;
}

extern "C" VxCaptureResult vx_capture_install(const VxCaptureOptions* options) {
  if (g_installed.block) return VX_CAPTURE_ALREADY_INSTALLED;
  if (!options || options->struct_size != sizeof(VxCaptureOptions) || IsEmpty(options->log_folder) ||
      options->dump_kind < VX_CAPTURE_DUMP_SMALL || options->dump_kind > VX_CAPTURE_DUMP_FULL ||
      options->extra_file_size > VX_CAPTURE_EXTRA_FILE_MAX ||
      (options->extra_file_size > 0 && !options->extra_file_data)) {
    return VX_CAPTURE_BAD_OPTIONS;
  }
  const std::wstring self_path = ModulePath();
  const size_t slash = self_path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return VX_CAPTURE_SYSTEM_ERROR;
  const std::wstring log_folder = FullFolder(options->log_folder);
  const std::wstring sender_folder =
      FullFolder(IsEmpty(options->sender_folder) ? self_path.substr(0, slash + 1).c_str() : options->sender_folder);
  const std::wstring program = IsEmpty(options->program_name) ? self_path.substr(slash + 1) : options->program_name;
  const std::wstring version = IsEmpty(options->product_version) ? L"" : options->product_version;
  const std::wstring extra_name = IsEmpty(options->extra_file_name) ? L"" : options->extra_file_name;
  // The rules the helper applies again to its copy of the settings.
  if (!IsFullFolder(log_folder) || !IsFullFolder(sender_folder) || !HelperCanWrite(log_folder, extra_name) ||
      !HelperCanStart(sender_folder) || !IsBareFileName(program) ||
      (!extra_name.empty() && (!IsBareFileName(extra_name) ||
                               vx::capture::IsReportFileName(extra_name.data(), extra_name.size())))) {
    return VX_CAPTURE_BAD_OPTIONS;
  }
  if (!vx::capture::IsOneLineText(version.data(), version.size())) return VX_CAPTURE_BAD_OPTIONS;
  if (!CreateFolderTree(log_folder)) return VX_CAPTURE_NO_LOG_FOLDER;

  Installation in;
  in.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Block), nullptr);
  in.block = in.mapping ? static_cast<Block*>(MapViewOfFile(in.mapping, FILE_MAP_WRITE, 0, 0, sizeof(Block)))
                        : nullptr;
  in.crash_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  in.done_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const DWORD access = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ |
                       PROCESS_DUP_HANDLE | PROCESS_TERMINATE | SYNCHRONIZE;
  if (!in.block || !in.crash_event || !in.done_event ||
      !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &in.self, access, FALSE, 0)) {
    CloseAll(in);
    return VX_CAPTURE_SYSTEM_ERROR;
  }

  Block* block = in.block;  // the mapping arrives zero-filled
  block->magic = vx::capture::kBlockMagic;
  block->version = vx::capture::kBlockVersion;
  block->block_size = sizeof(Block);
  block->pointer_size = sizeof(void*);
  block->dump_kind = static_cast<uint32_t>(options->dump_kind);
  block->silent = options->silent ? 1 : 0;
  block->ignore_failure_exit = options->ignore_failure_exit ? 1 : 0;
  // Never shorter than the helper needs the process: a shorter wait would end it mid-dump.
  in.wait_ms = options->wait_ms ? options->wait_ms : kDefaultWaitMs;
  if (in.wait_ms < vx::capture::kProcessNeededMs) in.wait_ms = vx::capture::kProcessNeededMs;
  block->wait_ms = in.wait_ms;
  block->process_handle = reinterpret_cast<uintptr_t>(in.self);
  block->crash_event = reinterpret_cast<uintptr_t>(in.crash_event);
  block->done_event = reinterpret_cast<uintptr_t>(in.done_event);
  if (!CopyText(block->log_folder, log_folder) || !CopyText(block->sender_folder, sender_folder) ||
      !CopyText(block->program_name, program) || !CopyText(block->product_version, version) ||
      !CopyText(block->extra_file_name, extra_name)) {
    CloseAll(in);
    return VX_CAPTURE_BAD_OPTIONS;
  }
  if (options->extra_file_size > 0) memcpy(block->extra[0], options->extra_file_data, options->extra_file_size);
  block->extra_size[0] = static_cast<uint32_t>(options->extra_file_size);

  if (!StartHelper(in, sender_folder)) {
    CloseAll(in);
    return VX_CAPTURE_HELPER_FAILED;
  }
  // The state first: a crash in another thread may reach a handler the moment it is in.
  g_installed = in;
  InterlockedExchange(&g_owner, 0);
  InstallHandlers(g_installed);
  VX_SEAM(kHandlersIn, nullptr);
  return VX_CAPTURE_OK;
}

extern "C" int vx_capture_set_extra_file(const void* data, size_t size) {
  if (size > VX_CAPTURE_EXTRA_FILE_MAX || (size > 0 && !data)) return 0;
  AcquireSRWLockExclusive(&g_extra_lock);
  // Once a crash began (or uninstall did) the helper may be copying the content.
  Block* block = g_owner == 0 ? g_installed.block : nullptr;
  if (block) {
    const uint32_t next = 1 - block->extra_current;
    if (size > 0) memcpy(block->extra[next], data, size);
    block->extra_size[next] = static_cast<uint32_t>(size);
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&block->extra_current), static_cast<LONG>(next));
  }
  ReleaseSRWLockExclusive(&g_extra_lock);
  return block ? 1 : 0;
}

extern "C" void vx_capture_uninstall(void) {
  if (!g_installed.block) return;
  // A crash that owns the capture keeps all of it: its thread uses the block, the
  // events and the helper until the process ends.
  if (InterlockedCompareExchange(&g_owner, kUninstalling, 0) != 0) return;
  RestoreHandlers(g_installed);
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&g_installed.block->state), static_cast<LONG>(State::kQuit));
  SetEvent(g_installed.crash_event);
  WaitForSingleObject(g_installed.helper, kHelperQuitMs);
  AcquireSRWLockExclusive(&g_extra_lock);
  CloseAll(g_installed);
  ReleaseSRWLockExclusive(&g_extra_lock);
  InterlockedExchange(&g_owner, 0);
}
