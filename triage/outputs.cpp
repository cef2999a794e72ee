/*
 * Renders one TriageResult as a terminal table, as JSON and as CSV, without changing it. The
 * result's flags decide on the optional parts: compared adds the change since an earlier run, mail
 * adds the descriptions or their number, and symbols_given adds the symbol counts to JSON and CSV.
 * Header and rows are extended separately, so a new column has to be added to both, at the same
 * place and under the same condition.
 */
#include "triage/outputs.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "common/u16.h"
#include "report/display_text.h"
#include "triage/descriptions.h"
#include "triage/since.h"

namespace vx::triage {

using report::DisplayText;

using report::ExceptionName;
using report::HexText;
using report::UtcText;

std::string JsonString(const std::string& s) {
  std::string o = "\"";
  for (const char ch : s) {
    // As a plain char, which is signed on common platforms, a UTF-8 byte such as 0xC3 would be
    // negative and fall into the control character branch. As unsigned it is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else {
      o += ch;
    }
  }
  return o + "\"";
}

std::string CsvField(std::string s) {
  // The apostrophe goes in before the quoting, so it lands inside the quotes: =a,b becomes
  // "'=a,b". The other way round, the field would start with a quote and the check would miss the
  // formula.
  if (!s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos) s.insert(0, "'");
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string o = "\"";
  for (const char c : s) {
    if (c == '"') o += '"';
    o += c;
  }
  return o + "\"";
}

namespace {

// Without an exception both helpers give an empty text. The CSV keeps it as an empty cell, while
// the table and the JSON code field put their own words in its place.
std::string CodeText(const TriageGroup& g) { return g.has_exception ? HexText(g.code, 8) : std::string(); }
std::string ExceptionText(const TriageGroup& g) { return g.has_exception ? ExceptionName(g.code) : std::string(); }

}  // namespace

// Gives, for example, "1.2 (3), unknown (1)"; an empty version is shown as unknown.
std::string VersionsText(const TriageGroup& g) {
  std::string o;
  for (const auto& [version, count] : g.versions) {
    o += (o.empty() ? "" : ", ") + (version.empty() ? std::string("unknown") : version) + " (" +
         std::to_string(count) + ")";
  }
  return o;
}

std::string TriageTable(const TriageResult& r) {
  size_t grouped = 0;
  for (const TriageGroup& g : r.groups) grouped += g.count;
  std::string o = std::to_string(r.reports) + " reports: " + std::to_string(grouped) + " in " +
                  std::to_string(r.groups.size()) + (r.groups.size() == 1 ? " group, " : " groups, ") +
                  std::to_string(r.failures.size()) + " damaged or not reports\n";
  if (r.compared) o += ChangeSummary(r) + "\n";
  // Modules without a symbol file split a bug's groups by offsets: the desk is told which.
  std::vector<std::string> missing;
  // The linear search keeps the modules in the order they are first met and lists one shared by
  // several groups once.
  for (const TriageGroup& g : r.groups) {
    for (const std::string& m : g.missing_symbols) {
      if (std::find(missing.begin(), missing.end(), m) == missing.end()) missing.push_back(m);
    }
  }
  if (!r.groups.empty()) {
    std::vector<std::vector<std::string>> rows = {
        {"Count", "Code", "Exception", "Signature", "Versions", "First dump", "Last dump"}};
    for (const TriageGroup& g : r.groups) {
      rows.push_back({std::to_string(g.count), CodeText(g), g.has_exception ? ExceptionText(g) : "(no exception)",
                      g.signature, VersionsText(g), UtcText(g.first), UtcText(g.last)});
      // The position counts columns of the basic row, so this insert has to come before the one
      // for Change. Done in this order the row reads Count, Change, Code, Exception, No symbols;
      // swapped, No symbols would land before Exception. A zero count is left blank.
      if (!missing.empty()) rows.back().insert(rows.back().begin() + 3, g.without_symbols ? std::to_string(g.without_symbols) : "");
      if (r.compared) rows.back().insert(rows.back().begin() + 1, ChangeText(g));
      if (r.mail) rows.back().push_back(std::to_string(DescribedMembers(g).size()));
    }
    // The header repeats the rows' inserts under the same conditions and in the same order.
    if (!missing.empty()) rows[0].insert(rows[0].begin() + 3, "No symbols");
    if (r.compared) rows[0].insert(rows[0].begin() + 1, "Change");
    if (r.mail) rows[0].push_back("Described");
    // The widths are sized from the header row, so a data row with more cells than the header
    // would write past the end of this vector.
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& row : rows) {
      // Widths are counted in UTF-16 units, not bytes: "é" takes two bytes in UTF-8 but counts as
      // one here, so accented names still line up.
      for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], FromUtf8(row[i]).size());
    }
    o += "\n";
    for (const auto& row : rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        // This can't go below zero, since the width is the largest size found in the column. The
        // last column gets no padding, which keeps trailing spaces off the lines.
        const size_t pad = width[i] - FromUtf8(row[i]).size();
        if (i == 0) line += std::string(pad, ' ') + row[i];  // counts right-aligned
        else line += "  " + row[i] + (i + 1 < row.size() ? std::string(pad, ' ') : "");
      }
      o += line + "\n";
    }
  }
  if (!missing.empty()) {
    o += "\nNo symbol file in the stores given for modules of the top frames:\n";
    for (const std::string& m : missing) o += "  " + m + "\n";
  }
  if (!r.failures.empty()) {
    o += "\nDamaged or not reports:\n";
    for (const TriageFailure& f : r.failures) o += "  " + DisplayText(f.path) + ": " + f.reason + "\n";
  }
  return o;
}

// The JSON is put together by hand: a separator goes in front of an element, and only when another
// precedes it. Keys for an option that is off are left out entirely.
std::string TriageJson(const TriageResult& r) {
  std::string o = "{\"reports\": " + std::to_string(r.reports) + ", \"groups\": [";
  for (size_t i = 0; i < r.groups.size(); ++i) {
    const TriageGroup& g = r.groups[i];
    std::string frames, versions, examples;
    for (const std::string& f : g.frames) frames += (frames.empty() ? "" : ", ") + JsonString(f);
    for (const auto& [version, count] : g.versions) {
      versions += (versions.empty() ? "" : ", ") + std::string("{\"version\": ") + JsonString(version) +
                  ", \"count\": " + std::to_string(count) + "}";
    }
    for (const std::u16string& e : g.examples) examples += (examples.empty() ? "" : ", ") + JsonString(ToUtf8(e));
    o += i ? ",\n  " : "\n  ";
    o += "{\"count\": " + std::to_string(g.count) +
         ", \"exception_code\": " + (g.has_exception ? JsonString(CodeText(g)) : "null") +
         ", \"exception\": " + JsonString(ExceptionText(g)) + ", \"signature\": " + JsonString(g.signature) +
         ", \"key\": " + JsonString(g.key) +
         ", \"frames\": [" + frames + "], \"versions\": [" + versions + "], \"first_dump\": " +
         JsonString(UtcText(g.first)) + ", \"last_dump\": " + JsonString(UtcText(g.last)) + ", \"examples\": [" +
         examples + "]";
    // The table shows its symbol column only when some module is missing. Here the flag decides,
    // so a run with symbols writes the keys even for a count of 0 and an empty list.
    if (r.symbols_given) {
      std::string modules;
      for (const std::string& m : g.missing_symbols) modules += (modules.empty() ? "" : ", ") + JsonString(m);
      o += ", \"without_symbols\": " + std::to_string(g.without_symbols) + ", \"missing_symbols\": [" + modules + "]";
    }
    if (r.compared) {
      // ChangeName gives a C string; the star reads its first character, so an empty name becomes
      // null.
      o += std::string(", \"change\": ") + (*ChangeName(g.change) ? JsonString(ChangeName(g.change)) : "null") +
           ", \"earlier_count\": " + std::to_string(g.earlier_count);
    }
    if (r.mail) o += ", \"descriptions\": " + DescriptionsJson(g, r.show_senders);
    o += "}";
  }
  // The line break before the bracket is written only after elements, so an empty list stays "[]".
  o += r.groups.empty() ? "], \"damaged\": [" : "\n], \"damaged\": [";
  for (size_t i = 0; i < r.failures.size(); ++i) {
    o += i ? ",\n  " : "\n  ";
    o += "{\"path\": " + JsonString(ToUtf8(r.failures[i].path)) + ", \"reason\": " + JsonString(r.failures[i].reason) +
         "}";
  }
  o += r.failures.empty() ? "]}\n" : "\n]}\n";
  return o;
}

std::string TriageCsv(const TriageResult& r) {
  std::string o = "kind,count,exception_code,exception,signature,versions,first_dump,last_dump,path,reason" +
                  std::string(r.compared ? ",change" : "") + (r.symbols_given ? ",without_symbols" : "") +
                  (r.mail ? ",described\r\n" : "\r\n");
  for (const TriageGroup& g : r.groups) {
    // The cells follow the fixed header columns up to reason, which a group leaves empty. The path
    // column takes the first example, so a group needs at least one: front() on an empty list is
    // undefined.
    const std::vector<std::string> cells = {"group",         std::to_string(g.count), CodeText(g),
                                            ExceptionText(g), g.signature,             VersionsText(g),
                                            UtcText(g.first), UtcText(g.last),         ToUtf8(g.examples.front()),
                                            ""};
    for (size_t i = 0; i < cells.size(); ++i) o += (i ? "," : "") + CsvField(cells[i]);
    if (r.compared) o += "," + std::string(ChangeName(g.change));
    if (r.symbols_given) o += "," + std::to_string(g.without_symbols);
    if (r.mail) o += "," + std::to_string(DescribedMembers(g).size());
    o += "\r\n";
  }
  for (const TriageFailure& f : r.failures) {
    // A damaged file counts as 1 and leaves the cells from exception_code to last_dump empty. One
    // more empty cell per option in use keeps the row as long as the header.
    o += "damaged,1,,,,,,," + CsvField(ToUtf8(f.path)) + "," + CsvField(f.reason) + (r.compared ? "," : "") +
         (r.symbols_given ? "," : "") + (r.mail ? ",\r\n" : "\r\n");
  }
  return o;
}

}  // namespace vx::triage
