/*
 * Folds a name one UTF-16 unit at a time through a table of runs; a unit that no run covers comes
 * back unchanged.
 */
#include "report/ntfs_upcase.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace vx::report {
namespace {

// Lower-case units first..last (every step-th) map to unit + delta.
struct UpperRun {
  char16_t first, last;
  uint8_t step;
  int32_t delta;
};

constexpr UpperRun kUpperRuns[] = {
#include "report/ntfs_upcase_table.inc"
};

char16_t Upper(char16_t c) {
  // The search needs runs sorted by last, without overlap, since only the first run ending at or
  // after c is tried.
  const UpperRun* run = std::lower_bound(std::begin(kUpperRuns), std::end(kUpperRuns), c,
                                         [](const UpperRun& r, char16_t v) { return r.last < v; });
  if (run == std::end(kUpperRuns) || c < run->first || (c - run->first) % run->step != 0) return c;
  return static_cast<char16_t>(c + run->delta);
}

}  // namespace

std::u16string NtfsUpper(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = Upper(c);
  return folded;
}

}  // namespace vx::report
