// The walk with readdir: its d_type tells files and folders apart, so only a
// link (or a file system that leaves d_type unknown) costs a stat.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/folder_walk.h"

namespace vx {
namespace {

// Folders still to be read wait on a stack, so depth costs no recursion and one directory is open
// at a time. A folder is stacked only after each has seen it, which puts its own entry before
// those below it.
bool Walk(const std::filesystem::path& root, bool below, const std::function<bool(const FolderEntry&)>& each,
          std::string* error) {
  std::vector<std::string> folders = {root.native()};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
      // This passes over an unreadable root too: the walk then returns true without a single
      // entry.
      if (errno == EACCES || errno == EPERM) continue;
      *error = std::strerror(errno);
      return false;
    }
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + '/';
    for (;;) {
      // readdir returns null both at the end and on a fault, and only errno tells which. It is
      // cleared before each call because stat or the callback may have left a value in it.
      errno = 0;
      const dirent* e = readdir(dir);
      if (!e) break;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string path = prefix + e->d_name;
      bool folder_entry = e->d_type == DT_DIR, regular = e->d_type == DT_REG, entered = folder_entry;
      if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
          folder_entry = S_ISDIR(st.st_mode);
          regular = S_ISREG(st.st_mode);
        }
        // For an unknown kind, lstat tells a real folder from a link to one. Links stay unentered,
        // so a link back to a parent cannot make the walk go round forever.
        entered = folder_entry && e->d_type == DT_UNKNOWN && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (!each({path, folder_entry, regular})) {
        closedir(dir);
        return true;
      }
      if (entered && below) folders.push_back(path);
    }
    // Saved before closedir, which may change errno.
    const int fault = errno;
    closedir(dir);
    if (fault) {
      *error = std::strerror(fault);
      return false;
    }
  }
  return true;
}

}  // namespace

bool WalkFolder(const std::filesystem::path& root, const std::function<bool(const FolderEntry&)>& each,
                std::string* error) {
  return Walk(root, true, each, error);
}

bool ListFolder(const std::filesystem::path& folder, const std::function<bool(const FolderEntry&)>& each,
                std::string* error) {
  return Walk(folder, false, each, error);
}

}  // namespace vx
