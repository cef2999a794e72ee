/*
 * Dump bytes grow in one string whose front is held free for the header and directory, so an RVA
 * is final as soon as Add returns it. Contexts, stacks and names therefore go in first, then the
 * lists that carry their RVAs, and Finish comes last. The free functions only build a record's
 * bytes; these reach a dump through Add or AddStream.
 */
#include "report/dump_builder.h"

#include <gtest/gtest.h>

namespace vx::report::test {
namespace {
constexpr uint32_t kHeaderSize = 32;
// With 12 bytes for each directory entry, data starts at 32 + 12 * 16 = 224.
constexpr uint32_t kDataStart = kHeaderSize + 12 * DumpBuilder::kMaxStreams;
}  // namespace

void Put(std::string* s, uint64_t v, int n) {
  // Bits above the low n bytes are dropped, and n must not exceed 8: 0x0201 with n = 2 appends 01
  // 02.
  for (int i = 0; i < n; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

DumpBuilder::DumpBuilder() : bytes_(kDataStart, '\0') {}

// Padding puts each block on an 8-byte boundary: after 5 bytes at 224, the next block starts at
// 232.
uint32_t DumpBuilder::Add(const std::string& data) {
  while (bytes_.size() % 8) bytes_.push_back('\0');
  const uint32_t rva = static_cast<uint32_t>(bytes_.size());
  bytes_ += data;
  return rva;
}

void DumpBuilder::AddStream(uint32_t type, const std::string& data) {
  // A failed check does not stop the append, and a 17th entry would make Finish write over the
  // first data block.
  EXPECT_LT(directory_.size() / 3, kMaxStreams);
  const uint32_t rva = Add(data);
  directory_.insert(directory_.end(), {type, static_cast<uint32_t>(data.size()), rva});
}

std::string DumpBuilder::Finish() const {
  std::string out = bytes_;
  std::string header;
  Put(&header, 0x504D444D, 4);  // "MDMP"
  Put(&header, 0xA793, 4);
  Put(&header, directory_.size() / 3, 4);
  Put(&header, kHeaderSize, 4);
  Put(&header, 0, 4);
  Put(&header, 1765000000, 4);
  Put(&header, 0, 8);
  for (uint32_t v : directory_) Put(&header, v, 4);
  // Replaces as many bytes as it writes, so no RVA shifts; unused directory slots stay zero.
  out.replace(0, header.size(), header);
  return out;
}

std::string X64Context(const stackwalk::Registers& r, uint32_t flags) {
  std::string c(0x4D0, '\0');
  std::string f;
  Put(&f, flags, 4);
  c.replace(0x30, 4, f);
  for (uint8_t i = 0; i < stackwalk::kRegisterCount; ++i) {
    std::string v;
    Put(&v, r.Get(static_cast<stackwalk::Register>(i)), 8);
    // Register's numeric order must be the CONTEXT's own order, since slot i goes to 0x78 + 8 * i.
    c.replace(0x78 + 8 * i, 8, v);
  }
  return c;
}

std::string X86Context(const stackwalk::Registers& r, uint32_t flags) {
  std::string c(kX86ContextSize, '\0');
  auto put = [&c](size_t at, uint64_t v) {
    std::string f;
    Put(&f, v, 4);
    c.replace(at, 4, f);
  };
  put(0, flags);
  // The x86 layout does not follow Register's order, so each offset is listed; put keeps the low
  // 32 bits.
  const std::pair<stackwalk::Register, size_t> fields[] = {
      {stackwalk::kRdi, 0x9C}, {stackwalk::kRsi, 0xA0}, {stackwalk::kRbx, 0xA4}, {stackwalk::kRdx, 0xA8},
      {stackwalk::kRcx, 0xAC}, {stackwalk::kRax, 0xB0}, {stackwalk::kRbp, 0xB4}, {stackwalk::kRip, 0xB8},
      {stackwalk::kRsp, 0xC4}};
  for (const auto& [reg, at] : fields) put(at, r.Get(reg));
  return c;
}

std::string ThreadList(const std::vector<TestThread>& threads) {
  std::string s;
  Put(&s, threads.size(), 4);
  // Each entry takes 48 bytes, its stack fields starting at byte 24.
  for (const TestThread& t : threads) {
    Put(&s, t.id, 4);
    Put(&s, 0, 4);
    Put(&s, 0, 4);
    Put(&s, 0, 4);
    Put(&s, 0, 8);  // TEB
    Put(&s, t.stack_address, 8);
    Put(&s, t.stack_size, 4);
    Put(&s, t.stack_rva, 4);
    Put(&s, t.context_size, 4);
    Put(&s, t.context_rva, 4);
  }
  return s;
}

std::string ModuleList(const std::vector<TestModule>& modules) {
  std::string s;
  Put(&s, modules.size(), 4);
  // Each entry must come to 108 bytes, fillers included, or later modules are misread.
  for (const TestModule& m : modules) {
    std::string r;
    Put(&r, m.base, 8);
    Put(&r, m.size, 4);
    Put(&r, 0, 4);  // checksum
    Put(&r, m.time_stamp, 4);
    Put(&r, m.name_rva, 4);
    r.append(52, '\0');  // VS_FIXEDFILEINFO left empty
    Put(&r, m.cv_size, 4);
    Put(&r, m.cv_rva, 4);
    r.append(24, '\0');  // misc record, reserved
    s += r;
  }
  return s;
}

std::string DumpString(const std::u16string& text) {
  std::string s;
  // The length counts bytes without the terminator: 7 characters give 14.
  Put(&s, text.size() * 2, 4);
  for (char16_t c : text) Put(&s, c, 2);
  Put(&s, 0, 2);
  return s;
}

std::string CodeViewRecord(const uint8_t guid[16], uint32_t age, const std::string& pdb_path) {
  std::string s;
  Put(&s, 0x53445352, 4);  // "RSDS"
  for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(guid[i]));
  Put(&s, age, 4);
  s += pdb_path;
  s.push_back('\0');
  return s;
}

std::string ExceptionStream(uint32_t thread_id, uint32_t code, uint64_t address, uint32_t context_size,
                            uint32_t context_rva) {
  std::string s;
  Put(&s, thread_id, 4);
  Put(&s, 0, 4);
  Put(&s, code, 4);
  Put(&s, 0, 4);
  Put(&s, 0, 8);
  Put(&s, address, 8);
  Put(&s, 0, 4);  // no parameters
  Put(&s, 0, 4);
  // All 15 parameter slots are present even when none is used, which keeps the context location at
  // byte 160.
  s.append(8 * 15, '\0');
  Put(&s, context_size, 4);
  Put(&s, context_rva, 4);
  return s;
}

std::string SystemInfoX64(uint16_t architecture) {
  std::string s;
  Put(&s, architecture, 2);  // PROCESSOR_ARCHITECTURE_AMD64 (9) or _INTEL (0)
  Put(&s, 6, 2);
  Put(&s, 0, 2);
  Put(&s, 0x0201, 2);  // 1 processor, workstation
  Put(&s, 10, 4);
  Put(&s, 0, 4);
  Put(&s, 19045, 4);
  Put(&s, 2, 4);  // VER_PLATFORM_WIN32_NT
  Put(&s, 0, 4);  // no service pack
  s.append(28, '\0');
  return s;
}

}  // namespace vx::report::test
