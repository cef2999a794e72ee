/*
 * Parsing starts at the archive's tail: the end record, and a ZIP64 record if its locator is
 * present, give the bounds of the central directory, which is then walked front to back.
 * ReadHeader serves both central and local headers, and the archive's bytes come in through an
 * ArchiveBytes callback. ReadZipArchive must run first, since ReadZipEntryData takes the data
 * offset, sizes, method and CRC-32 from the entry it filled in. The first fault found ends either
 * call with its message in *error.
 */
#include "send/zip_test_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace vx::test {
namespace {

// Reads n bytes as a little-endian number, n being at most 8. It starts at the highest byte, so 50
// 4B 03 04 gives 0x04034b50.
uint64_t Le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Returns false in every case, so a caller can record the fault and leave in one statement.
bool Fail(std::string* error, const std::string& what) {
  *error = what;
  return false;
}

// Splits an extra field into blocks of a 2-byte id, a 2-byte length and the payload; a 13-byte
// payload thus moves p by 17. An empty field is valid. One to three leftover bytes are a fault,
// and so is a repeated id, since the map holds one payload per id.
bool ParseExtra(const std::vector<uint8_t>& raw, size_t start, size_t len, std::map<uint16_t, std::vector<uint8_t>>* out) {
  size_t p = start;
  const size_t end = start + len;
  while (p < end) {
    if (end - p < 4) return false;
    const auto id = static_cast<uint16_t>(Le(&raw[p], 2));
    const auto n = static_cast<size_t>(Le(&raw[p + 2], 2));
    // The check above guarantees 4 bytes, so this subtraction cannot wrap.
    if (end - p - 4 < n || out->count(id)) return false;
    (*out)[id].assign(raw.begin() + static_cast<std::ptrdiff_t>(p + 4), raw.begin() + static_cast<std::ptrdiff_t>(p + 4 + n));
    p += 4 + n;
  }
  return true;
}

// Reads a header of fixed_size bytes plus name, extra and comment whose lengths
// stand at the given offsets inside it.
bool ReadHeader(const ArchiveBytes& bytes, uint64_t offset, uint32_t signature, size_t fixed_size, size_t lengths_at,
                bool has_comment, ZipHeaderFields* h, uint64_t* next, std::string* error) {
  // Two reads are needed: the lengths of the variable part stand in the fixed part. The later
  // resize keeps the bytes already read, so raw ends up holding the header in one piece.
  std::vector<uint8_t> raw(fixed_size);
  if (!bytes(offset, fixed_size, raw.data())) return Fail(error, "header past the end");
  if (Le(raw.data(), 4) != signature) return Fail(error, "bad header signature");
  const size_t name_len = Le(&raw[lengths_at], 2);
  const size_t extra_len = Le(&raw[lengths_at + 2], 2);
  const size_t comment_len = has_comment ? Le(&raw[lengths_at + 4], 2) : 0;
  raw.resize(fixed_size + name_len + extra_len + comment_len);
  if (!bytes(offset + fixed_size, raw.size() - fixed_size, raw.data() + fixed_size)) {
    return Fail(error, "header text past the end");
  }
  // From here on both layouts agree, shifted by two bytes: the CRC-32 is at 14 in a local header
  // and at 16 in a central one.
  const size_t f = has_comment ? 6 : 4;  // central headers carry "version made by" first
  h->version_needed = static_cast<uint16_t>(Le(&raw[f], 2));
  h->flags = static_cast<uint16_t>(Le(&raw[f + 2], 2));
  h->method = static_cast<uint16_t>(Le(&raw[f + 4], 2));
  h->dos_time = static_cast<uint16_t>(Le(&raw[f + 6], 2));
  h->dos_date = static_cast<uint16_t>(Le(&raw[f + 8], 2));
  h->crc = static_cast<uint32_t>(Le(&raw[f + 10], 4));
  h->compressed32 = static_cast<uint32_t>(Le(&raw[f + 14], 4));
  h->uncompressed32 = static_cast<uint32_t>(Le(&raw[f + 18], 4));
  h->name.assign(raw.begin() + static_cast<std::ptrdiff_t>(fixed_size),
                 raw.begin() + static_cast<std::ptrdiff_t>(fixed_size + name_len));
  if (!ParseExtra(raw, fixed_size + name_len, extra_len, &h->extra)) return Fail(error, "malformed extra field");
  // raw spans the fixed part and all text, so next becomes the first data byte after a local
  // header, or the following record after a central one.
  h->raw = raw;
  *next = offset + raw.size();
  return true;
}

}  // namespace

// The callback keeps a reference to the vector, which must outlive it.
ArchiveBytes MemoryBytes(const std::vector<uint8_t>& archive) {
  return [&archive](uint64_t offset, size_t n, uint8_t* out) {
    // Comparing the room left avoids overflow in offset + n: with 100 bytes, offset 90 and n 20,
    // 10 < 20 refuses the read.
    if (offset > archive.size() || archive.size() - offset < n) return false;
    if (n) std::memcpy(out, archive.data() + offset, n);
    return true;
  };
}

bool ReadZipArchive(const std::vector<uint8_t>& archive, ZipArchiveInfo* info, std::string* error) {
  return ReadZipArchive(MemoryBytes(archive), archive.size(), info, error);
}

bool ReadZipArchive(const ArchiveBytes& bytes, uint64_t size, ZipArchiveInfo* info, std::string* error) {
  *info = ZipArchiveInfo{};
  // The end record has no comment here, so it must be the last 22 bytes.
  if (size < 22) return Fail(error, "too short for an end record");
  uint8_t end[22];
  info->end_offset = size - 22;
  if (!bytes(info->end_offset, 22, end) || Le(end, 4) != 0x06054b50) return Fail(error, "no end record at the end");
  if (Le(end + 4, 2) != 0 || Le(end + 6, 2) != 0 || Le(end + 20, 2) != 0) return Fail(error, "disk numbers or comment");
  uint64_t count = Le(end + 10, 2);
  if (Le(end + 8, 2) != count) return Fail(error, "entry counts differ");
  uint64_t cd_size = Le(end + 12, 4);
  uint64_t cd_offset = Le(end + 16, 4);
  uint64_t cd_end = info->end_offset;
  uint8_t locator[20];
  // A missing locator is no fault; the archive is then read as one without ZIP64 records.
  if (info->end_offset >= 20 && bytes(info->end_offset - 20, 20, locator) && Le(locator, 4) == 0x07064b50) {
    info->zip64_end = true;
    const uint64_t z_offset = Le(locator + 8, 8);
    uint8_t z[56];
    // The record must touch the locator. Its size field leaves out the signature and itself: 4 + 8
    // + 44 = 56.
    if (z_offset + 56 != info->end_offset - 20 || !bytes(z_offset, 56, z) || Le(z, 4) != 0x06064b50 ||
        Le(z + 4, 8) != 44) {
      return Fail(error, "bad ZIP64 end record");
    }
    // A saturated field takes its value from the ZIP64 record; 70000 entries stand as 0xFFFF in
    // the end record. Fields that are not saturated must be equal in both records.
    if (count == 0xFFFF) count = Le(z + 32, 8);
    if (cd_size == 0xFFFFFFFF) cd_size = Le(z + 40, 8);
    if (cd_offset == 0xFFFFFFFF) cd_offset = Le(z + 48, 8);
    if (Le(z + 32, 8) != count || Le(z + 40, 8) != cd_size || Le(z + 48, 8) != cd_offset) {
      return Fail(error, "ZIP64 end record disagrees with the end record");
    }
    cd_end = z_offset;
  }
  if (cd_offset + cd_size != cd_end) return Fail(error, "central directory does not end at the end records");
  info->central_offset = cd_offset;

  uint64_t pos = cd_offset;
  // Too high a count fails on the signature of the end record that follows the directory; too low
  // a count is caught after the loop.
  for (uint64_t i = 0; i < count; ++i) {
    ZipEntryInfo e;
    uint64_t next = 0;
    if (!ReadHeader(bytes, pos, 0x02014b50, 46, 28, true, &e.central, &next, error)) return false;
    const uint8_t* raw = e.central.raw.data();
    e.version_made_by = static_cast<uint16_t>(Le(raw + 4, 2));
    if (Le(raw + 32, 2) != 0 || Le(raw + 34, 2) != 0) return Fail(error, "entry comment or disk number");
    e.external_attributes = static_cast<uint32_t>(Le(raw + 38, 4));
    e.compressed = e.central.compressed32;
    e.uncompressed = e.central.uncompressed32;
    e.local_offset = Le(raw + 42, 4);
    auto z64 = e.central.extra.find(0x0001);
    size_t zp = 0;
    // The ZIP64 extra holds just the saturated fields, in the order uncompressed, compressed,
    // offset, so the calls below must keep that order. If the offset alone is saturated, it is
    // read at byte 0 and the payload must be exactly 8 bytes.
    auto take64 = [&](uint64_t* field) {
      if (z64 == e.central.extra.end() || z64->second.size() < zp + 8) return false;
      *field = Le(z64->second.data() + zp, 8);
      zp += 8;
      return true;
    };
    if (e.central.uncompressed32 == 0xFFFFFFFF && !take64(&e.uncompressed)) return Fail(error, "ZIP64 size missing");
    if (e.central.compressed32 == 0xFFFFFFFF && !take64(&e.compressed)) return Fail(error, "ZIP64 size missing");
    if (Le(raw + 42, 4) == 0xFFFFFFFF && !take64(&e.local_offset)) return Fail(error, "ZIP64 offset missing");
    if (z64 != e.central.extra.end() && z64->second.size() != zp) return Fail(error, "ZIP64 extra has stray fields");
    if (e.central.flags & 8) return Fail(error, "data descriptor flag set");
    if (e.local_offset >= cd_offset) return Fail(error, "local header inside the central directory");

    uint64_t data = 0;
    if (!ReadHeader(bytes, e.local_offset, 0x04034b50, 30, 26, false, &e.local, &data, error)) return false;
    const ZipHeaderFields& c = e.central;
    const ZipHeaderFields& l = e.local;
    if (l.version_needed != c.version_needed || l.flags != c.flags || l.method != c.method ||
        l.dos_time != c.dos_time || l.dos_date != c.dos_date || l.crc != c.crc || l.name != c.name) {
      return Fail(error, "local header disagrees with the central header: " + c.name);
    }
    // A local ZIP64 extra carries both sizes, uncompressed first, even if one of them alone is
    // saturated.
    uint64_t lc = l.compressed32, lu = l.uncompressed32;
    if (lc == 0xFFFFFFFF || lu == 0xFFFFFFFF) {
      auto lz = l.extra.find(0x0001);
      if (lz == l.extra.end() || lz->second.size() != 16) return Fail(error, "local ZIP64 extra missing");
      lu = Le(lz->second.data(), 8);
      lc = Le(lz->second.data() + 8, 8);
    }
    if (lc != e.compressed || lu != e.uncompressed) return Fail(error, "local sizes differ: " + c.name);
    e.data_offset = data;
    if (data + e.compressed > cd_offset) return Fail(error, "entry data runs into the central directory");
    // Entries must be listed in file order. If the previous data start at 100 and take 50 bytes, a
    // local header at 150 passes and one at 149 fails.
    if (!info->entries.empty()) {
      const ZipEntryInfo& prev = info->entries.back();
      if (e.local_offset < prev.data_offset + prev.compressed) return Fail(error, "entries overlap");
    }
    // c and l refer into e, so they must not be used after this move.
    info->entries.push_back(std::move(e));
    pos = next;
  }
  if (pos != cd_offset + cd_size) return Fail(error, "central directory size does not match its entries");
  return true;
}

// With keep false, data is not touched and may be null.
bool ReadZipEntryData(const ArchiveBytes& bytes, const ZipEntryInfo& entry, std::vector<uint8_t>* data,
                      std::string* error, bool keep) {
  const uint16_t method = entry.central.method;
  if (method != 0 && method != 8) return Fail(error, "unknown method");
  if (keep) data->clear();
  z_stream z{};
  // Negative window bits select raw Deflate with a 32 KiB window. Such a stream has no checksum of
  // its own, hence the CRC-32 kept by emit.
  if (method == 8 && inflateInit2(&z, -15) != Z_OK) return Fail(error, "inflateInit2");
  std::vector<uint8_t> in(1 << 16), out(1 << 16);
  uLong crc = crc32(0, nullptr, 0);
  uint64_t produced = 0;
  uint64_t remaining = entry.compressed;
  uint64_t pos = entry.data_offset;
  bool ended = method == 0;
  bool ok = true;
  auto emit = [&](const uint8_t* p, size_t n) {
    crc = crc32(crc, p, static_cast<uInt>(n));
    produced += n;
    if (keep) data->insert(data->end(), p, p + n);
  };
  while (ok && remaining > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, in.size()));
    if (!bytes(pos, n, in.data())) {
      ok = Fail(error, "entry data past the end");
      break;
    }
    pos += n;
    remaining -= n;
    if (method == 0) {
      emit(in.data(), n);
      continue;
    }
    // The stream ended exactly at the end of an earlier chunk, yet compressed bytes remain;
    // leftovers within the same chunk are caught below.
    if (ended) {
      ok = Fail(error, "bytes after the end of the Deflate stream");
      break;
    }
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    // One chunk may inflate to many output buffers, so out is emptied after each call until the
    // input is used up.
    while (z.avail_in > 0 && !ended) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      emit(out.data(), out.size() - z.avail_out);
      if (rc == Z_STREAM_END) {
        ended = true;
        if (z.avail_in != 0) ok = Fail(error, "bytes after the end of the Deflate stream");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        ok = Fail(error, "inflate failed");
      }
      if (!ok) break;
    }
  }
  if (method == 8) {
    // Output still pending once all input is in.
    while (ok && !ended) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z, Z_FINISH);
      emit(out.data(), out.size() - z.avail_out);
      // Each pass ends the stream, yields output or fails, so the loop terminates. A Deflate entry
      // with no compressed bytes also fails here.
      if (rc == Z_STREAM_END) ended = true;
      else if (out.size() == z.avail_out) ok = Fail(error, "Deflate stream truncated");
    }
    // The loops above record faults in ok and break instead of returning, so that this release is
    // still reached.
    inflateEnd(&z);
  }
  if (!ok) return false;
  if (produced != entry.uncompressed) return Fail(error, "uncompressed size differs: " + entry.central.name);
  if (static_cast<uint32_t>(crc) != entry.central.crc) return Fail(error, "CRC-32 differs: " + entry.central.name);
  return true;
}

}  // namespace vx::test
