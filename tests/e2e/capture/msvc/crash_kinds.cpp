// A program of Microsoft's ABI as a product team builds it with MSVC (here clang for
// x86_64-pc-windows-msvc, debug information in a PDB, /MD): it links vxcapture.dll
// through vxcapture.lib, and its run-time is the system's ucrtbase.dll and
// vcruntime140.dll. Built without the run-time's headers or start-up code, so it
// declares the few run-time functions it calls.
//
//   crash_kinds.exe LOG_FOLDER KIND
//   KIND: write divide overflow abort abort2 terminate throw purecall invalid end exit
#include "vxcapture.h"

extern "C" {
__declspec(dllimport) __declspec(noreturn) void __cdecl abort(void);
__declspec(dllimport) __declspec(noreturn) void __cdecl exit(int);
__declspec(dllimport) __declspec(noreturn) void __cdecl terminate(void);
__declspec(dllimport) int __cdecl strcpy_s(char* to, size_t size, const char* from);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) wchar_t* __stdcall GetCommandLineW(void);
}

// The type_info vtable of vcruntime140 is data, which the import library reaches only
// as __imp_; the type descriptors of a throw need just an address to point at.
extern "C" const void* const vx_test_type_info_vtable[2] = {nullptr, nullptr};
#pragma comment(linker, "/alternatename:??_7type_info@@6B@=vx_test_type_info_vtable")

namespace {

volatile int g_zero = 0;
volatile int g_sink = 0;  // results kept, so that no call is left out
volatile bool g_deeper = true;
#ifdef VX_TEST_REBUILD
volatile int g_added = 0;  // the rebuild's code added before the crash sites
#endif

#ifdef VX_TEST_REBUILD
__declspec(noinline) void Added() { g_added = g_added + 1; }
#endif

// Inlined into WriteRecord: the symbol file names it as an inline frame.
__forceinline void StoreValue(int* record, int value) { *record = value; }

__declspec(noinline) void WriteRecord(int* volatile record) { StoreValue(record, 7); }

__declspec(noinline) int Divide(int by) { return 100 / by; }

// Frames under a page each, so that no stack probe of the run-time is needed; each
// touches its lowest byte, so that no touch skips the guard page below the stack.
__declspec(noinline) int Parse(int depth) {
  volatile char buffer[3000];
  buffer[0] = static_cast<char>(depth);
  if (g_deeper) return Parse(depth + 1) + buffer[0];
  return 0;
}

__declspec(noinline) void AbortSiteA() {
#ifdef VX_TEST_REBUILD
  Added();
#endif
  abort();
}

__declspec(noinline) void AbortSiteB() {
#ifdef VX_TEST_REBUILD
  Added();
#endif
  abort();
}

__declspec(noinline) void CallTerminate() { terminate(); }

struct ProjectDamaged {
  int reason;
};

__declspec(noinline) void ThrowUncaught() { throw ProjectDamaged{3}; }

// A pure call: the base's constructor reaches the function through the vtable
// while the object is still a Base.
struct Base {
  Base() { Call(); }
  __declspec(noinline) void Call() { Run(); }
  virtual void Run() = 0;
};
struct Derived : Base {
  void Run() override {}
};

__declspec(noinline) void PureCall() { Derived derived; }

__declspec(noinline) void InvalidParameter() { strcpy_s(nullptr, 0, "x"); }

bool Same(const wchar_t* a, const char* b) {
  while (*a && *b && *a == static_cast<wchar_t>(*b)) ++a, ++b;
  return *a == 0 && *b == 0;
}

// The command line's arguments after the program's name, split at blanks outside quotes.
int Arguments(wchar_t* line, wchar_t** out, int most) {
  int n = 0;
  while (*line) {
    while (*line == L' ' || *line == L'\t') ++line;
    if (!*line) break;
    bool quoted = *line == L'"';
    if (quoted) ++line;
    if (n < most) out[n++] = line;
    while (*line && (quoted ? *line != L'"' : (*line != L' ' && *line != L'\t'))) ++line;
    if (*line) *line++ = 0;
  }
  return n;
}

int Run() {
  wchar_t* argv[4] = {};
  const int argc = Arguments(GetCommandLineW(), argv, 4);
  if (argc < 3) return 2;
  VxCaptureOptions options;
  vx_capture_default_options(&options);
  options.log_folder = argv[1];
  options.silent = 1;
  if (vx_capture_install(&options) != VX_CAPTURE_OK) return 4;
  const wchar_t* kind = argv[2];
  if (Same(kind, "write")) WriteRecord(nullptr);
  if (Same(kind, "divide")) g_sink = Divide(g_zero);
  if (Same(kind, "overflow")) g_sink = Parse(0);
  if (Same(kind, "abort")) AbortSiteA();
  if (Same(kind, "abort2")) AbortSiteB();
  if (Same(kind, "terminate")) CallTerminate();
  if (Same(kind, "throw")) ThrowUncaught();
  if (Same(kind, "purecall")) PureCall();
  if (Same(kind, "invalid")) InvalidParameter();
  if (Same(kind, "end")) ExitProcess(1);
  if (Same(kind, "exit")) exit(3);  // the run-time's exit with a failure code: no crash
  vx_capture_uninstall();
  return 0;
}

}  // namespace

extern "C" void start() { ExitProcess(static_cast<unsigned int>(Run())); }
