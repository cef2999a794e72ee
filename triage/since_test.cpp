// What is new since an earlier triage: its JSON read back with every way it
// can be wrong refused, groups matched by the key that groups them (code and
// signature), and the marks in every output.
#include "triage/since.h"

#include <gtest/gtest.h>

#include "triage/outputs.h"
#include "triage/page.h"
#include "tests/util/memory_fs.h"

namespace vx::triage {
namespace {

using report::HexText;

// Feeds JSON texts straight to the parser, without a file. The accepted cases come first, and each
// refused one breaks a single expectation, so its message shows which check stopped it.
TEST(EarlierTriage, ReadsCountsBySignatureAndRefusesWhatIsNoTriage) {
  // Messages count groups from 1, so a fault in the second array element reads "group 2". The byte
  // in "unexpected end at byte 12" is the length of the cut text. Of the four bad counts, -1 fails
  // the lower bound, 1.5 differs from its floor, "3" is text and not a number, and 1e300 is whole
  // but above the upper bound.
  const struct {
    std::string json;
    EarlierCounts counts;
    std::string error;  // empty when read
  } cases[] = {
      {R"({"reports": 7, "groups": [{"count": 4, "signature": "Main.exe!a | Main.exe!b",
                                     "key": "0xC0000005 main.exe!a | main.exe!b"},
                                    {"count": 2, "signature": "Main.exe+0x15BD", "frames": ["x"],
                                     "key": "0xC0000094 main.exe+0x15BD"}],
          "damaged": [{"path": "x.vxc", "reason": "cut"}]})",
       {{"0xC0000005 main.exe!a | main.exe!b", 4}, {"0xC0000094 main.exe+0x15BD", 2}}, ""},
      {R"({"groups": []})", {}, ""},
      // Two outputs put together by hand: one group twice counts once with both counts.
      {R"({"groups": [{"count": 1, "key": "k"}, {"count": 2, "key": "k"}]})", {{"k", 3}}, ""},
      // An output written before groups carried their key: code and text stand in.
      {R"({"groups": [{"count": 1, "exception_code": "0xC0000005", "signature": "s"},
                      {"count": 2, "exception_code": null, "signature": ""}]})",
       {{"text:0xC0000005 s", 1}, {"text:none ", 2}}, ""},
      {R"({"groups": [{"count": 1, "key": 7, "signature": "s"}]})", {}, "group 1 has a key that is not text"},
      {"{\"groups\": [", {}, "not JSON: unexpected end at byte 12"},
      {"[]", {}, "not the JSON output of vxreport triage (no list of groups)"},
      {R"({"groups": {"count": 1}})", {}, "not the JSON output of vxreport triage (no list of groups)"},
      {R"({"groups": [{"count": 1, "module": "Main.exe"}]})", {},
       "group 1 has no signature text (the output of an older vxreport?)"},
      {R"({"groups": [{"count": 1, "signature": "s"}, {"count": 1, "signature": 5}]})", {},
       "group 2 has no signature text (the output of an older vxreport?)"},
      {R"({"groups": [{"count": -1, "signature": "s"}]})", {}, "group 1 has no count"},
      {R"({"groups": [{"count": 1.5, "signature": "s"}]})", {}, "group 1 has no count"},
      {R"({"groups": [{"count": "3", "signature": "s"}]})", {}, "group 1 has no count"},
      {R"({"groups": [{"count": 1e300, "signature": "s"}]})", {}, "group 1 has no count"},
  };
  for (const auto& c : cases) {
    EarlierCounts counts;
    std::string error;
    // The expected result follows from the error column: an empty error means the text must be
    // accepted.
    EXPECT_EQ(ParseEarlierTriage(c.json, &counts, &error), c.error.empty()) << c.json;
    EXPECT_EQ(error, c.error) << c.json;
    // The map is compared only after a success, because a refusal can come after earlier groups
    // were already added. In the "group 2" case the first group is stored before the second one
    // fails.
    if (c.error.empty()) {
      EXPECT_EQ(counts, c.counts) << c.json;
    }
  }
}

// Goes through the file system, so that the path put in front of each message is checked as well
// as the message itself.
TEST(EarlierTriage, FileFaultsNameTheFile) {
  test::MemoryFileSystem files;
  files.Put(u"/desk/monday.json", std::string(R"({"groups": [{"count": 2, "key": "k", "signature": "s"}]})"));
  files.Put(u"/desk/notes.json", std::string("notes"));
  EarlierCounts counts;
  std::string error;
  ASSERT_TRUE(ReadEarlierTriage(files, u"/desk/monday.json", &counts, &error)) << error;
  EXPECT_EQ(counts, (EarlierCounts{{"k", 2}}));
  // This fails at opening, before any parsing, so the message has no JSON part.
  EXPECT_FALSE(ReadEarlierTriage(files, u"/desk/missing.json", &counts, &error));
  EXPECT_EQ(error, "/desk/missing.json: cannot open");
  EXPECT_FALSE(ReadEarlierTriage(files, u"/desk/notes.json", &counts, &error));
  // The message is built in three layers: the parser's own text, then "not JSON: " from
  // ParseEarlierTriage, then the path from ReadEarlierTriage.
  EXPECT_EQ(error, "/desk/notes.json: not JSON: not a JSON value at byte 0");
}

// Compares single groups with a map written by hand, which pins down both lookups: first by key,
// then by code and signature text.
TEST(EarlierTriage, NewAndGrownGroupsByTheKeyThatGroups) {
  // Monday's run: two groups of one signature text under two codes, and a group
  // of an output without keys.
  const EarlierCounts earlier = {{"0xC0000005 main.exe!f", 3}, {"0xC0000094 main.exe!g", 5},
                                 {"text:0xC0000005 Old.exe!h", 2}};
  // The old.exe!h rows take the second lookup. With code 0xC0000005 the key is not in the map, but
  // "text:0xC0000005 Old.exe!h" is there with 2, so a count of 3 has grown. With code 0xC0000094
  // neither form is found and the group is new. The MAIN.EXE!f row matches by key although its
  // signature is spelled differently.
  const struct {
    uint32_t code;
    std::string key, signature;
    size_t count;
    GroupChange change;
    size_t earlier_count;
  } cases[] = {
      {0xC0000005, "0xC0000005 main.exe!f", "Main.exe!f", 3, GroupChange::kSame, 3},
      {0xC0000005, "0xC0000005 main.exe!f", "MAIN.EXE!f", 4, GroupChange::kGrown, 3},  // another report's spelling
      {0xC0000094, "0xC0000094 main.exe!g", "Main.exe!g", 2, GroupChange::kSame, 5},  // fewer is no news
      // The text of Monday's access violation under a new code is a new group.
      {0xC0000094, "0xC0000094 main.exe!f", "Main.exe!f", 1, GroupChange::kNew, 0},
      {0xC0000005, "0xC0000005 main.exe!f | main.exe!main", "Main.exe!f | Main.exe!main", 1, GroupChange::kNew, 0},
      {0xC0000005, "0xC0000005 old.exe!h", "Old.exe!h", 3, GroupChange::kGrown, 2},
      {0xC0000094, "0xC0000094 old.exe!h", "Old.exe!h", 1, GroupChange::kNew, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TriageGroup g;
    g.has_exception = true;
    g.code = c.code;
    g.key = c.key;
    g.signature = c.signature;
    g.count = c.count;
    // No case expects 99, so a new group passes only if the function really writes 0 here.
    size_t earlier_count = 99;
    EXPECT_EQ(CompareWithEarlier(earlier, g, &earlier_count), c.change);
    EXPECT_EQ(earlier_count, c.earlier_count);
  }
}

// Sets the marks by hand instead of calling MarkChanges, so the test depends only on how the four
// outputs show them. There is one group for each of grown, new and same.
TEST(EarlierTriage, MarksInTheTableJsonCsvAndPage) {
  TriageResult r;
  r.reports = 6;
  r.compared = true;
  const struct {
    uint32_t code;
    size_t count;
    GroupChange change;
    size_t earlier;
  } groups[] = {{0xC0000005, 3, GroupChange::kGrown, 1}, {0xC0000094, 2, GroupChange::kNew, 0},
                {0xC00000FD, 1, GroupChange::kSame, 1}};
  for (const auto& g : groups) {
    TriageGroup t;
    t.has_exception = true;
    t.code = g.code;
    t.signature = "Main.exe+0x" + std::to_string(g.count);
    // The key has the module name in lower case while the signature keeps its capital. The counts
    // read back further down therefore show that the JSON carries the key and that the parser
    // prefers it.
    t.key = HexText(g.code, 8) + " main.exe+0x" + std::to_string(g.count);
    t.frames = {t.signature};
    t.versions = {{"8.2.0.1417", g.count}};
    t.examples = {u"/desk/r.vxc"};
    t.count = g.count;
    t.change = g.change;
    t.earlier_count = g.earlier;
    t.members.assign(g.count, TriageMember{u"/desk/r.vxc", 1797379200});
    r.groups.push_back(t);
  }
  const std::string table = TriageTable(r);
  EXPECT_NE(table.find("compared with the earlier triage: 1 new, 1 grown\n"), std::string::npos) << table;
  // The change column is as wide as its longest entry, "grown from 1" with 12 characters, plus two
  // spaces. "new" is padded to that width and the unchanged group leaves it blank, so the codes
  // stay aligned.
  EXPECT_NE(table.find("Count  Change        Code"), std::string::npos) << table;
  EXPECT_NE(table.find("    3  grown from 1  0xC0000005"), std::string::npos) << table;
  EXPECT_NE(table.find("    2  new           0xC0000094"), std::string::npos) << table;
  EXPECT_NE(table.find("    1                0xC00000FD"), std::string::npos) << table;

  const std::string json = TriageJson(r);
  // The JSON of this run serves as the earlier run of the next one.
  EarlierCounts counts;
  std::string error;
  ASSERT_TRUE(ParseEarlierTriage(json, &counts, &error)) << error;
  // These are the counts of this run, not the earlier ones: the grown group is stored with 3,
  // although its earlier_count is 1.
  EXPECT_EQ(counts, (EarlierCounts{{"0xC0000005 main.exe+0x3", 3}, {"0xC0000094 main.exe+0x2", 2},
                                    {"0xC00000FD main.exe+0x1", 1}}));
  EXPECT_NE(json.find("\"change\": \"grown\", \"earlier_count\": 1}"), std::string::npos) << json;
  EXPECT_NE(json.find("\"change\": \"new\", \"earlier_count\": 0}"), std::string::npos) << json;
  // An unchanged group has null as its change but still reports the earlier count.
  EXPECT_NE(json.find("\"change\": null, \"earlier_count\": 1}"), std::string::npos) << json;

  const std::string csv = TriageCsv(r);
  EXPECT_NE(csv.find(",path,reason,change\r\n"), std::string::npos) << csv;
  // The change is the last column, so each text spans a line end and the start of the next row.
  // That ties the mark to its own group: "grown" must stand right before the row with count 2. The
  // CSV gives the bare word, without "from 1".
  EXPECT_NE(csv.find(",grown\r\ngroup,2,0xC0000094"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",new\r\ngroup,1,0xC00000FD"), std::string::npos) << csv;

  const std::string page = TriageHtml(r, u"/desk/page.html");
  EXPECT_NE(page.find("; compared with the earlier triage: 1 new, 1 grown</p>"), std::string::npos);
  // The class carries the short name, which a style can select, while the visible mark carries the
  // longer text with the earlier count.
  EXPECT_NE(page.find("<section class=\"group grown\">"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"mark grown\">grown from 1</span>"), std::string::npos);
  EXPECT_NE(page.find("<section class=\"group new\">"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"mark new\">new</span>"), std::string::npos);

  // Without an earlier run nothing speaks of changes.
  r.compared = false;
  // The flag and the marks are reset together, which gives the state of a run that was never
  // compared.
  for (auto& g : r.groups) g.change = GroupChange::kNotCompared;
  for (const std::string& out : {TriageTable(r), TriageJson(r), TriageCsv(r), TriageHtml(r, u"/desk/page.html")}) {
    EXPECT_EQ(out.find("change"), std::string::npos) << out;
    // The search is case-sensitive, so the table's "Change" heading needs a check of its own.
    EXPECT_EQ(out.find("Change"), std::string::npos) << out;
    // The quote is left open so that both "mark new" and "mark grown" would be found.
    EXPECT_EQ(out.find("class=\"mark"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vx::triage
