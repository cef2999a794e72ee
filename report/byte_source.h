// Random access to the bytes of one input (an archive file, an entry held in
// memory) for the report readers. Every read names its offset and length and
// fails unless all of those bytes exist, so a reader cannot run past its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"

namespace vx::report {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly n bytes at offset into out; false when they are not all there.
  virtual bool ReadAt(uint64_t offset, void* out, size_t n) = 0;
};

// Bytes held in memory, not owned.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, void* out, size_t n) override;

 private:
  std::string_view bytes_;
};

// A file opened through the core's file layer. Small reads go through one
// window of the file, so a reader's many header-sized reads cost one system
// call instead of a seek and a read each; a small report is read at once.
class FileSource final : public ByteSource {
 public:
  static constexpr size_t kWindow = 64 * 1024;
  // Opens path for reading with read and write sharing; null when it cannot be opened or sized.
  static std::unique_ptr<FileSource> Open(FileSystem& fs, const std::u16string& path);
  uint64_t size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* out, size_t n) override;

 private:
  FileSource(std::unique_ptr<FileReader> reader, uint64_t size) : reader_(std::move(reader)), size_(size) {}
  // Reads exactly n bytes at offset from the file itself.
  bool ReadFile(uint64_t offset, uint8_t* out, size_t n);

  std::unique_ptr<FileReader> reader_;
  uint64_t size_;
  uint64_t position_ = 0;
  std::unique_ptr<uint8_t[]> window_;
  uint64_t window_offset_ = 0;
  size_t window_size_ = 0;
};

// Little-endian fields of a record held in memory. Reads past the end yield 0 and
// set ok() to false, so a parser checks once per record instead of per field.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}
  uint8_t U8(size_t at) { return Get<uint8_t>(at); }
  uint16_t U16(size_t at) { return Get<uint16_t>(at); }
  uint32_t U32(size_t at) { return Get<uint32_t>(at); }
  uint64_t U64(size_t at) { return Get<uint64_t>(at); }
  bool ok() const { return ok_; }

 private:
  // Little-endian whatever the host; on a little-endian one a single load
  // (a Wine dump lists a thousand memory ranges, each read byte by byte before).
  template <typename T>
  T Get(size_t at) {
    if (at > bytes_.size() || bytes_.size() - at < sizeof(T)) {
      ok_ = false;
      return 0;
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + at);
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return static_cast<T>(v);
#else
    T v;
    std::memcpy(&v, bytes_.data() + at, sizeof(T));
    return v;
#endif
  }
  std::string_view bytes_;
  bool ok_ = true;
};

// Whether [offset, offset + n) lies inside a range of the given size, without overflow.
inline bool InRange(uint64_t offset, uint64_t n, uint64_t size) { return offset <= size && n <= size - offset; }

}  // namespace vx::report
