/*
 * Checks the configuration rules without an INI file: a table in memory stands behind the
 * ConfigSource interface and answers the reads. Each test fills the table, calls a rule and
 * compares the result. The table also logs the keys asked for, so a test can tell where reading
 * stopped and not just what was delivered.
 */
#include "collect/config.h"

#include <gtest/gtest.h>

#include <map>

namespace vx {
namespace {

// INI stand-in keyed by "section/key"; mimics the 1989-character cut of the real read.
class TableSource : public ConfigSource {
 public:
  std::map<std::u16string, std::u16string> values;
  // Keys in the order they were asked for, including those with no value.
  std::vector<std::u16string> reads;
  std::u16string Read(std::u16string_view section, std::u16string_view key,
                      std::u16string_view default_value) override {
    const std::u16string id = std::u16string(section) + u"/" + std::u16string(key);
    reads.push_back(id);
    auto it = values.find(id);
    // Only an absent key gets the default; a key stored with an empty text returns that empty
    // text. ReadMailAddress depends on this difference.
    std::u16string v = it == values.end() ? std::u16string(default_value) : it->second;
    if (v.size() > kConfigReadBuffer - 1) v.resize(kConfigReadBuffer - 1);
    return v;
  }
};

struct SplitCase {
  const char16_t* value;
  std::vector<std::u16string> fields;
};

TEST(SplitConfigFields, FollowsTokenizerRules) {
  const SplitCase cases[] = {
      {u"a.txt,Desc,Type", {u"a.txt", u"Desc", u"Type"}},
      {u"a.txt, A file, Text", {u"a.txt", u" A file", u" Text"}},  // no trimming
      {u",,a,,b,\r\n,c,,", {u"a", u"b", u"c"}},                    // runs count as one
      {u"a\r\nb\nc", {u"a", u"b", u"c"}},
      {u",,,", {}},
      {u"", {}},
      {u"  ", {u"  "}},
      {u"one;two", {u"one;two"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitConfigFields(c.value), c.fields);
}

TEST(NumberedKey, ThreeDigitsThenPlain) {
  // Three digits are a minimum width, so 1000 keeps its four digits.
  EXPECT_EQ(NumberedKey(u"File", 1), u"File001");
  EXPECT_EQ(NumberedKey(u"File", 999), u"File999");
  EXPECT_EQ(NumberedKey(u"File", 1000), u"File1000");
  EXPECT_EQ(NumberedKey(u"Registry", 10000), u"Registry10000");
}

TEST(ReadNumberedSection, StopsAtGapAndAtIncompleteEntry) {
  TableSource src;
  src.values[u"FilesToAdd/File001"] = u"a,b,c";
  src.values[u"FilesToAdd/File002"] = u"d,e,f,extra";
  // Complete, but behind the gap at File003, so it must stay unread.
  src.values[u"FilesToAdd/File004"] = u"never,read,here";
  std::vector<int> seen;
  ReadNumberedSection(src, u"FilesToAdd", u"File", 3, [&](int n, const auto& f) {
    seen.push_back(n);
    EXPECT_GE(f.size(), 3u);
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  // The last key asked for is the missing one, which shows that reading did not look beyond the
  // gap.
  EXPECT_EQ(src.reads.back(), u"FilesToAdd/File003");

  TableSource two_fields;
  // Two fields where three are required: the section ends here, and the complete File002 is not
  // delivered either.
  two_fields.values[u"FilesToAdd/File001"] = u"Trace.log,Trace log";
  two_fields.values[u"FilesToAdd/File002"] = u"x,y,z";
  seen.clear();
  ReadNumberedSection(two_fields, u"FilesToAdd", u"File", 3, [&](int n, const auto&) { seen.push_back(n); });
  EXPECT_TRUE(seen.empty());
}

TEST(ReadNumberedSection, ReadsPastNineHundredNinetyNineUpToTenThousand) {
  TableSource src;
  // One entry more than the limit, so the loop has to stop by its own bound and not at a missing
  // key.
  for (int n = 1; n <= 10001; ++n) src.values[u"S/R" + NumberedKey(u"", n)] = u"k,d";
  int last = 0, count = 0;
  ReadNumberedSection(src, u"S", u"R", 2, [&](int n, const auto&) {
    last = n;
    ++count;
  });
  EXPECT_EQ(count, 10000);
  EXPECT_EQ(last, 10000);
  // Reads start at number 1, so index 999 holds the thousandth key, written without padding.
  EXPECT_EQ(src.reads[999], u"S/R1000");
}

TEST(ResolveConfiguredPath, Table) {
  // The log folder ends with a backslash because the macro's own is replaced along with it; the
  // program folder needs none, as the joiner adds it.
  const std::u16string prog = u"C:\\Prog", logs = u"C:\\Logs\\";
  struct Case {
    const char16_t* field;
    const char16_t* path;
  } cases[] = {
      {u"$(LOGFOLDER)\\Trace.log", u"C:\\Logs\\Trace.log"},
      {u"Trace.log", u"C:\\Prog\\Trace.log"},
      {u"..\\Trace.log", u"..\\Trace.log"},
      {u"$(logfolder)\\Trace.log", u"$(logfolder)\\Trace.log"},
      {u"D:\\x\\$(LOGFOLDER)\\a\\$(LOGFOLDER)\\b", u"D:\\x\\C:\\Logs\\a\\C:\\Logs\\b"},
      {u"$(LOGFOLDER)Trace.log", u"C:\\Prog\\$(LOGFOLDER)Trace.log"},  // no backslash: a bare name
  };
  // The expected paths are plain text results: a relative path stays relative, a macro in lower
  // case stays as it is, and a second macro is replaced even in the middle of a path.
  for (const auto& c : cases) EXPECT_EQ(ResolveConfiguredPath(c.field, prog, logs, JoinFolderAndName), c.path);
}

TEST(ConfigValues, AddressAndSubFolder) {
  TableSource src;
  // The key is absent here, so the default wins over the current address; the empty value set next
  // keeps the current one.
  EXPECT_EQ(ReadMailAddress(src, u"SMTP:keep@x"), DefaultMailAddress());
  src.values[u"Email/Address"] = u"";
  EXPECT_EQ(ReadMailAddress(src, u"SMTP:keep@x"), u"SMTP:keep@x");
  src.values[u"Email/Address"] = u"SMTP:other@example.org";
  EXPECT_EQ(ReadMailAddress(src, u"SMTP:keep@x"), u"SMTP:other@example.org");
  // A search limited to position 0 tests the prefix alone, so the check holds for any mailbox the
  // build sets.
  EXPECT_EQ(DefaultMailAddress().rfind(u"SMTP:", 0), 0u);
  EXPECT_EQ(ReadLogSubFolder(src), u"");
  src.values[u"Log/SubFolder"] = u"Logs\\";
  EXPECT_EQ(ReadLogSubFolder(src), u"Logs\\");
}

// Zero, one or two backslashes where the parts meet all give the same path.
TEST(JoinFolderAndName, OneSeparator) {
  EXPECT_EQ(JoinFolderAndName(u"C:\\A", u"b.ini"), u"C:\\A\\b.ini");
  EXPECT_EQ(JoinFolderAndName(u"C:\\A\\", u"b.ini"), u"C:\\A\\b.ini");
  EXPECT_EQ(JoinFolderAndName(u"C:\\A\\", u"\\b.ini"), u"C:\\A\\b.ini");
}

}  // namespace
}  // namespace vx
