// The triage page: outside text never becomes markup, links reach the report
// files from the page's folder, the per-day chart counts what it shows, and
// an old page is replaced only by a complete one.
#include "triage/page.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/u16.h"
#include "tests/util/memory_fs.h"

namespace vx::triage {
namespace {

constexpr uint32_t kDay = 86400;
constexpr uint32_t kDec16 = 1797379200;  // 2026-12-16T00:00:00Z

TriageGroup Group(const std::u16string& module, size_t count, uint32_t first_time,
                  const std::u16string& folder = u"/desk/reports/") {
  TriageGroup g;
  g.has_exception = true;
  g.code = 0xC0000005;
  g.signature = ToUtf8(module) + "+0x1562";
  g.frames = {g.signature, "Main.exe+0x2A10"};
  g.versions = {{"8.2.0.1417", count}};
  g.count = count;
  g.first = g.last = first_time;
  for (size_t i = 0; i < count; ++i) {
    g.members.push_back({folder + module + u"-" + Ascii(std::to_string(i)) + u".vxc",
                         static_cast<uint32_t>(first_time + i * kDay)});
  }
  if (count) {
    g.last = g.members.back().dump_time;
    g.examples = {g.members.front().path};
  }
  return g;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HtmlText, MarkupAndDisplayControlsNeverPassThrough) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Main.exe", "Main.exe"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a&b", "a&amp;b"},
      {"&lt;", "&amp;lt;"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
      {"tab\tand\nline", "tab\tand\nline"},
      {std::string("nul\0cr\r", 7), "nul\xEF\xBF\xBD" "cr\xEF\xBF\xBD"},
      {"esc\x1b[31m", "esc\xEF\xBF\xBD[31m"},
      {"del\x7f", "del\xEF\xBF\xBD"},
      {"c1\xC2\x85x", "c1\xEF\xBF\xBDx"},
      {"\xC2\xA9 kept", "\xC2\xA9 kept"},                              // U+00A9 is no control
      {"exe.\xE2\x80\xAEtxt", "exe.\xEF\xBF\xBDtxt"},                  // right-to-left override
      {"\xE2\x81\xA6iso\xE2\x81\xA9", "\xEF\xBF\xBDiso\xEF\xBF\xBD"},  // isolates
      {"\xE2\x80\x94 dash", "\xE2\x80\x94 dash"},                      // U+2014 is no control
      {"\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82"},
      // the rest of what the display function hides: bidi marks, zero-width and tag characters
      {"a\xE2\x80\x8F" "b\xD8\x9C" "c\xE2\x80\x8B" "d", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d"},
      {"soft\xC2\xADz\xEF\xBB\xBF", "soft\xEF\xBF\xBDz\xEF\xBF\xBD"},
      {"tag\xF3\xA0\x81\x81", "tag\xEF\xBF\xBD"},
      {"cut\xE2\x80", "cut\xE2\x80"},  // a cut sequence is no character to hide
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlText(c.in), c.out) << c.in;
}

TEST(ReportHref, RelativeToThePageFolderAndPercentEncoded) {
  const struct {
    std::u16string page;
    std::u16string report;
    std::string href;
  } cases[] = {
      {u"/desk/page.html", u"/desk/Main.vxc", "Main.vxc"},
      {u"/desk/page.html", u"/desk/in/2026/Main.vxc.0001", "in/2026/Main.vxc.0001"},
      {u"/desk/out/page.html", u"/desk/in/Main.vxc", "../in/Main.vxc"},
      {u"/desk/page.html", u"/desk/./in/../Main.vxc", "Main.vxc"},
      {u"/desk/page.html", u"/desk/a b#c?d%e&f.vxc", "a%20b%23c%3Fd%25e%26f.vxc"},
      {u"/desk/page.html", u"/desk/\u00e9.vxc", "%C3%A9.vxc"},
      {u"/desk/page.html", u"/desk/javascript:x.vxc", "./javascript:x.vxc"},
      {u"/desk/page.html", u"/desk/\"><b>.vxc", "%22%3E%3Cb%3E.vxc"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportHref(c.page, c.report), c.href) << ToUtf8(c.report);
}

TEST(DayChart, OneBarPerDayWithItsCountAndRunsOfDaysForLongSpans) {
  TriageGroup g = Group(u"Main.exe", 0, kDec16);
  for (const uint32_t t : {kDec16 + 10, kDec16 + 20, kDec16 + 2 * kDay, 0u, kDec16 + 3 * kDay + 5}) {
    g.members.push_back({u"/r.vxc", t});
  }
  const struct {
    int64_t first_day, last_day;
    std::vector<std::string> titles;  // one per bar drawn
  } cases[] = {
      {kDec16 / kDay, kDec16 / kDay + 3, {"2026-12-16: 2", "2026-12-18: 1", "2026-12-19: 1"}},
      // A window that starts later leaves the earlier days out.
      {kDec16 / kDay + 1, kDec16 / kDay + 3, {"2026-12-18: 1", "2026-12-19: 1"}},
      // 120 days: runs of two days per bar, the last run cut at the last day.
      {kDec16 / kDay, kDec16 / kDay + 119, {"2026-12-16 to 2026-12-17: 2", "2026-12-18 to 2026-12-19: 2"}},
  };
  for (const auto& c : cases) {
    const std::string svg = DayChartSvg(g, c.first_day, c.last_day);
    std::vector<std::string> titles;
    for (size_t at = svg.find("<title>"); at != std::string::npos; at = svg.find("<title>", at + 1)) {
      titles.push_back(svg.substr(at + 7, svg.find("</title>", at) - at - 7));
    }
    EXPECT_EQ(titles, c.titles) << svg;
  }
  // The tallest bar fills the chart; half as many reports, half the height.
  const std::string svg = DayChartSvg(g, kDec16 / kDay, kDec16 / kDay + 3);
  EXPECT_NE(svg.find("height=\"24\"><title>2026-12-16: 2"), std::string::npos) << svg;
  EXPECT_NE(svg.find("height=\"12\"><title>2026-12-18: 1"), std::string::npos) << svg;
}

TEST(TriageHtml, ReportTextsAddNoMarkup) {
  // The same triage twice: plain names, then names full of markup. Outside
  // text may change the page's text but not one tag or attribute.
  const struct {
    std::u16string module;
    std::u16string folder;
    std::string reason;
  } plain = {u"Main.exe", u"/desk/reports/", "not a ZIP archive"},
    hostile = {u"<img src=x onerror=alert(1)>.exe", u"/desk/\"><script>alert(2)</script>/",
               "entry <b>VXCrash.dmp</b>: CRC-32 '&' wrong"};
  std::string pages[2];
  for (int i = 0; i < 2; ++i) {
    const auto& names = i ? hostile : plain;
    TriageResult r;
    r.groups = {Group(names.module, 3, kDec16, names.folder), Group(u"Other.dll", 1, kDec16 + kDay)};
    r.failures = {{names.folder + u"bad.vxc", names.reason}};
    r.reports = 5;
    pages[i] = TriageHtml(r, u"/desk/page.html");
  }
  for (const char c : {'<', '>', '"', '\''}) {
    EXPECT_EQ(std::count(pages[0].begin(), pages[0].end(), c), std::count(pages[1].begin(), pages[1].end(), c)) << c;
  }
  EXPECT_EQ(pages[1].find("<img"), std::string::npos);
  EXPECT_EQ(pages[1].find("<script"), std::string::npos);
  EXPECT_NE(pages[1].find("&lt;img src=x onerror=alert(1)&gt;.exe+0x1562"), std::string::npos);
  EXPECT_NE(pages[1].find("entry &lt;b&gt;VXCrash.dmp&lt;/b&gt;: CRC-32 &#39;&amp;&#39; wrong"), std::string::npos);
}

TEST(TriageHtml, HeadLineGroupsBiggestFirstAndDamagedFiles) {
  TriageResult r;
  r.groups = {Group(u"Main.exe", 3, kDec16), Group(u"Other.dll", 1, kDec16 + kDay)};
  r.failures = {{u"/desk/reports/bad.vxc", "not a ZIP archive"}};
  r.reports = 5;
  const std::string page = TriageHtml(r, u"/desk/page.html");
  EXPECT_NE(page.find("5 reports read: 4 in 2 groups, 1 damaged or unreadable; dumps from 2026-12-16 to 2026-12-18"),
            std::string::npos);
  const size_t main_at = page.find("<span class=\"count\">3</span>");
  const size_t other_at = page.find("<span class=\"count\">1</span>");
  ASSERT_NE(main_at, std::string::npos);
  ASSERT_NE(other_at, std::string::npos);
  EXPECT_LT(main_at, other_at);
  EXPECT_NE(page.find(">75%</span>"), std::string::npos);
  EXPECT_NE(page.find("EXCEPTION_ACCESS_VIOLATION (0xC0000005)"), std::string::npos);
  EXPECT_NE(page.find("<dd class=\"versions\">8.2.0.1417 (3)</dd>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"signature\">Main.exe+0x1562</p>\n<ol class=\"frames\" start=\"0\">"
                      "<li class=\"frame\">Main.exe+0x1562</li><li class=\"frame\">Main.exe+0x2A10</li></ol>"),
            std::string::npos);
  EXPECT_NE(page.find("<a href=\"reports/Main.exe-2.vxc\">/desk/reports/Main.exe-2.vxc</a>"), std::string::npos);
  EXPECT_NE(page.find("<a class=\"path\" href=\"reports/bad.vxc\">/desk/reports/bad.vxc</a>: "
                      "<span class=\"reason\">not a ZIP archive</span>"),
            std::string::npos);
  // Self-contained: nothing is fetched from anywhere.
  for (const char* remote : {"http:", "https:", "src=", "@import", "url("}) {
    EXPECT_EQ(Occurrences(page, remote), 0u) << remote;
  }
}

TEST(WriteTriagePage, ReplacesAnOldPageOnlyWithACompleteOne) {
  TriageResult r;
  r.groups = {Group(u"Main.exe", 2, kDec16)};
  r.reports = 2;
  test::MemoryFileSystem files;
  files.Put(u"/desk/page.html", std::string("old page"));
  std::string error;
  ASSERT_TRUE(WriteTriagePage(files, u"/desk/page.html", r, &error)) << error;
  EXPECT_EQ(files.GetString(u"/desk/page.html"), TriageHtml(r, u"/desk/page.html"));
  EXPECT_EQ(files.Count(), 1u);

  // A full disk: the old page stays as it was and no partial file is left.
  files.Put(u"/desk/page.html", std::string("old page"));
  files.SetCapacity(files.UsedBytes() + 100);
  EXPECT_FALSE(WriteTriagePage(files, u"/desk/page.html", r, &error));
  EXPECT_EQ(error, "cannot write /desk/page.html.vxpart");
  EXPECT_EQ(files.GetString(u"/desk/page.html"), "old page");
  EXPECT_EQ(files.Count(), 1u);

  // A page that cannot be replaced (held open, or a folder of that name).
  files.SetCapacity(UINT64_MAX);
  files.Lock(u"/desk/page.html");
  EXPECT_FALSE(WriteTriagePage(files, u"/desk/page.html", r, &error));
  EXPECT_EQ(error, "cannot replace /desk/page.html");
  EXPECT_EQ(files.Count(), 1u);
}

}  // namespace
}  // namespace vx::triage
