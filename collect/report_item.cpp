/*
 * Rounds byte counts to whole kilobytes: 1536 gives 2.
 */
#include "collect/report_item.h"

namespace vx {

uint64_t SizeInKilobytes(uint64_t size) {
  const uint64_t kb = (size + 512) / 1024;
  return kb == 0 ? 1 : kb;
}

}  // namespace vx
