/*
 * Builds the triage page as one HTML text with its style inside, and puts it in place through a
 * part file. TriageHtml first goes through all members for the number of grouped reports and the
 * range of days, because AppendGroup needs both before the first group is written. Texts from
 * reports are escaped by HtmlText where they are inserted. The page's own path is passed down so
 * that ReportHref can make links relative to it.
 */
#include "triage/page.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/part_file.h"
#include "common/u16.h"
#include "report/display_text.h"
#include "triage/descriptions.h"
#include "triage/outputs.h"
#include "triage/since.h"

namespace vx::triage {

using report::DisplayText;

using report::ExceptionName;
using report::HexText;
using report::IsHiddenOnDisplay;
using report::UtcText;
namespace {

namespace fs = std::filesystem;

// Dividing a dump time by this gives a whole UTC day number, which DayText multiplies back into a
// date.
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kChartColumns = 60;  // at most this many bars; longer spans sum runs of days into one bar
constexpr int kChartBarWidth = 4;      // SVG units per bar, with one unit between bars
constexpr int kChartHeight = 24;

// The page's look: CSS variables carry the colours so the dark theme and the
// printed page only swap them. Bars are SVG, which printers keep (CSS
// backgrounds are dropped when printing by default).
const char kStyle[] = R"(
:root { --bg: #ffffff; --fg: #1b1f24; --muted: #59636e; --line: #d0d7de; --bar: #0969da; --track: #eaeef2;
        --new: #cf222e; --grown: #9a6700; --card: #f6f8fa; color-scheme: light dark; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #0d1117; --fg: #e6edf3; --muted: #9198a1; --line: #3d444d; --bar: #4493f8; --track: #262c36;
          --new: #ff7b72; --grown: #d29922; --card: #161b22; }
}
@media print {
  :root { --bg: #ffffff; --fg: #000000; --muted: #444444; --line: #999999; --bar: #333333; --track: #dddddd;
          --new: #000000; --grown: #000000; --card: #ffffff; }
  .group { break-inside: avoid; }
  details > ul { display: none; }
}
body { background: var(--bg); color: var(--fg); font: 14px/1.45 system-ui, sans-serif; margin: 1.5em; }
h1 { font-size: 1.4em; margin: 0 0 .3em; }
h2 { font-size: 1.1em; margin: 1.5em 0 .5em; }
.summary { color: var(--muted); margin: 0 0 1em; }
.group { background: var(--card); border: 1px solid var(--line); border-radius: 6px; padding: .6em .9em; margin: 0 0 .8em; }
.head { display: flex; flex-wrap: wrap; align-items: center; gap: .3em 1em; }
.count { font-size: 1.3em; font-weight: 600; min-width: 3ch; }
.share { color: var(--muted); }
.share svg { vertical-align: middle; margin-right: .4em; }
.mark { font-weight: 600; text-transform: uppercase; font-size: .8em; border: 1px solid; border-radius: 3px; padding: 0 .3em; }
.mark.new { color: var(--new); }
.mark.grown { color: var(--grown); }
.mark.nosym { color: var(--muted); }
.signature { margin: .4em 0 .2em; font-family: ui-monospace, monospace; font-weight: 600; overflow-wrap: anywhere; }
.frames { margin: .2em 0 .4em; padding-left: 2.2em; font-family: ui-monospace, monospace; font-size: .9em;
          color: var(--muted); overflow-wrap: anywhere; }
.frames .line { color: var(--bar); }
.facts { display: grid; grid-template-columns: max-content 1fr; gap: .1em 1em; margin: .3em 0; }
.facts dt { color: var(--muted); }
.facts dd { margin: 0; }
.chart rect { fill: var(--bar); }
.chart .axis { fill: var(--line); }
a { color: var(--bar); }
.reports ul { columns: 3 20em; margin: .3em 0; font-family: ui-monospace, monospace; font-size: .9em; }
#damaged li { overflow-wrap: anywhere; }
.description { margin: .4em 0; padding-left: .8em; border-left: 3px solid var(--line); }
.description .text { white-space: pre-wrap; overflow-wrap: anywhere; margin: .1em 0; }
.described, .description .when { color: var(--muted); font-size: .9em; margin: .2em 0; }
)";

// The ranges are spelled out because isalnum depends on the C locale and could let other bytes
// through unencoded.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encodes a '/'-separated path; ':' stays (a drive), '/' separates.
std::string UrlPath(const std::string& utf8) {
  // Encoding works byte by byte on the UTF-8 text: a space becomes %20 and "é" becomes %C3%A9. A
  // percent sign in a file name becomes %25, so a browser doesn't decode it as an escape.
  static const char kHex[] = "0123456789ABCDEF";
  std::string o;
  o.reserve(utf8.size() + 8);
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || c == '/' || c == ':') {
      o += ch;
    } else {
      o += '%';
      o += kHex[c >> 4];
      o += kHex[c & 15];
    }
  }
  return o;
}

// The code point of the well-formed UTF-8 sequence at s[at] and its length; 0 when it is none
// (a stray byte passes as it is, and the page's charset shows it as U+FFFD).
size_t Utf8Sequence(std::string_view s, size_t at, char32_t* cp) {
  const auto lead = static_cast<unsigned char>(s[at]);
  // Leads below 0xC2 give 0: they are ASCII, stray continuation bytes, or C0 and C1, which never
  // occur in UTF-8. Bytes from 0xF5 up fall into the three-byte case here and are turned away by
  // the next line, along with a sequence cut off by the end of the text.
  const size_t units = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (units == 0 || lead > 0xF4 || at + units > s.size()) return 0;
  // The shift masks off the length bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. E2 80 AE starts with 2, goes to 0x80 and ends as 0x202E. The caller's cp is written only
  // on success.
  char32_t v = lead & (0x7F >> units);
  for (size_t k = 1; k < units; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  *cp = v;
  return units;
}

std::string Number(size_t n) { return std::to_string(n); }

// Relies on UtcText starting with a date of ten characters.
std::string DayText(int64_t day) { return UtcText(day * kSecondsPerDay).substr(0, 10); }

std::string TimeText(uint32_t t) { return t ? UtcText(t) : std::string("unknown"); }

// How the group's first report names its exception: "EXCEPTION_ACCESS_VIOLATION (0xC0000005)".
std::string ExceptionText(const TriageGroup& g) {
  // A code that has no known name is shown as the bare number, without brackets.
  if (!g.has_exception) return "no exception";
  const std::string name = ExceptionName(g.code);
  const std::string code = HexText(g.code, 8);
  return name.empty() ? code : name + " (" + code + ")";
}

std::string ShareSvg(size_t count, size_t total) {
  // The view box is 100 units wide, so the percentage serves directly as the bar's width. 1 of 30
  // gives a width of 3.3 and the label "3.3%"; 12 of 30 gives 40.0 and "40%", as shares from a
  // tenth up drop the decimal. A total of zero gives an empty bar instead of a division by zero.
  const double share = total ? static_cast<double>(count) / static_cast<double>(total) : 0.0;
  char width[32];
  std::snprintf(width, sizeof width, "%.1f", share * 100.0);
  char percent[32];
  std::snprintf(percent, sizeof percent, share >= 0.1 ? "%.0f%%" : "%.1f%%", share * 100.0);
  return std::string("<span class=\"share\"><svg width=\"100\" height=\"10\" viewBox=\"0 0 100 10\" role=\"img\" "
                     "aria-label=\"") +
         percent + " of the grouped reports\"><rect width=\"100\" height=\"10\" fill=\"var(--track)\"/>" +
         "<rect width=\"" + width + "\" height=\"10\" fill=\"var(--bar)\"/></svg>" + percent + "</span>";
}

void AppendGroup(const TriageGroup& g, size_t grouped, int64_t first_day, int64_t last_day,
                 const std::u16string& page_path, bool senders, std::string* o) {
  // The name goes into the class attribute as it is and has to match the style's .mark rules. An
  // empty name means that the group gets no mark.
  const std::string change = ChangeName(g.change);
  *o += "<section class=\"group" + (change.empty() ? "" : " " + change) + "\">\n<div class=\"head\"><span class=\"count\">" +
        Number(g.count) + "</span>" + ShareSvg(g.count, grouped);
  if (!change.empty()) *o += "<span class=\"mark " + change + "\">" + ChangeText(g) + "</span>";
  if (g.without_symbols) {
    *o += "<span class=\"mark nosym\">" + Number(g.without_symbols) + " without symbol file</span>";
  }
  *o += "<span class=\"exception\">" + HtmlText(ExceptionText(g)) + "</span></div>\n";
  *o += "<p class=\"signature\">" + HtmlText(g.signature.empty() ? "(no crashing frame)" : g.signature) + "</p>\n";
  if (!g.frames.empty()) {
    *o += "<ol class=\"frames\" start=\"0\">";
    for (size_t i = 0; i < g.frames.size(); ++i) {
      // frame_lines may be shorter than frames; a frame with no entry, or an empty one, is written
      // without the line span.
      const std::string line = i < g.frame_lines.size() ? g.frame_lines[i] : std::string();
      *o += "<li class=\"frame\">" + HtmlText(g.frames[i]) +
            (line.empty() ? "" : " <span class=\"line\">" + HtmlText(line) + "</span>") + "</li>";
    }
    *o += "</ol>\n";
  }
  *o += "<dl class=\"facts\"><dt>Versions</dt><dd class=\"versions\">" + HtmlText(VersionsText(g));
  // The Versions entry before this is still open. Each following entry begins by closing the dd
  // ahead of it, so this optional one can drop out without unbalancing the list.
  if (!g.missing_symbols.empty()) {
    std::string modules;
    for (const std::string& m : g.missing_symbols) modules += (modules.empty() ? "" : ", ") + m;
    *o += "</dd><dt>No symbol file</dt><dd class=\"missing-symbols\">" + HtmlText(modules);
  }
  *o += "</dd><dt>First dump</dt><dd>" + TimeText(g.first) + "</dd><dt>Last dump</dt><dd>" + TimeText(g.last) +
        "</dd><dt>Per day</dt><dd>" + DayChartSvg(g, first_day, last_day) + "</dd></dl>\n";
  *o += DescriptionsHtml(g, senders);
  *o += "<details class=\"reports\"><summary>" + Number(g.members.size()) +
        (g.members.size() == 1 ? " report file" : " report files") + "</summary><ul>";
  for (const TriageMember& m : g.members) {
    *o += "<li><a href=\"" + HtmlText(ReportHref(page_path, m.path)) + "\">" + HtmlText(ToUtf8(m.path)) +
          "</a></li>";
  }
  *o += "</ul></details>\n</section>\n";
}

}  // namespace

// Both kinds of quotes are escaped as well, so the result fits in a quoted attribute as well as
// between tags. Inside the switch, continue moves on to the next byte of the loop and skips the
// checks below.
std::string HtmlText(std::string_view s) {
  std::string o;
  o.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '&': o += "&amp;"; continue;
      case '<': o += "&lt;"; continue;
      case '>': o += "&gt;"; continue;
      case '"': o += "&quot;"; continue;
      case '\'': o += "&#39;"; continue;
      default: break;
    }
    // Tab and newline stay because descriptions are shown with their line breaks. Other control
    // characters, carriage return among them, become U+FFFD, whose UTF-8 bytes are EF BF BD.
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      o += "\xEF\xBF\xBD";
      continue;
    }
    // Past ASCII, the characters the display function hides (bidi marks and
    // overrides, zero-width and other invisible format characters, C1 controls).
    if (c >= 0x80) {
      char32_t cp = 0;
      const size_t units = Utf8Sequence(s, i, &cp);
      if (units && IsHiddenOnDisplay(cp)) {
        o += "\xEF\xBF\xBD";
        // Skips the rest of the hidden character; the loop's own ++i accounts for the last byte.
        // Thus the three bytes of U+202E leave a single U+FFFD. A visible character isn't skipped:
        // its lead is copied, then its continuation bytes come by singly, match no sequence and
        // are copied too.
        i += units - 1;
        continue;
      }
    }
    o += static_cast<char>(c);
  }
  return o;
}

// Works on the path texts alone: the files need not exist, and links in the file system are not
// followed. For a page C:\out\t.html and a report C:\out\in\a b.txt the result is in/a%20b.txt.
std::string ReportHref(const std::u16string& page_path, const std::u16string& report_path) {
  std::error_code ec;
  const fs::path page_dir = fs::absolute(fs::path(page_path), ec).lexically_normal().parent_path();
  const fs::path report = fs::absolute(fs::path(report_path), ec).lexically_normal();
  const fs::path relative = report.lexically_relative(page_dir);
  // An empty result means that no relative path exists, as between two drives; the absolute form
  // below is used then.
  if (!relative.empty()) {
    std::string href = UrlPath(ToUtf8(relative.generic_u16string()));
    // "C:x" or "a:b" as a first segment would read as a URL scheme.
    const size_t colon = href.find(':');
    // With no slash at all, find gives npos, which is larger than any colon position, so a bare
    // "a:b" gets the prefix too. In "in/a:b" the colon comes after the slash and the path stays as
    // it is.
    if (colon != std::string::npos && colon < href.find('/')) href.insert(0, "./");
    return href;
  }
  std::string absolute = UrlPath(ToUtf8(report.generic_u16string()));
  return absolute.empty() || absolute[0] != '/' ? "file:///" + absolute : "file://" + absolute;
}

std::string DayChartSvg(const TriageGroup& g, int64_t first_day, int64_t last_day) {
  // A reversed range shrinks to a single day. The span is then at least 1, so there is at least
  // one bar, and the search for the largest count below never meets an empty vector.
  if (last_day < first_day) last_day = first_day;
  const int64_t span = last_day - first_day + 1;
  // Both divisions round up. 60 days give one day per bar and 60 bars; 61 days give (61 + 59) / 60
  // = 2 days per bar and (61 + 1) / 2 = 31 bars.
  const int64_t per_bar = (span + kChartColumns - 1) / kChartColumns;
  const int64_t bars = (span + per_bar - 1) / per_bar;
  std::vector<size_t> counts(static_cast<size_t>(bars), 0);
  for (const TriageMember& m : g.members) {
    // Members without a dump time are left out, so the bars can add up to less than the group's
    // count.
    if (!m.dump_time) continue;
    const int64_t day = m.dump_time / kSecondsPerDay;
    if (day < first_day || day > last_day) continue;
    ++counts[static_cast<size_t>((day - first_day) / per_bar)];
  }
  // At least 1, so that a group without any dated member doesn't divide by zero below.
  const size_t most = std::max<size_t>(1, *std::max_element(counts.begin(), counts.end()));
  const int64_t width = bars * (kChartBarWidth + 1);
  std::string o = "<svg class=\"chart\" width=\"" + std::to_string(width) + "\" height=\"" +
                  std::to_string(kChartHeight + 1) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                  std::to_string(kChartHeight + 1) + "\" role=\"img\" aria-label=\"reports per " +
                  (per_bar == 1 ? std::string("day") : std::to_string(per_bar) + " days") + " from " +
                  DayText(first_day) + " to " + DayText(last_day) + "\">";
  // The axis line takes the one unit of height that the drawing has beyond kChartHeight.
  o += "<rect class=\"axis\" x=\"0\" y=\"" + std::to_string(kChartHeight) + "\" width=\"" + std::to_string(width) +
       "\" height=\"1\"/>";
  for (int64_t b = 0; b < bars; ++b) {
    const size_t n = counts[static_cast<size_t>(b)];
    if (!n) continue;
    // The group's fullest bar gets the whole 24 units. The minimum of 1 keeps small counts
    // visible: beside a bar of 100 reports, a single one would come to 24 / 100 = 0.
    const int64_t h = std::max<int64_t>(1, static_cast<int64_t>(n * kChartHeight / most));
    const int64_t day = first_day + b * per_bar;
    // The last bar can cover fewer days than the others, so its end is cut to last_day.
    const std::string when =
        per_bar == 1 ? DayText(day) : DayText(day) + " to " + DayText(std::min(last_day, day + per_bar - 1));
    o += "<rect x=\"" + std::to_string(b * (kChartBarWidth + 1)) + "\" y=\"" + std::to_string(kChartHeight - h) +
         "\" width=\"" + std::to_string(kChartBarWidth) + "\" height=\"" + std::to_string(h) + "\"><title>" + when +
         ": " + Number(n) + "</title></rect>";
  }
  return o + "</svg>";
}

std::string TriageHtml(const TriageResult& r, const std::u16string& page_path) {
  size_t grouped = 0;
  // Starting from the opposite extremes, the first dated member sets both ends. If there is none,
  // first_day stays above last_day, which is how the check after the loop notices it.
  int64_t first_day = INT64_MAX;
  int64_t last_day = INT64_MIN;
  for (const TriageGroup& g : r.groups) {
    grouped += g.count;
    for (const TriageMember& m : g.members) {
      if (!m.dump_time) continue;
      first_day = std::min<int64_t>(first_day, m.dump_time / kSecondsPerDay);
      last_day = std::max<int64_t>(last_day, m.dump_time / kSecondsPerDay);
    }
  }
  // Zero replaces the extremes because the chart's labels multiply the day by the seconds in a
  // day, which would overflow.
  if (first_day > last_day) first_day = last_day = 0;
  std::string o;
  // Only an estimate to save regrowing the string; a longer page still fits.
  o.reserve(4096 + r.reports * 160);
  // The policy forbids scripts and every load from elsewhere even if a text
  // ever slipped past HtmlText; inline styles are all the page needs.
  o += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
       "<meta name=\"color-scheme\" content=\"light dark\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       "<title>Crash report triage</title>\n<style>";
  o += kStyle;
  o += "</style>\n</head>\n<body>\n<h1>Crash report triage</h1>\n<p class=\"summary\" id=\"summary\">";
  o += Number(r.reports) + (r.reports == 1 ? " report read: " : " reports read: ") + Number(grouped) + " in " +
       Number(r.groups.size()) + (r.groups.size() == 1 ? " group, " : " groups, ") + Number(r.failures.size()) +
       " damaged or unreadable";
  if (first_day <= last_day && grouped) o += "; dumps from " + DayText(first_day) + " to " + DayText(last_day);
  if (r.compared) o += "; " + ChangeSummary(r);
  o += "</p>\n<main id=\"groups\">\n";
  // All groups get the same range of days, so the same place in two charts is the same date. Bar
  // heights are scaled within a group and can't be compared across groups.
  for (const TriageGroup& g : r.groups) AppendGroup(g, grouped, first_day, last_day, page_path, r.show_senders, &o);
  o += "</main>\n";
  if (!r.failures.empty()) {
    o += "<section id=\"damaged\">\n<h2>Damaged or unreadable files</h2>\n<ul>\n";
    for (const TriageFailure& f : r.failures) {
      o += "<li><a class=\"path\" href=\"" + HtmlText(ReportHref(page_path, f.path)) + "\">" +
           HtmlText(ToUtf8(f.path)) + "</a>: <span class=\"reason\">" + HtmlText(f.reason) + "</span></li>\n";
    }
    o += "</ul>\n</section>\n";
  }
  o += "</body>\n</html>\n";
  return o;
}

// The old page stays in place until the new one is completely written, because the text goes to a
// part file first. When this returns false, error is set; on success it is left alone.
bool WriteTriagePage(FileSystem& files, const std::u16string& page_path, const TriageResult& result,
                     std::string* error) {
  const std::string page = TriageHtml(result, page_path);
  std::u16string part;
  std::unique_ptr<FileWriter> writer = CreatePartFile(files, page_path, &part);
  if (!writer) {
    *error = "cannot write " + ToUtf8(part);
    return false;
  }
  const bool written = writer->Write(page.data(), page.size());
  // Close comes first in the condition so that it runs even after a failed write. Its result
  // counts as well, since buffered data may fail only at that point.
  if (!writer->Close() || !written) {
    // The writer goes before the part file is removed, as Windows may refuse to delete a file that
    // is still open. The same holds for the move further down.
    writer.reset();
    files.Remove(part);
    *error = "cannot write " + ToUtf8(part);
    return false;
  }
  writer.reset();
  // If the old page can't be replaced, the part file is removed, so that a failed run doesn't
  // leave it beside the page.
  if (!files.Move(part, page_path, true)) {
    files.Remove(part);
    *error = "cannot replace " + ToUtf8(page_path);
    return false;
  }
  return true;
}

}  // namespace vx::triage
