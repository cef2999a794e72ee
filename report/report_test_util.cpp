/*
 * Builds and edits the byte strings the report tests work on: ZIP archives and minidumps, both
 * little-endian. Archives come either from the sender's ZipWriter run over an in-memory file
 * system or from RawArchive, which lays out each header by hand and can make it disagree with the
 * data. The dump helpers take their dump by value and overwrite fields with the same number of
 * bytes, so offsets stored elsewhere in it stay valid. Header fields are read back through Get,
 * whose checked access throws on a string that is too short.
 */
#include "report/report_test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "report/dump_builder.h"
#include "send/zip_writer.h"
#include "tests/util/memory_fs.h"

namespace vx::report::test {
namespace {

// Joins n bytes, lowest first: 34 12 with n = 2 gives 0x1234. The cast to uint8_t keeps a byte of
// 0x80 or more from spreading its sign into the higher bits; n is at most 8.
uint64_t Get(const std::string& s, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(s.at(at + i))) << (8 * i);
  return v;
}

std::string Deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits make a raw deflate stream without zlib's header and trailer, the form ZIP
  // method 8 stores.
  deflateInit2(&z, 8, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst case, so one Z_FINISH call has room to end the stream; total_out
  // then trims the string.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The output never grows, so size has to be the entry's uncompressed size.
std::string Inflate(const std::string& data, size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return out;
}

size_t ExceptionStreamAt(const std::string& dump) { return StreamAt(dump, 6); }

}  // namespace

// Each directory entry is 12 bytes: type, size, then the stream's offset from the start of the
// dump. When no entry matches, the test is marked failed but the caller goes on with 0.
size_t StreamAt(const std::string& dump, uint32_t type) {
  const size_t count = Get(dump, 8, 4);
  const size_t dir = Get(dump, 12, 4);
  for (size_t i = 0; i < count; ++i) {
    if (Get(dump, dir + 12 * i, 4) == type) return Get(dump, dir + 12 * i + 8, 4);
  }
  ADD_FAILURE() << "no stream of type " << type;
  return 0;
}

Folder::Folder() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/vxreport-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) throw std::runtime_error("no scratch folder under /tmp");
  path_ = made;
}

Folder::~Folder() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string FixtureBytes(const std::string& name) {
  std::ifstream in(VX_REPORT_FIXTURES "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  // A file that cannot be opened reads as an empty string; the size check turns that into a
  // failure here.
  EXPECT_GT(s.str().size(), 1000u) << "fixture missing";
  return s.str();
}

std::string WriterArchive(const std::vector<std::pair<std::u16string, std::string>>& entries) {
  vx::test::MemoryFileSystem fs;
  Windows1252CodePage cp;
  ZipWriter writer(fs, cp);
  EXPECT_TRUE(writer.Create(u"a.vxc"));
  for (size_t i = 0; i < entries.size(); ++i) {
    // The writer reads its data from files, so each entry gets a source of its own: srcA, srcB and
    // so on.
    const std::u16string source = u"src" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    fs.Put(source, entries[i].second, FileTimes{1765000000, 1765000000, 1765000000});
    EXPECT_EQ(writer.Add(entries[i].first, source), kZipOk);
  }
  EXPECT_TRUE(writer.Close());
  return fs.GetString(u"a.vxc");
}

RawEntry Stored(std::string name, std::string data) {
  RawEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

// Local headers and data go straight to out, while central records gather in a second string,
// because the directory has to follow the last entry.
std::string RawArchive(const std::vector<RawEntry>& entries, bool zip64) {
  std::string out, central;
  for (const RawEntry& e : entries) {
    const std::string stored = e.deflate ? Deflate(e.data) : e.data;
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))) +
        e.crc_delta;
    // Signed arithmetic lets a negative size_delta declare less than the data holds.
    const uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(e.data.size()) + e.size_delta);
    // Taken before the local header is appended, so out.size() is where that header will start.
    const uint64_t offset = e.at >= 0 ? static_cast<uint64_t>(e.at) : out.size();
    const uint16_t method = e.deflate ? 8 : 0;
    std::string z64;
    if (zip64) {
      Put(&z64, 1, 2);
      // 24 bytes follow: uncompressed size, compressed size and offset, in this fixed order.
      Put(&z64, 24, 2);
      Put(&z64, size, 8);
      Put(&z64, stored.size(), 8);
      Put(&z64, offset, 8);
    }
    // The fields from "version needed" to the name length are the same in both headers.
    auto put_shared = [&](std::string* to, uint64_t extra_size) {
      Put(to, zip64 ? 45 : 20, 2);
      Put(to, e.flags, 2);
      Put(to, method, 2);
      Put(to, 0, 4);
      Put(to, crc, 4);
      Put(to, zip64 ? 0xFFFFFFFF : stored.size(), 4);
      Put(to, zip64 ? 0xFFFFFFFF : size, 4);
      Put(to, e.name.size(), 2);
      Put(to, extra_size, 2);
    };
    if (e.at < 0) {
      Put(&out, 0x04034b50, 4);
      // The local header carries no extra field; with zip64 the real sizes stand in the central
      // record alone.
      put_shared(&out, 0);
      out += e.name + stored;
    }

    const std::string extra = z64 + e.extra;
    Put(&central, 0x02014b50, 4);
    Put(&central, 0x0B17, 2);
    put_shared(&central, extra.size());
    Put(&central, 0, 2);
    Put(&central, 0, 2);
    Put(&central, 0, 2);
    Put(&central, 0, 4);
    Put(&central, zip64 ? 0xFFFFFFFF : offset, 4);
    central += e.name + extra;
  }
  const uint64_t cd_offset = out.size();
  out += central;
  if (zip64) {
    const uint64_t z_at = out.size();
    Put(&out, 0x06064b50, 4);
    // The record's size leaves out its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    Put(&out, 44, 8);
    Put(&out, 45, 2);
    Put(&out, 45, 2);
    Put(&out, 0, 4);
    Put(&out, 0, 4);
    Put(&out, entries.size(), 8);
    Put(&out, entries.size(), 8);
    Put(&out, central.size(), 8);
    Put(&out, cd_offset, 8);
    Put(&out, 0x07064b50, 4);
    Put(&out, 0, 4);
    Put(&out, z_at, 8);
    Put(&out, 1, 4);
  }
  Put(&out, 0x06054b50, 4);
  Put(&out, 0, 4);
  // The all-ones values send a reader to the ZIP64 record for the real ones.
  Put(&out, zip64 ? 0xFFFF : entries.size(), 2);
  Put(&out, zip64 ? 0xFFFF : entries.size(), 2);
  Put(&out, zip64 ? 0xFFFFFFFF : central.size(), 4);
  Put(&out, zip64 ? 0xFFFFFFFF : cd_offset, 4);
  Put(&out, 0, 2);
  return out;
}

std::string EntryData(const std::string& archive, const std::string& name) {
  // Walks the local headers from the start; enough for the sender's archives,
  // whose local headers carry the real sizes.
  size_t at = 0;
  while (Get(archive, at, 4) == 0x04034b50) {
    const uint16_t method = static_cast<uint16_t>(Get(archive, at + 8, 2));
    const size_t csize = Get(archive, at + 18, 4);
    const size_t usize = Get(archive, at + 22, 4);
    const size_t nlen = Get(archive, at + 26, 2);
    const size_t xlen = Get(archive, at + 28, 2);
    const std::string entry_name = archive.substr(at + 30, nlen);
    const std::string data = archive.substr(at + 30 + nlen + xlen, csize);
    if (entry_name == name) return method == 8 ? Inflate(data, usize) : data;
    // With a 10-byte name, no extra field and 100 bytes of data, the next header is 140 bytes on.
    at += 30 + nlen + xlen + csize;
  }
  ADD_FAILURE() << "no entry " << name;
  return std::string();
}

std::string WithException(std::string dump, uint32_t code, uint64_t address) {
  const size_t at = ExceptionStreamAt(dump);
  // The thread id and its padding fill the first 8 bytes; the exception record follows, with its
  // address 16 bytes in, at +24.
  for (int i = 0; i < 4; ++i) dump[at + 8 + i] = static_cast<char>(code >> (8 * i));
  for (int i = 0; i < 8; ++i) dump[at + 24 + i] = static_cast<char>(address >> (8 * i));
  // The faulting thread's context moves with it: its rip is the faulting instruction.
  const size_t context = Get(dump, at + 164, 4);
  for (int i = 0; i < 8; ++i) dump[context + 0xF8 + i] = static_cast<char>(address >> (8 * i));
  return dump;
}

std::string WithProductVersion(std::string dump, uint16_t major, uint16_t minor, uint16_t build, uint16_t revision) {
  const size_t count = Get(dump, 8, 4);
  const size_t dir = Get(dump, 12, 4);
  for (size_t i = 0; i < count; ++i) {
    if (Get(dump, dir + 12 * i, 4) != 4) continue;  // ModuleListStream
    // The first MINIDUMP_MODULE's VS_FIXEDFILEINFO: product version MS and LS at +16 and +20.
    const size_t version = Get(dump, dir + 12 * i + 8, 4) + 4 + 24 + 16;
    std::string fields;
    Put(&fields, uint64_t{major} << 16 | minor, 4);
    Put(&fields, uint64_t{build} << 16 | revision, 4);
    dump.replace(version, 8, fields);
    return dump;
  }
  ADD_FAILURE() << "no module list";
  return dump;
}

std::string WithModuleName(std::string dump, const std::u16string& from, const std::u16string& to) {
  EXPECT_EQ(from.size(), to.size());
  std::string a, b;
  for (char16_t c : from) Put(&a, c, 2);
  for (char16_t c : to) Put(&b, c, 2);
  size_t n = 0;
  // The search resumes after the replacement, so a new name that contains the old one is not
  // changed twice.
  for (size_t at = dump.find(a); at != std::string::npos; at = dump.find(a, at + b.size()), ++n) dump.replace(at, a.size(), b);
  EXPECT_GT(n, 0u) << "no module name to change";
  return dump;
}

uint64_t ExceptionField(const std::string& dump, size_t offset, size_t width) {
  return Get(dump, ExceptionStreamAt(dump) + offset, width);
}

}  // namespace vx::report::test
