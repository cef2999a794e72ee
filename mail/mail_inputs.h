// Mail as input of vxreport's commands: .eml files, mbox files and Maildir
// folders (cur/ and new/), and below plain folders the .eml and mbox files and
// Maildirs they hold. Each report attached to a mail gets a name of its own
// ("box.mbox#12#Main.vxc", "Maildir/cur/1700.M1.host:2,S#Main.vxc") that the
// mail file layer reads like an archive file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "mail/mail_reader.h"
#include "report/byte_source.h"
#include "triage/triage.h"

namespace vx::mail {

// Where one mail lies: a whole .eml or Maildir file, or a stretch of an mbox.
struct MailPlace {
  std::u16string file;
  uint64_t offset = 0;
  uint64_t length = 0;  // kWholeFile: all of the file, as large as it is when read
  size_t number = 0;    // 1-based place in an mbox; 0 for a file of its own
};

// The length of a mail that is a file of its own: listing a Maildir asks no size
// of each file (a stat per file made the listing, which no other core can share,
// a tenth of an ingest); the file is sized when it is opened to be read.
constexpr uint64_t kWholeFile = UINT64_MAX;

// The mails of an mbox: after each "From " line up to the next one. The mbox
// is read in pieces, so its size bounds nothing but the list.
std::vector<MailPlace> MboxMails(report::ByteSource& mbox, const std::u16string& file);

// The mails a mail operand holds (an .eml file, an mbox, a Maildir, or a plain
// folder with such below it), in a stable order; empty when it holds none.
// True when the operand is mail (or, for a folder, holds some). A mail file
// whose name is not UTF-8 lands in unreadable with the reason.
bool ListMails(const std::u16string& operand, FileSystem& files, std::vector<MailPlace>* mails,
               std::vector<triage::TriageFailure>* unreadable);

// The mail's bytes; false with a reason when it is larger than kMaxMailBytes or unreadable.
bool ReadMailBytes(FileSystem& files, const MailPlace& place, std::string* bytes, std::string* reason);

// The name under which a mail is listed: its file, or "box.mbox#12".
std::u16string MailName(const MailPlace& place);

class MailInputs final : public triage::MailSource {
 public:
  explicit MailInputs(FileSystem& files) : files_(*this, files) {}
  void Expand(std::vector<std::u16string>* operands, std::vector<std::u16string>* reports,
              std::vector<triage::TriageFailure>* failures) override;
  FileSystem& Files() override { return files_; }

  // For a reader that takes each report once (ingest): Expand in two steps that
  // keep nothing. TakeMail takes the operands that are mail out of operands (a
  // plain folder stays for its archives) and lists their mails; ForEachReport
  // reads them one at a time and hands on each report, named as in the mail
  // ("Main.vxc", a second one of that name "Main.vxc (2)"). A mail without a
  // report, or one that cannot be read, lands in failures with its reason.
  std::vector<MailPlace> TakeMail(std::vector<std::u16string>* operands,
                                  std::vector<triage::TriageFailure>* failures);
  void ForEachReport(const std::vector<MailPlace>& mails,
                     const std::function<void(const std::u16string& name, MailReport&& report)>& each,
                     std::vector<triage::TriageFailure>* failures);
  // One mail's reports as ForEachReport names them; false, with the mail in
  // failures, when it gives none. Several threads may read different mails at
  // once when Files().OpensFromThreads() (GMime keeps no state between mails).
  bool ReadNamedReports(const MailPlace& place, std::string* bytes,
                        std::vector<std::pair<std::u16string, MailReport>>* named,
                        std::vector<triage::TriageFailure>* failures);
  std::shared_ptr<const triage::MailFacts> Facts(const std::u16string& path) const override;

 private:
  // One report of a mail, by the name Expand gave it.
  struct Attached {
    MailPlace place;
    size_t index = 0;  // among the mail's reports
    std::shared_ptr<const triage::MailFacts> facts;
    std::shared_ptr<std::string> bytes;  // kept from Expand while the budget lasts; read again otherwise
  };
  // The real file layer with the attached reports' names readable beside it.
  class MailFiles final : public FileSystem {
   public:
    MailFiles(MailInputs& owner, FileSystem& real) : owner_(owner), real_(real) {}
    std::unique_ptr<FileWriter> Create(const std::u16string& path, Share share) override {
      return real_.Create(path, share);
    }
    std::unique_ptr<FileWriter> CreateNew(const std::u16string& path, Share share) override {
      return real_.CreateNew(path, share);
    }
    std::unique_ptr<FileReader> OpenRead(const std::u16string& path, Share share) override;
    bool Exists(const std::u16string& path) override { return owner_.attached_.count(path) || real_.Exists(path); }
    bool Remove(const std::u16string& path) override { return real_.Remove(path); }
    bool CopyNoOverwrite(const std::u16string& src, const std::u16string& dst) override {
      return real_.CopyNoOverwrite(src, dst);
    }
    bool Move(const std::u16string& src, const std::u16string& dst, bool replace) override {
      return real_.Move(src, dst, replace);
    }
    bool GetTimes(const std::u16string& path, FileTimes* times) override { return real_.GetTimes(path, times); }
    bool OpensFromThreads() const override { return real_.OpensFromThreads(); }
    FileSystem& real() { return real_; }

   private:
    MailInputs& owner_;
    FileSystem& real_;
  };

  // One mail's reports into *found; false, with the mail in failures, when it gives none.
  bool ReadReports(const MailPlace& place, std::string* bytes, std::vector<MailReport>* found,
                   std::vector<triage::TriageFailure>* failures);

  // Report bytes kept between listing and reading; past this they are read again.
  static constexpr size_t kKeptBytes = 256u << 20;

  MailFiles files_;
  std::map<std::u16string, Attached> attached_;
  size_t kept_ = 0;
  std::mutex attached_mutex_;  // guards kept_ and each Attached's bytes while OpenRead runs on several threads
};

}  // namespace vx::mail
