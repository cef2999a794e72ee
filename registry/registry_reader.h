// Read access to a registry through five operations shaped after RegOpenKeyExW,
// RegQueryInfoKeyW, RegEnumValueW, RegEnumKeyExW and RegCloseKey, so the export
// writer runs over the real registry and over an in-memory tree alike.
#pragma once

#include <cstdint>
#include <string>

#include "registry/key_path.h"

namespace vx {

// Opaque key of a RegistryReader: a predefined root key or a key the reader opened.
using RegistryKey = uintptr_t;
inline constexpr RegistryKey kNoRegistryKey = 0;

// The handle standing for a predefined root key; readers map it to their own root.
RegistryKey PredefinedRegistryKey(RegistryRoot root);
// True with the root when key is a predefined root handle.
bool IsPredefinedRegistryKey(RegistryKey key, RegistryRoot* root);

// What the export asks RegQueryInfoKeyW for; name lengths in characters without terminator.
struct RegistryKeyInfo {
  uint32_t subkey_count = 0;
  uint32_t max_subkey_name = 0;
  uint32_t value_count = 0;
  uint32_t max_value_name = 0;
  uint32_t max_value_data = 0;  // bytes
};

class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // RegOpenKeyExW(parent, name, 0, KEY_READ): true with a key that must be given to CloseKey.
  // name may hold several levels separated by backslashes.
  virtual bool OpenKey(RegistryKey parent, const std::u16string& name, RegistryKey* key) = 0;
  // RegQueryInfoKeyW asking only for the five numbers.
  virtual bool QueryKeyInfo(RegistryKey key, RegistryKeyInfo* info) = 0;
  // RegEnumValueW. *name_length: capacity in characters with the terminator on entry, the name's
  // length without it on return; *type is written; *data_size: capacity in bytes on entry, the
  // data's size on return. False (nothing usable) when the index fails or a buffer is too small.
  virtual bool EnumValue(RegistryKey key, uint32_t index, char16_t* name, uint32_t* name_length, uint32_t* type,
                         uint8_t* data, uint32_t* data_size) = 0;
  // RegEnumKeyExW without class and time; *name_length as for EnumValue.
  virtual bool EnumKey(RegistryKey key, uint32_t index, char16_t* name, uint32_t* name_length) = 0;
  // RegCloseKey.
  virtual void CloseKey(RegistryKey key) = 0;
};

// Owns one key opened through a reader and closes it whatever unwinds.
class ScopedRegistryKey {
 public:
  ScopedRegistryKey(RegistryReader& reader, RegistryKey key) : reader_(reader), key_(key) {}
  ~ScopedRegistryKey() {
    if (key_ != kNoRegistryKey) reader_.CloseKey(key_);
  }
  ScopedRegistryKey(const ScopedRegistryKey&) = delete;
  ScopedRegistryKey& operator=(const ScopedRegistryKey&) = delete;
  // The key, still owned by this object.
  RegistryKey get() const { return key_; }

 private:
  RegistryReader& reader_;
  RegistryKey key_;
};

}  // namespace vx
