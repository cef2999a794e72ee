// The minidump reader's parts for stack walking: thread and exception contexts,
// stack memory and both memory lists, module identities and our stack stream,
// on synthetic dumps where each field can be placed or broken, and on real dumps.
#include <gtest/gtest.h>

#include <cstring>

#include "common/u16.h"
#include "report/dump_builder.h"
#include "report/minidump.h"
#include "report/report_test_util.h"

namespace vx::report {
namespace {

using stackwalk::Registers;

// Register i gets seed + i, so no two registers share a value and one read from the wrong slot
// fails the comparison. Each context in a dump uses its own seed, which also shows when one
// context is taken for another.
Registers Sample(uint64_t seed) {
  Registers r;
  for (uint8_t i = 0; i < stackwalk::kRegisterCount; ++i) r.Set(static_cast<stackwalk::Register>(i), seed + i);
  return r;
}

// The bytes cycle through seven consecutive characters from first, so 'a' gives abcdefgabc and so
// on. A range read one byte off its place no longer compares equal.
std::string Pattern(size_t n, char first) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 7);
  return s;
}

// Each range is (address, (size, offset in the dump)). The list is a 4-byte count followed by
// 16-byte entries, so two ranges take 4 + 2 * 16 = 36 bytes.
std::string MemoryList(const std::vector<std::pair<uint64_t, std::pair<uint32_t, uint32_t>>>& ranges) {
  std::string s;
  test::Put(&s, ranges.size(), 4);
  for (const auto& [address, where] : ranges) {
    test::Put(&s, address, 8);
    test::Put(&s, where.first, 4);
    test::Put(&s, where.second, 4);
  }
  return s;
}

// The dump most tests start from: two threads, an exception on the first,
// both memory lists, two modules (one with CodeView), our stack stream.
struct Parts {
  Registers thread_context = Sample(0x1000);
  Registers exception_context = Sample(0x2000);
  // Build gives this to the second thread's context only. Its registers are all filled in, so what
  // the reader leaves out is decided by the flags and not by missing data.
  uint32_t control_only_flags = 0x100001;  // CONTEXT_AMD64 | CONTEXT_CONTROL
  // The length must stay 0x200, since Build writes that number literally into the thread list and
  // the memory list. The same holds for heap and 0x40; the image sizes are taken from the strings.
  std::string stack = Pattern(0x200, 'a');
  std::string heap = Pattern(0x40, 'h');
  std::string image_a = Pattern(0x30, 'x'), image_b = Pattern(0x20, 'y');
  bool with_system = true;
  bool with_stream = true;
  std::string stream_bytes;  // replaces the stack stream when set
  // The size the exception stream declares for its context. The context bytes themselves are
  // written in full whatever this says, so a smaller value tests the declared size alone.
  uint32_t exception_context_size = 0x4D0;
  // The count field only: Build writes two entries regardless, so another value makes the count
  // disagree with the list.
  uint64_t memory64_count = 2;
};

// Add returns the offset at which a block was placed, so contexts, memory and strings go in before
// the streams that refer to them. The defaults give a dump that reads without warnings; each test
// changes a field of Parts to break one thing.
std::string Build(const Parts& p) {
  test::DumpBuilder b;
  const uint32_t ctx1 = b.Add(test::X64Context(p.thread_context));
  const uint32_t ctx2 = b.Add(test::X64Context(Sample(0x3000), p.control_only_flags));
  const uint32_t ectx = b.Add(test::X64Context(p.exception_context));
  const uint32_t stack = b.Add(p.stack);
  const uint32_t heap = b.Add(p.heap);
  // Each entry is id, stack address, stack size, stack offset, context size, context offset.
  // Thread 9 has a stack of size 0 and so adds no memory range.
  b.AddStream(kThreadListStream, test::ThreadList({{7, 0x7000, 0x200, stack, 0x4D0, ctx1},
                                                   {9, 0x9000, 0, 0, 0x4D0, ctx2}}));
  b.AddStream(kExceptionStream, test::ExceptionStream(7, 0xC0000005, 0x140001234, p.exception_context_size, ectx));
  // The stack again (as dbghelp lists it) and one more range.
  b.AddStream(kMemoryListStream, MemoryList({{0x7000, {0x200, stack}}, {0x5000, {0x40, heap}}}));
  std::string m64;
  test::Put(&m64, p.memory64_count, 8);
  // A memory64 list holds one base offset and no offset per range; the bytes of its ranges follow
  // each other from there. Both images must therefore go in as one block: image_b is found at base
  // + 0x30, the size of image_a.
  const uint32_t base = b.Add(p.image_a + p.image_b);
  test::Put(&m64, base, 8);
  test::Put(&m64, 0x140000000, 8);
  test::Put(&m64, p.image_a.size(), 8);
  test::Put(&m64, 0x150000000, 8);
  test::Put(&m64, p.image_b.size(), 8);
  b.AddStream(kMemory64ListStream, m64);
  const uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::string cv_record = test::CodeViewRecord(guid, 3, "C:\\build\\App.pdb");
  const uint32_t cv = b.Add(cv_record);
  const uint32_t name_a = b.Add(test::DumpString(u"C:\\app\\App.exe"));
  const uint32_t name_b = b.Add(test::DumpString(u"C:\\windows\\system32\\msvcrt.dll"));
  // The last two numbers of an entry are the size and offset of its CodeView record. Zeros in the
  // second module stand for a module without one.
  b.AddStream(kModuleListStream, test::ModuleList({{0x140000000, 0x20000, 0x5F000001, name_a,
                                                    static_cast<uint32_t>(cv_record.size()), cv},
                                                   {0x150000000, 0x10000, 0x4A000002, name_b, 0, 0}}));
  if (p.with_system) b.AddStream(kSystemInfoStream, test::SystemInfoX64());
  if (p.with_stream) {
    stackwalk::StackStream s;
    s.thread_id = 7;
    s.frames = {{0x140001234, 0x7010, stackwalk::FrameTrust::kContext},
                {0x140002000, 0x7050, stackwalk::FrameTrust::kUnwindData}};
    b.AddStream(stackwalk::kStackStreamType, p.stream_bytes.empty() ? stackwalk::EncodeStackStream(s) : p.stream_bytes);
  }
  return b.Finish();
}

// Values are compared for registers outside the valid mask too, so both sides must hold the same
// there as well.
bool SameRegisters(const Registers& a, const Registers& b) {
  return a.valid == b.valid && std::memcmp(a.value, b.value, sizeof a.value) == 0;
}

TEST(MinidumpStack, ContextsMemoryModulesAndTheStackStreamAreRead) {
  Minidump m;
  std::string error;
  // The built string is a temporary that is gone after this statement. No owner is passed, so the
  // reader copies the memory it keeps, and the ranges checked further down view that copy in m.
  ASSERT_TRUE(ReadMinidump(Build(Parts()), &m, &error)) << error;
  // The streamed operand is evaluated only when the check fails, so warnings[0] is not touched
  // while the list is empty.
  EXPECT_TRUE(m.warnings.empty()) << m.warnings[0];

  ASSERT_EQ(m.threads.size(), 2u);
  EXPECT_EQ(m.threads[0].id, 7u);
  EXPECT_EQ(m.threads[0].stack_start, 0x7000u);
  EXPECT_EQ(m.threads[0].stack_size, 0x200u);
  ASSERT_TRUE(m.threads[0].context.has_value());
  EXPECT_TRUE(SameRegisters(*m.threads[0].context, Sample(0x1000)));
  // Only what the flags say was captured: rsp and rip.
  ASSERT_TRUE(m.threads[1].context.has_value());
  EXPECT_EQ(m.threads[1].context->valid, (1u << stackwalk::kRsp) | (1u << stackwalk::kRip));
  EXPECT_EQ(m.threads[1].context->Get(stackwalk::kRip), 0x3000u + stackwalk::kRip);
  EXPECT_EQ(m.Thread(9), &m.threads[1]);
  EXPECT_EQ(m.Thread(8), nullptr);

  ASSERT_TRUE(m.exception.has_value());
  ASSERT_TRUE(m.exception->context.has_value());
  EXPECT_TRUE(SameRegisters(*m.exception->context, Sample(0x2000)));

  // The stack once, first; then the other ranges in list order.
  const Parts p;
  // Four ranges: the stack, the heap and two images. The stack at 0x7000 stands in both the thread
  // list and the memory list, so a fifth range would mean it was kept twice.
  ASSERT_EQ(m.memory.size(), 4u);
  EXPECT_EQ(m.memory[0].address, 0x7000u);
  EXPECT_EQ(m.memory[0].bytes, p.stack);
  EXPECT_EQ(m.memory[1].address, 0x5000u);
  EXPECT_EQ(m.memory[1].bytes, p.heap);
  EXPECT_EQ(m.memory[2].address, 0x140000000u);
  EXPECT_EQ(m.memory[2].bytes, p.image_a);
  EXPECT_EQ(m.memory[3].address, 0x150000000u);
  // This range fails if the reader does not advance past image_a's 0x30 bytes before taking the
  // second one.
  EXPECT_EQ(m.memory[3].bytes, p.image_b);

  ASSERT_EQ(m.modules.size(), 2u);
  EXPECT_EQ(m.modules[0].time_stamp, 0x5F000001u);
  ASSERT_TRUE(m.modules[0].code_view.has_value());
  EXPECT_EQ(m.modules[0].code_view->guid[0], 0x78);
  EXPECT_EQ(m.modules[0].code_view->guid[15], 8);
  EXPECT_EQ(m.modules[0].code_view->age, 3u);
  EXPECT_EQ(m.modules[0].code_view->pdb_name, "C:\\build\\App.pdb");
  EXPECT_EQ(m.modules[1].time_stamp, 0x4A000002u);
  EXPECT_FALSE(m.modules[1].code_view.has_value());

  ASSERT_TRUE(m.stack.has_value());
  EXPECT_EQ(m.stack->thread_id, 7u);
  ASSERT_EQ(m.stack->frames.size(), 2u);
  EXPECT_EQ(m.stack->frames[1].pc, 0x140002000u);
  EXPECT_EQ(m.stack->frames[1].trust, stackwalk::FrameTrust::kUnwindData);
}

// Each case breaks one part and lists what must survive, so a damaged stream may not take its
// neighbours with it. The expected values cover all the parts, not just the broken one.
TEST(MinidumpStack, DamagedPartsAreLeftOutAndNamed) {
  struct Case {
    const char* what;
    Parts parts;
    bool exception_context;
    bool thread_contexts;
    size_t memory_ranges;
    bool stack_stream;
    const char* warning;  // "" for none
  };
  std::vector<Case> cases;
  {
    Parts p;
    p.exception_context_size = 0x80;  // too short to hold rip
    cases.push_back({"short context", p, false, true, 4, true, ""});
  }
  {
    Parts p;
    // 2^30 entries of 16 bytes would need 16 GiB, so the list is refused as a whole, its two real
    // entries included. That leaves the stack and the heap, hence 2 ranges.
    p.memory64_count = 1u << 30;
    cases.push_back({"memory64 count", p, true, true, 2, true, "memory64 list: count does not fit"});
  }
  {
    Parts p;
    p.stream_bytes = "VXSK but not really";
    cases.push_back({"stack stream", p, true, true, 4, false, "stack stream: "});
  }
  {
    Parts p;
    p.with_system = false;  // no architecture: the context's own flags decide
    cases.push_back({"no system info", p, true, true, 4, true, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Minidump m;
    std::string error;
    ASSERT_TRUE(ReadMinidump(Build(c.parts), &m, &error)) << error;
    EXPECT_EQ(m.exception->context.has_value(), c.exception_context);
    EXPECT_EQ(m.threads[0].context.has_value(), c.thread_contexts);
    EXPECT_EQ(m.memory.size(), c.memory_ranges);
    EXPECT_EQ(m.stack.has_value(), c.stack_stream);
    std::string all;
    for (const std::string& w : m.warnings) all += w + ";";
    // A case with a warning text needs it somewhere among the joined warnings; a case with ""
    // demands that there be none at all. The short context thus has to be dropped silently.
    if (*c.warning) EXPECT_NE(all.find(c.warning), std::string::npos) << all;
    else EXPECT_EQ(all, "");
  }
  // The second thread's flags without CONTEXT_AMD64 give no registers at all.
  Parts p;
  // The low bits still ask for register groups, but without the architecture bit 0x100000 they do
  // not count as an x64 context.
  p.control_only_flags = 0x3;
  Minidump m;
  std::string error;
  ASSERT_TRUE(ReadMinidump(Build(p), &m, &error));
  EXPECT_FALSE(m.threads[1].context.has_value());
}

TEST(MinidumpStack, EveryPrefixOfTheSyntheticDumpStaysInside) {
  // Each cut moves a location past the end; nothing may be read from beyond it.
  const std::string full = Build(Parts());
  // The odd step lets cuts fall at every alignment within a 4- or 8-byte field, at a seventh of
  // the runs.
  for (size_t n = 0; n <= full.size(); n += 7) {
    Minidump m;
    std::string error;
    // A refused prefix is a valid outcome, as when the header or the directory is cut. The bound
    // below applies to prefixes that are accepted.
    if (!ReadMinidump(full.substr(0, n), &m, &error)) continue;
    size_t kept = 0;
    for (const DumpMemory& r : m.memory) kept += r.bytes.size();
    // The ranges of this dump do not overlap in the file once the stack is kept a single time, so
    // together they cannot exceed the n bytes given.
    EXPECT_LE(kept, n);
  }
}

TEST(MinidumpStack, RealDumpsHoldTheFaultingThreadsRegistersAndStack) {
  for (const char* file : {"access-violation.vxc", "divide.vxc", "stack-overflow.vxc"}) {
    SCOPED_TRACE(file);
    const std::string dump = test::EntryData(test::FixtureBytes(file), "VXCrash.dmp");
    Minidump m;
    std::string error;
    ASSERT_TRUE(ReadMinidump(dump, &m, &error)) << error;
    ASSERT_TRUE(m.exception && m.exception->context);
    const Registers& r = *m.exception->context;
    // Two separate fields of the dump must agree here: the address in the exception record and rip
    // in the context saved with it.
    EXPECT_EQ(r.Get(stackwalk::kRip), m.exception->address);
    ASSERT_TRUE(r.Has(stackwalk::kRsp));
    const DumpThread* t = m.Thread(m.exception->thread_id);
    ASSERT_NE(t, nullptr);
    EXPECT_GE(r.Get(stackwalk::kRsp), t->stack_start);
    // The stack range is half-open: rsp may equal its start but not its end. A walk starts reading
    // at rsp, so that byte has to be in the dump.
    EXPECT_LT(r.Get(stackwalk::kRsp), t->stack_start + t->stack_size);
    ASSERT_FALSE(m.memory.empty());
    EXPECT_EQ(m.memory[0].address, t->stack_start);  // the faulting thread's stack comes first
    // The full size shows that the stack was neither cut short nor merged with another range.
    EXPECT_EQ(m.memory[0].bytes.size(), t->stack_size);
    for (const DumpModule& mod : m.modules) EXPECT_NE(mod.time_stamp, 0u) << ToUtf8(mod.path);
  }
}

}  // namespace
}  // namespace vx::report
