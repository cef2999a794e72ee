/*
 * Tests the record reader and the dump patcher without a real process or file. Image builds the
 * few PE header fields that the code reads, Memory serves such images as process memory, and
 * StringDump keeps a dump in a string so that its bytes can be compared before and after. The
 * dumps come from the report tests' DumpBuilder, and the patched one is read back with the
 * report's own minidump reader, so both sides must agree on the layout.
 */
#include "capture/codeview_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "report/dump_builder.h"
#include "report/minidump.h"

namespace vx::capture {
namespace {

using report::test::DumpBuilder;
using report::test::Put;
using report::test::TestModule;

// The bytes are all different, so a GUID copied in the wrong order or from the wrong offset fails
// the comparison.
constexpr uint8_t kGuid[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// A mapped PE image's headers with a debug directory of the given entries at 0x2000.
struct Image {
  // Zero-filled, so a field that no test sets reads as 0; without a call to Debug the debug
  // directory is therefore empty.
  std::string bytes = std::string(0x3000, '\0');
  // Puts the NT headers at 0x80, which places the optional header's magic at 0x80 + 24 = 0x98.
  explicit Image(bool pe32_plus = true) {
    Set(0x3C, 0x80, 4);
    Set(0x80, 0x00004550, 4);
    Set(0x80 + 24, pe32_plus ? 0x20B : 0x10B, 2);
  }
  void Set(size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  }
  // A debug entry of type at index i, its data at data_rva.
  void Debug(int entries, bool pe32_plus = true) {
    // Must be given the same pe32_plus as the constructor, or the directory lands where the code
    // does not look for this magic.
    const size_t dirs = 0x80 + 24 + (pe32_plus ? 112 : 96);
    Set(dirs + 8 * 6, 0x2000, 4);
    Set(dirs + 8 * 6 + 4, 28u * entries, 4);
  }
  // Fills only the type, size and address fields; the rest of the 28 bytes stays zero.
  void Entry(int i, uint32_t type, uint32_t size, uint32_t rva) {
    Set(0x2000 + 28 * i + 12, type, 4);
    Set(0x2000 + 28 * i + 16, size, 4);
    Set(0x2000 + 28 * i + 20, rva, 4);
  }
  // Replaces as many bytes as it places, so the image keeps its length as long as the data fits
  // behind at.
  void Place(size_t at, const std::string& data) { bytes.replace(at, data.size(), data); }
};

// A 4-byte signature, 16 bytes of GUID and 4 of age make the 24-byte head; the path and its NUL
// follow.
std::string Rsds(const std::string& path, uint32_t age = 3) {
  std::string r = "RSDS" + std::string(reinterpret_cast<const char*>(kGuid), 16);
  report::test::Put(&r, age, 4);
  return r + path + '\0';
}

// Process memory: images at their bases.
struct Memory {
  std::map<uint64_t, std::string> images;
  ReadMemory reader() {
    // Holds a pointer to this Memory, which must outlive the reader. A range has to lie within one
    // image as a whole; a read that crosses its end fails and copies nothing.
    return [this](uint64_t address, void* out, size_t size) {
      for (auto& [base, bytes] : images) {
        if (address >= base && address - base + size <= bytes.size()) {
          std::memcpy(out, bytes.data() + (address - base), size);
          return true;
        }
      }
      return false;
    };
  }
};

class StringDump : public DumpFile {
 public:
  explicit StringDump(std::string initial) : bytes(std::move(initial)) {}
  bool Read(uint64_t offset, void* out, size_t size) override {
    // Subtracting after the first test avoids a sum of offset and size that could wrap around.
    if (offset > bytes.size() || size > bytes.size() - offset) return false;
    std::memcpy(out, bytes.data() + offset, size);
    return true;
  }
  bool Write(uint64_t offset, const void* data, size_t size) override {
    // Writing exactly at the end appends and grows the string; starting beyond it is refused, so a
    // dump never gets a gap.
    if (offset > bytes.size()) return false;
    if (offset + size > bytes.size()) bytes.resize(offset + size);
    std::memcpy(bytes.data() + offset, data, size);
    return true;
  }
  uint64_t Size() override { return bytes.size(); }
  std::string bytes;
};

TEST(CodeViewRecordAt, ReadsTheRecordOrNothing) {
  struct Case {
    const char* name;
    bool pe32_plus;
    uint32_t type;
    std::string data;  // at 0x2800
    uint32_t declared;
    std::string want;
  };
  const std::string rsds = Rsds("C:\\build\\app.pdb");
  // The declared 0x900 would run to 0x3100, past the image's 0x3000 bytes, so that case passes
  // only because the read is cut to 1024 bytes. In the last case the declared size is exactly the
  // text's length, which keeps the zero that follows it in the image out of the read.
  const Case cases[] = {
      {"x64 image", true, 2, rsds, static_cast<uint32_t>(rsds.size()), rsds},
      {"x86 image", false, 2, rsds, static_cast<uint32_t>(rsds.size()), rsds},
      {"only another debug type", true, 16, rsds, static_cast<uint32_t>(rsds.size()), ""},
      {"not RSDS (old NB10)", true, 2, "NB10" + rsds.substr(4), static_cast<uint32_t>(rsds.size()), ""},
      {"declared larger than any record: read up to the bound", true, 2, rsds, 0x900, rsds},
      {"path without its end", true, 2, rsds.substr(0, rsds.size() - 1) + "xyz", static_cast<uint32_t>(rsds.size() + 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image(c.pe32_plus);
    image.Debug(2, c.pe32_plus);
    // The wanted entry is never the first, so each case also shows that other types are stepped
    // over.
    image.Entry(0, 13, 0, 0);  // a POGO entry first
    image.Entry(1, c.type, c.declared, 0x2800);
    image.Place(0x2800, c.data);
    Memory memory;
    memory.images[0x140000000] = image.bytes;
    EXPECT_EQ(CodeViewRecordAt(memory.reader(), 0x140000000), c.want);
  }
  // With no image at all the very first header read fails.
  Memory empty;
  EXPECT_EQ(CodeViewRecordAt(empty.reader(), 0x140000000), "");
}

TEST(AddCodeViewRecords, PointsModulesWithoutOneAtTheirRecordsAndReadersSeeThem) {
  Image with;
  with.Debug(1);
  const std::string rsds = Rsds("C:\\build\\crash_kinds.pdb", 2);
  with.Entry(0, 2, static_cast<uint32_t>(rsds.size()), 0x2800);
  with.Place(0x2800, rsds);
  Image without;  // no debug directory
  Memory memory;
  memory.images[0x140000000] = with.bytes;
  memory.images[0x7ff000000000] = without.bytes;

  DumpBuilder builder;
  const uint32_t name1 = builder.Add(report::test::DumpString(u"C:\\app\\crash_kinds.exe"));
  const uint32_t name2 = builder.Add(report::test::DumpString(u"C:\\windows\\system32\\ntdll.dll"));
  const uint32_t name3 = builder.Add(report::test::DumpString(u"C:\\app\\kept.dll"));
  // Differs from kGuid, and the age of 5 differs from the 2 in the image's record, so an
  // overwritten record would show.
  const uint8_t other_guid[16] = {9};
  const std::string kept = report::test::CodeViewRecord(other_guid, 5, "C:\\build\\kept.pdb");
  const uint32_t kept_rva = builder.Add(kept);
  std::vector<TestModule> modules = {
      {0x140000000, 0x3000, 0x5f000000, name1, 0, 0},
      {0x7ff000000000, 0x3000, 0x5f000001, name2, 0, 0},
      {0x180000000, 0x3000, 0x5f000002, name3, static_cast<uint32_t>(kept.size()), kept_rva},
  };
  memory.images[0x180000000] = with.bytes;  // has a record, but the dump's own stays
  builder.AddStream(4, report::test::ModuleList(modules));
  StringDump dump(builder.Finish());

  // Only the first module counts: the second's image has no debug directory and the third already
  // has a record.
  EXPECT_EQ(AddCodeViewRecords(dump, memory.reader()), 1u);
  report::Minidump read;
  std::string error;
  // Stops the test here on failure, since the checks below index into the modules.
  ASSERT_TRUE(report::ReadMinidump(dump.bytes, &read, &error)) << error;
  ASSERT_EQ(read.modules.size(), 3u);
  ASSERT_TRUE(read.modules[0].code_view.has_value());
  EXPECT_EQ(std::memcmp(read.modules[0].code_view->guid, kGuid, 16), 0);
  EXPECT_EQ(read.modules[0].code_view->age, 2u);
  EXPECT_EQ(read.modules[0].code_view->pdb_name, "C:\\build\\crash_kinds.pdb");
  EXPECT_FALSE(read.modules[1].code_view.has_value());
  ASSERT_TRUE(read.modules[2].code_view.has_value());
  EXPECT_EQ(read.modules[2].code_view->age, 5u);

  // Run again: every module has its record, nothing is added.
  const std::string before = dump.bytes;
  // The first module's record size is no longer zero, so it is skipped now; the second is tried
  // again and again yields nothing.
  EXPECT_EQ(AddCodeViewRecords(dump, memory.reader()), 0u);
  EXPECT_EQ(dump.bytes, before);
}

TEST(AddCodeViewRecords, LeavesWhatItCannotReadAsItIs) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  DumpBuilder lying;
  // Little-endian 0x0FFFFFFF, far above the most modules accepted, in a stream that holds nothing
  // but this count.
  lying.AddStream(4, std::string("\xff\xff\xff\x0f", 4));  // more modules than the stream holds
  const Case cases[] = {
      {"not a dump", std::string(64, 'x')},
      {"cut header", "MDMP"},
      {"no module list", DumpBuilder().Finish()},
      {"module count past the stream", lying.Finish()},
  };
  // Stays empty: each of these dumps is given up before a module's memory is asked for.
  Memory memory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringDump dump(c.bytes);
    EXPECT_EQ(AddCodeViewRecords(dump, memory.reader()), 0u);
    // A return of 0 alone would not show that nothing was written, so the bytes are compared too.
    EXPECT_EQ(dump.bytes, c.bytes);
  }
}

}  // namespace
}  // namespace vx::capture
