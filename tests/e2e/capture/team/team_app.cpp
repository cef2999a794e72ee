// A product team's program, as the tests build it: the capture comes from the
// package (its header and library only), and the program crashes at one of its own
// sites. The tests build it twice, the second time with TEAM_REBUILD: a new version
// with code before the sites, so that every site's offset moves.
//
//   team_app.exe LOG_FOLDER save|load|write|resize|rename|title|heap
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "vxcapture.h"

#if defined(TEAM_REBUILD)
#define TEAM_VERSION L"1.1.0.7"
#else
#define TEAM_VERSION L"1.0.0.1"
#endif

volatile int g_records[64];

#if defined(TEAM_REBUILD)
// Only here to move what follows.
__attribute__((noinline)) int Padding(int seed) {
  int sum = 0;
  for (int i = 0; i < 64; ++i) {
    g_records[i] = seed * i + sum;
    sum += g_records[(i * 7) % 64] ^ (seed >> (i % 5));
  }
  return sum;
}
#endif

// Two different bugs that end in abort(): each function must be its own frame.
__attribute__((noinline)) void SaveProject(const char* name) {
  std::fprintf(stderr, "saving %s: the project is damaged\n", name);
  std::abort();
}

__attribute__((noinline)) void LoadSettings(const char* name) {
  std::fprintf(stderr, "loading the settings %s failed twice\n", name);
  std::abort();
}

__attribute__((noinline)) void WriteRecord(int* volatile record) { *record = 1; }

// A buffer overrun on the heap, found only later inside the system's heap code
// (under Wine it faults in ntdll.dll) when a block is freed.
__attribute__((noinline)) void TrimHistory() {
  HANDLE heap = GetProcessHeap();
  auto* history = static_cast<unsigned char*>(HeapAlloc(heap, 0, 32));
  auto* next = static_cast<unsigned char*>(HeapAlloc(heap, 0, 32));
  volatile size_t length = 32 + 64;
  std::memset(history, 0xFE, length);
  HeapFree(heap, 0, next);
  HeapFree(heap, 0, history);
  for (int i = 0; i < 64; ++i) HeapFree(heap, 0, HeapAlloc(heap, 0, 32 + i * 16));
  HeapValidate(heap, 0, nullptr);
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  VxCaptureOptions options;
  vx_capture_default_options(&options);
  options.log_folder = argv[1];
  options.silent = 1;
  options.product_version = TEAM_VERSION;
  if (vx_capture_install(&options) != VX_CAPTURE_OK) return 4;
#if defined(TEAM_REBUILD)
  if (Padding(argc) == 12345) return 5;
#endif
  if (std::wcscmp(argv[2], L"save") == 0) SaveProject("tower.cvp");
  if (std::wcscmp(argv[2], L"load") == 0) LoadSettings("settings.ini");
  if (std::wcscmp(argv[2], L"write") == 0) WriteRecord(nullptr);
  // Two lambdas of wmain with the same fault, and a null std::string used in a
  // third: the compiler inlines all three into wmain.
  volatile int* volatile no_layer = nullptr;
  const std::string* volatile no_name = nullptr;
  auto resize_layer = [](volatile int* layer) { layer[1] = 640; };
  auto rename_layer = [](volatile int* layer) { layer[2] = 480; };
  auto title_initial = [](const std::string* name) { return name->at(0); };
  if (std::wcscmp(argv[2], L"resize") == 0) resize_layer(no_layer);
  if (std::wcscmp(argv[2], L"rename") == 0) rename_layer(no_layer);
  if (std::wcscmp(argv[2], L"title") == 0) g_records[0] = title_initial(no_name);
  if (std::wcscmp(argv[2], L"heap") == 0) TrimHistory();
  return 3;
}
