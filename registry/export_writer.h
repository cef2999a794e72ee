// Writes one registry key with all its values and all keys below it into a text
// file in the REGEDIT4 layout, encoded as UTF-8 with CR LF line ends. All or
// nothing: a failed export leaves no file of that name behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "registry/key_path.h"
#include "registry/registry_reader.h"

namespace vx {

// Registry value types the writer tells apart; every other number is written as hex(t).
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// The registry refuses keys deeper than 512 levels; a deeper walk can only be a link cycle.
inline constexpr int kMaxRegistryKeyDepth = 512;
inline constexpr size_t kExportBufferSize = 64 * 1024;

// Buffered output of one export. Every failure (a failed or short write) throws the bool
// value false, so the first one unwinds the whole walk to ExportRegistryKey.
class ExportFile {
 public:
  explicit ExportFile(FileWriter& writer, size_t buffer_size = kExportBufferSize);
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;
  // Appends bytes as they are.
  void Append(const char* bytes, size_t n) {
    if (n <= buffer_.size() - used_) {
      std::memcpy(buffer_.data() + used_, bytes, n);
      used_ += n;
    } else {
      AppendSlow(bytes, n);
    }
  }
  // Hands everything buffered to the file writer.
  void Flush();
  // Scratch text reused for string bodies, so each value line allocates nothing.
  std::u16string& scratch() { return scratch_; }

 private:
  void AppendSlow(const char* bytes, size_t n);

  FileWriter& writer_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  std::u16string scratch_;
};

// Exports the key named by a key path text ("HKCU\Software\Example") into file_name.
// False without touching any file when a text is empty or the path does not parse.
bool ExportRegistryKeyPath(RegistryReader& registry, FileSystem& files, const std::u16string& key_path,
                           const std::u16string& file_name, size_t buffer_size = kExportBufferSize);

// Creates file_name (replacing a file of that name) and writes the header and the tree of
// subkey_path below root. On any failure the file is closed and removed and the result is false.
bool ExportRegistryKey(RegistryReader& registry, FileSystem& files, RegistryRoot root,
                       const std::u16string& subkey_path, const std::u16string& file_name,
                       size_t buffer_size = kExportBufferSize);

// Writes the block of the key name below parent (whose path text is parent_path), then the
// blocks of all its subkeys depth-first. False when this key or one below cannot be opened
// or queried; a value or subkey name that cannot be enumerated is skipped.
bool WriteRegistryKeyTree(RegistryReader& registry, ExportFile& file, std::u16string_view parent_path,
                          RegistryKey parent, std::u16string_view name);

// Writes one value line: quote, name unescaped, the type's prefix, the body, CR LF.
void WriteRegistryValue(ExportFile& file, std::u16string_view name, uint32_t type, const uint8_t* data,
                        size_t size);

// Converts text to UTF-8 (an unpaired surrogate becomes U+FFFD) and appends it; empty text writes nothing.
void WriteUtf8Text(ExportFile& file, std::u16string_view text);

}  // namespace vx
