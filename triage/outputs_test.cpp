#include "triage/outputs.h"

#include <gtest/gtest.h>

namespace vx::triage {
namespace {

TEST(Triage, CsvFieldsQuoteAndNeverRunAsFormulas) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Main.exe", "Main.exe"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@sum", "'@sum"},
      {"\t=cmd", "'\t=cmd"},            // a spreadsheet drops the leading TAB, then runs the rest
      {"\r=cmd", "\"'\r=cmd\""},        // likewise CR, which also needs quotes
      {"line\nbreak", "\"line\nbreak\""},
      {"x=1", "x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvField(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vx::triage
