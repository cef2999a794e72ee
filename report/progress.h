// How far a long run has come, for a person watching a terminal: one line,
// rewritten in place, "reading 1234 of 10000 reports, 2345 reports/s". The
// programs hand in a writer only when standard error is a terminal (isatty,
// GetConsoleMode), so pipes and files never see these lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace vx::report {

class ProgressLine {
 public:
  using Writer = std::function<void(const std::string&)>;
  using Clock = std::function<double()>;  // seconds, monotonic

  // Shows "0 of total" at once, so a long run says so within its first moment.
  ProgressLine(Writer write, size_t total, Clock clock = SteadySeconds);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Clears the line, so that what follows starts on a clean one.
  ~ProgressLine();

  // Shows done of total at most every kInterval seconds, and always the last one.
  void Update(size_t done);

  static constexpr double kInterval = 0.1;
  static double SteadySeconds();

 private:
  void Show(size_t done, double now);

  Writer write_;
  Clock clock_;
  size_t total_;
  double start_;
  double shown_at_;
  size_t width_ = 0;  // characters of the line shown last, to blank what a shorter one leaves
};

}  // namespace vx::report
