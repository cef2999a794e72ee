// Streaming ZIP writer for the report archive: create, add files one by one,
// close. Entries are Deflate (level 8) or Stored for names that are archives
// already; sizes and CRC-32 are patched into each local header after its data,
// so there are no data descriptors. ZIP64 records appear only where a size,
// offset or count needs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/zip_names.h"
#include "send/zip_code_page.h"

namespace vx {

// Results of ZipWriter::Add; 0 is success.
enum ZipAddResult : int {
  kZipOk = 0,
  kZipNotOpen = 1,        // no archive is open
  kZipBadName = 2,        // name empty, not encodable, or longer than 259 bytes in the code page
  kZipSourceOpen = 3,     // the source cannot be opened or sized; archive unchanged
  kZipSourceRead = 4,     // the source failed while read or grew past 4 GiB; entry withdrawn
  kZipDeflateFailed = 5,  // zlib failed; entry withdrawn
  kZipWriteFailed = 6,    // the archive could not be written or cut back; it is unusable from now on
  kZipNoRoom = 7,         // the entry could not be written (disk full); withdrawn, the archive goes on
  kZipNoMemory = 8,       // no memory or thread for the entry, even on one thread; withdrawn
};

struct ZipOptions {
  unsigned threads = 0;          // deflate threads for large files; 0: all hardware threads
  size_t block_size = 1u << 20;  // input bytes per parallel deflate block
};

class ZipWriter {
 public:
  // The file system and the code page must outlive the writer.
  ZipWriter(FileSystem& fs, AnsiCodePage& code_page, ZipOptions options = {});
  // Closes an open archive (its result is lost; call Close to see it).
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Creates the archive anew, replacing a file of that name, and holds it
  // without sharing until Close. False when it cannot be created or one is open.
  bool Create(const std::u16string& path);
  // Appends the whole source file as one entry (its source opened with read and
  // write sharing). Returns kZipOk or the reason it was left out. An entry left
  // out after its first byte is withdrawn: the file is cut back to where it
  // began. When threads or memory run out it is tried again on one thread.
  int Add(std::u16string_view entry_name, const std::u16string& source_path);
  // Writes the central directory and end records and closes the file. When the
  // directory does not fit, the last entries are withdrawn until it does. False
  // when no complete archive could be written.
  bool Close();

  // True after a failed write: the archive must not be trusted.
  bool failed() const { return failed_; }
  // Entries added so far.
  size_t entry_count() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;          // in the code page, '/' separated
    std::string unicode_path;  // UTF-8 name when the code-page form was lossy, else empty
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t offset = 0;
    uint32_t mtime = 0;
    uint32_t atime = 0;
    uint32_t ctime = 0;
    bool zip64_sizes = false;  // sizes live in a ZIP64 extra field in both headers
  };

  bool WriteAt(uint64_t offset, const std::vector<uint8_t>& bytes);
  bool Write(const void* data, size_t n);
  // Cuts the file back to offset; false (and failed) when it cannot be cut.
  bool Withdraw(uint64_t offset);
  int AddOnce(std::u16string_view entry_name, const std::u16string& source_path, unsigned threads,
              size_t block_size);
  bool WriteDirectory();

  FileSystem& fs_;
  AnsiCodePage& code_page_;
  ZipOptions options_;
  std::unique_ptr<FileWriter> file_;
  std::vector<Entry> entries_;
  uint64_t end_ = 0;  // where the next entry or the central directory goes
  bool failed_ = false;
};

// True when the name's text from its last '.' is one of the extensions of
// compressed formats, which are stored rather than deflated.
bool ZipStoresUncompressed(std::u16string_view name);

}  // namespace vx
