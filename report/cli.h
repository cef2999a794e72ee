// The vxreport command line, shared by the native and the Windows program:
//   vxreport show REPORT.vxc
//   vxreport extract [--force] REPORT.vxc DIR
//   vxreport triage [--json | --csv] DIR_OR_FILE...
#pragma once

#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "report/report.h"

namespace vx::report {

// Exit codes.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,
  kExitDamaged = 2,      // the archive or an entry is damaged, or it cannot be read; extract: an entry left out
  kExitUnreadable = 3,   // show: entries intact, but no crash dump or a part could not be interpreted
};

struct CliOutput {
  std::string out;  // UTF-8 text for standard output
  std::string err;  // UTF-8 text for standard error, one line per fault
};

// Runs one command (args without the program name) with the platform's file layer.
int RunVxReport(const std::vector<std::u16string>& args, FileSystem& fs, const AnsiDecoder& decoder,
                CliOutput* output);

// A name under which an entry can be written inside the target folder whatever
// the stored name holds: one file name, no separators, no "." or "..", no drive,
// no characters Windows refuses, no device name, at most 240 bytes in UTF-8.
// Empty when nothing usable is left.
std::u16string SafeFileName(std::u16string_view entry_name);

// Triage output of grouped reports: one group per signature, whatever the
// product version (a bug outlives a release; the versions are listed instead).
constexpr size_t kTriageExamples = 3;
struct TriageGroup {
  std::string signature;            // Signature::text of the group's first report
  std::vector<std::string> frames;  // the top frames of the group's first report
  bool has_exception = false;
  uint32_t code = 0;
  // Product versions the group was seen in ("" when a dump names none) and how
  // often, most frequent first.
  std::vector<std::pair<std::string, size_t>> versions;
  size_t count = 0;
  uint32_t first = 0;  // earliest and latest dump time
  uint32_t last = 0;
  std::vector<std::u16string> examples;  // the first reports read with this signature, at most kTriageExamples
};
struct TriageFailure {
  std::u16string path;
  std::string reason;
};
struct TriageResult {
  std::vector<TriageGroup> groups;  // count-sorted, most frequent first
  std::vector<TriageFailure> failures;
  size_t reports = 0;
};

// Reads each file and groups it; never stops at a bad one.
TriageResult Triage(const std::vector<std::u16string>& files, FileSystem& fs, const AnsiDecoder& decoder);
std::string TriageTable(const TriageResult& result);
std::string TriageJson(const TriageResult& result);
std::string TriageCsv(const TriageResult& result);

// One CSV field (RFC 4180 quoting). A field that a spreadsheet would run as a
// formula (=, +, -, @, TAB or CR first) gets a leading apostrophe: names in a dump are outside input.
std::string CsvField(std::string text);

}  // namespace vx::report
