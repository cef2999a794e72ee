/*
 * Checks the parsing of registry key texts into a root and a subkey path, and the naming of roots
 * by number. Both tests are tables whose rows each go through the function once. The parse test
 * checks the return value first and looks at the outputs only for rows that should succeed. The
 * naming test also pins the numeric order of the roots, which MemoryRegistry uses as array
 * indexes.
 */
#include "registry/key_path.h"

#include <gtest/gtest.h>

#include "common/u16.h"

namespace vx {
namespace {

struct ParseCase {
  std::u16string_view text;
  // When this is false the two fields below are only fillers and are not compared.
  bool ok;
  RegistryRoot root;
  std::u16string_view subkey;
};

TEST(ParseRegistryKeyPath, Table) {
  using R = RegistryRoot;
  // The token before the first backslash picks the root. HKC is a prefix of HKCR, HKCU and HKCC,
  // and kClassesRoot is expected because its row comes first; an empty token, as in
  // \Software\Example, gets the same root. Without a backslash, as in HKCU alone, parsing fails.
  const ParseCase cases[] = {
      {u"HKCU\\Software\\Example", true, R::kCurrentUser, u"Software\\Example"},
      {u"HKEY_CURRENT_USER\\Software\\Example", true, R::kCurrentUser, u"Software\\Example"},
      {u"HKCR\\.txt", true, R::kClassesRoot, u".txt"},
      {u"HKEY_CLASSES_ROOT\\.txt", true, R::kClassesRoot, u".txt"},
      {u"HKLM\\Software", true, R::kLocalMachine, u"Software"},
      {u"HKEY_LOCAL_MACHINE\\Software", true, R::kLocalMachine, u"Software"},
      {u"HKCC\\System", true, R::kCurrentConfig, u"System"},
      {u"HKEY_CURRENT_CONFIG\\System", true, R::kCurrentConfig, u"System"},
      {u"HKU\\.DEFAULT\\Control Panel", true, R::kUsers, u".DEFAULT\\Control Panel"},
      {u"HKEY_USERS\\.DEFAULT", true, R::kUsers, u".DEFAULT"},
      {u"HKPD\\x", true, R::kPerformanceData, u"x"},
      {u"HKEY_PERFORMANCE_DATA\\x", true, R::kPerformanceData, u"x"},
      {u"HKDD\\x", true, R::kDynData, u"x"},
      {u"HKEY_DYN_DATA\\x", true, R::kDynData, u"x"},
      // The root token is a prefix test over its own length, rows in table order.
      {u"HKEY_CURRENT\\x", true, R::kCurrentUser, u"x"},
      {u"HKEY_\\x", true, R::kClassesRoot, u"x"},
      {u"HK\\x", true, R::kClassesRoot, u"x"},
      {u"HKC\\x", true, R::kClassesRoot, u"x"},
      {u"HKEY_U\\x", true, R::kUsers, u"x"},
      {u"HKEY_P\\x", true, R::kPerformanceData, u"x"},
      {u"\\Software\\Example", true, R::kClassesRoot, u"Software\\Example"},
      // The subkey path is kept exactly: trailing backslash, blanks, case.
      {u"HKLM\\Software\\A\\B\\", true, R::kLocalMachine, u"Software\\A\\B\\"},
      {u"HKCU\\ a B \\\\c", true, R::kCurrentUser, u" a B \\\\c"},
      {u"HKCU\\", true, R::kCurrentUser, u""},
      // Failures.
      {u"", false, R::kClassesRoot, u""},
      {u"HKCU", false, R::kClassesRoot, u""},
      {u"hkcu\\Software", false, R::kClassesRoot, u""},
      {u"hklm\\Software", false, R::kClassesRoot, u""},
      {u"HKCUX\\Software", false, R::kClassesRoot, u""},
      {u"HKEY_USERSX\\Software", false, R::kClassesRoot, u""},
      {u"HKEY_LOCAL_MACHINES\\Software", false, R::kClassesRoot, u""},
      {u"HKEY_CURRENT_USER \\Software", false, R::kClassesRoot, u""},
      {u"X\\Software", false, R::kClassesRoot, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    RegistryRoot root = RegistryRoot::kDynData;
    // No row expects this text, so a success that leaves the subkey unwritten fails the comparison
    // below.
    std::u16string subkey = u"unchanged";
    ASSERT_EQ(ParseRegistryKeyPath(c.text, &root, &subkey), c.ok);
    if (c.ok) {
      EXPECT_EQ(root, c.root);
      EXPECT_EQ(subkey, c.subkey);
    }
  }
}

TEST(RegistryRootName, FullNamesAndUnknown) {
  const std::pair<int, std::u16string_view> cases[] = {
      {0, u"HKEY_CLASSES_ROOT"}, {1, u"HKEY_CURRENT_USER"},    {2, u"HKEY_LOCAL_MACHINE"},
      {3, u"HKEY_CURRENT_CONFIG"}, {4, u"HKEY_USERS"},         {5, u"HKEY_PERFORMANCE_DATA"},
      {6, u"HKEY_DYN_DATA"},     {7, u"UNKNOWN"},             {-1, u"UNKNOWN"},
  };
  for (const auto& [value, name] : cases) {
    // The cast lets 7 and -1 stand for roots outside the named ones.
    EXPECT_EQ(RegistryRootName(static_cast<RegistryRoot>(value)), name) << value;
  }
}

}  // namespace
}  // namespace vx
