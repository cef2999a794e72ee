#include "registry/printable.h"

#include <algorithm>
#include <iterator>

namespace vx {
namespace {

struct UnitRange {
  char16_t first;
  char16_t last;
};

constexpr UnitRange kNonPrintable[] = {
#include "registry/printable_ranges.inc"
};

}  // namespace

bool IsPrintableUnit(char16_t unit) {
  if (unit < 0xA0) return unit >= 0x20 && unit <= 0x7E;
  // First range whose last unit is not below this unit.
  const UnitRange* it = std::lower_bound(std::begin(kNonPrintable), std::end(kNonPrintable), unit,
                                         [](const UnitRange& r, char16_t u) { return r.last < u; });
  return it == std::end(kNonPrintable) || unit < it->first;
}

}  // namespace vx
