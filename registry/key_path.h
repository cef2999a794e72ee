// Registry key path texts such as "HKCU\Software\Example": a root token, a
// backslash and a subkey path. Pure text handling over a fixed table.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// The seven predefined root keys, in the order in which a root token is tried.
enum class RegistryRoot {
  kClassesRoot,
  kCurrentUser,
  kLocalMachine,
  kCurrentConfig,
  kUsers,
  kPerformanceData,
  kDynData,
};

inline constexpr int kRegistryRootCount = 7;

// Splits a key path at its first backslash. The root token matches a table name when it is a
// case-sensitive prefix of it (full name before short name, rows in table order); the subkey
// path after the backslash is kept exactly. False for an empty text, no backslash or no match.
bool ParseRegistryKeyPath(std::u16string_view key_path, RegistryRoot* root, std::u16string* subkey_path);

// Full name of a root ("HKEY_CURRENT_USER"), or "UNKNOWN" for a value outside the table.
std::u16string_view RegistryRootName(RegistryRoot root);

}  // namespace vx
