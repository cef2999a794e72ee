// Archives past 4 GiB without the disk space: sources are virtual runs of
// zeros and the archive keeps only its small writes (headers, directory, small
// deflate output), so the reader can check every header and the small entries.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>

#include "send/zip_test_reader.h"
#include "send/zip_writer.h"

namespace vx {
namespace {

constexpr uint64_t k4G = 1ull << 32;
constexpr char16_t kArchive[] = u"C:\\Logs\\Main.vxc";

// The archive's bytes and size live here rather than in the Writer, so they can be read after the
// writer is gone. Create ignores its path, so one VirtualFs serves a single archive.
class VirtualFs : public FileSystem {
 public:
  // Size reports reported_size while Read hands out actual_size zeros; setting them apart plays a
  // file that changes between opening and reading.
  struct Source {
    uint64_t reported_size;
    uint64_t actual_size;
  };
  void AddSource(const std::u16string& path, uint64_t reported, uint64_t actual) { sources_[path] = {reported, actual}; }

  std::unique_ptr<FileWriter> Create(const std::u16string&, Share) override { return std::make_unique<Writer>(this); }
  std::unique_ptr<FileReader> OpenRead(const std::u16string& path, Share) override {
    auto it = sources_.find(path);
    if (it == sources_.end()) return nullptr;
    return std::make_unique<Reader>(it->second);
  }
  bool Exists(const std::u16string& path) override { return sources_.count(path) != 0; }
  bool Remove(const std::u16string&) override { return false; }
  bool CopyNoOverwrite(const std::u16string&, const std::u16string&) override { return false; }
  bool Move(const std::u16string&, const std::u16string&, bool) override { return false; }
  bool GetTimes(const std::u16string&, FileTimes* times) override {
    *times = FileTimes{1700000000, 1700000000, 1700000000};
    return true;
  }

  uint64_t size() const { return size_; }
  // The returned function holds this pointer, so the VirtualFs must outlive it. It returns false
  // at the first byte that was not kept, so reading into a big stored source fails instead of
  // yielding zeros.
  test::ArchiveBytes Bytes() const {
    return [this](uint64_t offset, size_t n, uint8_t* out) {
      for (size_t i = 0; i < n; ++i) {
        auto it = kept_.find(offset + i);
        if (it == kept_.end()) return false;
        out[i] = it->second;
      }
      return true;
    };
  }

 private:
  // Keeps writes up to 64 KiB byte by byte; larger ones (stored data of the big sources) only grow the file.
  class Writer : public FileWriter {
   public:
    explicit Writer(VirtualFs* fs) : fs_(fs) {}
    // Bytes are kept by absolute position, so a small write after Seek replaces earlier ones.
    // size_ is a high-water mark that such a write inside the archive leaves alone.
    bool Write(const void* data, size_t n) override {
      if (n <= 64 * 1024) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i) fs_->kept_[position_ + i] = p[i];
      }
      position_ += n;
      fs_->size_ = std::max(fs_->size_, position_);
      return true;
    }
    bool Seek(uint64_t offset) override {
      position_ = offset;
      return true;
    }
    uint64_t Position() const override { return position_; }
    // Kept bytes past the new end must go, or Bytes would still serve parts of a withdrawn entry.
    // The position moves to the new end too.
    bool Truncate(uint64_t size) override {
      fs_->kept_.erase(fs_->kept_.lower_bound(size), fs_->kept_.end());
      position_ = fs_->size_ = size;
      return true;
    }
    bool Close() override { return true; }

   private:
    VirtualFs* fs_;
    uint64_t position_ = 0;
  };
  class Reader : public FileReader {
   public:
    explicit Reader(Source s) : s_(s) {}
    // At the end this succeeds with *got 0. The minimum is taken in 64 bits because the remainder
    // can exceed a 32-bit size_t.
    bool Read(void* buffer, size_t n, size_t* got) override {
      *got = static_cast<size_t>(std::min<uint64_t>(n, s_.actual_size - done_));
      std::memset(buffer, 0, *got);
      done_ += *got;
      return true;
    }
    bool Size(uint64_t* size) override {
      *size = s_.reported_size;
      return true;
    }

   private:
    Source s_;
    uint64_t done_ = 0;
  };

  std::map<std::u16string, Source> sources_;
  std::map<uint64_t, uint8_t> kept_;
  uint64_t size_ = 0;
};

// CRC-32 of n zero bytes, built from a small piece by doubling.
uint32_t ZerosCrc(uint64_t n) {
  const std::vector<uint8_t> zeros(1 << 20);
  const uLong piece = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
  uLong result = 0, power = piece;
  uint64_t power_len = zeros.size();
  // Each set bit of q adds the piece that power then stands for; the order is free since all bytes
  // are zero. For 4 GiB + 100, q is 4096, so its one set bit comes up after twelve doublings, when
  // power covers 4 GiB, and the last 100 bytes are joined below.
  for (uint64_t q = n / zeros.size(); q; q >>= 1) {
    if (q & 1) result = crc32_combine(result, power, static_cast<z_off_t>(power_len));
    power = crc32_combine(power, power, static_cast<z_off_t>(power_len));
    power_len *= 2;
  }
  const size_t rest = static_cast<size_t>(n % zeros.size());
  return static_cast<uint32_t>(crc32_combine(result, crc32(0, zeros.data(), static_cast<uInt>(rest)), static_cast<z_off_t>(rest)));
}

// Reads little-endian, highest byte first; at() throws on a field that is too short.
uint64_t Le64(const std::vector<uint8_t>& v, size_t at) {
  uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | v.at(at + static_cast<size_t>(i));
  return x;
}

TEST(Zip64, LargeEntryAndLateOffset) {
  VirtualFs fs;
  Windows1252CodePage cp;
  const uint64_t big = k4G + 100;
  fs.AddSource(u"C:\\in\\big.gz", big, big);
  fs.AddSource(u"C:\\in\\small.txt", 1000, 1000);
  ZipWriter zip(fs, cp);
  ASSERT_TRUE(zip.Create(kArchive));
  ASSERT_EQ(zip.Add(u"big.gz", u"C:\\in\\big.gz"), kZipOk);
  ASSERT_EQ(zip.Add(u"small.txt", u"C:\\in\\small.txt"), kZipOk);
  ASSERT_TRUE(zip.Close());

  test::ZipArchiveInfo info;
  std::string error;
  ASSERT_TRUE(test::ReadZipArchive(fs.Bytes(), fs.size(), &info, &error)) << error;
  ASSERT_EQ(info.entries.size(), 2u);
  EXPECT_TRUE(info.zip64_end);
  EXPECT_GT(info.central_offset, k4G);

  const auto& b = info.entries[0];
  EXPECT_EQ(b.uncompressed, big);
  EXPECT_EQ(b.compressed, big);
  EXPECT_EQ(b.central.crc, ZerosCrc(big));
  for (const auto* h : {&b.local, &b.central}) {
    EXPECT_EQ(h->version_needed, 45);
    // All ones in a 32-bit size sends the reader to the ZIP64 extra field, ID 0x0001. Its 16 bytes
    // are the two 8-byte sizes; the central one needs no offset because this first entry starts
    // below 4 GiB.
    EXPECT_EQ(h->compressed32, 0xFFFFFFFFu);
    EXPECT_EQ(h->uncompressed32, 0xFFFFFFFFu);
    ASSERT_EQ(h->extra.at(0x0001).size(), 16u);
    EXPECT_EQ(Le64(h->extra.at(0x0001), 0), big);
  }

  const auto& s = info.entries[1];
  // Here the sizes fit in 32 bits but the offset does not, so the central field holds just 8
  // bytes. A local header records no offset, hence no ZIP64 field there.
  EXPECT_GT(s.local_offset, k4G);
  EXPECT_EQ(s.central.version_needed, 45);
  ASSERT_EQ(s.central.extra.at(0x0001).size(), 8u);
  EXPECT_EQ(Le64(s.central.extra.at(0x0001), 0), s.local_offset);
  EXPECT_EQ(s.local.extra.count(0x0001), 0u);
  std::vector<uint8_t> data;
  ASSERT_TRUE(test::ReadZipEntryData(fs.Bytes(), s, &data, &error)) << error;
  EXPECT_EQ(data, std::vector<uint8_t>(1000, 0));
}

TEST(Zip64, SourceSizeDecidesReservationAndGrowthPastItIsWithdrawn) {
  VirtualFs fs;
  Windows1252CodePage cp;
  // Looked large when opened but shrank: sizes stay in the reserved ZIP64 field.
  fs.AddSource(u"C:\\in\\shrunk.txt", 0xFF000000ull, 5000);
  // Looked small but grew past 4 GiB while read: no room for its sizes.
  fs.AddSource(u"C:\\in\\grown.gz", 10, k4G + 1);
  fs.AddSource(u"C:\\in\\after.txt", 300, 300);
  ZipWriter zip(fs, cp);
  ASSERT_TRUE(zip.Create(kArchive));
  EXPECT_EQ(zip.Add(u"shrunk.txt", u"C:\\in\\shrunk.txt"), kZipOk);
  // A reported 10 bytes reserves no ZIP64 field, so the entry is refused once it outgrows 32-bit
  // sizes; the writer must stay usable for the next Add.
  EXPECT_EQ(zip.Add(u"grown.gz", u"C:\\in\\grown.gz"), kZipSourceRead);
  EXPECT_EQ(zip.Add(u"after.txt", u"C:\\in\\after.txt"), kZipOk);
  ASSERT_TRUE(zip.Close());

  test::ZipArchiveInfo info;
  std::string error;
  ASSERT_TRUE(test::ReadZipArchive(fs.Bytes(), fs.size(), &info, &error)) << error;
  ASSERT_EQ(info.entries.size(), 2u);
  const auto& shrunk = info.entries[0];
  EXPECT_EQ(shrunk.central.name, "shrunk.txt");
  // 0xFF000000 is 16 MiB short of 4 GiB, so the reservation starts below the limit itself.
  EXPECT_EQ(shrunk.local.compressed32, 0xFFFFFFFFu);
  EXPECT_EQ(shrunk.uncompressed, 5000u);
  const auto& after = info.entries[1];
  EXPECT_EQ(after.central.name, "after.txt");
  // The withdrawn data must have been cut off: left in place, it would push this entry past 4 GiB.
  EXPECT_LT(after.local_offset, k4G);
  for (const auto& e : info.entries) {
    std::vector<uint8_t> data;
    ASSERT_TRUE(test::ReadZipEntryData(fs.Bytes(), e, &data, &error)) << error;
    EXPECT_EQ(data, std::vector<uint8_t>(e.uncompressed, 0));
  }
}

}  // namespace
}  // namespace vx
