/*
 * Checks the cutting of an argument to its file name and the refusal of unusable names, each
 * against a table of inputs and expected answers. The checks do not stop at the first mismatch, so
 * one run reports every failing row, with its text converted to UTF-8 because a stream cannot
 * print char16_t text.
 */
#include "common/program_name.h"

#include <gtest/gtest.h>

#include "common/u16.h"

namespace vx {
namespace {

// The colon separates too, so a drive-relative "C:Main.exe" loses its drive. An argument ending in
// a separator gives an empty name, which the other test expects to be refused.
TEST(ProgramFileName, OnlyTheFinalPartOfTheArgument) {
  const struct {
    const char16_t* argument;
    const char16_t* expected;
  } cases[] = {
      {u"Main.exe", u"Main.exe"},
      {u"..\\outside\\Main.exe", u"Main.exe"},
      {u"C:\\Program Files\\Corvane\\Main.exe", u"Main.exe"},
      {u"../outside/Main.exe", u"Main.exe"},
      {u"C:Main.exe", u"Main.exe"},
      {u"\\\\server\\share\\Main.exe", u"Main.exe"},
      {u"folder\\", u""},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgramFileName(c.argument), c.expected) << ToUtf8(c.argument);
}

// Several usable rows are near misses of device names, such as COM10 and LPT0. The part before the
// first dot decides: "Nul.tar.gz" is refused, "my.con.exe" is not. U+00B9 is a superscript one,
// which Windows accepts as a device digit.
TEST(IsUsableProgramName, RefusesEmptyForbiddenAndDeviceNames) {
  const struct {
    const char16_t* name;
    bool usable;
  } cases[] = {
      {u"Main.exe", true},
      {u"Main", true},
      {u"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.exe", true},
      {u"CONSOLE.exe", true},
      {u"COM10.exe", true},
      {u"LPT0.exe", true},
      {u"NULL.exe", true},
      {u"my.con.exe", true},
      {u"", false},
      {u".", false},
      {u"..", false},
      {u" . ", false},
      {u"CON.exe", false},
      {u"con", false},
      {u"NUL.exe", false},
      {u"Nul.tar.gz", false},
      {u"PRN.exe", false},
      {u"AUX.exe", false},
      {u"COM1.exe", false},
      {u"com9", false},
      {u"LPT1.exe", false},
      {u"lpt9.txt", false},
      {u"CON .exe", false},
      {u"COM\u00B9.exe", false},
      {u"CONIN$", false},
      {u"conout$.exe", false},
      {u"Main?.exe", false},
      {u"Ma*in.exe", false},
      {u"a<b>.exe", false},
      {u"a|b.exe", false},
      {u"a\"b.exe", false},
      {u"tab\there.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUsableProgramName(c.name), c.usable) << ToUtf8(c.name);
}

}  // namespace
}  // namespace vx
