// The one small file layer of the portable core. The ZIP writer, the registry
// export and the collectors reach the disk only through it, so tests can run
// them over memory or inject faults at any byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vx {

// Sequential writer that can seek back (the ZIP writer patches local headers).
// Implementations may buffer: a Write that returns true may still fail at the
// next Seek or at Close, so callers must check Close.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Writes all n bytes or returns false.
  virtual bool Write(const void* data, size_t n) = 0;
  // Moves to an absolute offset for the next Write.
  virtual bool Seek(uint64_t offset) = 0;
  // Offset at which the next Write lands.
  virtual uint64_t Position() const = 0;
  // Cuts the file to size bytes and moves there. Everything past size is given
  // up, so an earlier failed write no longer counts. Buffered bytes are written
  // first when they can be; after a failed write, bytes before size may be
  // lost, so cut only at an offset a Seek has committed. False when the file
  // cannot be cut; the writer is then unusable.
  virtual bool Truncate(uint64_t size) = 0;
  // Flushes and closes; false when anything written since the last check was lost.
  virtual bool Close() = 0;
};

class FileReader {
 public:
  virtual ~FileReader() = default;
  // Reads up to n bytes; *got is 0 at the end of the file. False on a read error.
  virtual bool Read(void* buffer, size_t n, size_t* got) = 0;
  // Full 64-bit size of the file.
  virtual bool Size(uint64_t* size) = 0;
  // Moves to an absolute offset for the next Read; readers that cannot seek return false.
  virtual bool Seek(uint64_t) { return false; }
};

// Times as seconds since 1970-01-01 UTC.
struct FileTimes {
  int64_t modified = 0;
  int64_t accessed = 0;
  int64_t created = 0;
};

enum class Share { None, ReadWrite };

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates the file anew (replacing one of that name), open for reading and writing.
  virtual std::unique_ptr<FileWriter> Create(const std::u16string& path, Share share) = 0;
  // Creates a file that does not exist yet, open for reading and writing; null when
  // anything has the name already, a link even if dangling (O_EXCL | O_NOFOLLOW,
  // CREATE_NEW), or when what was created is a reparse point. The base form,
  // for file systems of tests only, checks and creates in two steps.
  virtual std::unique_ptr<FileWriter> CreateNew(const std::u16string& path, Share share) {
    return Exists(path) ? nullptr : Create(path, share);
  }
  virtual std::unique_ptr<FileReader> OpenRead(const std::u16string& path, Share share) = 0;
  // Opens a regular file only and never waits: a FIFO, a device or a folder at
  // the name is refused at once (opened with O_NONBLOCK, then checked; on
  // Windows anything but a disk file). The base form, for file systems of
  // tests only, opens as OpenRead does.
  virtual std::unique_ptr<FileReader> OpenRegular(const std::u16string& path, Share share) {
    return OpenRead(path, share);
  }
  virtual bool Exists(const std::u16string& path) = 0;
  virtual bool Remove(const std::u16string& path) = 0;
  // Copies src to dst; fails when dst exists.
  virtual bool CopyNoOverwrite(const std::u16string& src, const std::u16string& dst) = 0;
  // Renames the file src to dst in one step. With replace, a file named dst is
  // replaced atomically; without it the move fails when dst exists. A folder at
  // either name makes it fail.
  virtual bool Move(const std::u16string& src, const std::u16string& dst, bool replace) = 0;
  virtual bool GetTimes(const std::u16string& path, FileTimes* times) = 0;
  // Whether OpenRead and OpenRegular may be called from several threads at once
  // (each reader then used by one thread), so reports can be read in parallel.
  virtual bool OpensFromThreads() const { return false; }
};

// The platform's file system (Win32 on Windows, POSIX elsewhere). Process-wide, stateless.
FileSystem& NativeFileSystem();

}  // namespace vx
