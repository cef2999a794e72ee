// The walk on Windows: the directory iterator's entries carry the kind that
// FindNextFileW reported, so it costs no look at each file either.
#include "common/folder_walk.h"

#include <system_error>

namespace vx {

bool WalkFolder(const std::filesystem::path& root, const std::function<bool(const FolderEntry&)>& each,
                std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!each({it->path().native(), it->is_directory(kind), it->is_regular_file(kind)})) return true;
  }
  if (ec) *error = ec.message();
  return !ec;
}

}  // namespace vx
