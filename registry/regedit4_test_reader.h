// The tests' own reader of the registry export files: parses an export back into
// key blocks, strictly (header, CR LF, line wrapping of hexadecimal lists), so
// tests can check that what the writer wrote says what the tree held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "registry/memory_registry.h"

namespace vx::test {

struct ExportedValue {
  std::u16string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;  // for REG_SZ: the text's UTF-16 units, without a terminator
  bool operator==(const ExportedValue& o) const { return name == o.name && type == o.type && data == o.data; }
};

struct ExportedKey {
  std::u16string path;
  std::vector<ExportedValue> values;
  bool operator==(const ExportedKey& o) const { return path == o.path && values == o.values; }
};

// Parses a whole export file. False with a description of the first fault in *error.
// A string escape is read as the longest run of up to four hexadecimal digits that names
// a non-printable unit (two digits when the first is 0).
bool ReadRegedit4(const std::string& bytes, std::vector<ExportedKey>* keys, std::string* error);

// The blocks an export of top (whose key line path is path) must read back as: depth-first,
// values before subkeys, entries that fail to enumerate left out, REG_SZ data without an odd
// last byte and without one terminating NUL.
std::vector<ExportedKey> ExpectedExport(const MemoryRegistry::Key& top, const std::u16string& path);

// Readable form of blocks for failure messages.
std::string Describe(const std::vector<ExportedKey>& keys);

}  // namespace vx::test
