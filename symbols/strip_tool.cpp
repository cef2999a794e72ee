#include "symbols/strip_tool.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace vx::symbols {
namespace {

// Runs argv[0] found on PATH; 0 when it ran and exited with 0, else errno of the
// start (ENOENT: no such tool) or -1 with *error saying how it ended.
int Run(const std::vector<std::string>& args, std::string* error) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (started != 0) {
    *error = args[0] + ": " + std::strerror(started);
    return started;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = args[0] + ": " + std::strerror(errno);
      return -1;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  *error = args[0] + (WIFEXITED(status) ? " exited with " + std::to_string(WEXITSTATUS(status))
                                        : " ended by signal " + std::to_string(WTERMSIG(status)));
  return -1;
}

}  // namespace

bool StripTo(const std::string& input, const std::string& output, bool x64, std::string* error) {
  const std::string binutils = x64 ? "x86_64-w64-mingw32-strip" : "i686-w64-mingw32-strip";
  const std::vector<std::vector<std::string>> tools = {
      {binutils, "--strip-all", "-o", output, input},
      {"llvm-objcopy-14", "--strip-all", input, output},
  };
  for (const auto& tool : tools) {
    const int result = Run(tool, error);
    if (result == 0) return true;
    if (result != ENOENT) return false;  // the tool is there and failed: do not hide that behind another
  }
  return false;
}

}  // namespace vx::symbols
