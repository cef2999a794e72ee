#include "report/byte_source.h"

namespace vx::report {

bool MemorySource::ReadAt(uint64_t offset, void* out, size_t n) {
  if (!InRange(offset, n, bytes_.size())) return false;
  if (n) std::memcpy(out, bytes_.data() + offset, n);
  return true;
}

std::unique_ptr<FileSource> FileSource::Open(FileSystem& fs, const std::u16string& path) {
  std::unique_ptr<FileReader> reader = fs.OpenRead(path, Share::ReadWrite);
  uint64_t size = 0;
  if (!reader || !reader->Size(&size)) return nullptr;
  return std::unique_ptr<FileSource>(new FileSource(std::move(reader), size));
}

bool FileSource::ReadAt(uint64_t offset, void* out, size_t n) {
  if (!InRange(offset, n, size_)) return false;
  if (offset != position_) {
    if (!reader_->Seek(offset)) return false;
    position_ = offset;
  }
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    size_t got = 0;
    if (!reader_->Read(p, n, &got) || got == 0) {
      position_ = UINT64_MAX;  // unknown now: the next read seeks
      return false;
    }
    p += got;
    n -= got;
    position_ += got;
  }
  return true;
}

}  // namespace vx::report
