// vxreport ingest and triage --store: reports read once into the store, and
// grouped later from what it keeps, without reading an archive again.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "common/ordered_parallel.h"
#include "common/u16.h"
#include "report/display_text.h"
#include "report/reader_threads.h"
#include "report/report.h"
#include "mail/mail_reader.h"
#include "store/store.h"

namespace vx::store {
namespace {

namespace fs = std::filesystem;

// Reports (or mails) per transaction: few commits and syncs of the archives
// (each waits on the disk), and little lost to a kill.
constexpr size_t kBatch = 1024;
// Results a reading thread may run ahead of the store's thread: enough to go
// on through a batch's commit (tens of milliseconds) and past a slow report.
// Few bytes each in a folder: only archives up to kLandedByStore keep their
// bytes in a result. A server's archives go in the rows, so each result holds
// its bytes there, and fewer wait.
constexpr size_t kReadAhead = 64, kReadAheadWithBytes = 8;
// In a folder the store's thread writes the archive files of a result (a file,
// or a mail's reports) up to this many bytes, the reading thread the rest. While
// a batch's files sync, writing a new file can wait for the disk (its inode's
// block is being written out): on the store's thread the other threads read on
// meanwhile, where a reading thread's wait held every core up. What is past it is
// written where it was read, so that waiting results never hold more than
// kReadAhead times this per thread, however large or many a mail's reports.
constexpr size_t kLandedByStore = 256u << 10;

// What a reading thread did with one report for the store's thread.
struct Reading {
  std::string sha;        // "" when the store's thread hashes it (one thread)
  bool analyzed = false;  // row was made: the store did not know the report
  StoredReport row;
  bool landed = false;    // its file is written (a store in a folder): its bytes are let go
  std::string land_error;
  bool asked = false;     // whether the store knew it was asked (not while a batch committed)
  uint64_t asked_at = 0;  // the store's commits when it was asked
};

// One mail's reports as a reading thread leaves them for the store's thread.
struct ReadMailReports {
  struct One {
    std::u16string name;
    mail::MailReport report;
    Reading reading;
  };
  std::vector<One> reports;
  std::vector<triage::TriageFailure> failures;
};

// An archive file as a reading thread leaves it for the store's thread.
struct ReadArchive {
  bool opened = false;
  bool read = false;
  std::string bytes;
  Reading reading;
};

// What the store keeps of one archive's bytes.
// scratch: the buffer a dump is read into, kept between reports (a new one per
// report cost more in memory faults than reading the report itself).
StoredReport Analyze(const std::string& bytes, const AnsiDecoder& decoder, const report::SignatureOptions& options,
                     report::ScratchBuffer* scratch) {
  StoredReport row;
  row.size = bytes.size();
  report::MemorySource source(bytes);
  report::Report report;
  report::Signature sig;
  report::CrashStack stack;
  uint32_t when = 0;
  if (!report::ReadReport(source, decoder, &report, &row.failure, scratch) ||
      !report::SignatureOf(report, &sig, &when, &row.failure, options, &stack)) {
    return row;
  }
  row.failure.clear();
  if (!report.EntriesIntact()) row.damage = report.FirstFault();
  row.has_exception = sig.has_exception;
  row.code = sig.code;
  const report::Minidump& dump = report.dumps.front().dump;
  row.exception_address = dump.exception ? dump.exception->address : 0;
  row.version = sig.version;
  row.dump_time = when;
  if (!stack.frames.empty()) row.stack = StackText(stack);
  row.signature = sig.text;
  row.signature_key = sig.key;
  for (const std::string& f : sig.frames) row.frames += f + "\n";
  return row;
}

// The name an archive file came under.
std::string ShortName(const std::u16string& path) { return ToUtf8(fs::path(path).filename().u16string()); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// One ingest's reports on their way into the store: landed one at a time,
// their rows committed in batches (with how far an IMAP mailbox was read).
class Ingester {
 public:
  Ingester(Store& store, const std::u16string& folder, const AnsiDecoder& decoder,
           const report::SignatureOptions& options, report::CliOutput* o, int* code)
      : store_(store), folder_(folder), decoder_(decoder), options_(options), o_(o), code_(*code) {}

  // Taken around every use of the store's database, which reading threads
  // share to ask whether a report is known; files land without it.
  std::mutex database;

  // One archive's bytes, under the name it came with, with its mail's facts (null for a file).
  void Take(const std::string& bytes, const std::string& name, const triage::MailFacts* facts) {
    Take(bytes, Sha256Hex(bytes), nullptr, name, facts);
  }
  // The same with its SHA-256 known, and its row when a reading thread made it
  // already (null: made here, if the report is new).
  // landed: a reading thread wrote the archive's file already (a store in a folder).
  // asked_at: a reading thread asked the database (Known) already, with this
  // many batches committed, and analysed the report only when it was not there.
  // The database is asked again only when a batch of this run committed since
  // (it may hold the same report from another mail); another ingest's rows
  // meanwhile are kept once by the rows' INSERT OR IGNORE all the same.
  void Take(const std::string& bytes, const std::string& sha, StoredReport* analyzed, const std::string& name,
            const triage::MailFacts* facts, bool landed = false, const uint64_t* asked_at = nullptr) {
    const bool asked = asked_at && (!analyzed || *asked_at == commits_);
    const bool stored = pending_.count(sha) || syncing_shas_.count(sha) || (asked ? !analyzed : Known(sha));
    if (stored) {
      ++known;
    } else {
      StoredReport row = analyzed ? std::move(*analyzed) : Analyze(bytes, decoder_, options_, &scratch_);
      if (scratch_ && scratch_->capacity() > report::kKeptScratch) scratch_.reset();
      row.sha256 = sha;
      row.name = name;
      // The file first: a row never names an archive that is not on disk.
      std::string error;
      if (!landed && !store_.LandArchive(sha, bytes, &error)) {
        o_->err += "vxreport: " + error + "\n";
        code_ = report::kExitDamaged;
        return;
      }
      pending_.insert(sha);
      rows_.push_back(std::move(row));
      ++added;
    }
    if (facts) links_.push_back({sha, name, *facts});
    // While the last batch's files still sync, this batch grows (up to four
    // batches) rather than have the store's thread wait for the disk.
    const size_t batch = std::max(rows_.size(), links_.size());
    if ((batch >= kBatch && (!sync_.valid() || Synced())) || batch >= 4 * kBatch ||
        store_.StagedBytes() >= kBatchBytes) {
      Flush();
    } else if (Synced()) {
      Finish();  // rows committed as soon as their files are on disk
    }
  }
  // A report a reading thread read (ReadOnThread), on the store's thread.
  void Take(std::string* bytes, Reading& r, const std::string& name, const triage::MailFacts* facts) {
    if (!r.land_error.empty()) {
      o_->err += "vxreport: " + r.land_error + "\n";
      code_ = report::kExitDamaged;
      return;
    }
    Take(*bytes, r.sha, r.analyzed ? &r.row : nullptr, name, facts, r.landed, r.asked ? &r.asked_at : nullptr);
  }
  void Fail(Store::MailFailure failure) {
    failures_.push_back(std::move(failure));
    if (failures_.size() >= kBatch) Flush();
  }
  // Hands what is pending to the store; the mark goes with it. In a folder the
  // batch's archives sync to disk on a thread of their own while the next batch
  // is read (a sync waits for the disk as long as reading a batch takes), and
  // its rows commit after that, at the next Flush or at Finish. A server takes
  // the batch at once. False when the store refused a batch.
  bool Flush(const Store::ImapMark* mark = nullptr) {
    bool ok = Finish();
    Batch batch{std::move(rows_), std::move(links_), std::move(failures_), std::nullopt};
    if (mark) batch.mark = *mark;
    std::unordered_set<std::string> shas = std::move(pending_);
    rows_.clear();
    pending_.clear();
    links_.clear();
    failures_.clear();
    if (!store_.InFolder()) return Commit(std::move(batch), false) && ok;
    syncing_ = std::move(batch);
    syncing_shas_ = std::move(shas);
    sync_ = store_.SyncLandedArchives();
    return ok;
  }
  bool Known(const std::string& sha) {
    std::lock_guard<std::mutex> hold(database);
    return store_.Has(sha);
  }
  // For a reading thread: false when the store's thread holds the database (a
  // batch commits), so the reader goes on and the store's thread asks later.
  // asked_at: where the count of this run's committed batches is left.
  bool TryKnown(const std::string& sha, uint64_t* asked_at, bool* stored) {
    std::unique_lock<std::mutex> hold(database, std::try_to_lock);
    if (!hold) return false;
    *asked_at = commits_;
    *stored = store_.Has(sha);
    return true;
  }
  bool Synced() const {
    return sync_.valid() && sync_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Commits the batch whose archives are syncing, once they are on disk.
  bool Finish() {
    if (!sync_.valid()) return true;
    const std::string error = sync_.get();
    bool ok = error.empty();
    if (ok) {
      ok = Commit(std::move(*syncing_), true);
    } else {
      Refused(error);
    }
    syncing_.reset();
    syncing_shas_.clear();
    return ok;
  }
  size_t Pending() const { return rows_.size() + links_.size() + failures_.size(); }

  size_t added = 0, known = 0;

 private:
  static constexpr size_t kBatchBytes = 64u << 20;   // a server's archives held for one batch

  struct Batch {
    std::vector<StoredReport> rows;
    std::vector<Store::MailLink> links;
    std::vector<Store::MailFailure> failures;
    std::optional<Store::ImapMark> mark;
  };
  bool Commit(Batch batch, bool synced) {
    std::string error;
    bool ok;
    {
      std::lock_guard<std::mutex> hold(database);
      ok = store_.Add(std::move(batch.rows), std::move(batch.links), std::move(batch.failures),
                      batch.mark ? &*batch.mark : nullptr, &error, synced);
      ++commits_;
    }
    if (!ok) Refused(error);
    return ok;
  }
  void Refused(const std::string& error) {
    o_->err += "vxreport: " + report::DisplayText(folder_) + ": cannot store: " + error + "\n";
    code_ = report::kExitDamaged;
  }

  Store& store_;
  const std::u16string& folder_;
  const AnsiDecoder& decoder_;
  const report::SignatureOptions& options_;
  report::CliOutput* o_;
  int& code_;
  std::vector<StoredReport> rows_;
  std::unordered_set<std::string> pending_;  // the SHA-256 of rows_, each looked for once a report
  std::vector<Store::MailLink> links_;
  std::vector<Store::MailFailure> failures_;
  report::ScratchBuffer scratch_;
  // The batch whose archives are syncing, its rows not yet committed.
  std::optional<Batch> syncing_;
  std::unordered_set<std::string> syncing_shas_;
  std::future<std::string> sync_;
  // Batches committed (or refused) so far: written on the store's thread under
  // the database's lock, read there freely.
  uint64_t commits_ = 0;
};

// On a reading thread: the report's hash, its row when the store does not know
// it, and (a store in a folder, once its result holds kLandedByStore bytes in
// *held) its file landed, so that its bytes need not wait for the store's thread.
void ReadOnThread(std::string* bytes, Store& store, Ingester& in, const AnsiDecoder& decoder,
                  report::ReaderThreads& readers, size_t worker, size_t* held, Reading* r) {
  r->sha = Sha256Hex(*bytes);
  bool known = false;
  r->asked = in.TryKnown(r->sha, &r->asked_at, &known);
  if (known) {
    std::string().swap(*bytes);  // a row names it: the store's thread needs no bytes
    return;
  }
  r->row = Analyze(*bytes, decoder, readers.Options(worker), readers.Scratch(worker));
  readers.Trim(worker);
  r->analyzed = true;
  if (!store.InFolder()) return;
  if (*held + bytes->size() <= kLandedByStore) {
    *held += bytes->size();
  } else if (store.LandArchive(r->sha, *bytes, &r->land_error)) {
    r->landed = true;
    std::string().swap(*bytes);  // freed by the thread that made it
  }
}

// Exit code of an IMAP mailbox that could not be read to its end.
int ImapExitCode(mail::ImapFault fault) {
  return fault == mail::ImapFault::kLogin || fault == mail::ImapFault::kMailbox ? report::kExitRefused
                                                                                 : report::kExitServer;
}

// Reads one IMAP mailbox's mails that the store has not seen into it; the
// mark (UIDVALIDITY, last UID) is committed with each batch, so a failure
// midway keeps what was read and the next run goes on from there.
int IngestImap(const std::u16string& operand, const mail::ImapSettings& settings, Store& store, Ingester& in,
               size_t* mails, size_t* without_report, report::CliOutput* o) {
  const std::string text = ToUtf8(operand);
  mail::ImapUrl url;
  std::string error;
  if (!mail::ParseImapUrl(text, &url, &error)) {
    o->err += "vxreport: " + error + "\n";
    return report::kExitUsage;
  }
  const std::string mailbox = url.Text();
  const std::string shown = report::DisplayText(FromUtf8(mailbox));
  mail::ImapFault fault = mail::ImapFault::kNone;
  mail::ImapMailboxState state;
  std::unique_ptr<mail::ImapSession> session = mail::ImapSession::Open(url, settings, &fault, &error);
  if (!session || !session->Examine(&state, &fault, &error)) {
    o->err += "vxreport: " + shown + ": " + report::DisplayText(FromUtf8(error)) + "\n";
    return ImapExitCode(fault);
  }
  Store::ImapMark mark;
  const bool known = store.ImapState(mailbox, &mark);
  if (known && mark.uid_validity != state.uid_validity) {
    // The server renumbered the mailbox: every mail again; the store keeps each report and mail once.
    o->out += shown + ": the mailbox's UIDVALIDITY changed: its mails are read again\n";
    mark.last_uid = 0;
  }
  mark.mailbox = mailbox;
  mark.uid_validity = state.uid_validity;
  size_t since_flush = 0;
  bool stored = true;
  const bool fetched = session->FetchAfter(
      mark.last_uid, mail::kMaxMailBytes,
      [&](uint32_t uid, std::string&& bytes, bool too_large) {
        ++*mails;
        const std::string source = mailbox + ";UID=" + std::to_string(uid);
        std::vector<mail::MailReport> reports;
        std::string reason;
        if (too_large) reason = "larger than " + std::to_string(mail::kMaxMailBytes >> 20) + " MiB";
        else if (mail::ReadMail(bytes, &reports, &reason) && reports.empty()) reason = "no report attached";
        if (!reason.empty()) {
          ++*without_report;
          o->err += "vxreport: " + report::DisplayText(FromUtf8(source)) + ": " + reason + "\n";
          in.Fail({source, reason, Sha256Hex(too_large ? source : bytes)});
        }
        for (const mail::MailReport& r : reports) in.Take(r.bytes, ToUtf8(r.name), r.facts.get());
        mark.last_uid = std::max(mark.last_uid, uid);
        if (++since_flush >= kBatch || in.Pending() == 0) {
          since_flush = 0;
          stored = in.Flush(&mark);
        }
        return stored;
      },
      &fault, &error);
  // What was read to its end is kept, and marked read, whatever ended the fetch.
  if (stored) stored = in.Flush(&mark);
  stored = in.Finish() && stored;
  if (!fetched) {
    o->err += "vxreport: " + shown + ": " + report::DisplayText(FromUtf8(error)) + " (after UID " +
              std::to_string(mark.last_uid) + "; what came before is stored, the next ingest goes on from there)\n";
    return ImapExitCode(fault);
  }
  return stored ? report::kExitOk : report::kExitDamaged;
}

}  // namespace

int DeskStore::Ingest(const std::vector<std::u16string>& operands, const report::CliEnvironment& environment,
                      const AnsiDecoder& decoder, const report::SignatureOptions& options, report::CliOutput* o) {
  std::u16string folder = environment.store;
  std::vector<std::u16string> inputs, mailboxes;
  mail::ImapSettings imap = imap_;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (operands[i] == u"--store" && i + 1 < operands.size()) folder = operands[++i];
    else if (operands[i] == u"--ca-file" && i + 1 < operands.size()) imap.ca_file = ToUtf8(operands[++i]);
    else if (mail::IsImapUrl(ToUtf8(operands[i]))) mailboxes.push_back(operands[i]);
    else inputs.push_back(operands[i]);
  }
  if (folder.empty() || (inputs.empty() && mailboxes.empty())) {
    o->err += folder.empty() ? "vxreport: ingest needs a store: --store DIR or VXREPORT_STORE\n"
                             : "vxreport: ingest needs an input: archives, folders, mail or an IMAP mailbox\n";
    return report::kExitUsage;
  }
  std::string error;
  if (!LoadSha256(&error)) {
    o->err += "vxreport: " + error + "\n";
    return report::kExitDamaged;
  }
  std::unique_ptr<Store> store = Store::Open(folder, true, &error);
  if (!store) {
    o->err += "vxreport: " + error + "\n";
    return IsServerStore(folder) ? report::kExitServer : report::kExitDamaged;
  }
  std::unique_ptr<IngestLock> lock;
  size_t orphans = 0;
  if (store->InFolder()) {
    lock = std::make_unique<IngestLock>(folder);
    if (!lock->ok()) {
      o->err += "vxreport: " + report::DisplayText(folder) + ": cannot take the store's lock\n";
      return report::kExitDamaged;
    }
    orphans = lock->alone() ? store->RemoveOrphans() : 0;
    lock->Share();
  }

  std::vector<std::u16string> files;
  std::vector<triage::TriageFailure> mail_failures, unreadable_names;
  size_t missing = 0;
  // The mails are listed now and read after the archives, a few at a time: their
  // reports go into the store as they are read, none kept in memory meanwhile.
  std::vector<mail::MailPlace> mails;
  if (mail_ && !inputs.empty()) mails = mail_->TakeMail(&inputs, &mail_failures);
  if (!inputs.empty()) report::CollectInputs(inputs, &files, &unreadable_names, o, &missing);
  FileSystem& reader = mail_ ? mail_->Files() : NativeFileSystem();

  int code = missing ? report::kExitUsage : report::kExitOk;
  Ingester in(*store, folder, decoder, options, o, &code);
  size_t unreadable = unreadable_names.size();
  for (const triage::TriageFailure& f : unreadable_names) {
    o->err += "vxreport: " + report::DisplayText(f.path) + ": " + f.reason + "\n";
    code = report::kExitDamaged;
  }
  // Archive files are read, hashed and analysed on every core; the store sees
  // them one at a time, in the files' order, on this thread. A reading thread
  // asks the store whether a report is known (so a folder ingested again is not
  // analysed again), under the lock of the store's database (Ingester::TryKnown).
  const size_t ahead = store->InFolder() ? kReadAhead : kReadAheadWithBytes;
  report::ReaderThreads readers(reader, environment.threads, files.size(), options);
  OrderedParallelMap<ReadArchive>(
      files.size(), readers.size(), readers.size() * ahead,
      [&](size_t i, size_t worker) {
        ReadArchive a;
        std::unique_ptr<report::FileSource> source = report::FileSource::Open(reader, files[i]);
        a.opened = source != nullptr;
        a.read = source && source->size() <= kMaxArchiveBytes;
        if (a.read) {
          a.bytes.resize(static_cast<size_t>(source->size()));
          a.read = source->ReadAt(0, a.bytes.data(), a.bytes.size());
        }
        if (!a.read || readers.size() == 1) return a;
        size_t held = 0;
        ReadOnThread(&a.bytes, *store, in, decoder, readers, worker, &held, &a.reading);
        return a;
      },
      [&](size_t i, ReadArchive a) {
        if (!a.read) {
          o->err += "vxreport: " + report::DisplayText(files[i]) +
                    (a.opened ? ": cannot read, or larger than " + std::to_string(kMaxArchiveBytes >> 20) + " MiB\n"
                              : ": cannot open\n");
          ++unreadable;
          code = report::kExitDamaged;
          return;
        }
        if (a.reading.sha.empty()) in.Take(a.bytes, ShortName(files[i]), nullptr);
        else in.Take(&a.bytes, a.reading, ShortName(files[i]), nullptr);
      });
  // Mails likewise: read, hashed and analysed on every core, stored in their order.
  size_t mail_reports = 0;
  if (mail_ && !mails.empty()) {
    report::ReaderThreads mail_readers(mail_->Files(), environment.threads, mails.size(), options);
    OrderedParallelMap<ReadMailReports>(
        mails.size(), mail_readers.size(), mail_readers.size() * ahead,
        [&](size_t i, size_t worker) {
          ReadMailReports m;
          std::string bytes;
          std::vector<std::pair<std::u16string, mail::MailReport>> named;
          mail_->ReadNamedReports(mails[i], &bytes, &named, &m.failures);
          size_t held = 0;
          for (auto& [name, r] : named) {
            ReadMailReports::One one{std::move(name), std::move(r), {}};
            if (mail_readers.size() > 1) {
              ReadOnThread(&one.report.bytes, *store, in, decoder, mail_readers, worker, &held, &one.reading);
            }
            m.reports.push_back(std::move(one));
          }
          return m;
        },
        [&](size_t, ReadMailReports m) {
          mail_failures.insert(mail_failures.end(), std::make_move_iterator(m.failures.begin()),
                               std::make_move_iterator(m.failures.end()));
          for (ReadMailReports::One& one : m.reports) {
            ++mail_reports;
            const std::string name = ToUtf8(one.name);
            if (one.reading.sha.empty()) in.Take(one.report.bytes, name, one.report.facts.get());
            else in.Take(&one.report.bytes, one.reading, name, one.report.facts.get());
          }
        });
  }
  for (const triage::TriageFailure& f : mail_failures) in.Fail({ToUtf8(f.path), f.reason, ""});
  in.Flush();
  in.Finish();
  size_t inputs_read = files.size() + mail_reports + unreadable_names.size() + mail_failures.size();
  size_t without_report = mail_failures.size();
  for (const std::u16string& mailbox : mailboxes) {
    code = std::max(code, IngestImap(mailbox, imap, *store, in, &inputs_read, &without_report, o));
  }
  o->out += std::to_string(inputs_read) + " inputs: " + std::to_string(in.added) + " new reports stored, " +
            std::to_string(in.known) + " already stored, " + std::to_string(without_report) +
            " mails without a readable report, " + std::to_string(unreadable) + " unreadable";
  if (orphans) o->out += "; " + std::to_string(orphans) + " files of unfinished ingests removed";
  o->out += "\n";
  for (const triage::TriageFailure& f : mail_failures) {
    o->err += "vxreport: " + report::DisplayText(f.path) + ": " + f.reason + "\n";
  }
  return code;
}

int DeskStore::Triage(const std::u16string& folder, const report::SignatureOptions& options,
                      triage::TriageResult* result, std::string* error) {
  // As ingest says it: a server that cannot be reached or read is worth trying again.
  const int failed = IsServerStore(folder) ? report::kExitServer : report::kExitDamaged;
  std::unique_ptr<Store> store = Store::Open(folder, false, error);
  if (!store) return failed;
  triage::TriageGrouping grouping(options.symbols != nullptr);
  bool mail = false;
  std::vector<stackwalk::Frame> frames;
  std::vector<report::DumpModule> modules;
  const bool read = store->ForEachReport(
      [&](const StoredReport& r, std::shared_ptr<const triage::MailFacts> facts) {
        grouping.Count();
        mail = mail || facts;
        const std::u16string path = store->ArchivePath(r.sha256);
        if (!r.failure.empty()) {
          grouping.Fail(path, r.failure);
          return;
        }
        report::Signature sig;
        sig.has_exception = r.has_exception;
        sig.code = r.code;
        sig.version = r.version;
        if (r.stack.empty()) {
          sig.text = r.signature;
          sig.key = r.signature_key;
          sig.frames = Lines(r.frames);
        } else if (ParseStackText(r.stack, &frames, &modules)) {
          // Named now, by the symbol files at hand: the stored frames are the walk's, unnamed.
          report::CrashStack stack;
          report::NameFrames(frames, modules, r.has_exception ? std::optional<uint64_t>(r.exception_address)
                                                              : std::nullopt,
                             options.symbols, &stack);
          report::StackSignatureOf(stack, r.code, options, &sig);
        } else {
          grouping.Fail(path, "the store's stack of this report is damaged");
          return;
        }
        if (!r.damage.empty()) grouping.Fail(path, r.damage + "; grouped by its dump all the same");
        grouping.Add(path, std::move(sig), r.dump_time, std::move(facts));
      },
      error);
  if (!read) return failed;
  const bool failures_read = store->ForEachMailFailure(
      [&](const Store::MailFailure& f) {
        grouping.Count();
        grouping.Fail(FromUtf8(f.source), f.reason);
        mail = true;
      },
      error);
  if (!failures_read) return failed;
  *result = grouping.Finish();
  result->mail = result->mail || mail;
  return report::kExitOk;
}

}  // namespace vx::store
