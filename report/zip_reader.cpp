/*
 * Finds and checks a ZIP archive's directory, then delivers entry data checked against the
 * declared size and CRC-32. Open must succeed first: it works back from the end record to the
 * central directory, turns its records into entries, then reads local headers to learn where data
 * begin and which ranges collide. An entry failing that last step stays in the list with a fault
 * text, which reading it returns. The read calls all meet in Read, which copies stored bytes,
 * inflates in one call or streams through zlib. They share one Inflater, so one read must end
 * before the next begins.
 */
#include "report/zip_reader.h"

#include <zlib.h>
#if VX_HAVE_LIBDEFLATE
#include <libdeflate.h>

#include "report/crc32_whole.h"
#endif

#include <algorithm>
#include <cstdint>

#include "common/u16.h"
#include "report/display_text.h"
#include "common/zip_format.h"

namespace vx::report {
namespace {

using namespace zip;

// Fixed record sizes of the PKWARE application note.
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kMaxComment = 0xFFFF;

constexpr uint16_t kFlagEncrypted = 1u << 0;
constexpr uint16_t kFlagUtf8 = 1u << 11;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;

// In a 32-bit size or offset field this value means that the real one stands in a ZIP64 record.
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr size_t kChunk = 64 * 1024;
// Entries up to this size (both ways) may be inflated whole instead of streamed.
constexpr uint64_t kWholeEntry = 1u << 20;
// Larger ones too, up to this, where the compressed bytes can make the declared
// size (deflate makes at most 1032 bytes of one): a dump of mostly zero stack
// inflates several times faster whole than through zlib's stream. Their faults
// are named by the stream, as before.
constexpr uint64_t kLargeWholeEntry = 16u << 20;
constexpr uint64_t kMaxDeflateRatio = 1032;

// The do-while gives zero its one digit, so 0 becomes "0x0". Nothing is padded: a CRC-32 of
// 0x000000ab prints as "0xab".
std::string Hex(uint64_t v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v);
  return "0x" + s;
}

// Returns false whatever happens, so that a caller can set the reason and leave in one statement.
// error must point to a string.
bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// Bytes that do not survive the trip to UTF-16 and back unchanged count as malformed.
bool ValidUtf8(std::string_view s) { return ToUtf8(FromUtf8(s)) == s; }

// Meant for short texts such as names, whose 16-bit length fits zlib's uInt; entry data are summed
// elsewhere, piece by piece or whole.
uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Reads the extra fields of a central header into the entry. ZIP64 values replace
// exactly those header values that hold their all-ones marker, in the order the
// application note gives.
bool ParseExtra(std::string_view extra, bool need_uncompressed, bool need_compressed, bool need_offset,
                ZipEntry* e, std::string* error) {
  // Only the first ZIP64 field is used; a second one matches no branch below and is skipped.
  bool got_zip64 = false;
  size_t at = 0;
  while (at < extra.size()) {
    if (extra.size() - at < 4) return Fail(error, "extra field cut short");
    Fields f(extra.substr(at, 4));
    const uint16_t id = f.U16(0);
    const uint16_t len = f.U16(2);
    if (extra.size() - at - 4 < len) return Fail(error, "extra field " + Hex(id) + " runs past its header");
    const std::string_view body = extra.substr(at + 4, len);
    Fields b(body);
    if (id == kExtraZip64 && !got_zip64) {
      got_zip64 = true;
      size_t p = 0;
      // p moves only past values that are present. With a real uncompressed size but both other
      // fields marked, the compressed size is read at byte 0 and the offset at byte 8; reading at
      // fixed places would mix them up.
      if (need_uncompressed) e->uncompressed = b.U64(p), p += 8;
      if (need_compressed) e->compressed = b.U64(p), p += 8;
      if (need_offset) e->local_offset = b.U64(p), p += 8;
      if (!b.ok()) return Fail(error, "ZIP64 extra field too short");
    } else if (id == kExtraTimestamp && len >= 5 && (b.U8(0) & 1)) {
      e->has_mtime = true;
      // The stored time is a signed 32-bit number: 0xFFFFFFFF becomes -1, one second before 1970,
      // not a date in 2106.
      e->mtime = static_cast<int32_t>(b.U32(1));
    } else if (id == kExtraUnicodePath && len >= 5 && b.U8(0) == 1) {
      // Only a field made for this very name counts; a stale one is ignored, as the note asks.
      const std::string_view utf8 = body.substr(5);
      if (b.U32(1) == Crc(e->raw_name) && ValidUtf8(utf8) && !utf8.empty()) {
        e->name = FromUtf8(utf8);
        e->from_unicode_path = true;
      }
    }
    // The length check above keeps at within extra.size(), so the subtractions at the top of the
    // loop cannot wrap. A field with a 9-byte body moves at by 13.
    at += 4 + len;
  }
  if ((need_uncompressed || need_compressed || need_offset) && !got_zip64) {
    return Fail(error, "sizes marked as ZIP64 but no ZIP64 extra field");
  }
  return true;
}

}  // namespace

// Working state kept from entry to entry to spare allocations. A sink is handed pointers into
// these buffers, so it must not keep them after it returns, nor read another entry through the
// same reader while it runs.
struct ZipReader::Inflater {
  // Zeroed because inflateInit2 reads the allocator and input fields before it sets up anything;
  // null allocators select zlib's own.
  z_stream z{};
  bool started = false;
  std::unique_ptr<uint8_t[]> in{new uint8_t[kChunk]};
  std::unique_ptr<uint8_t[]> out{new uint8_t[kChunk]};
#if VX_HAVE_LIBDEFLATE
  libdeflate_decompressor* whole = nullptr;
  std::vector<uint8_t> whole_in;
  // Not zero-filled: a declared size that the data do not make costs no memory touched.
  std::unique_ptr<uint8_t[]> whole_out;
  // Capacity of whole_out, which only grows. It says nothing of how many bytes the last entry
  // made.
  size_t whole_out_size = 0;
#endif
  ~Inflater() {
    if (started) inflateEnd(&z);
#if VX_HAVE_LIBDEFLATE
    if (whole) libdeflate_free_decompressor(whole);
#endif
  }
  // A stream ready for a new entry's raw deflate data; false when zlib cannot start.
  bool Begin() {
    // A reset keeps zlib's allocated state and also recovers a stream that an earlier entry left
    // damaged or half read.
    if (started) return inflateReset(&z) == Z_OK;
    // Negative window bits select raw deflate: ZIP entries carry no zlib header or trailer, and
    // with positive bits inflate would reject their first bytes.
    started = inflateInit2(&z, -MAX_WBITS) == Z_OK;
    return started;
  }
};

// The source is held by reference and must outlive the reader.
ZipReader::ZipReader(ByteSource& source, AnsiDecoder decoder) : source_(source), decoder_(std::move(decoder)) {}
// Defined here, where Inflater is complete, because unique_ptr needs the full type to delete it.
ZipReader::~ZipReader() = default;

bool ZipReader::Open(std::string* error) {
  entries_.clear();
  zip64_ = false;
  const uint64_t size = source_.size();
  if (size < kEndSize) return Fail(error, "not a ZIP archive: too short (" + std::to_string(size) + " bytes)");

  // The end record sits in the last 22 bytes plus at most a 65535-byte comment;
  // archives without a comment need only the last 22, so look there first.
  std::string tail;
  // UINT64_MAX stands for "not found yet"; no end record can begin there.
  uint64_t end_at = UINT64_MAX;
  for (const uint64_t want : {uint64_t{kEndSize}, uint64_t{kEndSize + kMaxComment}}) {
    const uint64_t tail_size = std::min<uint64_t>(size, want);
    tail.assign(static_cast<size_t>(tail_size), '\0');
    if (!source_.ReadAt(size - tail_size, tail.data(), tail.size())) return Fail(error, "cannot read the archive");
    // Walks back from the last place where a whole record fits down to 0. With a 22-byte tail i
    // starts at 1 and the condition lowers it to 0 before the body runs. The size check at the top
    // keeps the subtraction from wrapping.
    for (size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
      Fields f(std::string_view(tail).substr(i, kEndSize));
      // The signature alone may also occur inside data or a comment. The record counts only when
      // its comment length reaches exactly to the end of the archive: with a 10-byte comment it
      // must begin 32 bytes before the end.
      if (f.U32(0) == kEndSignature && i + kEndSize + f.U16(20) == tail.size()) {
        end_at = size - tail_size + i;
        break;
      }
    }
    // Once the tail covers the whole archive, a second pass would only search the same bytes
    // again.
    if (end_at != UINT64_MAX || tail_size == size) break;
  }
  if (end_at == UINT64_MAX) return Fail(error, "not a ZIP archive: no end of central directory record");
  const uint64_t tail_size = tail.size();

  Fields end(std::string_view(tail).substr(static_cast<size_t>(end_at - (size - tail_size)), kEndSize));
  uint64_t count = end.U16(10);
  uint64_t cd_size = end.U32(12);
  uint64_t cd_offset = end.U32(16);
  const bool disks = end.U16(4) != 0 || end.U16(6) != 0;
  // The directory must end before the end record, or before the ZIP64 end record when there is
  // one.
  uint64_t cd_end_limit = end_at;

  // A ZIP64 locator, when present, stands directly before the end record, so its place follows
  // from end_at without a search.
  if (end_at >= kZip64LocatorSize) {
    char loc_bytes[kZip64LocatorSize];
    if (!source_.ReadAt(end_at - kZip64LocatorSize, loc_bytes, sizeof loc_bytes)) {
      return Fail(error, "cannot read the archive");
    }
    Fields loc(std::string_view(loc_bytes, sizeof loc_bytes));
    if (loc.U32(0) == kZip64LocatorSignature) {
      const uint64_t z_at = loc.U64(8);
      if (loc.U32(16) > 1 || !InRange(z_at, kZip64EndSize, end_at - kZip64LocatorSize)) {
        return Fail(error, "ZIP64 end record locator points outside the archive");
      }
      char z_bytes[kZip64EndSize];
      if (!source_.ReadAt(z_at, z_bytes, sizeof z_bytes)) return Fail(error, "cannot read the archive");
      Fields z(std::string_view(z_bytes, sizeof z_bytes));
      if (z.U32(0) != kZip64EndSignature) return Fail(error, "ZIP64 end record missing where its locator points");
      if (z.U32(16) != 0 || z.U32(20) != 0) return Fail(error, "multi-disk archives are not supported");
      // From here the 64-bit values replace all three taken from the old end record, whether or
      // not those held markers.
      count = z.U64(32);
      cd_size = z.U64(40);
      cd_offset = z.U64(48);
      cd_end_limit = z_at;
      zip64_ = true;
    }
  }
  if (!zip64_ && disks) return Fail(error, "multi-disk archives are not supported");
  // 65535 entries is also a real count (the check against the directory's size
  // below holds it); the size and offset markers have no such reading.
  if (!zip64_ && (cd_size == kMax32 || cd_offset == kMax32)) {
    return Fail(error, "end record holds ZIP64 markers but there is no ZIP64 end record");
  }
  if (!InRange(cd_offset, cd_size, cd_end_limit)) {
    return Fail(error, "central directory (" + std::to_string(cd_size) + " bytes at " + std::to_string(cd_offset) +
                           ") lies outside the archive");
  }
  if (cd_size > kMaxCentralDirectory) return Fail(error, "central directory too large");
  // Each record takes at least 46 bytes, so a 4600-byte directory holds at most 100 entries.
  // Dividing the size avoids multiplying a 64-bit count from the archive, which could overflow.
  if (count > cd_size / kCentralSize) {
    return Fail(error, "entry count " + std::to_string(count) + " does not fit the central directory");
  }
  std::string directory(static_cast<size_t>(cd_size), '\0');
  if (!source_.ReadAt(cd_offset, directory.data(), directory.size())) return Fail(error, "cannot read the archive");
  // Must be set before ParseCentral and RefuseOverlaps: both take it as the upper limit for local
  // headers and data.
  central_offset_ = cd_offset;
  if (count > kMaxEntries) {
    return Fail(error, std::to_string(count) + " entries, more than a report holds (at most " +
                           std::to_string(kMaxEntries) + ")");
  }
  if (!ParseCentral(directory, count, error)) return false;
  // Needs the complete list of entries. It sets data_offset and faults but cannot make Open fail,
  // so one bad entry leaves the others readable.
  RefuseOverlaps();
  return true;
}

// Appends to entries_ as it goes, so after a failure the list holds the records before the bad
// one; the entries are of use only when Open returns true.
bool ZipReader::ParseCentral(const std::string& directory, uint64_t count, std::string* error) {
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const auto where = [i] { return "central directory entry " + std::to_string(i + 1) + ": "; };
    Fields h(std::string_view(directory).substr(at, std::min(kCentralSize, directory.size() - at)));
    if (h.U32(0) != kCentralSignature || !h.ok()) return Fail(error, where() + "bad signature");
    ZipEntry e;
    e.flags = h.U16(8);
    e.method = h.U16(10);
    e.dos_time = h.U16(12);
    e.dos_date = h.U16(14);
    e.crc = h.U32(16);
    e.compressed = h.U32(20);
    e.uncompressed = h.U32(24);
    const size_t name_len = h.U16(28);
    const size_t extra_len = h.U16(30);
    const size_t comment_len = h.U16(32);
    e.local_offset = h.U32(42);
    const size_t var_len = name_len + extra_len + comment_len;
    if (directory.size() - at - kCentralSize < var_len) return Fail(error, where() + "runs past the central directory");
    // Set before ParseExtra, which compares the CRC-32 in a Unicode Path field with these raw
    // bytes.
    e.raw_name = directory.substr(at + kCentralSize, name_len);
    // A provisional name: ParseExtra replaces it when the record has a matching Unicode Path
    // field.
    e.name = (e.flags & kFlagUtf8) ? FromUtf8(e.raw_name) : decoder_(e.raw_name);
    std::string extra_error;
    if (!ParseExtra(std::string_view(directory).substr(at + kCentralSize + name_len, extra_len),
                    e.uncompressed == kMax32, e.compressed == kMax32, e.local_offset == kMax32, &e, &extra_error)) {
      return Fail(error, where() + extra_error);
    }
    // Checked after ParseExtra, when a marked offset has its real value. This refuses the whole
    // archive, while a local header that merely disagrees gives its own entry a fault.
    if (e.local_offset >= central_offset_) return Fail(error, where() + "local header offset past the entries");
    entries_.push_back(std::move(e));
    at += kCentralSize + var_len;
  }
  return true;
}

// Compares method and name only. Local sizes and CRC-32 are left out because writers that stream
// their output may put zeros there and give the values after the data; the central record's values
// are the ones used.
bool ZipReader::ReadLocalHeader(ZipEntry& e) {
  const auto where = [&e] { return "entry " + DisplayText(e.name) + ": "; };  // for faults only
  char lh[kLocalSize];
  if (!InRange(e.local_offset, kLocalSize, central_offset_) || !source_.ReadAt(e.local_offset, lh, sizeof lh)) {
    return Fail(&e.fault, where() + "local header lies outside the archive");
  }
  Fields l(std::string_view(lh, sizeof lh));
  if (l.U32(0) != kLocalSignature) return Fail(&e.fault, where() + "bad local header signature");
  if (l.U16(8) != e.method) return Fail(&e.fault, where() + "local and central headers disagree on the method");
  const uint64_t name_len = l.U16(26);
  if (name_len != e.raw_name.size()) return Fail(&e.fault, where() + "local and central headers disagree on the name");
  std::string local_name(e.raw_name.size(), '\0');
  if (!source_.ReadAt(e.local_offset + kLocalSize, local_name.data(), local_name.size()) || local_name != e.raw_name) {
    return Fail(&e.fault, where() + "local and central headers disagree on the name");
  }
  // The local extra field may differ in length from the central one, so the start of the data can
  // only be had from here. A header at 100 with an 8-byte name and a 20-byte extra field puts the
  // data at 158.
  e.data_offset = e.local_offset + kLocalSize + name_len + l.U16(28);
  // Passing this also bounds the sum of data_offset and compressed, which RefuseOverlaps uses as
  // the end of the range.
  if (!InRange(e.data_offset, e.compressed, central_offset_)) {
    return Fail(&e.fault, where() + "data (" + std::to_string(e.compressed) + " bytes) run past the entries");
  }
  return true;
}

void ZipReader::RefuseOverlaps() {
  // Local ranges in the order of their offsets (writers keep the central order,
  // but nothing needs them to); each must begin where the furthest before it ended.
  struct Range {
    uint64_t begin, end;
    size_t index;
  };
  std::vector<Range> ranges;
  for (size_t i = 0; i < entries_.size(); ++i) {
    ZipEntry& e = entries_[i];
    // Entries already faulted stay out, since their data_offset and end mean nothing.
    if (ReadLocalHeader(e)) ranges.push_back({e.local_offset, e.data_offset + e.compressed, i});
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  const Range* furthest = nullptr;
  for (const Range& r : ranges) {
    // Comparing with the furthest end, not the previous range, matters: after 0-100 and 40-60, a
    // range at 80 clears the second but still collides with the first. Touching ranges and gaps
    // pass, so a data descriptor after the data does no harm.
    if (furthest && r.begin < furthest->end) {
      for (const size_t i : {r.index, furthest->index}) {
        const size_t other = i == r.index ? furthest->index : r.index;
        ZipEntry& e = entries_[i];
        // The first fault stays, so an entry that collides with several others names the first one
        // met.
        if (e.fault.empty()) {
          e.fault = "entry " + DisplayText(e.name) + ": its data overlap those of entry " + std::to_string(other + 1) +
                    " of the central directory";
        }
      }
    }
    if (!furthest || r.end > furthest->end) furthest = &r;
  }
}

bool ZipReader::InflatesWhole(const ZipEntry& e) const { return WholeRoad(e) != Whole::kNo; }

// Chooses by declared sizes, which also bounds what InflateWhole allocates: 1 MiB each way without
// further proof, up to 16 MiB only if the compressed bytes could make that much. A declared 16 MiB
// needs at least 16256 compressed bytes, as 16777216 / 1032 rounds down to 16256.
ZipReader::Whole ZipReader::WholeRoad(const ZipEntry& e) const {
#if VX_HAVE_LIBDEFLATE
  if (e.method != kMethodDeflate) return Whole::kNo;
  if (e.compressed <= kWholeEntry && e.uncompressed <= kWholeEntry) return Whole::kSmall;
  if (e.compressed <= kLargeWholeEntry && e.uncompressed <= kLargeWholeEntry &&
      e.uncompressed / kMaxDeflateRatio <= e.compressed) {
    return Whole::kLarge;
  }
#else
  (void)e;
#endif
  return Whole::kNo;
}

bool ZipReader::ReadEntry(const ZipEntry& e, const DataSink& sink, std::string* error) {
  return Read(e, sink, nullptr, nullptr, error);
}

// Size and CRC-32 are judged only at the end, after the sink or the direct buffer has received
// data. Whatever arrived is proven only once this returns true.
bool ZipReader::Read(const ZipEntry& e, const DataSink& sink, std::string* direct, size_t* direct_made,
                     std::string* error) {
  const auto where = [&e] { return "entry " + DisplayText(e.name) + ": "; };  // for faults only
  if (!e.fault.empty()) return Fail(error, e.fault);
  if (e.flags & kFlagEncrypted) return Fail(error, where() + "encrypted entries are not supported");
  if (e.method != kMethodStored && e.method != kMethodDeflate) {
    return Fail(error, where() + "compression method " + std::to_string(e.method) + " is not supported");
  }
  if (e.method == kMethodStored && e.compressed != e.uncompressed) {
    return Fail(error, where() + "stored entry with differing sizes");
  }

  uint32_t crc = 0;
  uint64_t produced = 0;
  if (!inflater_) inflater_ = std::make_unique<Inflater>();
  uint8_t* const in = inflater_->in.get();
  uint64_t offset = e.data_offset;
  uint64_t left = e.compressed;
  auto emit = [&](const uint8_t* p, size_t n) {
    // produced never exceeds the declared size, so the subtraction cannot wrap, and a piece that
    // is too long is refused before the sink sees it.
    if (n > e.uncompressed - produced) return false;
    produced += n;
    crc = static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
    return sink(p, n);
  };

  const Whole road = WholeRoad(e);
  const bool large = road == Whole::kLarge;
  if (road == Whole::kSmall) {
    // A small entry gets no second try: the reason InflateWhole gives is final.
    if (!InflateWhole(e, sink, direct, direct_made, &produced, &crc, error)) return false;
  } else if (std::string large_error; large && InflateWhole(e, sink, direct, direct_made, &produced, &crc, &large_error)) {
    // Done. When it fails before the sink saw a byte, the stream below reads the entry again and names the fault.
  } else if (large && produced != 0) {
    // InflateWhole sets produced just before it calls the sink, so a nonzero value after a failure
    // means the sink has had the data. Streaming now would deliver them twice.
    return Fail(error, large_error);  // the sink stopped the read
  } else if (e.method == kMethodStored) {
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      if (!source_.ReadAt(offset, in, n)) return Fail(error, where() + "cannot read its data");
      if (!emit(in, n)) return Fail(error, where() + "read stopped");
      offset += n;
      left -= n;
    }
  } else {
    if (!inflater_->Begin()) return Fail(error, where() + "zlib cannot start");
    z_stream& z = inflater_->z;
    z.avail_in = 0;  // an earlier entry may have stopped with input left
    uint8_t* const out = inflater_->out.get();
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      if (z.avail_in == 0) {
        if (left == 0) return Fail(error, where() + "deflate data cut short");
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        if (!source_.ReadAt(offset, in, n)) return Fail(error, where() + "cannot read its data");
        offset += n;
        left -= n;
        z.next_in = in;
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = out;
      z.avail_out = static_cast<uInt>(kChunk);
      status = inflate(&z, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) {
        return Fail(error, where() + "deflate data damaged (" + (z.msg ? z.msg : "zlib error") + ")");
      }
      // What this call made is the part of the output buffer that zlib left unfilled, taken from
      // its full size; it may be 0.
      const size_t n = kChunk - z.avail_out;
      // Repeats the check in emit so that an oversized entry gets its own message instead of "read
      // stopped".
      if (n > e.uncompressed - produced) return Fail(error, where() + "inflates past its declared size");
      if (!emit(out, n)) return Fail(error, where() + "read stopped");
    }
    // The stream must use up the compressed size exactly. If 100 bytes are declared and deflate
    // ends after 90, the 10 left in avail_in refuse the entry.
    if (left != 0 || z.avail_in != 0) return Fail(error, where() + "deflate data end before the declared size");
  }
  if (produced != e.uncompressed) {
    return Fail(error, where() + "size " + std::to_string(produced) + " differs from the declared " +
                           std::to_string(e.uncompressed));
  }
  // Raw deflate has no checksum of its own, so this comparison is what catches data that inflate
  // cleanly to the right length but with wrong bytes.
  if (crc != e.crc) return Fail(error, where() + "CRC-32 " + Hex(crc) + " differs from the declared " + Hex(e.crc));
  return true;
}

bool ZipReader::InflateWhole(const ZipEntry& e, const DataSink& sink, std::string* direct, size_t* direct_made,
                             uint64_t* produced, uint32_t* crc, std::string* error) {
#if VX_HAVE_LIBDEFLATE
  const auto where = [&e] { return "entry " + DisplayText(e.name) + ": "; };
  Inflater& f = *inflater_;
  if (!f.whole && !(f.whole = libdeflate_alloc_decompressor())) return Fail(error, where() + "cannot start inflating");
  f.whole_in.resize(static_cast<size_t>(e.compressed));
  uint8_t* out = nullptr;
  if (direct) {
    // Grown only: a resize zero-fills every byte it adds, and the inflate overwrites them all.
    if (direct->size() < e.uncompressed) direct->resize(static_cast<size_t>(e.uncompressed));
    out = reinterpret_cast<uint8_t*>(direct->data());
  } else {
    if (f.whole_out_size < e.uncompressed) {
      // The old contents need not be kept, so a new block replaces the old one without copying.
      f.whole_out.reset(new uint8_t[static_cast<size_t>(e.uncompressed)]);
      f.whole_out_size = static_cast<size_t>(e.uncompressed);
    }
    out = f.whole_out.get();
  }
  // A failed read leaves the direct buffer empty, for a stream to read the entry again.
  const auto fail = [&](const char* why) {
    if (direct) direct->clear();
    return Fail(error, where() + why);
  };
  if (!source_.ReadAt(e.data_offset, f.whole_in.data(), f.whole_in.size())) return fail("cannot read its data");
  size_t used = 0;
  size_t made = 0;
  // Because made is asked for, output shorter than the declared size still counts as success here;
  // Read finds the difference when it compares sizes.
  switch (libdeflate_deflate_decompress_ex(f.whole, f.whole_in.data(), f.whole_in.size(), out,
                                           static_cast<size_t>(e.uncompressed), &used, &made)) {
    case LIBDEFLATE_SUCCESS: break;
    case LIBDEFLATE_INSUFFICIENT_SPACE: return fail("inflates past its declared size");
    default: return fail("deflate data damaged or cut short");
  }
  if (used != f.whole_in.size()) return fail("deflate data end before the declared size");
  *produced = made;
  *crc = Crc32Whole(0, out, made);
  if (direct) {
    *direct_made = made;
    return true;
  }
  // An empty entry succeeds without a call to the sink.
  if (made && !sink(out, made)) return Fail(error, where() + "read stopped");
  return true;
#else
  (void)e, (void)sink, (void)direct, (void)direct_made, (void)produced, (void)crc;
  // Read does not come here in such a build, as WholeRoad then answers kNo for each entry.
  return Fail(error, "inflating whole entries is not built in");
#endif
}

bool ZipReader::ReadEntryPrefix(const ZipEntry& e, size_t max_keep, std::string* data, bool* cut,
                                std::string* error) {
  // Emptied first because the streaming path appends and works out its room from the current size.
  data->clear();
  *cut = false;
  // Inflated whole, the data land in *data itself: its memory, kept by the caller, is reused.
  size_t made = SIZE_MAX;
  const bool read = Read(
      e,
      [&](const uint8_t* p, size_t n) {
        // With max_keep 100 and pieces of 60 and 70 bytes, the second finds room for 40, keeps
        // those and sets cut. Later pieces add nothing, but the sink goes on returning true so
        // that the rest is still checked.
        const size_t room = max_keep - data->size();
        if (n > room) *cut = true;
        data->append(reinterpret_cast<const char*>(p), std::min(n, room));
        return true;
      },
      e.uncompressed <= max_keep ? data : nullptr, &made, error);
  // SIZE_MAX still in made means that the data came through the sink and data already has its
  // right length.
  if (made != SIZE_MAX) data->resize(made);  // a shrink, which fills nothing
  return read;
}

// The view points into room, so it lasts only until room is next changed, as by reading another
// entry into it. Bytes of room beyond the view may be left from an earlier, larger entry.
bool ZipReader::ReadEntryInto(const ZipEntry& e, std::string* room, std::string_view* data, std::string* error) {
  // A large entry whose whole inflate fails is streamed instead, into the emptied room.
  if (!InflatesWhole(e)) room->clear();
  size_t made = SIZE_MAX;
  const bool read = Read(
      e,
      [&](const uint8_t* p, size_t n) {
        room->append(reinterpret_cast<const char*>(p), n);
        return true;
      },
      room, &made, error);
  *data = std::string_view(room->data(), made != SIZE_MAX ? made : room->size());
  return read;
}

}  // namespace vx::report
