// The vxreport command line, shared by the native and the Windows program:
//   vxreport show [--symbols STORE]... [--signature-lists FILE]... REPORT.vxc
//   vxreport extract [--force] REPORT.vxc DIR
//   vxreport triage [--json | --csv] [--html PAGE] [--since EARLIER.json] [--symbols STORE]...
//                   [--signature-lists FILE]... DIR_OR_FILE...
//   vxreport triage --store STORE [outputs and options as above] [--show-senders]
//   vxreport ingest [--store STORE] [--symbols STORE]... INPUT...
//   vxreport --help
// Mail (.eml, mbox, Maildir) is taken wherever a report is, in builds that read mail.
#pragma once

#include <functional>
#include <map>
#include <memory>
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
  kExitRefused = 4,      // a server refused the login or the mailbox: running again will not help
  kExitServer = 5,       // a server could not be reached or dropped the connection: try again later
};

struct CliOutput {
  std::string out;  // UTF-8 text for standard output
  std::string err;  // UTF-8 text for standard error, one line per fault
  // Writes progress to standard error at once; set only when it is a terminal.
  std::function<void(const std::string&)> progress;
};

// What the environment adds to the options: VXREPORT_SYMBOLS (symbol stores) and
// VXREPORT_SIGNATURE_LISTS (lists files), path lists split by the entry program.
class MailSource;
class StoreSource;
struct CliEnvironment {
  std::vector<std::u16string> symbol_roots;
  std::vector<std::u16string> signature_lists;
  std::u16string store;  // VXREPORT_STORE: the store that ingest and triage --store use by default
  // Mail reading and the store, where the build has them (null: the usage says they are left out).
  MailSource* mail = nullptr;
  StoreSource* store_source = nullptr;
};
// The parts of a path list; empty parts are left out. The entry programs split
// at ';' on Windows and ':' elsewhere.
std::vector<std::u16string> SplitPathList(std::u16string_view text, char16_t separator);

// Runs one command (args without the program name) with the platform's file layer.
int RunVxReport(const std::vector<std::u16string>& args, FileSystem& fs, const AnsiDecoder& decoder,
                CliOutput* output, const CliEnvironment& environment = {});

// A name under which an entry can be written inside the target folder whatever
// the stored name holds: one file name, no separators, no "." or "..", no drive,
// no characters Windows refuses, no device name, at most 240 bytes in UTF-8;
// what the display function hides becomes '_'. Empty when nothing usable is left.
std::u16string SafeFileName(std::u16string_view entry_name);

// The temporary file that a file is written to before it is moved onto target:
// target + ".vxpart", else target + ".2.vxpart" and on, each created anew (never
// through a link, never over a file). Null when no such name can be created;
// *part is then the first name tried.
std::unique_ptr<FileWriter> CreatePartFile(FileSystem& files, const std::u16string& target, std::u16string* part);

// Triage output of grouped reports: one group per signature, whatever the
// product version (a bug outlives a release; the versions are listed instead).
constexpr size_t kTriageExamples = 3;
// How a group compares with an earlier triage (--since).
enum class GroupChange : uint8_t { kNotCompared, kSame, kNew, kGrown };
// What a report that came by mail carries of its mail; every text is outside input (UTF-8).
struct MailFacts {
  int64_t date = 0;  // seconds since 1970 UTC; 0 when the mail's Date is missing or unreadable
  std::string from;
  std::string subject;
  std::string message_id;
  std::string description;  // the user's words: the mail's text, "" when it has none
};
struct TriageMember {
  TriageMember() = default;
  TriageMember(std::u16string p, uint32_t time, std::shared_ptr<const MailFacts> facts = nullptr)
      : path(std::move(p)), dump_time(time), mail(std::move(facts)) {}
  std::u16string path;
  uint32_t dump_time = 0;  // 0 when the dump holds none
  std::shared_ptr<const MailFacts> mail;  // null for a report that came as a file
};
struct TriageGroup {
  std::string signature;            // Signature::text of the group's first report
  std::string key;                  // Signature::key, what the group's reports share
  std::vector<std::string> frames;  // the top frames of the group's first report
  std::vector<std::string> frame_lines;  // beside each frame: "file:line" where symbols matched, else ""
  bool has_exception = false;
  uint32_t code = 0;
  // Product versions the group was seen in ("" when a dump names none) and how
  // often, most frequent first.
  std::vector<std::pair<std::string, size_t>> versions;
  size_t count = 0;
  uint32_t first = 0;  // earliest and latest dump time
  uint32_t last = 0;
  std::vector<std::u16string> examples;  // the first reports read with this signature, at most kTriageExamples
  std::vector<TriageMember> members;  // every report of the group, in reading order
  GroupChange change = GroupChange::kNotCompared;
  size_t earlier_count = 0;  // the earlier triage's count of this group
  // With symbol stores given: how many of the group's reports have top frames in
  // modules without a symbol file, and those modules ("Main.exe 5F3A1B2C9d000").
  size_t without_symbols = 0;
  std::vector<std::string> missing_symbols;
};
struct TriageFailure {
  std::u16string path;
  std::string reason;
};
struct TriageResult {
  std::vector<TriageGroup> groups;  // count-sorted, most frequent first
  std::vector<TriageFailure> failures;
  size_t reports = 0;
  bool compared = false;  // groups carry their change since an earlier triage
  bool symbols_given = false;  // groups count their reports without symbol files
  bool mail = false;          // reports came by mail: the outputs carry their descriptions
  bool show_senders = false;  // mail addresses are personal data: shown only when asked for
};

// "8.2.0.1417 (3), 8.2.0.1418 (1)"; a dump without a version counts as "unknown".
std::string VersionsText(const TriageGroup& group);

// The reason given for a found file whose name is not UTF-8.
constexpr char kNameNotUtf8[] = "the file name is not UTF-8 and cannot be opened by it";

// The report files of the operands: each folder walked for *.vxc, *.vxc.NNNN
// and *.zip (sorted), each file as it is; an operand that does not exist is
// said on o->err and counted in missing; a report whose file name is not
// UTF-8 lands in unreadable with the reason.
void CollectInputs(const std::vector<std::u16string>& operands, std::vector<std::u16string>* files,
                   std::vector<TriageFailure>* unreadable, CliOutput* o, size_t* missing);

// Reads each file and groups it; never stops at a bad one. With a progress
// writer, how many of how many are read is shown as a line rewritten in place.
TriageResult Triage(const std::vector<std::u16string>& files, FileSystem& fs, const AnsiDecoder& decoder,
                    const std::function<void(const std::string&)>& progress = {},
                    const SignatureOptions& options = {});
// Groups reports one at a time (Triage, and the store's triage from its rows).
class TriageGrouping {
 public:
  // symbols_given: symbol stores were given, so groups count their reports without symbol files.
  explicit TriageGrouping(bool symbols_given = false) : symbols_given_(symbols_given) {}
  void Add(const std::u16string& path, Signature signature, uint32_t dump_time,
           std::shared_ptr<const MailFacts> mail = nullptr);
  void Fail(const std::u16string& path, std::string reason) { result_.failures.push_back({path, std::move(reason)}); }
  void Count() { ++result_.reports; }
  size_t reports() const { return result_.reports; }
  // The groups most frequent first, each one's versions most frequent first.
  TriageResult Finish();

 private:
  bool symbols_given_;
  TriageResult result_;
  std::map<std::string, size_t> index_;  // signature key -> group
};

// Reports that arrive inside mail (.eml, mbox, Maildir), read where the build has a mail reader.
class MailSource {
 public:
  virtual ~MailSource() = default;
  // Takes the operands that are mail out of operands and gives one name per
  // report attached to their mails in reports (a plain folder stays for its
  // archives, its mail is added). A mail without a report, or one that cannot
  // be read, lands in failures with its reason.
  virtual void Expand(std::vector<std::u16string>* operands, std::vector<std::u16string>* reports,
                      std::vector<TriageFailure>* failures) = 0;
  // The file layer that reads the names Expand made (and every other file as the real one does).
  virtual FileSystem& Files() = 0;
  // The facts of the mail a name of Expand came in; null for any other name.
  virtual std::shared_ptr<const MailFacts> Facts(const std::u16string& path) const = 0;
};

// The desk's store of reports, where the build has one.
class StoreSource {
 public:
  virtual ~StoreSource() = default;
  // vxreport ingest: operands without the command.
  virtual int Ingest(const std::vector<std::u16string>& operands, const CliEnvironment& environment,
                     const AnsiDecoder& decoder, const SignatureOptions& options, CliOutput* o) = 0;
  // The stored reports grouped as Triage groups archives; false with a reason when the store cannot be read.
  virtual bool Triage(const std::u16string& store, const SignatureOptions& options, TriageResult* result,
                      std::string* error) = 0;
};

std::string TriageTable(const TriageResult& result);
std::string TriageJson(const TriageResult& result);
std::string TriageCsv(const TriageResult& result);

// One CSV field (RFC 4180 quoting). A field that a spreadsheet would run as a
// formula (=, +, -, @, TAB or CR first) gets a leading apostrophe: names in a dump are outside input.
std::string CsvField(std::string text);
// One JSON string: quotes, backslashes and control characters escaped.
std::string JsonString(const std::string& text);

}  // namespace vx::report
