/*
 * Implements the registry reader calls over a tree of keys in memory. A test builds the tree with
 * CreateKey, Subkey and Add; the reader calls then turn a handle into a key through Resolve and
 * read that key's vectors. Handles from OpenKey stay in open_ until CloseKey removes them. open_
 * holds plain pointers into the tree, so a key must not be removed while a handle to it is open.
 */
#include "registry/memory_registry.h"

#include <algorithm>
#include <cstring>


namespace vx {
namespace {

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Copies a name the way the Win32 enumerations do: fails when name and terminator do not fit.
bool CopyName(const std::u16string& from, char16_t* to, uint32_t* length) {
  // On entry *length is the buffer size in units including the terminator, on success it becomes
  // the name length without it: abc needs 4 and gives back 3. A failure changes neither the buffer
  // nor *length.
  if (from.size() + 1 > *length) return false;
  std::copy(from.begin(), from.end(), to);
  to[from.size()] = u'\0';
  *length = static_cast<uint32_t>(from.size());
  return true;
}

}  // namespace

MemoryRegistry::Key* MemoryRegistry::Key::Find(std::u16string_view subkey_name) {
  for (auto& k : subkeys) {
    if (SameName(k->name, subkey_name)) return k.get();
  }
  return nullptr;
}

MemoryRegistry::Key& MemoryRegistry::Key::Subkey(std::u16string_view subkey_name) {
  if (Key* k = Find(subkey_name)) return *k;
  // Each key has its own allocation, so growing this vector moves only the pointers, and Key
  // references and open handles stay valid.
  subkeys.push_back(std::make_unique<Key>());
  subkeys.back()->name = std::u16string(subkey_name);
  return *subkeys.back();
}

MemoryRegistry::Value& MemoryRegistry::Key::Add(std::u16string value_name, uint32_t type, std::vector<uint8_t> data) {
  values.push_back(Value{std::move(value_name), type, std::move(data), false});
  // The reference points into the values vector, so the next Add to this key can invalidate it.
  return values.back();
}

MemoryRegistry::MemoryRegistry() {
  for (int i = 0; i < kRegistryRootCount; ++i) {
    roots_[i] = std::make_unique<Key>();
    roots_[i]->name = std::u16string(RegistryRootName(static_cast<RegistryRoot>(i)));
  }
}

MemoryRegistry::Key& MemoryRegistry::CreateKey(RegistryRoot root, std::u16string_view path) {
  Key* key = &Root(root);
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = path.size();
    // Empty levels are skipped, so a leading, doubled or trailing backslash creates nothing;
    // OpenKey is stricter.
    if (end > pos) key = &key->Subkey(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return *key;
}

MemoryRegistry::Key* MemoryRegistry::Resolve(RegistryKey key) {
  RegistryRoot root;
  if (IsPredefinedRegistryKey(key, &root)) return &Root(root);
  auto it = open_.find(key);
  if (it == open_.end()) {
    ++bad_handles_;
    return nullptr;
  }
  return it->second;
}

bool MemoryRegistry::OpenKey(RegistryKey parent, const std::u16string& name, RegistryKey* key) {
  Key* k = Resolve(parent);
  if (!k) return false;
  // Levels separated by single backslashes; one trailing backslash is accepted as
  // RegOpenKeyExW accepts it, a leading or doubled one is not.
  size_t pos = 0;
  while (pos < name.size()) {
    size_t end = name.find(u'\\', pos);
    if (end == std::u16string::npos) end = name.size();
    if (end == pos) return false;
    k = k->Find(std::u16string_view(name).substr(pos, end - pos));
    if (!k || k->open_fails) return false;
    pos = end + 1;
  }
  // An empty name skips the loop and gives a new handle to the parent itself. Numbers are not
  // reused, so a closed handle is counted as bad if it is used again.
  const RegistryKey handle = next_handle_++;
  open_[handle] = k;
  ++opens_;
  *key = handle;
  return true;
}

bool MemoryRegistry::QueryKeyInfo(RegistryKey key, RegistryKeyInfo* info) {
  Key* k = Resolve(key);
  if (!k || k->query_fails) return false;
  RegistryKeyInfo r;
  r.subkey_count = static_cast<uint32_t>(k->subkeys.size());
  r.value_count = static_cast<uint32_t>(k->values.size());
  // Names are measured without a terminator, so a buffer for CopyName needs one unit more. Entries
  // marked enum_fails are counted too, so a caller still reaches their indexes and sees the
  // failure there.
  for (const auto& s : k->subkeys) r.max_subkey_name = std::max(r.max_subkey_name, static_cast<uint32_t>(s->name.size()));
  for (const auto& v : k->values) {
    r.max_value_name = std::max(r.max_value_name, static_cast<uint32_t>(v.name.size()));
    r.max_value_data = std::max(r.max_value_data, static_cast<uint32_t>(v.data.size()));
  }
  *info = r;
  return true;
}

bool MemoryRegistry::EnumValue(RegistryKey key, uint32_t index, char16_t* name, uint32_t* name_length,
                               uint32_t* type, uint8_t* data, uint32_t* data_size) {
  Key* k = Resolve(key);
  if (!k || index >= k->values.size()) return false;
  const Value& v = k->values[index];
  if (v.enum_fails || v.data.size() > *data_size) return false;
  if (!CopyName(v.name, name, name_length)) return false;
  *type = v.type;
  // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
  // bytes.
  if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
  *data_size = static_cast<uint32_t>(v.data.size());
  return true;
}

bool MemoryRegistry::EnumKey(RegistryKey key, uint32_t index, char16_t* name, uint32_t* name_length) {
  Key* k = Resolve(key);
  if (!k || index >= k->subkeys.size()) return false;
  const Key& s = *k->subkeys[index];
  if (s.enum_fails) return false;
  return CopyName(s.name, name, name_length);
}

void MemoryRegistry::CloseKey(RegistryKey key) {
  // Resolve is not used here, so a predefined root that was never put in open_ counts as a bad
  // handle.
  if (open_.erase(key) == 0) {
    ++bad_handles_;
    return;
  }
  ++closes_;
}

}  // namespace vx
