// Test-only ZIP reader, written apart from the writer: it walks the end
// records and the central directory, checks every local header against its
// central one, and inflates or copies entry data to check size and CRC-32.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vx::test {

// Reads n bytes at offset of the archive; false when they are not all there.
using ArchiveBytes = std::function<bool(uint64_t offset, size_t n, uint8_t* out)>;

struct ZipHeaderFields {
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint32_t compressed32 = 0;
  uint32_t uncompressed32 = 0;
  std::string name;
  std::map<uint16_t, std::vector<uint8_t>> extra;
  std::vector<uint8_t> raw;  // the header's bytes, name and extra field included
};

struct ZipEntryInfo {
  uint16_t version_made_by = 0;
  uint32_t external_attributes = 0;
  ZipHeaderFields central;
  ZipHeaderFields local;
  uint64_t compressed = 0;    // ZIP64 value where the header holds 0xFFFFFFFF
  uint64_t uncompressed = 0;
  uint64_t local_offset = 0;
  uint64_t data_offset = 0;
};

struct ZipArchiveInfo {
  std::vector<ZipEntryInfo> entries;
  bool zip64_end = false;
  uint64_t central_offset = 0;
  uint64_t end_offset = 0;  // offset of the classic end record
};

// Parses the archive of the given size; false with *error naming the first fault.
bool ReadZipArchive(const ArchiveBytes& bytes, uint64_t size, ZipArchiveInfo* info, std::string* error);

// Reads an entry's data (inflating Deflate) and checks its sizes and CRC-32.
// With keep false the data are only checked, streamed in small pieces.
bool ReadZipEntryData(const ArchiveBytes& bytes, const ZipEntryInfo& entry, std::vector<uint8_t>* data,
                      std::string* error, bool keep = true);

// ReadZipArchive over bytes in memory.
bool ReadZipArchive(const std::vector<uint8_t>& archive, ZipArchiveInfo* info, std::string* error);
// ArchiveBytes over bytes in memory.
ArchiveBytes MemoryBytes(const std::vector<uint8_t>& archive);

}  // namespace vx::test
