// The one form in which outside names reach a terminal.
#include "report/display_text.h"

#include <gtest/gtest.h>

#include "common/u16.h"

namespace vx::report {
namespace {

TEST(DisplayText, HidesWhatWouldDriveOrDisguiseATerminal) {
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"VXCrash.dmp", "VXCrash.dmp"},
      {u"C:\\windows\\system32\\ntdll.dll", "C:\\windows\\system32\\ntdll.dll"},
      {u"\u041e\u0442\u0447\u0451\u0442 \u00e9\u00c9.txt", "\u041e\u0442\u0447\u0451\u0442 \u00e9\u00c9.txt"},
      {u"\U0001F600 smile", "\U0001F600 smile"},        // a surrogate pair stays one character
      {u"\u0600 number sign", "\u0600 number sign"},    // a format character that draws
      {u"\x1b]0;title\x07\x1b[2J", "?]0;title??[2J"},  // OSC and CSI escape sequences
      {u"tab\there\r\nline", "tab?here??line"},
      {std::u16string(u"nul\0end", 7), "nul?end"},
      {u"del\x7f c1\x9b" u"31m \x85", "del? c1?31m ?"},
      {u"gpj.\u202Eexe", "gpj.?exe"},                    // right-to-left override
      {u"\u202A\u202B\u202C\u202D", "????"},            // embeddings, pop, left-to-right override
      {u"\u2066a\u2067b\u2068c\u2069", "?a?b?c?"},      // isolates
      {u"\u200E\u200F\u061C marks", "??? marks"},
      {u"zero\u200Bwidth\u200C\u200D\u2060\uFEFF", "zero?width????"},
      {u"soft\u00ADhyphen\u180E", "soft?hyphen?"},
      {u"line\u2028para\u2029", "line?para?"},
      {u"\uFFF9ann\uFFFB", "?ann?"},
      {u"tag\U000E0041\U000E007F", "tag??"},           // tag characters hide ASCII text
      {std::u16string(u"lone\xD800 high"), "lone\uFFFD high"},
      {std::u16string(u"lone\xDC00 low"), "lone\uFFFD low"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayText(c.in), c.out) << ToUtf8(c.in);
}

}  // namespace
}  // namespace vx::report
