// Names folded as NTFS compares them.
#include "report/ntfs_upcase.h"

#include <gtest/gtest.h>

#include "common/u16.h"

namespace vx::report {
namespace {

TEST(NtfsUpper, FoldsEveryScriptOneUnitAtATime) {
  const struct {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"VXCrash.dmp", u"VXCRASH.DMP"},
      {u"\u00e9t\u00e9.txt", u"\u00c9T\u00c9.TXT"},                  // Latin-1
      {u"\u0101\u0100\u017e", u"\u0100\u0100\u017d"},                // Latin Extended-A pairs
      {u"\u043e\u0442\u0447\u0451\u0442", u"\u041e\u0422\u0427\u0401\u0422"},  // Cyrillic
      {u"\u03b1\u03c9\u03c2", u"\u0391\u03a9\u03a3"},                // Greek, final sigma too
      {u"\u0561\u10d0\uff41", u"\u0531\u1c90\uff21"},                // Armenian, Georgian, full-width
      {u"stra\u00dfe", u"STRA\u00dfE"},                              // no one-unit upper case
      {u"\u0131\u017f", u"IS"},                                      // dotless i, long s
      {u"\U00010428", u"\U00010428"},                                // surrogates stay as they are
      {u"123 _-.()", u"123 _-.()"},
  };
  for (const auto& c : cases) EXPECT_EQ(NtfsUpper(c.in), c.out) << ToUtf8(c.in);
}

}  // namespace
}  // namespace vx::report
