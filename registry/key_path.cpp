/*
 * Turns the text before the first backslash of a key path into a root and hands back the rest as
 * the subkey path. Parsing and the reverse lookup of a root's name share one constant table, whose
 * row order decides ambiguous tokens.
 */
#include "registry/key_path.h"

namespace vx {
namespace {

struct RootNames {
  RegistryRoot root;
  std::u16string_view full;
  std::u16string_view short_name;
};

// Trial order is not the platform's numbering: HKEY_CURRENT_CONFIG comes before HKEY_USERS.
constexpr RootNames kRoots[kRegistryRootCount] = {
    {RegistryRoot::kClassesRoot, u"HKEY_CLASSES_ROOT", u"HKCR"},
    {RegistryRoot::kCurrentUser, u"HKEY_CURRENT_USER", u"HKCU"},
    {RegistryRoot::kLocalMachine, u"HKEY_LOCAL_MACHINE", u"HKLM"},
    {RegistryRoot::kCurrentConfig, u"HKEY_CURRENT_CONFIG", u"HKCC"},
    {RegistryRoot::kUsers, u"HKEY_USERS", u"HKU"},
    {RegistryRoot::kPerformanceData, u"HKEY_PERFORMANCE_DATA", u"HKPD"},
    {RegistryRoot::kDynData, u"HKEY_DYN_DATA", u"HKDD"},
};

// A prefix test over the token's length, so "HK" or an empty token match too.
bool TokenMatches(std::u16string_view token, std::u16string_view name) {
  return name.size() >= token.size() && name.compare(0, token.size(), token) == 0;
}

}  // namespace

bool ParseRegistryKeyPath(std::u16string_view key_path, RegistryRoot* root, std::u16string* subkey_path) {
  if (key_path.empty()) return false;
  const size_t slash = key_path.find(u'\\');
  if (slash == std::u16string_view::npos) return false;
  const std::u16string_view token = key_path.substr(0, slash);
  for (const RootNames& row : kRoots) {
    // The first matching row wins: "HKEY_CURRENT" gives HKEY_CURRENT_USER, "HKC" gives
    // HKEY_CLASSES_ROOT through HKCR, and an empty token matches the first row.
    if (TokenMatches(token, row.full) || TokenMatches(token, row.short_name)) {
      *root = row.root;
      // A backslash at the very end leaves an empty subkey path and still returns true. Both
      // outputs stay untouched when the result is false.
      subkey_path->assign(key_path.substr(slash + 1));
      return true;
    }
  }
  return false;
}

std::u16string_view RegistryRootName(RegistryRoot root) {
  for (const RootNames& row : kRoots) {
    if (row.root == root) return row.full;
  }
  return u"UNKNOWN";
}

}  // namespace vx
