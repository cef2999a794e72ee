// POSIX file layer: paths are UTF-16 texts handed to the system as UTF-8.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/file_io.h"
#include "common/u16.h"

namespace vx {
namespace {

constexpr size_t kBufferSize = 1 << 16;

// Loops because write may accept only part of the data: of 100 bytes it may take 60, and the next
// call then starts at byte 60.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    // Interrupted by a signal before anything was written, so the same bytes are tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Gathers small writes in buffer_ and owns fd_. position_ counts accepted bytes, including those
// still in the buffer, so it can be ahead of the descriptor's own offset. Once failed_ is set,
// Write and Seek refuse until a Truncate succeeds.
class PosixWriter final : public FileWriter {
 public:
  explicit PosixWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
  // The result is lost here, so a caller that needs to know whether the data arrived must call
  // Close itself.
  ~PosixWriter() override { Close(); }

  bool Write(const void* data, size_t n) override {
    if (fd_ < 0 || failed_) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    // With 60000 bytes held and 10000 arriving, the 60000 go out first and the 10000 are then
    // buffered.
    if (buffer_.size() + n > kBufferSize && !Flush()) return false;
    // Large blocks skip the buffer. Anything held was flushed just above, because the sum exceeded
    // the limit, so the bytes stay in order.
    if (n >= kBufferSize) {
      if (!WriteAll(fd_, p, n)) return Fail();
    } else {
      buffer_.insert(buffer_.end(), p, p + n);
    }
    position_ += n;
    return true;
  }
  bool Seek(uint64_t offset) override {
    // Buffered bytes belong at the old offset and must go out before the descriptor moves.
    if (fd_ < 0 || failed_ || !Flush()) return false;
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail();
    position_ = offset;
    return true;
  }
  uint64_t Position() const override { return position_; }
  bool Truncate(uint64_t size) override {
    if (fd_ < 0) return false;
    if (!failed_) Flush();  // bytes before size must not be lost; a failure here is cut away below
    buffer_.clear();
    // Reset before the cut, so a writer that had failed can be used again; Fail below sets it once
    // more if the cut does not work.
    failed_ = false;
    // ftruncate leaves the file offset where it was, hence the separate lseek.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) {
      return Fail();
    }
    position_ = size;
    return true;
  }
  bool Close() override {
    if (fd_ < 0) return !failed_;
    // The descriptor is closed even if the flush failed, so it does not leak.
    const bool flushed = Flush();
    const bool closed = ::close(fd_) == 0;
    // Makes a second Close, such as the destructor's, skip the descriptor, whose number may by
    // then belong to another file.
    fd_ = -1;
    return flushed && closed && !failed_;
  }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }
  bool Flush() {
    if (failed_) return false;
    if (buffer_.empty()) return true;
    const bool ok = WriteAll(fd_, buffer_.data(), buffer_.size());
    // Emptied on failure too: part of it may have been written, and sending it again would
    // duplicate those bytes.
    buffer_.clear();
    return ok || Fail();
  }
  int fd_;
  bool failed_ = false;
  uint64_t position_ = 0;
  std::vector<uint8_t> buffer_;
};

// Owns the descriptor and closes it on destruction; reads are unbuffered.
class PosixReader final : public FileReader {
 public:
  explicit PosixReader(int fd) : fd_(fd) {}
  ~PosixReader() override { ::close(fd_); }
  bool Read(void* buffer, size_t n, size_t* got) override {
    // Repeats only after an interrupting signal. A short read is handed on as it is, so callers
    // wanting n bytes must loop.
    for (;;) {
      const ssize_t r = ::read(fd_, buffer, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      *got = static_cast<size_t>(r);
      return true;
    }
  }
  bool Size(uint64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  bool Seek(uint64_t offset) override {
    // A larger value would turn negative in the signed off_t.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  // open has no sharing modes, so the Share argument is ignored throughout this class.
  std::unique_ptr<FileWriter> Create(const std::u16string& path, Share) override {
    const int fd = ::open(ToUtf8(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixWriter>(fd);
  }
  std::unique_ptr<FileWriter> CreateNew(const std::u16string& path, Share) override {
    // O_EXCL makes the check and the creation one step, so no other process can slip a file in
    // between.
    const int fd = ::open(ToUtf8(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixWriter>(fd);
  }
  std::unique_ptr<FileReader> OpenRead(const std::u16string& path, Share) override {
    const int fd = ::open(ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixReader>(fd);
  }
  std::unique_ptr<FileReader> OpenRegular(const std::u16string& path, Share) override {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const int fd = ::open(ToUtf8(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFL);
    // The descriptor is checked, not the path, so the file tested is the one that will be read.
    // O_NONBLOCK was wanted for the open alone and is taken off again.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<PosixReader>(fd);
  }
  // True for folders as well; access follows links, so a dangling link counts as missing.
  bool Exists(const std::u16string& path) override { return ::access(ToUtf8(path).c_str(), F_OK) == 0; }
  bool Remove(const std::u16string& path) override { return ::unlink(ToUtf8(path).c_str()) == 0; }
  bool CopyNoOverwrite(const std::u16string& src, const std::u16string& dst) override {
    const int in = ::open(ToUtf8(src).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // O_EXCL refuses an existing dst, so the unlink further down can only hit a file this call
    // created.
    const int out = ::open(ToUtf8(dst).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
      ::close(in);
      return false;
    }
    std::vector<uint8_t> buf(kBufferSize);
    bool ok = true;
    for (;;) {
      const ssize_t r = ::read(in, buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      // Falls through to the break below, which a normal end of file, r == 0, reaches with ok
      // still true.
      if (r < 0) ok = false;
      if (r <= 0) break;
      if (!WriteAll(out, buf.data(), static_cast<size_t>(r))) {
        ok = false;
        break;
      }
    }
    ::close(in);
    // A write error may be reported only on close, so it counts against the copy.
    if (::close(out) != 0) ok = false;
    if (!ok) ::unlink(ToUtf8(dst).c_str());
    return ok;
  }
  bool Move(const std::u16string& src, const std::u16string& dst, bool replace) override {
    struct stat st;
    if (::stat(ToUtf8(src).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;  // files only
    // rename itself refuses to put a file over a folder, so dst needs no check of its own.
    if (replace) return ::rename(ToUtf8(src).c_str(), ToUtf8(dst).c_str()) == 0;
    // RENAME_NOREPLACE lets the kernel test for dst within the rename, leaving no gap between
    // check and move.
    return ::renameat2(AT_FDCWD, ToUtf8(src).c_str(), AT_FDCWD, ToUtf8(dst).c_str(), RENAME_NOREPLACE) == 0;
  }
  bool GetTimes(const std::u16string& path, FileTimes* times) override {
    struct stat st;
    if (::stat(ToUtf8(path).c_str(), &st) != 0) return false;
    times->modified = st.st_mtime;
    times->accessed = st.st_atime;
    times->created = st.st_ctime;
    return true;
  }
  bool OpensFromThreads() const override { return true; }  // no state of its own
};

}  // namespace

FileSystem& NativeFileSystem() {
  // Built on the first call, which the language makes safe when several threads arrive at once.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace vx
