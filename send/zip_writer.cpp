#include "send/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>

#include "common/u16.h"
#include "send/zip_deflate.h"
#include "common/zip_format.h"

namespace vx {
namespace {

using namespace zip;

constexpr uint16_t kVersionMadeBy = 0x0B17;
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionNeededZip64 = 45;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kFlagsDeflated = 2;  // bit 1: maximum compression
constexpr uint8_t kTimestampFlags = 7;  // modification, access and creation time
constexpr uint32_t kExternalAttributes = 0x20;  // FILE_ATTRIBUTE_ARCHIVE
constexpr size_t kMaxNameBytes = 259;
constexpr int kLevel = 8;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;
// Sources this large get ZIP64 sizes in their local header from the start: the
// header is written before the data, and Deflate can expand incompressible
// input slightly. 16 MiB of margin is far above zlib's worst case at 4 GiB.
constexpr uint64_t kZip64SourceSize = 0xFF000000ull;

constexpr char16_t kStoredExtensions[][5] = {u".z", u".zip", u".zoo", u".arc", u".lzh", u".arj", u".gz", u".tgz"};

class Bytes {
 public:
  void U8(uint8_t v) { b_.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  void Text(const std::string& s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void Append(const std::vector<uint8_t>& v) { b_.insert(b_.end(), v.begin(), v.end()); }
  size_t size() const { return b_.size(); }
  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

uint32_t Clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, kMax32)); }

// Unix time as the extended timestamp field holds it: 32 bits, clamped.
uint32_t UnixTime32(int64_t seconds) {
  return static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, std::numeric_limits<int32_t>::max()));
}

// DOS date and time in the local time zone; times before 1980 become 1980-01-01.
void DosDateTime(int64_t seconds, uint16_t* dos_time, uint16_t* dos_date) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  const bool ok = localtime_s(&tm, &t) == 0;
#else
  const bool ok = localtime_r(&t, &tm) != nullptr;
#endif
  if (!ok || tm.tm_year < 80) {
    *dos_time = 0;
    *dos_date = (1 << 5) | 1;
    return;
  }
  const int year = std::min(tm.tm_year - 80, 127);
  *dos_time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  *dos_date = static_cast<uint16_t>((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

uint32_t CrcOf(const std::string& s) {
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(s.data()),
                                     static_cast<uInt>(s.size())));
}

// The fields a local and a central header share, from "version needed" to the
// name's length. Entry is deduced, as its type name is the writer's own.
template <typename Entry>
void SharedHeaderFields(const Entry& e, bool zip64, Bytes* h) {
  h->U16(zip64 ? kVersionNeededZip64 : kVersionNeeded);
  h->U16(e.flags);
  h->U16(e.method);
  h->U16(e.dos_time);
  h->U16(e.dos_date);
  h->U32(e.crc);
  h->U32(e.zip64_sizes ? kMax32 : static_cast<uint32_t>(e.compressed));
  h->U32(e.zip64_sizes ? kMax32 : static_cast<uint32_t>(e.uncompressed));
  h->U16(static_cast<uint16_t>(e.name.size()));
}

void UnicodePathExtra(const std::string& name, const std::string& utf8, Bytes* b) {
  b->U16(kExtraUnicodePath);
  b->U16(static_cast<uint16_t>(5 + utf8.size()));
  b->U8(1);
  b->U32(CrcOf(name));
  b->Text(utf8);
}

}  // namespace

bool ZipStoresUncompressed(std::u16string_view name) {
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return false;
  const std::u16string ext = AsciiLower(name.substr(dot));
  return std::any_of(std::begin(kStoredExtensions), std::end(kStoredExtensions),
                     [&](const char16_t* e) { return ext == e; });
}

ZipWriter::ZipWriter(FileSystem& fs, AnsiCodePage& code_page, ZipOptions options)
    : fs_(fs), code_page_(code_page), options_(options) {
  if (options_.threads == 0) options_.threads = std::max(1u, std::thread::hardware_concurrency());
}

ZipWriter::~ZipWriter() {
  if (file_) Close();
}

bool ZipWriter::Create(const std::u16string& path) {
  if (file_) return false;
  file_ = fs_.Create(path, Share::None);
  entries_.clear();
  end_ = 0;
  failed_ = false;
  return file_ != nullptr;
}

bool ZipWriter::Write(const void* data, size_t n) {
  if (failed_ || !file_->Write(data, n)) {
    failed_ = true;
    return false;
  }
  return true;
}

bool ZipWriter::WriteAt(uint64_t offset, const std::vector<uint8_t>& bytes) {
  if (failed_) return false;
  if (file_->Position() != offset && !file_->Seek(offset)) {
    failed_ = true;
    return false;
  }
  return Write(bytes.data(), bytes.size());
}

// Takes back an entry whose data could not be completed: the file is cut where
// it began, so no remains of it are mailed and the next entry or the central
// directory follows the last complete entry. Everything before offset was
// committed by the Seek that ended the previous entry.
bool ZipWriter::Withdraw(uint64_t offset) {
  if (!file_->Truncate(offset)) {
    failed_ = true;
    return false;
  }
  failed_ = false;
  end_ = offset;
  return true;
}

int ZipWriter::Add(std::u16string_view entry_name, const std::u16string& source_path) {
  if (!file_) return kZipNotOpen;
  if (failed_) return kZipWriteFailed;
  const uint64_t start = end_;
  // A process that has just crashed from low memory may have neither the
  // parallel pipeline's buffers nor its threads: try once more on one thread
  // with small buffers, and if even that fails, leave the entry out.
  try {
    return AddOnce(entry_name, source_path, options_.threads, options_.block_size);
  } catch (const std::exception&) {
    if (!Withdraw(start)) return kZipWriteFailed;
  }
  try {
    return AddOnce(entry_name, source_path, 1, 0);
  } catch (const std::exception&) {
    return Withdraw(start) ? kZipNoMemory : kZipWriteFailed;
  }
}

int ZipWriter::AddOnce(std::u16string_view entry_name, const std::u16string& source_path, unsigned threads,
                       size_t block_size) {
  Entry e;
  const std::u16string safe_name = ZipSafeEntryName(entry_name);
  bool lossy = false;
  if (safe_name.empty() || !code_page_.Encode(safe_name, &e.name, &lossy) || e.name.empty() ||
      e.name.size() > kMaxNameBytes) {
    return kZipBadName;
  }
  if (lossy) e.unicode_path = ToUtf8(safe_name);

  std::unique_ptr<FileReader> source = fs_.OpenRead(source_path, Share::ReadWrite);
  uint64_t source_size = 0;
  if (!source || !source->Size(&source_size)) return kZipSourceOpen;
  FileTimes times;
  if (!fs_.GetTimes(source_path, &times)) times = FileTimes{};

  const bool stored = ZipStoresUncompressed(safe_name);
  e.method = stored ? kMethodStored : kMethodDeflated;
  e.flags = stored ? 0 : kFlagsDeflated;
  DosDateTime(times.modified, &e.dos_time, &e.dos_date);
  e.mtime = UnixTime32(times.modified);
  e.atime = UnixTime32(times.accessed);
  e.ctime = UnixTime32(times.created);
  e.offset = end_;
  e.zip64_sizes = source_size >= kZip64SourceSize;
  const bool zip64 = e.zip64_sizes || e.offset >= kMax32;

  auto local_header = [&] {
    Bytes h;
    h.U32(kLocalSignature);
    SharedHeaderFields(e, zip64, &h);
    Bytes extra;
    if (e.zip64_sizes) {
      extra.U16(kExtraZip64);
      extra.U16(16);
      extra.U64(e.uncompressed);
      extra.U64(e.compressed);
    }
    extra.U16(kExtraTimestamp);
    extra.U16(13);
    extra.U8(kTimestampFlags);
    extra.U32(e.mtime);
    extra.U32(e.atime);
    extra.U32(e.ctime);
    if (!e.unicode_path.empty()) UnicodePathExtra(e.name, e.unicode_path, &extra);
    h.U16(static_cast<uint16_t>(extra.size()));
    h.Text(e.name);
    h.Append(extra.bytes());
    return h.bytes();
  };

  // A write that fails (a full disk) withdraws the entry; the archive goes on
  // with the next one, which may be small enough to fit.
  auto no_room = [&] { return Withdraw(e.offset) ? kZipNoRoom : kZipWriteFailed; };
  const std::vector<uint8_t> header = local_header();
  if (!WriteAt(e.offset, header)) return no_room();

  const ByteSink sink = [this](const uint8_t* p, size_t n) { return Write(p, n); };
  StreamTotals totals;
  StreamStatus status;
  if (stored) {
    status = StoreStream(*source, source_size, sink, &totals);
  } else {
    DeflateSettings settings;
    settings.level = kLevel;
    settings.threads = threads;
    settings.block_size = block_size;
    status = DeflateStream(*source, source_size, settings, sink, &totals);
  }
  if (failed_ || status == StreamStatus::kSinkFailed) return no_room();
  const uint64_t data_end = e.offset + header.size() + totals.out_size;
  // A file that grew past 4 GiB while read has no room for its sizes in a header without ZIP64.
  const bool too_large = !e.zip64_sizes && (totals.in_size >= kMax32 || totals.out_size >= kMax32);
  if (status != StreamStatus::kOk || too_large) {
    if (!Withdraw(e.offset)) return kZipWriteFailed;
    return status == StreamStatus::kDeflateFailed ? kZipDeflateFailed : kZipSourceRead;
  }

  e.crc = totals.crc;
  e.compressed = totals.out_size;
  e.uncompressed = totals.in_size;
  // The seek past the data commits the patched header, so that a later
  // withdrawal never cuts into a buffered byte of this entry.
  if (!WriteAt(e.offset, local_header()) || !file_->Seek(data_end)) return no_room();
  entries_.push_back(std::move(e));
  end_ = data_end;
  return kZipOk;
}

bool ZipWriter::Close() {
  if (!file_) return false;
  bool written = false;
  try {
    // On a full disk the directory may not fit after the last entry: that entry
    // did not fit after all, so it goes, and the directory is tried again.
    while (!failed_ && !(written = WriteDirectory()) && !failed_ && !entries_.empty()) {
      const uint64_t offset = entries_.back().offset;
      entries_.pop_back();
      Withdraw(offset);
    }
  } catch (const std::exception&) {
    written = false;
  }
  const bool closed = file_->Close();
  file_.reset();
  if (!written || !closed) failed_ = true;
  return !failed_;
}

// Writes the directory and end records at end_ and commits them; false when
// they did not reach the file (the writer is then cut back to end_).
bool ZipWriter::WriteDirectory() {
  const uint64_t cd_offset = end_;
  Bytes cd;
  for (const Entry& e : entries_) {
    const bool offset64 = e.offset >= kMax32;
    const bool zip64 = e.zip64_sizes || offset64;
    cd.U32(kCentralSignature);
    cd.U16(kVersionMadeBy);
    SharedHeaderFields(e, zip64, &cd);
    Bytes extra;
    if (zip64) {
      extra.U16(kExtraZip64);
      extra.U16(static_cast<uint16_t>((e.zip64_sizes ? 16 : 0) + (offset64 ? 8 : 0)));
      if (e.zip64_sizes) {
        extra.U64(e.uncompressed);
        extra.U64(e.compressed);
      }
      if (offset64) extra.U64(e.offset);
    }
    extra.U16(kExtraTimestamp);
    extra.U16(5);
    extra.U8(kTimestampFlags);
    extra.U32(e.mtime);
    if (!e.unicode_path.empty()) UnicodePathExtra(e.name, e.unicode_path, &extra);
    cd.U16(static_cast<uint16_t>(extra.size()));
    cd.U16(0);  // comment length
    cd.U16(0);  // disk number start
    cd.U16(0);  // internal attributes
    cd.U32(kExternalAttributes);
    cd.U32(Clamp32(e.offset));
    cd.Text(e.name);
    cd.Append(extra.bytes());
  }
  const uint64_t cd_size = cd.size();
  const uint64_t count = entries_.size();
  const uint64_t zip64_end_offset = cd_offset + cd_size;
  if (count >= kMax16 || cd_size >= kMax32 || cd_offset >= kMax32) {
    cd.U32(kZip64EndSignature);
    cd.U64(44);  // size of the rest of this record
    cd.U16(kVersionMadeBy);
    cd.U16(kVersionNeededZip64);
    cd.U32(0);  // this disk
    cd.U32(0);  // disk of the central directory
    cd.U64(count);
    cd.U64(count);
    cd.U64(cd_size);
    cd.U64(cd_offset);
    cd.U32(kZip64LocatorSignature);
    cd.U32(0);  // disk of the ZIP64 end record
    cd.U64(zip64_end_offset);
    cd.U32(1);  // total disks
  }
  const uint16_t count16 = static_cast<uint16_t>(std::min<uint64_t>(count, kMax16));
  cd.U32(kEndSignature);
  cd.U16(0);
  cd.U16(0);
  cd.U16(count16);
  cd.U16(count16);
  cd.U32(Clamp32(cd_size));
  cd.U32(Clamp32(cd_offset));
  cd.U16(0);  // comment length
  if (WriteAt(cd_offset, cd.bytes()) && file_->Seek(cd_offset + cd.size())) return true;
  Withdraw(cd_offset);
  return false;
}

}  // namespace vx
