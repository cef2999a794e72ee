/*
 * Redraws one terminal line in place: the constructor starts the clock and shows zero, Update
 * drops calls that come too soon, and Show records the time and width the next call compares with.
 */
#include "report/progress.h"

#include <chrono>

namespace vx::report {

ProgressLine::ProgressLine(Writer write, size_t total, Clock clock)
    : write_(std::move(write)), clock_(std::move(clock)), total_(total) {
  start_ = clock_();
  Show(0, start_);
}

ProgressLine::~ProgressLine() {
  if (width_) write_("\r" + std::string(width_, ' ') + "\r");
}

double ProgressLine::SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ProgressLine::Update(size_t done) {
  const double now = clock_();
  if (now - shown_at_ >= kInterval || done == total_) Show(done, now);
}

void ProgressLine::Show(size_t done, double now) {
  shown_at_ = now;
  std::string line = "reading " + std::to_string(done) + " of " + std::to_string(total_) + " reports";
  const double elapsed = now - start_;
  // No rate without elapsed time, which would divide by zero; adding 0.5 rounds, so 1000 in 0.31 s
  // shows 3226.
  if (done && elapsed > 0) line += ", " + std::to_string(static_cast<size_t>(done / elapsed + 0.5)) + " reports/s";
  // Measured before padding: a 37-character line after one of 38 gets one blank, and width_
  // becomes 37.
  const size_t width = line.size();
  if (width < width_) line += std::string(width_ - width, ' ');
  width_ = width;
  write_("\r" + line);
}

}  // namespace vx::report
