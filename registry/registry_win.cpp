/*
 * Carries out the RegistryReader operations on the Win32 registry. ToHkey first turns the opaque
 * key into an HKEY, one API call follows, and the calls that return data hand their results to the
 * caller only on success. ExportRegistryKeyPathToFile joins this reader with the native file
 * system and leaves the walk and the writing to ExportRegistryKeyPath.
 */
#include "registry/registry_win.h"

#include <windows.h>

#include "common/file_io.h"
#include "common/u16.h"
#include "registry/export_writer.h"

namespace vx {
namespace {

// Predefined handles are this program's own numbers, so each is swapped for its HKEY constant. Any
// other key is an HKEY that OpenKey stored as an integer, and it is cast back.
HKEY ToHkey(RegistryKey key) {
  RegistryRoot root;
  if (!IsPredefinedRegistryKey(key, &root)) return reinterpret_cast<HKEY>(key);
  switch (root) {
    case RegistryRoot::kClassesRoot:
      return HKEY_CLASSES_ROOT;
    case RegistryRoot::kCurrentUser:
      return HKEY_CURRENT_USER;
    case RegistryRoot::kLocalMachine:
      return HKEY_LOCAL_MACHINE;
    case RegistryRoot::kCurrentConfig:
      return HKEY_CURRENT_CONFIG;
    case RegistryRoot::kUsers:
      return HKEY_USERS;
    case RegistryRoot::kPerformanceData:
      return HKEY_PERFORMANCE_DATA;
    case RegistryRoot::kDynData:
      return HKEY_DYN_DATA;
  }
  return nullptr;
}

}  // namespace

bool Win32Registry::OpenKey(RegistryKey parent, const std::u16string& name, RegistryKey* key) {
  HKEY opened = nullptr;
  // On failure *key keeps its old value, so the caller has nothing to close.
  if (::RegOpenKeyExW(ToHkey(parent), as_wcstr(name), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  *key = reinterpret_cast<RegistryKey>(opened);
  return true;
}

bool Win32Registry::QueryKeyInfo(RegistryKey key, RegistryKeyInfo* info) {
  DWORD subkeys = 0, max_subkey = 0, values = 0, max_value_name = 0, max_data = 0;
  // The null arguments are the class, the security descriptor size and the write time, which the
  // API lets a caller leave out.
  if (::RegQueryInfoKeyW(ToHkey(key), nullptr, nullptr, nullptr, &subkeys, &max_subkey, nullptr, &values,
                         &max_value_name, &max_data, nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  info->subkey_count = subkeys;
  info->max_subkey_name = max_subkey;
  info->value_count = values;
  info->max_value_name = max_value_name;
  info->max_value_data = max_data;
  return true;
}

bool Win32Registry::EnumValue(RegistryKey key, uint32_t index, char16_t* name, uint32_t* name_length, uint32_t* type,
                              uint8_t* data, uint32_t* data_size) {
  DWORD length = *name_length;
  DWORD value_type = 0;
  DWORD size = *data_size;
  // The API overwrites both sizes, so it works on local copies. After a failure the caller still
  // holds its buffer capacities.
  if (::RegEnumValueW(ToHkey(key), index, as_writable_wcstr(name), &length, nullptr, &value_type, data, &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  *name_length = length;
  *type = value_type;
  *data_size = size;
  return true;
}

bool Win32Registry::EnumKey(RegistryKey key, uint32_t index, char16_t* name, uint32_t* name_length) {
  DWORD length = *name_length;
  if (::RegEnumKeyExW(ToHkey(key), index, as_writable_wcstr(name), &length, nullptr, nullptr, nullptr, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  *name_length = length;
  return true;
}

void Win32Registry::CloseKey(RegistryKey key) { ::RegCloseKey(ToHkey(key)); }

bool ExportRegistryKeyPathToFile(const std::u16string& key_path, const std::u16string& file_name) {
  Win32Registry registry;
  return ExportRegistryKeyPath(registry, NativeFileSystem(), key_path, file_name);
}

}  // namespace vx
