// Win32 file layer: CreateFileW with the sharing the callers ask for.
#include <windows.h>

#include <vector>

#include "common/file_io.h"
#include "common/scoped_win.h"
#include "common/u16.h"

namespace vx {
namespace {

constexpr size_t kBufferSize = 1 << 16;

// Sends the data in pieces because WriteFile takes a 32-bit count: 3 GiB go out as three calls of
// 1 GiB.
bool WriteAll(HANDLE h, const uint8_t* p, size_t n) {
  while (n > 0) {
    const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD written = 0;
    // A short write counts as failure and is not continued.
    if (!::WriteFile(h, p, chunk, &written, nullptr) || written != chunk) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

// A mode of 0 keeps others from opening the file while the handle lives, and makes the open fail
// if someone already has it open. Neither mode includes FILE_SHARE_DELETE, so an open file cannot
// be deleted or renamed by others.
DWORD ShareMode(Share share) { return share == Share::ReadWrite ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : 0; }

// FILETIME counts 100-nanosecond ticks from an earlier epoch than Unix time. 116444736010000000
// ticks are 11644473601 seconds, which gives 1. The cast to signed comes before the subtraction,
// so times before the Unix epoch come out negative.
int64_t UnixSeconds(const FILETIME& ft) {
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

// Collects small writes and sends them in blocks. position_ is the logical offset, ahead of the
// file pointer by whatever is buffered. A failure sticks in failed_, and only Truncate clears it.
class Win32Writer final : public FileWriter {
 public:
  explicit Win32Writer(ScopedFile file) : file_(std::move(file)) { buffer_.reserve(kBufferSize); }
  // Closes a writer its owner dropped, but a failure goes unnoticed here.
  ~Win32Writer() override { Close(); }

  bool Write(const void* data, size_t n) override {
    if (!file_ || failed_) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    // Flushes when the new bytes would not fit: 65000 held plus 1000 new is over 65536, so the
    // 65000 are written first.
    if (buffer_.size() + n > kBufferSize && !Flush()) return false;
    // Written straight from the caller's memory. The buffer is empty by now, as anything in it
    // would have pushed the sum over the limit.
    if (n >= kBufferSize) {
      if (!WriteAll(file_.get(), p, n)) return Fail();
    } else {
      buffer_.insert(buffer_.end(), p, p + n);
    }
    position_ += n;
    return true;
  }
  bool Seek(uint64_t offset) override {
    // The flush must come before the pointer moves, or the buffered bytes would land at the new
    // offset.
    if (!file_ || failed_ || !Flush()) return false;
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(file_.get(), li, nullptr, FILE_BEGIN)) return Fail();
    position_ = offset;
    return true;
  }
  uint64_t Position() const override { return position_; }
  bool Truncate(uint64_t size) override {
    if (!file_) return false;
    if (!failed_) Flush();  // bytes before size must not be lost; a failure here is cut away below
    buffer_.clear();
    // Clears an earlier failure so that the writer can go on after a successful cut.
    failed_ = false;
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts at the current file pointer, so the move has to come first; it also leaves
    // the pointer where the next Write belongs.
    if (!::SetFilePointerEx(file_.get(), li, nullptr, FILE_BEGIN) || !::SetEndOfFile(file_.get())) return Fail();
    position_ = size;
    return true;
  }
  bool Close() override {
    // Already closed: reports whether an earlier write had failed, without touching a handle.
    if (!file_) return !failed_;
    const bool flushed = Flush();
    // release gives up ownership, so the handle is closed just once and the result of CloseHandle
    // can be checked. This happens whether or not the flush worked.
    const bool closed = ::CloseHandle(file_.release()) != 0;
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
    const bool ok = WriteAll(file_.get(), buffer_.data(), buffer_.size());
    // Dropped even on failure, since an unknown part may already be in the file.
    buffer_.clear();
    return ok || Fail();
  }
  ScopedFile file_;
  bool failed_ = false;
  uint64_t position_ = 0;
  std::vector<uint8_t> buffer_;
};

// Reads without a buffer of its own; the ScopedFile member owns the handle.
class Win32Reader final : public FileReader {
 public:
  explicit Win32Reader(ScopedFile file) : file_(std::move(file)) {}
  bool Read(void* buffer, size_t n, size_t* got) override {
    // At most 1 GiB per call, so a larger request comes back short and the caller has to ask
    // again.
    const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD read = 0;
    // At the end of a file ReadFile succeeds with a count of 0, which reaches the caller as *got
    // == 0.
    if (!::ReadFile(file_.get(), buffer, chunk, &read, nullptr)) return false;
    *got = read;
    return true;
  }
  bool Size(uint64_t* size) override {
    LARGE_INTEGER li;
    if (!::GetFileSizeEx(file_.get(), &li)) return false;
    *size = static_cast<uint64_t>(li.QuadPart);
    return true;
  }
  bool Seek(uint64_t offset) override {
    // LARGE_INTEGER is signed, so a larger offset would become negative.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(file_.get(), li, nullptr, FILE_BEGIN) != 0;
  }

 private:
  ScopedFile file_;
};

class Win32FileSystem final : public FileSystem {
 public:
  // CREATE_ALWAYS empties an existing file. Under Share::None the call fails while another process
  // holds the file open.
  std::unique_ptr<FileWriter> Create(const std::u16string& path, Share share) override {
    ScopedFile f(::CreateFileW(as_wcstr(path), GENERIC_READ | GENERIC_WRITE, ShareMode(share), nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return nullptr;
    return std::make_unique<Win32Writer>(std::move(f));
  }
  std::unique_ptr<FileWriter> CreateNew(const std::u16string& path, Share share) override {
    // CREATE_NEW fails on any existing name, a link or junction among them; a
    // reparse point that still turns up is refused rather than written through.
    ScopedFile f(::CreateFileW(as_wcstr(path), GENERIC_READ | GENERIC_WRITE, ShareMode(share), nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    // The open flag makes the handle refer to the reparse point itself, not its target, so the
    // attributes read here reveal it. If they cannot be read, the file is refused too.
    if (!::GetFileInformationByHandle(f.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return nullptr;
    }
    return std::make_unique<Win32Writer>(std::move(f));
  }
  std::unique_ptr<FileReader> OpenRead(const std::u16string& path, Share share) override {
    // CreateFileW does not open a folder without FILE_FLAG_BACKUP_SEMANTICS, so a folder's path
    // gives null.
    ScopedFile f(::CreateFileW(as_wcstr(path), GENERIC_READ, ShareMode(share), nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return nullptr;
    return std::make_unique<Win32Reader>(std::move(f));
  }
  std::unique_ptr<FileReader> OpenRegular(const std::u16string& path, Share share) override {
    ScopedFile f(::CreateFileW(as_wcstr(path), GENERIC_READ, ShareMode(share), nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f || ::GetFileType(f.get()) != FILE_TYPE_DISK) return nullptr;  // a pipe, a console, a device
    return std::make_unique<Win32Reader>(std::move(f));
  }
  bool Exists(const std::u16string& path) override {
    // Folders count as existing too.
    return ::GetFileAttributesW(as_wcstr(path)) != INVALID_FILE_ATTRIBUTES;
  }
  bool Remove(const std::u16string& path) override { return ::DeleteFileW(as_wcstr(path)) != 0; }
  bool CopyNoOverwrite(const std::u16string& src, const std::u16string& dst) override {
    // TRUE makes the copy fail when dst exists, so the system does the check itself.
    return ::CopyFileW(as_wcstr(src), as_wcstr(dst), TRUE) != 0;
  }
  bool Move(const std::u16string& src, const std::u16string& dst, bool replace) override {
    // Files only. Windows refuses to replace a folder with a file, Wine replaces an empty one.
    for (const std::u16string* path : {&src, &dst}) {
      const DWORD attributes = ::GetFileAttributesW(as_wcstr(*path));
      // A name without attributes passes: for dst that is the usual case, and for a missing src
      // the move below fails.
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    }
    // MOVEFILE_COPY_ALLOWED is not given, so a move to another volume fails instead of turning
    // into a copy.
    return ::MoveFileExW(as_wcstr(src), as_wcstr(dst), replace ? MOVEFILE_REPLACE_EXISTING : 0) != 0;
  }
  bool GetTimes(const std::u16string& path, FileTimes* times) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    // Takes the three times from the path without opening the file, so no sharing mode gets in the
    // way.
    if (!::GetFileAttributesExW(as_wcstr(path), GetFileExInfoStandard, &data)) return false;
    times->modified = UnixSeconds(data.ftLastWriteTime);
    times->accessed = UnixSeconds(data.ftLastAccessTime);
    times->created = UnixSeconds(data.ftCreationTime);
    return true;
  }
  bool OpensFromThreads() const override { return true; }  // no state of its own
};

}  // namespace

FileSystem& NativeFileSystem() {
  // Created on first use and shared by the whole process; callers get a reference and must not
  // delete it.
  static Win32FileSystem fs;
  return fs;
}

}  // namespace vx
