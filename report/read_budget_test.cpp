// One report's readers share one budget: input that names far more than it holds
// (module records on one long name, a log of bare line ends, a long entry name)
// is cut at the budget with a warning, and what is kept stays a prefix.
#include <gtest/gtest.h>

#include "common/u16.h"
#include "report/dump_builder.h"
#include "report/minidump.h"
#include "report/report.h"
#include "report/text_readers.h"

namespace vx::report {
namespace {

std::string Utf16(const std::u16string& text) {
  std::string bytes;
  for (char16_t u : text) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

bool AnyWarningSays(const Minidump& m, const std::string& part) {
  for (const std::string& w : m.warnings) {
    if (w.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(ReadBudget, ErrorLogLinesPastTheBudgetAreCountedNotKept) {
  struct Case {
    std::u16string text;
    size_t lines, bytes;
    std::vector<std::u16string> kept;
    size_t left_out;
  };
  const Case cases[] = {
      {u"a\nb\nc\nd\ne", 3, 1000, {u"a", u"b", u"c"}, 2},
      {u"a\nb\n", 3, 1000, {u"a", u"b"}, 0},
      {u"long line\nx\ny", 9, 4, {}, 3},              // the first line alone is over the bytes
      {u"ab\ncd\nef\n", 9, 8, {u"ab", u"cd"}, 1},      // bytes run out on the third line
      {u"a\n\n\n\n  \n", 2, 1000, {u"a", u""}, 3},     // empty lines count as lines
  };
  for (const Case& c : cases) {
    ReadBudget budget;
    budget.log_lines = c.lines;
    budget.log_bytes = c.bytes;
    const ErrorLog log = ReadErrorLog(Utf16(c.text), &budget);
    EXPECT_EQ(log.lines, c.kept) << ToUtf8(c.text);
    EXPECT_EQ(log.left_out, c.left_out) << ToUtf8(c.text);
  }
}

TEST(ReadBudget, ALogOfBareLineEndsStopsAtTheDefaultBudget) {
  const size_t count = 1'000'000;
  std::string bytes;
  for (size_t i = 0; i < count; ++i) bytes += std::string("\n\0", 2);
  const ErrorLog log = ReadErrorLog(bytes);
  EXPECT_EQ(log.lines.size(), ReadBudget().log_lines);
  EXPECT_EQ(log.lines.size() + log.left_out, count);
}

// A module list of `records` entries, every one naming the same string.
std::string DumpWithModules(size_t records, size_t name_units) {
  test::DumpBuilder b;
  const uint32_t name = b.Add(test::DumpString(std::u16string(name_units, u'n')));
  std::vector<test::TestModule> modules(records);
  for (size_t i = 0; i < records; ++i) {
    modules[i].base = 0x10000000 + i * 0x10000;
    modules[i].size = 0x1000;
    modules[i].name_rva = name;
  }
  b.AddStream(kModuleListStream, test::ModuleList(modules));
  return b.Finish();
}

TEST(ReadBudget, ModuleRecordsOnOneLongNameStopAtTheNameBudget) {
  const size_t units = 16 * 1024;  // 32 KiB, the longest name the reader takes
  Minidump m;
  std::string error;
  ASSERT_TRUE(ReadMinidump(DumpWithModules(2000, units), &m, &error)) << error;
  EXPECT_EQ(m.modules.size(), ReadBudget().name_bytes / (units * 2));
  EXPECT_TRUE(AnyWarningSays(m, "budget"));
}

TEST(ReadBudget, ModuleCountIsSharedByTheDumpsOfOneReport) {
  ReadBudget budget;
  budget.modules = 300;
  const std::string dump = DumpWithModules(200, 4);
  Minidump first, second;
  std::string error;
  ASSERT_TRUE(ReadMinidump(dump, &first, &error, &budget)) << error;
  ASSERT_TRUE(ReadMinidump(dump, &second, &error, &budget)) << error;
  EXPECT_EQ(first.modules.size(), 200u);
  EXPECT_FALSE(AnyWarningSays(first, "budget"));
  EXPECT_EQ(second.modules.size(), 100u);
  EXPECT_TRUE(AnyWarningSays(second, "100 modules past the report's budget"));
}

TEST(ReadBudget, ALongEntryNameDoesNotWidenEveryRow) {
  Report report;
  EntryReport long_one, short_one;
  long_one.entry.name = std::u16string(5000, u'L');
  short_one.entry.name = u"VXErrorLog.txt";
  report.entries = {long_one, short_one};
  const std::string text = ShowText(u"r.vxc", report);
  const size_t at = text.find("  VXErrorLog.txt");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t row_end = text.find('\n', at);
  EXPECT_LT(row_end - at, 120u) << text.substr(at, 200);
  EXPECT_NE(text.find(std::string(5000, 'L')), std::string::npos) << "the long name itself is shown whole";
}

}  // namespace
}  // namespace vx::report
