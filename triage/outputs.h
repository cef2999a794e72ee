// Triage's text outputs: the table for the terminal, JSON and CSV. Every text
// from a report or a mail passes the one escaping function of its output.
#pragma once

#include <string>

#include "triage/triage.h"

namespace vx::triage {

std::string TriageTable(const TriageResult& result);
std::string TriageJson(const TriageResult& result);
std::string TriageCsv(const TriageResult& result);

// One CSV field (RFC 4180 quoting). A field that a spreadsheet would run as a
// formula (=, +, -, @, TAB or CR first) gets a leading apostrophe: names in a dump are outside input.
std::string CsvField(std::string text);
// One JSON string: quotes, backslashes and control characters escaped.
std::string JsonString(const std::string& text);

}  // namespace vx::triage
