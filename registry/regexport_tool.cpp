// vxregexport KEY_PATH FILE: exports a registry key with the sender's writer, so that
// tools nobody here wrote (Wine's regedit and reg) can check what it writes.
// Exit code 0 when the export is complete, 1 when it failed, 2 on bad usage.
#include <windows.h>

#include <cstdio>

#include "common/u16.h"
#include "registry/registry_win.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: vxregexport KEY_PATH FILE\n", stderr);
    return 2;
  }
  return vx::ExportRegistryKeyPathToFile(vx::as_u16(argv[1]), vx::as_u16(argv[2])) ? 0 : 1;
}
