// Reader of ZIP archives that come from outside (report archives sent to the
// support desk). Every offset, size and count is checked against the bytes the
// archive has; entry data are inflated in small pieces and checked against the
// declared sizes and CRC-32, whose values never decide an allocation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "report/byte_source.h"
#include "common/windows1252.h"

namespace vx::report {

struct ZipEntry {
  std::string raw_name;     // the name's bytes as stored
  std::u16string name;      // the name to show: Unicode Path field, else UTF-8 (bit 11) or the code page
  bool from_unicode_path = false;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t local_offset = 0;
  bool has_mtime = false;  // extended timestamp field present
  int64_t mtime = 0;       // seconds since 1970 UTC, from that field
  uint64_t data_offset = 0;  // where its data begin, after the local header, name and extra field
  std::string fault;         // why its local header or its place cannot be trusted; empty when they can
};

// Receives inflated data in pieces; false stops the read.
using DataSink = std::function<bool(const uint8_t* data, size_t n)>;

class ZipReader {
 public:
  // Largest central directory accepted; a report's holds a handful of entries.
  static constexpr uint64_t kMaxCentralDirectory = 16u << 20;
  // Most entries accepted: a report holds its log, dump, registry exports and
  // the product's own files, a few dozen at most.
  static constexpr uint64_t kMaxEntries = 4096;

  explicit ZipReader(ByteSource& source, AnsiDecoder decoder = DecodeWindows1252);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Reads the end records, the central directory and every entry's local header.
  // False with a one-line reason. An entry whose local header disagrees with its
  // central record, or whose local header, name, extra field and data share bytes
  // with another entry's, gets a fault instead: records that point at one piece of
  // data would have it inflated once for each of them.
  bool Open(std::string* error);
  const std::vector<ZipEntry>& entries() const { return entries_; }
  bool zip64() const { return zip64_; }

  // Checks the entry's local header, then streams its data to sink, checking the
  // compressed and uncompressed sizes and the CRC-32. False with a one-line reason.
  bool ReadEntry(const ZipEntry& entry, const DataSink& sink, std::string* error);
  // ReadEntry keeping at most max_keep bytes of the data in *data (*cut tells
  // whether more were there); the whole entry is checked all the same. An entry
  // that inflates whole and fits max_keep inflates straight into *data.
  bool ReadEntryPrefix(const ZipEntry& entry, size_t max_keep, std::string* data, bool* cut, std::string* error);
  // ReadEntry keeping all of the data, for an entry that inflates whole: they land
  // in *room, which is grown but never shrunk, and *data views them. Kept at its
  // largest size, a room reused for many entries is not zero-filled again before
  // each inflate overwrites it.
  bool ReadEntryInto(const ZipEntry& entry, std::string* room, std::string_view* data, std::string* error);
  // Whether the entry is inflated in one call (deflated, and small, or large with
  // a size its compressed bytes can make) rather than streamed.
  bool InflatesWhole(const ZipEntry& entry) const;

 private:
  bool ParseCentral(const std::string& directory, uint64_t count, std::string* error);
  // Reads e's local header into e.data_offset; false with e.fault set when it does not fit.
  bool ReadLocalHeader(ZipEntry& e);
  // Faults every entry whose local range meets another's.
  void RefuseOverlaps();
  enum class Whole { kNo, kSmall, kLarge };
  Whole WholeRoad(const ZipEntry& e) const;
  // ReadEntry; with direct, an entry inflated whole lands at the start of *direct
  // (grown to the declared size if smaller, never shrunk) instead of going to sink,
  // and *direct_made tells its length. Streamed, *direct_made is left alone.
  bool Read(const ZipEntry& e, const DataSink& sink, std::string* direct, size_t* direct_made, std::string* error);
  // Inflates a deflated entry in one call into *direct or to sink, giving its size and CRC-32 to check.
  bool InflateWhole(const ZipEntry& e, const DataSink& sink, std::string* direct, size_t* direct_made,
                    uint64_t* produced, uint32_t* crc, std::string* error);

  // One inflater and its buffers serve every entry of the archive.
  struct Inflater;

  ByteSource& source_;
  AnsiDecoder decoder_;
  std::unique_ptr<Inflater> inflater_;
  std::vector<ZipEntry> entries_;
  uint64_t central_offset_ = 0;
  bool zip64_ = false;
};

}  // namespace vx::report
