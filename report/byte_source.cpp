#include "report/byte_source.h"

#include <algorithm>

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
  auto* p = static_cast<uint8_t*>(out);
  if (offset >= window_offset_ && offset - window_offset_ <= window_size_ &&
      n <= window_size_ - (offset - window_offset_)) {
    if (n) std::memcpy(p, window_.get() + (offset - window_offset_), n);
    return true;
  }
  // A large read, or one of the whole file, gains nothing from going through the window.
  if (n >= kWindow / 2 || (offset == 0 && n == size_)) return ReadFile(offset, p, n);
  // The window ends at the file's end where it can, so the end records and the
  // central directory behind them come in one read.
  const uint64_t start = size_ <= kWindow ? 0 : std::min<uint64_t>(offset, size_ - kWindow);
  const size_t length = static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - start));
  if (!window_) window_.reset(new uint8_t[kWindow]);
  window_size_ = 0;
  if (!ReadFile(start, window_.get(), length)) return false;
  window_offset_ = start;
  window_size_ = length;
  std::memcpy(p, window_.get() + (offset - start), n);
  return true;
}

bool FileSource::ReadFile(uint64_t offset, uint8_t* p, size_t n) {
  if (offset != position_) {
    if (!reader_->Seek(offset)) return false;
    position_ = offset;
  }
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
