// vxsym: symbol files of PE binaries for a symbol store (see vxsym_cli.h).
#include <llvm/Support/ManagedStatic.h>

#include <cstdio>
#include <string>
#include <vector>

#include "symbols/vxsym_cli.h"

int main(int argc, char** argv) {
  llvm::llvm_shutdown_obj shutdown;  // frees LLVM's lazily made statics, so leak checks stay quiet
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  const int result = vx::symbols::RunVxsym(args, &out, &err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return result;
}
