// Helpers of vxreport's tests: the real report fixture, archives built in
// memory (by the sender's own ZIP writer, or byte by byte where a test needs a
// header the writer never writes), and changes to a real dump's exception.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vx::report::test {

// A scratch folder under /tmp, removed with everything in it.
class Folder {
 public:
  Folder();
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to p, creating the folders it lies in.
void WriteFile(const std::filesystem::path& p, const std::string& bytes);

// A report the sender packed from a real crash of the sample product under Wine
// (the crash capture wrote the dump and the error log); one per crash kind.
std::string FixtureBytes(const std::string& name = "access-violation.vxc");

// An archive written by the sender's ZIP writer holding these (name, data) entries.
std::string WriterArchive(const std::vector<std::pair<std::u16string, std::string>>& entries);

// One entry of a hand-built archive.
struct RawEntry {
  std::string name;
  std::string data;          // stored as is (method 0) unless deflate is set
  bool deflate = false;
  std::string extra;         // central header extra field, appended after any ZIP64 field
  uint32_t crc_delta = 0;    // added to the right CRC-32
  int64_t size_delta = 0;    // added to the declared uncompressed size
  uint16_t flags = 0;        // general purpose flags of both headers (bit 11: the name is UTF-8)
  int64_t at = -1;           // when set, no local header of its own: the central record points at this offset
};
// A stored entry with right sizes and CRC-32.
RawEntry Stored(std::string name, std::string data);
// A hand-built archive; with zip64 every size and offset lives in ZIP64 fields
// and a ZIP64 end record with its locator precedes the classic one.
std::string RawArchive(const std::vector<RawEntry>& entries, bool zip64 = false);

// The data of an entry of an archive by name (through zlib, not vxreport's reader).
std::string EntryData(const std::string& archive, const std::string& name);

// The dump with its exception code and address (and the faulting context's rip) changed.
std::string WithException(std::string dump, uint32_t code, uint64_t address);
// The dump with the main program's product version changed to major.minor.build.revision.
std::string WithProductVersion(std::string dump, uint16_t major, uint16_t minor, uint16_t build, uint16_t revision);
// The dump with every UTF-16 occurrence of from (a module name) replaced by to, of the same length.
std::string WithModuleName(std::string dump, const std::u16string& from, const std::u16string& to);
// Where the dump's first stream of a type begins.
size_t StreamAt(const std::string& dump, uint32_t type);
// The little-endian field of the exception stream at offset within it.
uint64_t ExceptionField(const std::string& dump, size_t offset, size_t width);

}  // namespace vx::report::test
