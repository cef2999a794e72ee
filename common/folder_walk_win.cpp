// The walk on Windows: the directory iterator's entries carry the kind that
// FindNextFileW reported, so it costs no look at each file either.
#include "common/folder_walk.h"

#include <system_error>

namespace vx {
namespace {

namespace fs = std::filesystem;

template <typename Iterator>
bool Walk(const fs::path& root, const std::function<bool(const FolderEntry&)>& each, std::string* error) {
  std::error_code ec;
  Iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!each({it->path().native(), it->is_directory(kind), it->is_regular_file(kind)})) return true;
  }
  if (ec) *error = ec.message();
  return !ec;
}

}  // namespace

bool WalkFolder(const fs::path& root, const std::function<bool(const FolderEntry&)>& each, std::string* error) {
  return Walk<fs::recursive_directory_iterator>(root, each, error);
}

bool ListFolder(const fs::path& folder, const std::function<bool(const FolderEntry&)>& each, std::string* error) {
  return Walk<fs::directory_iterator>(folder, each, error);
}

}  // namespace vx
