// A registry tree held in memory behind the RegistryReader interface, for tests
// and benchmarks of the export. It counts opens and closes, and single keys or
// values can be marked to fail the way an unreadable key or a changed value does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "registry/registry_reader.h"

namespace vx {

class MemoryRegistry : public RegistryReader {
 public:
  struct Value {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    bool enum_fails = false;  // RegEnumValueW fails at this index
  };
  struct Key {
    std::u16string name;
    std::vector<Value> values;
    std::vector<std::unique_ptr<Key>> subkeys;
    bool open_fails = false;   // RegOpenKeyExW refuses it (access denied)
    bool query_fails = false;  // RegQueryInfoKeyW fails on it
    bool enum_fails = false;   // RegEnumKeyExW fails at this subkey's index in its parent

    // The subkey of that name (ASCII case-insensitive), or null.
    Key* Find(std::u16string_view subkey_name);
    // The subkey of that name, appended if missing.
    Key& Subkey(std::u16string_view subkey_name);
    // Appends a value (no check for duplicate names).
    Value& Add(std::u16string value_name, uint32_t type, std::vector<uint8_t> data);
  };

  MemoryRegistry();

  // The predefined root key's tree.
  Key& Root(RegistryRoot root) { return *roots_[static_cast<int>(root)]; }
  // The key at a backslash-separated path below a root, created level by level if missing.
  Key& CreateKey(RegistryRoot root, std::u16string_view path);

  bool OpenKey(RegistryKey parent, const std::u16string& name, RegistryKey* key) override;
  bool QueryKeyInfo(RegistryKey key, RegistryKeyInfo* info) override;
  bool EnumValue(RegistryKey key, uint32_t index, char16_t* name, uint32_t* name_length, uint32_t* type,
                 uint8_t* data, uint32_t* data_size) override;
  bool EnumKey(RegistryKey key, uint32_t index, char16_t* name, uint32_t* name_length) override;
  void CloseKey(RegistryKey key) override;

  uint64_t opens() const { return opens_; }
  uint64_t closes() const { return closes_; }
  // Keys opened and not yet closed.
  size_t open_keys() const { return open_.size(); }
  // CloseKey or another operation called with a handle that is not open.
  uint64_t bad_handles() const { return bad_handles_; }

 private:
  Key* Resolve(RegistryKey key);

  std::unique_ptr<Key> roots_[kRegistryRootCount];
  std::map<RegistryKey, Key*> open_;
  RegistryKey next_handle_ = 1;
  uint64_t opens_ = 0;
  uint64_t closes_ = 0;
  uint64_t bad_handles_ = 0;
};

}  // namespace vx
