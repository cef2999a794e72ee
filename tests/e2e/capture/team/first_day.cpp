// A product team's first program, written from the package's INTEGRATION.txt and
// example.c as they stand: its own log folder, a silent report, nothing else set.
// It crashes in the way its second argument names.
//
//   first_day.exe LOG_FOLDER write|divide|overflow|abort|terminate|end
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "vxcapture.h"

namespace {

volatile bool g_deeper = true;

__attribute__((noinline)) void WriteRecord(int* volatile record) { *record = 1; }

__attribute__((noinline)) int Divide(volatile int by) { return 100 / by; }

// Frames of a few KB, each with a destructor, as a recursive parser has them.
__attribute__((noinline)) int Parse(int depth, const std::string& rest) {
  const std::string here(rest);
  volatile char buffer[2500];
  buffer[static_cast<size_t>(depth) % sizeof(buffer)] = here[0];
  if (g_deeper) return Parse(depth + 1, here) + buffer[static_cast<size_t>(depth) % sizeof(buffer)];
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  VxCaptureOptions options;
  vx_capture_default_options(&options);
  options.log_folder = argv[1];
  options.silent = 1;
  if (vx_capture_install(&options) != VX_CAPTURE_OK) {
    std::fputs("running without crash reports\n", stderr);
    return 4;
  }
#ifdef VX_CAPTURE_FORWARD_CRT
  vx_capture_forward_crt();  // linked to vxcapture.dll: this program's C++ run-time is its own
#endif
  const std::wstring kind = argv[2];
  if (kind == L"write") WriteRecord(nullptr);
  if (kind == L"divide") Divide(0);
  if (kind == L"overflow") Parse(0, "x");
  if (kind == L"abort") std::abort();
  if (kind == L"terminate") throw std::runtime_error("the project is damaged");
  if (kind == L"end") ExitProcess(1);  // what Wine does to a thread whose overflow leaves no room
  vx_capture_uninstall();
  return 0;
}
