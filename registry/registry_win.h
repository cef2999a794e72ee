// The Win32 registry behind RegistryReader: each operation is one call of the
// registry API with the arguments the export relies on.
#pragma once

#include <string>

#include "registry/registry_reader.h"

namespace vx {

class Win32Registry : public RegistryReader {
 public:
  // RegOpenKeyExW(parent, name, 0, KEY_READ).
  bool OpenKey(RegistryKey parent, const std::u16string& name, RegistryKey* key) override;
  // RegQueryInfoKeyW for subkey count, longest subkey name, value count, longest value name, largest data.
  bool QueryKeyInfo(RegistryKey key, RegistryKeyInfo* info) override;
  // RegEnumValueW with the type preset to 0.
  bool EnumValue(RegistryKey key, uint32_t index, char16_t* name, uint32_t* name_length, uint32_t* type,
                 uint8_t* data, uint32_t* data_size) override;
  // RegEnumKeyExW without class and time.
  bool EnumKey(RegistryKey key, uint32_t index, char16_t* name, uint32_t* name_length) override;
  // RegCloseKey.
  void CloseKey(RegistryKey key) override;
};

// Exports the key named by key_path ("HKCU\Software\Example") from the real registry into
// file_name through the native file system; true when the file is complete.
bool ExportRegistryKeyPathToFile(const std::u16string& key_path, const std::u16string& file_name);

}  // namespace vx
