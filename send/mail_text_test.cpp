/*
 * Checks the mail texts and the prefix lengths mostly with tables of inputs just below, at and
 * just above a limit. The subject, note and failure message tests go through the public builders,
 * so they also cover the address stripping, formatter and UTF-16 cut beneath them; those helpers
 * have direct tests as well. The double-byte cases supply their own lead byte rule, which makes
 * them independent of the system's code page.
 */
#include "send/mail_text.h"

#include <gtest/gtest.h>

#include "common/u16.h"

namespace vx {
namespace {

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

TEST(BuildMailSubject, FillsTheFormatInOrder) {
  EXPECT_EQ(BuildMailSubject(u"8.2.0.1417", u"Access violation", u" at 0x0040"),
            u"Error report (Product Version: 8.2.0.1417) - Access violation at 0x0040");
  // With both lines empty the fixed text remains, including the space after the dash.
  EXPECT_EQ(BuildMailSubject(u"8.2", u"", u""), u"Error report (Product Version: 8.2) - ");
  // Argument texts are never read as formats.
  EXPECT_EQ(BuildMailSubject(u"%s", u"100%", u"%d"), u"Error report (Product Version: %s) - 100%%d");
}

TEST(BuildMailSubject, CutsAt996Units) {
  // The head is 36 units long, so the limit is reached with 960 units of log lines; the cases use
  // 959, 960, 961 and 5000.
  const std::u16string head = u"Error report (Product Version: 1) - ";
  struct Case {
    size_t line_units;
    size_t expected_size;
  };
  const Case cases[] = {
      {996 - head.size() - 1, 995},
      {996 - head.size(), 996},
      {996 - head.size() + 1, 996},
      {5000, 996},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_units);
    // Splitting the units over both lines moves the cut: with 961 units it falls in the second
    // line, with 5000 it already falls in the first, which then has 2500.
    const std::u16string first = Repeat(u'a', c.line_units / 2);
    const std::u16string second = Repeat(u'b', c.line_units - first.size());
    const std::u16string subject = BuildMailSubject(u"1", first, second);
    ASSERT_EQ(subject.size(), c.expected_size);
    EXPECT_EQ(subject, (head + first + second).substr(0, c.expected_size));
  }
}

TEST(MailCuts, KeepTheFirstUnitsOfTheNote) {
  struct Case {
    size_t input;
    size_t note;
  };
  // 65533 is the longest note kept whole, and 65534 is the first length that loses a unit.
  const Case cases[] = {{0, 0}, {519, 519}, {65533, 65533}, {65534, 65533}, {131072, 65533}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::u16string text;
    // A running alphabet, unlike one repeated letter, would also reveal a note that has the right
    // length but starts at the wrong place.
    for (size_t i = 0; i < c.input; ++i) text += static_cast<char16_t>(u'a' + i % 26);
    EXPECT_EQ(CutMailNote(text), text.substr(0, c.note));
  }
}

TEST(MailCuts, NoteEndsBeforeASurrogatePairItWouldSplit) {
  // This character lies above U+FFFF and so takes two UTF-16 units, a high surrogate followed by a
  // low one.
  const std::u16string pair = u"\U0001F4A5";
  struct Case {
    size_t letters;  // before the pair
    size_t expected;
  };
  const Case cases[] = {
      {65531, 65533},  // the pair ends exactly at the limit
      {65532, 65532},  // the pair straddles the limit: cut before it
      {65533, 65533},  // the pair starts after the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letters);
    const std::u16string text = Repeat(u'x', c.letters) + pair + u"tail";
    const std::u16string note = CutMailNote(text);
    EXPECT_EQ(note, text.substr(0, c.expected));
    // back() must not be called on an empty string, so this has to stop the test before the next
    // check.
    ASSERT_FALSE(note.empty());
    EXPECT_FALSE(note.back() >= 0xD800 && note.back() <= 0xDBFF);
  }
}

TEST(AddressWithoutSmtp, RemovesEveryExactPrefix) {
  // The lowercase and mixed-case rows must come back unchanged, since the match is exact. In the
  // one-pass row the hit starts at index 2, and "SM" and "TP:a" are joined around it.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"SMTP:help@corvane.example", u"help@corvane.example"},
      {u"help@corvane.example", u"help@corvane.example"},
      {u"smtp:help@corvane.example", u"smtp:help@corvane.example"},
      {u"Smtp:a@b", u"Smtp:a@b"},
      {u"SMTP:a@bSMTP:", u"a@b"},
      {u"SMTP:SMTP:a", u"a"},
      {u"SMSMTP:TP:a", u"SMTP:a"},  // one pass, like a replace-all
      {u"SMTP:", u""},
      {u"", u""},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(AddressWithoutSmtp(address), expected) << ToUtf8(address);
}

TEST(FormatTextArgs, SubstitutesOnlyTextConversions) {
  struct Case {
    const char16_t* format;
    const char16_t* expected;
  };
  // Sequences that stay literal must not use up an argument: in "%5s|%-s|%S|%s" the last
  // conversion still receives "A". In "%%s" the first two characters become "%", and the "s" is
  // then plain text.
  const Case cases[] = {
      {u"Could not send %s to %s.", u"Could not send A to B."},
      {u"%ls then %ls", u"A then B"},
      {u"100%% sure: %s", u"100% sure: A"},
      {u"%d %s %n %s", u"%d A %n B"},
      {u"%5s|%-s|%S|%s", u"%5s|%-s|%S|A"},
      {u"%s %s %s", u"A B %s"},  // no third argument: stays literal
      {u"trailing %", u"trailing %"},
      {u"%", u"%"},
      {u"%%s", u"%s"},
      {u"%l", u"%l"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTextArgs(c.format, {u"A", u"B"}, 1996), c.expected) << ToUtf8(c.format);
  }
}

TEST(FormatTextArgs, ArgumentsAreNotFormats) {
  // Arguments are appended without being scanned, so "%%" inside one keeps both signs, although in
  // the format it would become one.
  EXPECT_EQ(FormatTextArgs(u"[%s][%s]", {u"%s%d", u"%%"}, 100), u"[%s%d][%%]");
}

TEST(FormatTextArgs, CutsAtMaxChars) {
  // At limit 4 the output grows from "ab" to "abXYZ" in one step and is then trimmed to "abXY".
  // Limit 0 never enters the loop, and 7 is an exact fit.
  EXPECT_EQ(FormatTextArgs(u"ab%scd", {u"XYZ"}, 4), u"abXY");
  EXPECT_EQ(FormatTextArgs(u"ab%scd", {u"XYZ"}, 0), u"");
  EXPECT_EQ(FormatTextArgs(u"ab%scd", {u"XYZ"}, 7), u"abXYZcd");
}

TEST(FormatSendFailureText, NamesPathAndAddressWithoutSmtp) {
  const std::u16string format = u"The report %s could not be sent to %s.";
  struct Case {
    const char16_t* path;
    const char16_t* address;
    const char16_t* expected;
  };
  // The empty path row pins what the overload without a second format does: it leaves two spaces
  // in a row. The last row has a percent sign in the path, which must not be taken for a
  // conversion.
  const Case cases[] = {
      {u"C:\\Logs\\Main.vxc", u"SMTP:help@corvane.example",
       u"The report C:\\Logs\\Main.vxc could not be sent to help@corvane.example."},
      {u"", u"SMTP:help@corvane.example", u"The report  could not be sent to help@corvane.example."},
      {u"C:\\a.vxc", u"smtp:help@corvane.example", u"The report C:\\a.vxc could not be sent to smtp:help@corvane.example."},
      {u"C:\\100%.vxc", u"a@b", u"The report C:\\100%.vxc could not be sent to a@b."},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSendFailureText(format, c.path, c.address), c.expected);
}

TEST(FormatSendFailureText, HoldsAtMostTwoUnitsBelowTheBufferSize) {
  const std::u16string long_path = Repeat(u'p', 3000);
  // The default buffer of 1998 leaves 1996 units, which the path alone fills, so nothing of the
  // address is left.
  const std::u16string text = FormatSendFailureText(u"%s%s", long_path, u"SMTP:a@b");
  EXPECT_EQ(text, long_path.substr(0, 1996));
  // A buffer of 8 leaves 6 units for "path:address"; a buffer of 1 is below the minimum of 2 and
  // gives an empty text.
  EXPECT_EQ(FormatSendFailureText(u"%s:%s", u"path", u"SMTP:address", 8), u"path:a");
  EXPECT_EQ(FormatSendFailureText(u"%s", u"path", u"a", 1), u"");
}

TEST(FormatSendFailureText, WithoutAttachmentNamesNoPath) {
  const std::u16string with_file = u"Send %s to %s.";
  const std::u16string no_file = u"Describe it to %s.";
  EXPECT_EQ(FormatSendFailureText(with_file, no_file, u"C:\\Logs\\Main.vxc", u"SMTP:help@x", 1998),
            u"Send C:\\Logs\\Main.vxc to help@x.");
  EXPECT_EQ(FormatSendFailureText(with_file, no_file, u"", u"SMTP:help@x", 1998), u"Describe it to help@x.");
  // The other format has the same allowance: 8 minus 2 leaves the six units of "Descri".
  EXPECT_EQ(FormatSendFailureText(with_file, no_file, u"", u"SMTP:help@x", 8), u"Descri");
}

// A fake double-byte code page: 0x81..0x9F and 0xE0..0xFC start a pair.
bool FakeLeadByte(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

TEST(DbcsPrefixLength, NeverSplitsADoubleByteCharacter) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t expected;
  };
  const std::string ascii519(519, 'a');
  const std::string ascii518(518, 'a');
  // In the row with a lead value as trail, the pair at 516 ends at 518 and the next would end at
  // 520, so 518 is the answer. The 600 equal bytes form pairs from the start, so the odd limit 519
  // falls back to 518.
  const Case cases[] = {
      {"short text is whole", "ab\x81\x40", 4},
      {"519 single bytes fit", ascii519 + "bc", 519},
      {"pair straddling byte 519 is dropped whole", ascii518 + "\x81\x40" + "z", 518},
      {"pair ending at byte 519 fits", std::string(517, 'a') + "\x81\x40" + "z", 519},
      {"trail byte with a lead value is a trail", std::string(516, 'a') + "\x81\x81" + "\x81\x40", 518},
      {"lone lead byte at the end counts as one", ascii518 + "\x81", 519},
      {"all pairs", std::string(600, '\xE0'), 518},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DbcsPrefixLength(c.bytes, 519, FakeLeadByte), c.expected);
  }
}

TEST(Utf8PrefixLength, NeverSplitsASequence) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string bytes;
    size_t max;
    size_t expected;
  };
  // With limit 5 the three-byte character fits whole, whether or not a "c" follows; limits 4 and 3
  // both fall inside it and go back to 2.
  const Case cases[] = {
      {"abc", 519, 3},       {"ab" + euro, 5, 5}, {"ab" + euro, 4, 2}, {"ab" + euro, 3, 2},
      {"ab" + euro + "c", 5, 5}, {"", 0, 0},       {"a", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8PrefixLength(c.bytes, c.max), c.expected) << c.max;
}

TEST(Utf16PrefixLength, NeverSplitsASurrogatePair) {
  const std::u16string pair = u"\U0001F600";
  EXPECT_EQ(Utf16PrefixLength(u"abc", 519), 3u);
  // Unit 2 is the high half and unit 3 the low half, so a cut at 3 moves back to 2.
  EXPECT_EQ(Utf16PrefixLength(u"ab" + pair, 3), 2u);
  EXPECT_EQ(Utf16PrefixLength(u"ab" + pair, 4), 4u);
  // Here the text is longer than the limit, but the unit before the cut is a low half, so the pair
  // is complete and stays.
  EXPECT_EQ(Utf16PrefixLength(u"ab" + pair + u"c", 4), 4u);
  EXPECT_EQ(Utf16PrefixLength(u"abc\u03A9", 3), 3u);
}

}  // namespace
}  // namespace vx
