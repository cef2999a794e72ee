// Holds a file open for writing until its standard input closes, as a program
// writing its log would: others may read and write it, but nobody may open it
// without sharing. Prints "ready" once the file is held.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HANDLE file = ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[16];
  while (std::fread(buffer, 1, sizeof(buffer), stdin) > 0) {
  }
  ::CloseHandle(file);
  return 0;
}
