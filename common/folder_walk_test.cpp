#include "common/folder_walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace vx {
namespace {

namespace fs = std::filesystem;

struct Seen {
  bool folder, regular;
  bool operator==(const Seen& o) const { return folder == o.folder && regular == o.regular; }
};

std::map<std::string, Seen> Walk(const fs::path& root, bool* ok, std::string* error) {
  std::map<std::string, Seen> seen;
  *ok = WalkFolder(root, [&](const FolderEntry& e) {
    EXPECT_TRUE(seen.emplace(e.path, Seen{e.folder, e.regular}).second) << e.path;  // each entry once
    return true;
  }, error);
  return seen;
}

// Kinds as the file system lists them: a link counts as what it names and a
// link to a folder is not entered; a name's bytes are kept as they are.
TEST(WalkFolder, ListsEveryEntryBelowTheRootOnceWithItsKind) {
  const fs::path root = fs::temp_directory_path() / ("walk-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sub" / "deeper");
  for (const char* name : {"a.vxc", "sub/b.vxc", "sub/deeper/c.eml", "caf\xe9.vxc"}) std::ofstream(root / name) << "x";
  fs::create_symlink(root / "a.vxc", root / "to-file");
  fs::create_symlink(root / "sub", root / "to-sub");
  fs::create_symlink(root / "gone", root / "dangling");
  const std::string r = root.string();
  const std::map<std::string, Seen> expected = {
      {r + "/a.vxc", {false, true}},           {r + "/caf\xe9.vxc", {false, true}},
      {r + "/sub", {true, false}},             {r + "/sub/b.vxc", {false, true}},
      {r + "/sub/deeper", {true, false}},      {r + "/sub/deeper/c.eml", {false, true}},
      {r + "/to-file", {false, true}},         {r + "/to-sub", {true, false}},
      {r + "/dangling", {false, false}}};
  for (const fs::path& given : {root, root / ""}) {  // one separator between the root and a name
    SCOPED_TRACE(given.string());
    bool ok = false;
    std::string error;
    EXPECT_EQ(Walk(given, &ok, &error), expected);
    EXPECT_TRUE(ok) << error;
  }

  // Listing the root alone: its own entries, none from below.
  std::map<std::string, Seen> own;
  for (const auto& [path, seen] : expected) {
    if (path.find('/', r.size() + 1) == std::string::npos) own.emplace(path, seen);
  }
  std::map<std::string, Seen> listed;
  std::string listing;
  EXPECT_TRUE(ListFolder(root, [&listed](const FolderEntry& e) {
    listed.emplace(e.path, Seen{e.folder, e.regular});
    return true;
  }, &listing)) << listing;
  EXPECT_EQ(listed, own);

  // The caller may stop it: no error, nothing after.
  size_t calls = 0;
  std::string error;
  EXPECT_TRUE(WalkFolder(root, [&calls](const FolderEntry&) { return ++calls < 2; }, &error));
  EXPECT_EQ(calls, 2u);

  // A root that is not there stops it with the system's reason.
  bool ok = true;
  EXPECT_TRUE(Walk(root / "missing", &ok, &error).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "No such file or directory");
  fs::remove_all(root);
}

}  // namespace
}  // namespace vx
