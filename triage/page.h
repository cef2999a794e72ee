// The support desk's page of a triage: one self-contained HTML file (inline CSS
// and SVG, nothing loaded from elsewhere) that reads well on screen, in a dark
// theme and printed. Every text that comes from a report is outside input and
// goes through HtmlText here, the one place that writes the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "triage/triage.h"

namespace vx::triage {

// UTF-8 text made safe as HTML element content or a quoted attribute value:
// markup characters become references; control characters and the characters
// that reorder the display (bidi overrides, isolates) become U+FFFD.
std::string HtmlText(std::string_view utf8);

// The href of a report file as seen from the page's folder: relative, '/'
// between segments, each byte outside the unreserved set percent-encoded. A
// file that no relative path reaches (another drive) gets a file: URL.
std::string ReportHref(const std::u16string& page_path, const std::u16string& report_path);

// The per-day chart of one group: one bar per day (or per run of days when the
// span is long) from first_day to last_day, days counted since 1970 UTC.
// Reports without a dump time (0) are left out.
std::string DayChartSvg(const TriageGroup& group, int64_t first_day, int64_t last_day);

// The whole page of a triage written to page_path (links are relative to it).
std::string TriageHtml(const TriageResult& result, const std::u16string& page_path);

// Writes the page under a temporary name and moves it into place, so an old
// page is replaced only by a complete one. False with a one-line reason.
bool WriteTriagePage(FileSystem& files, const std::u16string& page_path, const TriageResult& result,
                     std::string* error);

}  // namespace vx::triage
