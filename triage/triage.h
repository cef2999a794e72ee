// Triage: reports grouped by signature, whether they are read from archives,
// from mail or from the desk's store. The outputs are in triage/outputs.h, the
// page in triage/page.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/file_io.h"
#include "common/windows1252.h"
#include "report/report.h"

namespace vx::triage {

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
// The reason given for a found file whose name is not UTF-8.
constexpr char kNameNotUtf8[] = "the file name is not UTF-8 and cannot be opened by it";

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

// Reads each file and groups it; never stops at a bad one. With a progress
// writer, how many of how many are read is shown as a line rewritten in place.
// Files are read on `threads` threads (0: one per core; one where fs or the
// symbols cannot be shared) and grouped in their given order all the same, so
// the result is the same whatever the count.
TriageResult Triage(const std::vector<std::u16string>& files, FileSystem& fs, const AnsiDecoder& decoder,
                    const std::function<void(const std::string&)>& progress = {},
                    const report::SignatureOptions& options = {}, size_t threads = 0);
// Groups reports one at a time (Triage, and the store's triage from its rows).
class TriageGrouping {
 public:
  // symbols_given: symbol stores were given, so groups count their reports without symbol files.
  explicit TriageGrouping(bool symbols_given = false) : symbols_given_(symbols_given) {}
  void Add(const std::u16string& path, report::Signature signature, uint32_t dump_time,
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

}  // namespace vx::triage
