// A folder and every folder below it listed in one pass, for inputs of
// thousands of files: what the file system says of each entry as it lists it,
// without a path object or a look at each file (std::filesystem makes both).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace vx {

struct FolderEntry {
  const std::filesystem::path::string_type& path;  // the root's text joined with the names below it
  bool folder;   // a folder, or a link to one (which is not entered)
  bool regular;  // a regular file, or a link to one
};

// Calls each for every entry below root, in no particular order, until it
// returns false; a folder's entries come after the folder's own. Folders that
// may not be read are passed over, as a desk's share holds some. False, with
// *error, when the listing stopped on another fault (what was listed until
// then was handed to each).
bool WalkFolder(const std::filesystem::path& root, const std::function<bool(const FolderEntry&)>& each,
                std::string* error);
// The same for folder's own entries only: the folders among them are not entered.
bool ListFolder(const std::filesystem::path& folder, const std::function<bool(const FolderEntry&)>& each,
                std::string* error);

}  // namespace vx
