// The progress line: shown at once, then no more often than its interval,
// always at the end, rewritten in place and cleared when the run is over.
#include "report/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace vx::report {
namespace {

TEST(ProgressLine, ShowsAtOnceThenThrottledInPlaceAndClearsAtTheEnd) {
  const struct {
    double time;
    size_t done;
    std::string shown;  // "" when nothing is written
  } steps[] = {
      {0.02, 1, ""},  // too soon after the first line
      {0.10, 250, "\rreading 250 of 1000 reports, 2500 reports/s"},
      {0.15, 300, ""},
      {0.25, 400, "\rreading 400 of 1000 reports, 1600 reports/s"},
      {0.30, 999, ""},
      {0.31, 1000, "\rreading 1000 of 1000 reports, 3226 reports/s"},  // the last one, however soon
  };
  double now = 0;
  std::vector<std::string> written;
  {
    ProgressLine line([&](const std::string& s) { written.push_back(s); }, 1000, [&] { return now; });
    ASSERT_EQ(written, std::vector<std::string>{"\rreading 0 of 1000 reports"});
    for (const auto& step : steps) {
      written.clear();
      now = step.time;
      line.Update(step.done);
      EXPECT_EQ(written, step.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.shown})
          << step.time;
    }
    written.clear();
  }
  // Blanks exactly the last line's width and returns to its start.
  const size_t width = std::string("reading 1000 of 1000 reports, 3226 reports/s").size();
  EXPECT_EQ(written, std::vector<std::string>{"\r" + std::string(width, ' ') + "\r"});
}

TEST(ProgressLine, AShorterLineBlanksWhatTheLongerOneLeft) {
  double now = 0;
  std::vector<std::string> written;
  ProgressLine line([&](const std::string& s) { written.push_back(s); }, 20, [&] { return now; });
  now = 1;
  line.Update(10);  // "reading 10 of 20 reports, 10 reports/s"
  now = 100;
  line.Update(11);  // "reading 11 of 20 reports, 0 reports/s": one character shorter
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1], "\rreading 10 of 20 reports, 10 reports/s");
  EXPECT_EQ(written[2], "\rreading 11 of 20 reports, 0 reports/s ");
}

}  // namespace
}  // namespace vx::report
