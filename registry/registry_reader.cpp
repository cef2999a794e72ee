#include "registry/registry_reader.h"

namespace vx {
namespace {
// Predefined keys sit at the top of the handle space, where no opened key or pointer lands.
constexpr RegistryKey kPredefinedBase = ~RegistryKey{0} - 15;
}  // namespace

RegistryKey PredefinedRegistryKey(RegistryRoot root) { return kPredefinedBase + static_cast<RegistryKey>(root); }

bool IsPredefinedRegistryKey(RegistryKey key, RegistryRoot* root) {
  if (key < kPredefinedBase || key - kPredefinedBase >= static_cast<RegistryKey>(kRegistryRootCount)) return false;
  *root = static_cast<RegistryRoot>(key - kPredefinedBase);
  return true;
}

}  // namespace vx
