/*
 * Checks the decoder on ASCII, assigned high bytes and the unassigned 0x81.
 */
#include "common/windows1252.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(DecodeWindows1252, MapsTheHighHalf) {
  EXPECT_EQ(DecodeWindows1252("a\x80\x81\x9F\xA0\xE9\xFF"), u"a\u20AC\u0081\u0178\u00A0\u00E9\u00FF");
}

}  // namespace
}  // namespace vx
