// The desk's store of reports: every archive once, keyed by the SHA-256 of its
// bytes, as a file under the store's folder (archives/ab/<sha256>.vxc) and a
// row in an SQLite database beside it (store.sqlite), or both in a PostgreSQL
// database (postgresql://...: the archive in a table), with what triage needs:
// the signature's parts, the crashing stack's raw frames with their modules'
// identities, the exception, version, dump time, damage, and the mails it came in.
//
// Consistency without a server: an archive file lands (written aside, renamed,
// and the file system synced once per batch) before the transaction that names
// it commits, so a process killed
// in between leaves only a file that no row names; the next ingest that runs
// alone removes such files. Rows are inserted "or ignore" by their key, so two
// ingests at once neither double nor lose a report.
#pragma once

#include <cstdint>
#include <functional>
#include <atomic>
#include <future>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "report/cli.h"
#include "report/dump_stack.h"

#include "mail/imap_client.h"
#include "mail/mail_inputs.h"

namespace vx::store {

class SqlDatabase;
class SqlStatement;

// The store's layout as this vxreport writes it. A store of an older version is
// upgraded in place when opened; a newer one is refused.
constexpr int kSchemaVersion = 2;
// Archives larger than this are not stored (a report is tens of kilobytes; the
// largest dump a sender packs stays far below).
constexpr uint64_t kMaxArchiveBytes = 256u << 20;

// Loads the SHA-256 of OpenSSL's libcrypto once; false with the reason when it cannot be.
bool LoadSha256(std::string* error);
// Lower-case hex SHA-256 of bytes; throws what LoadSha256 says when libcrypto cannot be loaded.
std::string Sha256Hex(std::string_view bytes);

// The crashing stack as the store keeps it: one line per module that a frame
// lies in ("m BASE SIZE TIMESTAMP GUID|- AGE PATH", hex numbers, the path with
// '%', CR and LF percent-encoded) and one per walk frame ("f PC TRUST").
std::string StackText(const report::CrashStack& stack);
// False when the text is not such a stack (a damaged store).
bool ParseStackText(std::string_view text, std::vector<stackwalk::Frame>* frames,
                    std::vector<report::DumpModule>* modules);

struct StoredReport {
  std::string sha256;
  uint64_t size = 0;
  std::string name;     // the name it first came under (a file's name, a mail attachment's)
  std::string failure;  // why it groups nowhere ("" when its dump reads)
  std::string damage;   // a damaged entry beside a dump that reads
  bool has_exception = false;
  uint32_t code = 0;
  uint64_t exception_address = 0;
  std::string version;
  uint32_t dump_time = 0;
  std::string stack;      // StackText, "" when the signature has no stack
  std::string signature;  // as made at ingest; the one used where there is no stack
  std::string signature_key;
  std::string frames;  // the top frames at ingest, one a line
};

// Whether a store operand names a PostgreSQL server rather than a folder.
bool IsServerStore(std::u16string_view where);

class Store {
 public:
  // Opens (with create, makes) the store in a folder or on a server; null with a
  // reason when it cannot be opened or its schema is newer than this program's.
  static std::unique_ptr<Store> Open(const std::u16string& where, bool create, std::string* error);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Where the archive of this SHA-256 lies (on a server: the URL and the archive's name).
  std::u16string ArchivePath(const std::string& sha256) const;
  bool Has(const std::string& sha256);
  // Writes the archive's file, in place of one of that name that may be there
  // (a server keeps it for the next Add, which stores it with its row); false with a reason.
  // In a folder, several threads may land archives at once.
  bool LandArchive(const std::string& sha256, std::string_view bytes, std::string* error);
  // The bytes of archives waiting for the next Add.
  size_t StagedBytes() const;
  // Whether the archives are files in a folder (so ingests lock it and remove orphans).
  bool InFolder() const { return !folder_.empty(); }

  // Rows, each batch in one transaction; false with the database's reason.
  struct MailLink {
    std::string sha256;
    std::string attachment;
    triage::MailFacts facts;
  };
  struct MailFailure {
    std::string source;
    std::string reason;
    std::string mail_sha256;  // an IMAP mail's: the same mail under another UID is the same failure
  };
  // How far an IMAP mailbox has been read: stored with the batch that read it.
  struct ImapMark {
    std::string mailbox;  // ImapUrl::Text()
    uint32_t uid_validity = 0;
    uint32_t last_uid = 0;
  };
  // archives_synced: the batch's archive files were synced already (SyncLandedArchives).
  bool Add(std::vector<StoredReport> reports, std::vector<MailLink> mails, std::vector<MailFailure> failures,
           const ImapMark* mark, std::string* error, bool archives_synced = false);
  // Starts syncing the archive files landed so far to disk on a thread of its
  // own; the future holds the reason it failed, or nothing.
  std::future<std::string> SyncLandedArchives();
  // The mailbox's mark as stored; false when it was never read.
  bool ImapState(const std::string& mailbox, ImapMark* mark);

  // Removes archive files that no row names and leftovers of writes never
  // finished; only while no other ingest runs (see IngestLock). Returns how many.
  size_t RemoveOrphans();

  // Every stored report in the order stored, with the newest mail it came in (null when none).
  bool ForEachReport(const std::function<void(const StoredReport&, std::shared_ptr<const triage::MailFacts>)>& each,
                     std::string* error);
  bool ForEachMailFailure(const std::function<void(const MailFailure&)>& each, std::string* error);

  ~Store();
 private:
  Store();
  bool AddOnce(const std::vector<StoredReport>& reports, const std::vector<MailLink>& mails,
               const std::vector<MailFailure>& failures, const ImapMark* mark);

  // Syncs the file system of the archives landed since the last sync.
  bool SyncArchives(std::string* error);
  static bool SyncFolder(const std::string& folder, std::string* error);
  // Copies the committed WAL into the database through a connection of its own.
  void CheckpointAside();

  std::string folder_;  // UTF-8, the native file names; "" for a server
  std::u16string archives_;  // the folder of the archives' folders, with its separator (ArchivePath)
  std::string url_;     // a server's URL (never with a password)
  std::unique_ptr<SqlDatabase> db_;
  std::vector<std::pair<std::string, std::string>> staged_;  // a server's archives for the next Add
  std::unique_ptr<SqlStatement> has_;                         // Has's query
  std::mutex dirs_mutex_;                                     // LandArchive runs on reading threads
  std::set<std::string> made_dirs_;                           // archive folders known to exist
  std::atomic<bool> unsynced_{false};  // archive files landed that are not synced yet
  // Used by one sync thread at a time (SyncLandedArchives); closed before db_,
  // so that db_'s close, the last, empties the WAL.
  std::unique_ptr<SqlDatabase> checkpointer_;
};

// Ingests hold the store's lock shared; one that gets it alone first (no other
// ingest runs, none can have landed a file whose row is still to come) may
// remove orphans. Released when destroyed.
class IngestLock {
 public:
  explicit IngestLock(const std::u16string& folder);
  ~IngestLock();
  IngestLock(const IngestLock&) = delete;
  IngestLock& operator=(const IngestLock&) = delete;
  bool alone() const { return alone_; }
  // Lets other ingests in once the orphans are gone.
  void Share();
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool alone_ = false;
};

// vxreport ingest and triage --store.
class DeskStore final : public report::StoreSource {
 public:
  // imap: the password (from the environment; "" for ~/.netrc) of IMAP inputs.
  explicit DeskStore(mail::MailInputs* mail, mail::ImapSettings imap = {}) : mail_(mail), imap_(std::move(imap)) {}
  int Ingest(const std::vector<std::u16string>& operands, const report::CliEnvironment& environment,
             const AnsiDecoder& decoder, const report::SignatureOptions& options,
             report::CliOutput* o) override;
  int Triage(const std::u16string& store, const report::SignatureOptions& options, triage::TriageResult* result,
              std::string* error) override;

 private:
  mail::MailInputs* mail_;
  mail::ImapSettings imap_;
};

}  // namespace vx::store
