// Report items from the registry: each key named in the configuration's
// RegistryToAdd section is exported into a text file in the log folder, and each
// export that succeeds becomes an item; when none does, the product's own
// settings key is exported instead.
#pragma once

#include <functional>
#include <string>

#include "collect/config.h"
#include "collect/report_item.h"

namespace vx {

inline constexpr char16_t kRegistrySection[] = u"RegistryToAdd";
inline constexpr char16_t kRegistryKeyPrefix[] = u"Registry";
inline constexpr char16_t kDefaultRegistryKey[] = u"HKCU\\Software\\Corvane Technologies\\Corvane";
inline constexpr char16_t kDefaultRegistryFileName[] = u"VXRegistryKeys.txt";
inline constexpr int kDefaultRegistryDescriptionId = 2327;

// Exports a key path text into a file; true when the file is complete.
using RegistryExportFunction = std::function<bool(const std::u16string& key_path, const std::u16string& file)>;

// Reads Registry001 upward (key path, description; further fields ignored) until the first
// missing or incomplete entry, exports each key to log_folder + "RegistryNNN.txt" and appends an
// item for each file that exports and sizes; then, if no item came of them, exports the default
// key to log_folder + "VXRegistryKeys.txt". log_folder is a plain prefix ending with a separator.
void CollectRegistryItems(ConfigSource& config, const std::u16string& log_folder, CollectHost& host,
                          const RegistryExportFunction& export_key, ReportItemList& items);

}  // namespace vx
