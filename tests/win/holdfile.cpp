// Holds a file open for writing until its standard input closes, as a program
// writing its log would: others may read and write it, but nobody may open it
// without sharing. With "exclusive" as second argument nobody else may open it
// at all. Prints "ready" once the file is held.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const bool exclusive = argc > 2 && ::lstrcmpiW(argv[2], L"exclusive") == 0;
  const DWORD share = exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE file = ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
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
