/*
 * Keeps crash reports, their mails and their archives in a folder with an SQLite file or on a
 * PostgreSQL server, behind one SqlDatabase interface. Reports are keyed by the SHA-256 of their
 * bytes. LandArchive comes first and Add second: in a folder the archive file is written and
 * synced before the row that names it commits, while for a server the archive waits in staged_ and
 * goes into the same transaction as its row. A stack is stored as lines of text that StackText
 * writes and ParseStackText checks and reads back. IngestLock tells an ingest whether it is alone
 * in a folder.
 */
#include "store/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <ctime>
#include <system_error>

#include "common/dynamic_library.h"
#include "common/u16.h"
#include "report/display_text.h"
#include "store/sql.h"

namespace vx::store {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxStackLines = 4096;  // a stored stack has at most 64 frames and their modules
constexpr int kBatchTries = 5;           // a batch that lost a deadlock to another ingest runs again

// Lowercase without leading zeros: 10 gives "a" and 0 gives "0".
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

bool ParseHex(std::string_view text, uint64_t* value) {
  // Sixteen digits fill 64 bits, so the shift below cannot lose any.
  if (text.empty() || text.size() > 16) return false;
  *value = 0;
  for (const char c : text) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // The value may already hold the digits before the bad one; callers use it only on true.
    if (d < 0) return false;
    *value = *value << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

// A stored path must stay on one line, so LF and CR are escaped, and "%" itself so that
// UnescapePath can tell them apart: "50%" becomes "50%25". Spaces stay, because the path is the
// last field of its line.
std::string EscapePath(const std::string& path) {
  std::string o;
  for (const char c : path) {
    if (c == '%') o += "%25";
    else if (c == '\n') o += "%0A";
    else if (c == '\r') o += "%0D";
    else o += c;
  }
  return o;
}

std::string UnescapePath(std::string_view text) {
  std::string o;
  for (size_t i = 0; i < text.size(); ++i) {
    uint64_t byte = 0;
    // Needs two characters after the "%". One without two hex digits behind it is kept as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size() && ParseHex(text.substr(i + 1, 2), &byte)) {
      o += static_cast<char>(byte);
      i += 2;
    } else {
      o += text[i];
    }
  }
  return o;
}

// A line's fields split at spaces, the last one taking the rest; at most kMostFields.
constexpr size_t kMostFields = 7;
// The views lead into the line that was split, so that text must outlive them.
struct LineFields {
  std::string_view at[kMostFields];
  size_t count = 0;
  size_t size() const { return count; }
  std::string_view operator[](size_t i) const { return at[i]; }
};

// With most = 3, "f 1a2b 2" gives "f", "1a2b" and "2"; "f 1a2b" gives two fields, which the caller
// refuses by the count. most must be from 1 to kMostFields, the size of the array.
LineFields Fields(std::string_view line, size_t most) {
  LineFields fields;
  while (!line.empty() && fields.count + 1 < most) {
    const size_t space = line.find(' ');
    fields.at[fields.count++] = line.substr(0, space);
    if (space == std::string_view::npos) return fields;
    line.remove_prefix(space + 1);
  }
  // The rest is taken whole, spaces included and even when empty, so a module line may end in a
  // path such as "C:\My App\a.dll".
  fields.at[fields.count++] = line;
  return fields;
}

// OpenSSL's SHA-256, loaded the first time a report is keyed (LoadSha256): a
// command that stores nothing starts without libcrypto.
struct {
  // Both stay null until LoadSha256 succeeds; Sha256Hex calls it before each use.
  decltype(&::EVP_Digest) EVP_Digest = nullptr;
  decltype(&::EVP_sha256) EVP_sha256 = nullptr;
} libcrypto;

// The mail's key in the store: its Message-ID, or (for a mail without one) a hash of what it says.
std::string MailKey(const triage::MailFacts& f) {
  // The prefixes keep a Message-ID from ever equalling a hash key.
  if (!f.message_id.empty()) return "id:" + f.message_id;
  // The line feeds mark where a field ends: sender "ab" with subject "c" hashes differently from
  // "a" with "bc".
  return "sha256:" + Sha256Hex(std::to_string(f.date) + '\n' + f.from + '\n' + f.subject + '\n' + f.description);
}

}  // namespace

// Callable ahead of the work, to get the reason as text; Sha256Hex can only throw it.
bool LoadSha256(std::string* error) {
  static LibraryLoad once;
  return once.Load("libcrypto.so.3", "the store keys reports by SHA-256, from libcrypto: ",
                   [](void* lib, std::string* failure) {
                     return LibraryFunction(lib, "EVP_Digest", &libcrypto.EVP_Digest, failure) &&
                            LibraryFunction(lib, "EVP_sha256", &libcrypto.EVP_sha256, failure);
                   },
                   error);
}

std::string Sha256Hex(std::string_view bytes) {
  std::string error;
  if (!LoadSha256(&error)) throw std::runtime_error(error);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  libcrypto.EVP_Digest(bytes.data(), bytes.size(), digest, &size, libcrypto.EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte first: 0x0A gives "0a", so the 32 bytes make 64 characters.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// Writes "m" lines for the modules (base, size, time stamp, GUID, age, path) and then "f" lines
// for the frames (address, trust). One pass gathers both, each in its own string, and a module is
// written once however many frames lie in it. ParseStackText must change together with this.
std::string StackText(const report::CrashStack& stack) {
  std::string modules, frames;
  std::vector<const report::DumpModule*> seen;
  // A number no frame is expected to have, so the first frame is not taken for a repeat.
  size_t last_number = SIZE_MAX;
  for (const report::StackFrame& f : stack.frames) {
    // An inlined call shares its walk frame with its caller: one line per walk frame.
    if (f.number == last_number) continue;
    last_number = f.number;
    frames += "f " + Hex(f.pc) + " " + std::to_string(static_cast<int>(f.trust)) + "\n";
    if (!f.module || std::find(seen.begin(), seen.end(), f.module) != seen.end()) continue;
    seen.push_back(f.module);
    const report::DumpModule& m = *f.module;
    std::string guid = "-";
    if (m.code_view) {
      guid.clear();
      // Digit by digit, since Hex drops leading zeros: 0x0A must give "0a", not "a". The parser
      // counts on 32 characters for the 16 bytes.
      for (const uint8_t b : m.code_view->guid) guid += Hex(b >> 4) + Hex(b & 15);
    }
    modules += "m " + Hex(m.base) + " " + Hex(m.size) + " " + Hex(m.time_stamp) + " " + guid + " " +
               Hex(m.code_view ? m.code_view->age : 0) + " " + EscapePath(ToUtf8(m.path)) + "\n";
  }
  return modules + frames;
}

// Reads what StackText writes and refuses the whole text at the first line that does not fit. On
// false the two vectors may hold the lines before it, so they are not to be used.
bool ParseStackText(std::string_view text, std::vector<stackwalk::Frame>* frames,
                    std::vector<report::DumpModule>* modules) {
  frames->clear();
  modules->clear();
  size_t lines = 0;
  while (!text.empty()) {
    // Bounds the work and memory a damaged or foreign text can cost.
    if (++lines > kMaxStackLines) return false;
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // every line ends with LF
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.rfind("f ", 0) == 0) {
      const LineFields f = Fields(line, 3);
      uint64_t pc = 0, trust = 0;
      // The range check comes before the cast below, so the enum gets only values it has.
      if (f.size() != 3 || !ParseHex(f[1], &pc) || !ParseHex(f[2], &trust) || trust >= stackwalk::kFrameTrustCount) {
        return false;
      }
      stackwalk::Frame frame;
      frame.pc = pc;
      frame.trust = static_cast<stackwalk::FrameTrust>(trust);
      frames->push_back(frame);
    } else if (line.rfind("m ", 0) == 0) {
      const LineFields f = Fields(line, kMostFields);
      uint64_t base = 0, size = 0, time_stamp = 0, age = 0;
      // Seven fields mean that the path is there, though it may be empty. Size, time stamp and age
      // must fit the 32-bit fields they are cast to below.
      if (f.size() != 7 || !ParseHex(f[1], &base) || !ParseHex(f[2], &size) || size > UINT32_MAX ||
          !ParseHex(f[3], &time_stamp) || time_stamp > UINT32_MAX || !ParseHex(f[5], &age) || age > UINT32_MAX ||
          (f[4] != "-" && f[4].size() != 32)) {
        return false;
      }
      report::DumpModule m;
      m.base = base;
      m.size = static_cast<uint32_t>(size);
      m.time_stamp = static_cast<uint32_t>(time_stamp);
      if (f[4] != "-") {
        report::CodeViewId id;
        for (size_t i = 0; i < 16; ++i) {
          uint64_t byte = 0;
          // The length was checked, but each pair must still be hex digits.
          if (!ParseHex(f[4].substr(i * 2, 2), &byte)) return false;
          id.guid[i] = static_cast<uint8_t>(byte);
        }
        id.age = static_cast<uint32_t>(age);
        m.code_view = id;
      }
      m.path = FromUtf8(UnescapePath(f[6]));
      modules->push_back(std::move(m));
    } else {
      return false;
    }
  }
  return true;
}

// The prefix is compared as written, in lowercase; everything else is taken as a folder.
bool IsServerStore(std::u16string_view where) {
  return where.rfind(u"postgresql://", 0) == 0 || where.rfind(u"postgres://", 0) == 0;
}

namespace {

// A server store's URL without what must never be shown, or why it is refused:
// a password on the command line is seen by every user of the machine
// (libpq takes it from PGPASSWORD or ~/.pgpass instead).
bool ServerUrl(const std::string& url, std::string* shown, std::string* error) {
  // The caller has checked the URL with IsServerStore, so "://" is there.
  const size_t scheme = url.find("://") + 3;
  const size_t end = std::min(url.find_first_of("/?", scheme), url.size());
  const size_t at = url.rfind('@', end);
  // Only a colon before the "@" marks a password: "user:pw@host" is refused, while the port in
  // "host:5432" passes.
  const bool user_password = at != std::string::npos && at >= scheme &&
                             url.substr(scheme, at - scheme).find(':') != std::string::npos;
  std::string lower = url;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The lowercase copy has the same length as the URL, so end fits both. Searching from there
  // looks for the parameter after the host part only.
  if (user_password || lower.find("password=", end) != std::string::npos) {
    *error = "a password in the store's URL is refused (every user of the machine sees a command line): "
             "set PGPASSWORD or put it in ~/.pgpass";
    return false;
  }
  *shown = url;
  return true;
}

}  // namespace

// Opens the database, then checks, makes or upgrades its schema in one transaction. Returns null
// with a reason that starts with the store's name; without create, a missing store is an error and
// is not made.
std::unique_ptr<Store> Store::Open(const std::u16string& where, bool create, std::string* error) {
  std::unique_ptr<Store> store(new Store());
  std::string shown = report::DisplayText(where);
  if (IsServerStore(where)) {
    if (!ServerUrl(ToUtf8(where), &store->url_, error)) return nullptr;
    shown = report::DisplayText(FromUtf8(store->url_));
    store->db_ = OpenPostgres(ToUtf8(where), error);
  } else {
    store->folder_ = ToUtf8(where);
    // Joined as the path library joins them, once: triage names every stored report's file.
    store->archives_ = FromUtf8((fs::path(store->folder_) / "archives" / "").string());
    std::error_code ec;
    // A failure here is not looked at: opening the database below then fails and gives the reason.
    if (create) fs::create_directories(fs::path(store->folder_) / "archives", ec);
    const std::string file = (fs::path(store->folder_) / "store.sqlite").string();
    if (!create && !fs::exists(file, ec)) {
      *error = shown + ": no store here (vxreport ingest --store " + shown + " makes one)";
      return nullptr;
    }
    store->db_ = OpenSqlite(file, create, error);
  }
  if (!store->db_) {
    *error = shown + ": " + *error;
    return nullptr;
  }
  SqlDatabase& db = *store->db_;
  // The version is read under the lock, so of two processes opening a new store one makes it and
  // the other finds it made.
  if (!db.Begin() || !db.LockSchema()) {
    *error = shown + ": " + db.Error();
    return nullptr;
  }
  const int64_t found = db.SchemaVersion();
  std::string fault;
  if (found < 0) {
    fault = "cannot read the store's schema version";
  } else if (found > kSchemaVersion) {
    fault = "the store's schema version is " + std::to_string(found) + ", newer than this vxreport's (" +
            std::to_string(kSchemaVersion) + "): use a newer vxreport";
  } else if (found == 0 && !create) {
    fault = "no store here (vxreport ingest --store " + shown + " makes one)";
  } else {
    int64_t version = found;
    // A new SQLite store starts as version 1 and runs through the upgrade loop; a new PostgreSQL
    // store is made as version 2 and needs no step to reach it.
    if (version == 0) {
      if (!db.Exec(db.Schema())) fault = "cannot make the store: " + db.Error();
      version = db.SchemaMadeAs();
    }
    // In place and in the same transaction: a failed step leaves the store as it was.
    for (; version < kSchemaVersion && fault.empty(); ++version) {
      const char* step = db.Upgrade(version);
      if (!step || !db.Exec(step)) fault = "cannot upgrade the store from version " + std::to_string(version) + ": " +
                                           (step ? db.Error() : "no step known");
    }
  }
  // Written only when it changed, so opening an up-to-date store writes nothing.
  if (fault.empty() && found != kSchemaVersion && !db.SetSchemaVersion(kSchemaVersion)) fault = db.Error();
  if (!fault.empty() || !db.Exec("COMMIT")) {
    // Read before the ROLLBACK, because a successful Exec clears the error in SQLite.
    if (fault.empty()) fault = db.Error();
    db.Exec("ROLLBACK");
    *error = shown + ": " + fault;
    return nullptr;
  }
  return store;
}

Store::Store() = default;
Store::~Store() = default;

std::u16string Store::ArchivePath(const std::string& sha) const {
  // A server's archive has no file. This is a name to show, built from the URL that ServerUrl let
  // through.
  if (folder_.empty()) return FromUtf8(url_ + "#" + sha + ".vxc");
  // archives/ab/abcd....vxc; the hash is hex, ASCII.
  std::u16string path = archives_;
  // Enough for two digits, the slash, the hash and ".vxc" (hash length + 7), so the path is
  // allocated once.
  path.reserve(path.size() + 2 * sha.size() + 8);
  const auto add = [&path](std::string_view ascii) {
    for (const char c : ascii) path += static_cast<char16_t>(static_cast<unsigned char>(c));
  };
  add(std::string_view(sha).substr(0, 2));
  path += u'/';
  add(sha);
  return path + u".vxc";
}

// False also when the query fails. Add ignores a report already stored, so a wrong "no" costs work
// but makes no second row.
bool Store::Has(const std::string& sha) {
  // Asked once a report: prepared once.
  if (!has_) has_ = db_->Prepare("SELECT 1 FROM reports WHERE sha256 = ?");
  if (!has_) return false;
  const bool found = has_->Text(1, sha).Next() == 1;
  // Ends the query, so a server's connection is free for the next statement.
  has_->Reset();
  return found;
}

// Call it before the Add of the report's row. In a folder the bytes go to a file of another name
// that is renamed when complete, so the final name never shows half an archive.
bool Store::LandArchive(const std::string& sha, std::string_view bytes, std::string* error) {
  if (folder_.empty()) {  // a server keeps the archive in the transaction of its row
    staged_.emplace_back(sha, std::string(bytes));
    return true;
  }
  const std::string target = ToUtf8(ArchivePath(sha));
  // 256 folders (archives/00 to ff): each made, or found made, once a run.
  {
    std::lock_guard<std::mutex> hold(dirs_mutex_);
    // insert says true only the first time a prefix is seen. Should making the folder fail, the
    // open below fails too and reports it.
    if (made_dirs_.insert(sha.substr(0, 2)).second) {
      std::error_code ec;
      fs::create_directories(fs::path(target).parent_path(), ec);
    }
  }
  // Not looked for first: a file of this name is there only when an ingest was
  // killed before its row or another ingest lands it now, and the rename below
  // puts the same bytes in its place at once (a look before each write cost
  // more than the rare write it saves).
  static const std::string pid = std::to_string(getpid());
  // The process id keeps two ingests apart and the counter two writes of one process, so names
  // look like "<hash>.vxc.4711.0.part".
  static std::atomic<unsigned> counter{0};
  const std::string part = target + "." + pid + "." + std::to_string(counter++) + ".part";
  const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool written = fd >= 0;
  // write may take fewer bytes than asked, so it goes on from where it stopped. Empty bytes skip
  // the loop and make an empty file.
  for (size_t at = 0; written && at < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    written = n > 0;
    if (written) at += static_cast<size_t>(n);
  }
  // On disk before the row that names it commits: Add syncs the file system once
  // for its batch (a sync per file made ingest ten times slower).
  if (fd >= 0) written = close(fd) == 0 && written;
  if (!written || rename(part.c_str(), target.c_str()) != 0) {
    unlink(part.c_str());
    *error = "cannot write " + target + ": " + std::strerror(errno);
    return false;
  }
  // Tells the next SyncArchives or SyncLandedArchives that there is something to sync.
  unsynced_ = true;
  return true;
}

bool Store::SyncFolder(const std::string& folder, std::string* error) {
  const int fd = open((fs::path(folder) / "archives").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // syncfs writes out the whole file system the folder is on, so one call covers every file of the
  // batch.
  const bool synced = fd >= 0 && syncfs(fd) == 0;
  if (!synced) *error = "cannot sync the archives of " + folder + ": " + std::strerror(errno);
  if (fd >= 0) close(fd);
  return synced;
}

bool Store::SyncArchives(std::string* error) {
  if (!unsynced_) return true;
  // A failed sync leaves the mark set, and the next call tries again.
  unsynced_ = !SyncFolder(folder_, error);
  return !unsynced_;
}

// Syncs on another thread while the ingest reads on. The future gives an empty string on success,
// else the reason; the caller must wait for it before passing archives_synced to Add. The task
// uses the Store and its checkpointer_ without a lock, so the Store must outlive it and one task
// should end before the next starts.
std::future<std::string> Store::SyncLandedArchives() {
  if (!unsynced_) {
    std::promise<std::string> nothing;
    nothing.set_value(std::string());
    return nothing.get_future();
  }
  // Cleared before the task starts, so an archive landed while it runs sets the mark again and is
  // left to the next sync.
  unsynced_ = false;
  return std::async(std::launch::async, [this] {
    std::string error;
    if (SyncFolder(folder_, &error)) CheckpointAside();
    return error;
  });
}

void Store::CheckpointAside() {
  // The batches committed so far go into the database here, while the ingest
  // reads on, rather than in a commit on the ingest's thread, which would wait
  // for two syncs. A checkpoint that fails leaves them in the WAL, as safe, for
  // the next one or the database's own.
  std::string error;
  // A connection of its own, since db_ may be in the middle of a transaction on the ingest's
  // thread. It is kept for later checkpoints.
  if (!checkpointer_) checkpointer_ = OpenSqlite((fs::path(folder_) / "store.sqlite").string(), false, &error);
  // PASSIVE copies what it can without waiting for readers or writers.
  if (checkpointer_) checkpointer_->Exec("PRAGMA wal_checkpoint(PASSIVE)");
}

// What staged_ holds in memory until the next Add; a folder store stages nothing and gives 0.
size_t Store::StagedBytes() const {
  size_t n = 0;
  for (const auto& a : staged_) n += a.second.size();
  return n;
}

// Stores a batch whole or not at all. The lists are taken by value so that they can be sorted
// here. Pass archives_synced only after a future from SyncLandedArchives has reported success for
// these archives.
bool Store::Add(std::vector<StoredReport> reports, std::vector<MailLink> mails, std::vector<MailFailure> failures,
                const ImapMark* mark, std::string* error, bool archives_synced) {
  // One order for every ingest: two at once into a server then wait for each other's rows rather than deadlock.
  std::sort(reports.begin(), reports.end(), [](const StoredReport& a, const StoredReport& b) { return a.sha256 < b.sha256; });
  std::sort(mails.begin(), mails.end(), [](const MailLink& a, const MailLink& b) { return a.sha256 < b.sha256; });
  std::sort(staged_.begin(), staged_.end());
  // The batch's archive files reach the disk before any row that names them.
  if (!archives_synced && !SyncArchives(error)) return false;
  bool ok = false;
  for (int attempt = 0; attempt < kBatchTries && !ok; ++attempt) {
    // A failed attempt leaves its transaction open, and BEGIN needs it ended.
    if (attempt > 0) db_->Exec("ROLLBACK");
    ok = AddOnce(reports, mails, failures, mark);
  }
  if (!ok) {
    *error = db_->Error();
    db_->Exec("ROLLBACK");
  }
  // Emptied after a failure too: archives for a server must be landed again before the batch is
  // tried anew.
  staged_.clear();
  return ok;
}

// One attempt in one transaction. On false the transaction may still be open and Add rolls it
// back. The order of inserts follows the foreign keys: reports before archives, and reports and
// mails before the links between them.
bool Store::AddOnce(const std::vector<StoredReport>& reports, const std::vector<MailLink>& mails,
                    const std::vector<MailFailure>& failures, const ImapMark* mark) {
  if (!db_->Begin()) return false;
  // A report already stored keeps its first row, with its name and time of ingest.
  std::unique_ptr<SqlStatement> report = db_->Prepare(
      "INSERT OR IGNORE INTO reports (sha256, size, name, ingested, failure, damage, has_exception, code,"
      " exception_address, version, dump_time, stack, signature, signature_key, frames)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  std::unique_ptr<SqlStatement> archive = db_->Prepare("INSERT OR IGNORE INTO archives (sha256, bytes) VALUES (?, ?)");
  std::unique_ptr<SqlStatement> mail = db_->Prepare(
      "INSERT OR IGNORE INTO mails (mail_key, date, sender, subject, message_id, description)"
      " VALUES (?, ?, ?, ?, ?, ?)");
  // The id is looked up by the mail's key, because an ignored insert makes no new row and the mail
  // may be from an earlier batch.
  std::unique_ptr<SqlStatement> link = db_->Prepare(
      "INSERT OR IGNORE INTO report_mails (sha256, mail_id, attachment)"
      " SELECT ?, id, ? FROM mails WHERE mail_key = ?");
  std::unique_ptr<SqlStatement> failure =
      db_->Prepare("INSERT OR IGNORE INTO mail_failures (source, reason, mail_sha256) VALUES (?, ?, ?)");
  // Unlike the others this one overwrites. The mark commits with the batch's rows, so after a
  // failed batch it still stands at the last stored mail.
  std::unique_ptr<SqlStatement> imap = db_->Prepare(
      "INSERT INTO imap_mailboxes (mailbox, uid_validity, last_uid) VALUES (?, ?, ?)"
      " ON CONFLICT (mailbox) DO UPDATE SET uid_validity = excluded.uid_validity, last_uid = excluded.last_uid");
  // SQLite has no archives table, so preparing that statement gives null there; it counts only for
  // a server.
  bool ok = report && mail && link && failure && imap && (folder_.empty() ? archive != nullptr : true);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const StoredReport& r : reports) {
    // After the first failure ok stops every later statement. The address goes in as a signed
    // number: 0xFFFF800000000000 is stored as -140737488355328, and the cast in ForEachReport
    // turns it back.
    ok = ok && report->Text(1, r.sha256)
                   .Int(2, static_cast<int64_t>(r.size))
                   .Text(3, r.name)
                   .Int(4, now)
                   .Text(5, r.failure)
                   .Text(6, r.damage)
                   .Int(7, r.has_exception)
                   .Int(8, r.code)
                   .Int(9, static_cast<int64_t>(r.exception_address))
                   .Text(10, r.version)
                   .Int(11, r.dump_time)
                   .Text(12, r.stack)
                   .Text(13, r.signature)
                   .Text(14, r.signature_key)
                   .Text(15, r.frames)
                   .Run();
  }
  // After the reports, because archives.sha256 refers to them. staged_ is empty for a folder, so
  // the null statement is not touched.
  for (const auto& [sha, bytes] : staged_) ok = ok && archive->Text(1, sha).Blob(2, bytes).Run();
  for (const MailLink& m : mails) {
    const std::string key = MailKey(m.facts);
    ok = ok && mail->Text(1, key)
                   .Int(2, m.facts.date)
                   .Text(3, m.facts.from)
                   .Text(4, m.facts.subject)
                   .Text(5, m.facts.message_id)
                   .Text(6, m.facts.description)
                   .Run();
    ok = ok && link->Text(1, m.sha256).Text(2, m.attachment).Text(3, key).Run();
  }
  for (const MailFailure& f : failures) {
    failure->Text(1, f.source).Text(2, f.reason);
    // A UNIQUE column takes any number of NULLs, so failures without a hash do not push each other
    // out through OR IGNORE.
    if (!f.mail_sha256.empty()) failure->Text(3, f.mail_sha256);
    else failure->Null(3);  // a mail file's failure is one by its name alone
    ok = ok && failure->Run();
  }
  if (mark) ok = ok && imap->Text(1, mark->mailbox).Int(2, mark->uid_validity).Int(3, mark->last_uid).Run();
  return ok && db_->Exec("COMMIT");
}

// False when the mailbox has no row yet or the query fails; the mark is then left as it was.
bool Store::ImapState(const std::string& mailbox, ImapMark* mark) {
  std::unique_ptr<SqlStatement> s =
      db_->Prepare("SELECT uid_validity, last_uid FROM imap_mailboxes WHERE mailbox = ?");
  if (!s || s->Text(1, mailbox).Next() != 1) return false;
  mark->mailbox = mailbox;
  mark->uid_validity = static_cast<uint32_t>(s->IntAt(0));
  mark->last_uid = static_cast<uint32_t>(s->IntAt(1));
  return true;
}

// Deletes each file under archives that no report row names, which takes in ".part" files of a
// killed ingest. An archive landed by a running ingest has no row yet and would go too, so the
// caller must be the only ingest.
size_t Store::RemoveOrphans() {
  if (folder_.empty()) return 0;  // a server's archives commit with their rows: it has none
  std::set<std::string> named;
  std::unique_ptr<SqlStatement> s = db_->Prepare("SELECT sha256 FROM reports");
  while (s && s->Next() == 1) named.insert(s->TextAt(0) + ".vxc");
  size_t removed = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(fs::path(folder_) / "archives", ec), end; !ec && it != end;
       it.increment(ec)) {
    // Compared by file name alone, whatever subfolder the file is in.
    if (!it->is_regular_file(ec) || named.count(it->path().filename().string())) continue;
    if (fs::remove(it->path(), ec)) ++removed;
  }
  return removed;
}

// Calls each with the reports in the order they were stored. The query is still open during the
// call, so each must not use the store, and the report it gets lives only until it returns; the
// mail's facts are shared and may be kept.
bool Store::ForEachReport(
    const std::function<void(const StoredReport&, std::shared_ptr<const triage::MailFacts>)>& each,
    std::string* error) {
  // The newest mail each report came in (a report mailed twice is one report).
  std::unique_ptr<SqlStatement> s = db_->Prepare(
      std::string("SELECT r.sha256, r.size, r.name, r.failure, r.damage, r.has_exception, r.code, r.exception_address,"
                  " r.version, r.dump_time, r.stack, r.signature, r.signature_key, r.frames,"
                  " m.id, m.date, m.sender, m.subject, m.message_id, m.description"
                  " FROM reports r LEFT JOIN mails m ON m.id = (SELECT rm.mail_id FROM report_mails rm"
                  "   JOIN mails n ON n.id = rm.mail_id WHERE rm.sha256 = r.sha256 ORDER BY n.date DESC, n.id LIMIT 1)"
                  " ORDER BY ") +
      db_->StoredOrder());
  if (!s) {
    *error = db_->Error();
    return false;
  }
  int step;
  while ((step = s->Next()) == 1) {
    StoredReport r;
    r.sha256 = s->TextAt(0);
    r.size = static_cast<uint64_t>(s->IntAt(1));
    r.name = s->TextAt(2);
    r.failure = s->TextAt(3);
    r.damage = s->TextAt(4);
    r.has_exception = s->IntAt(5) != 0;
    r.code = static_cast<uint32_t>(s->IntAt(6));
    r.exception_address = static_cast<uint64_t>(s->IntAt(7));
    r.version = s->TextAt(8);
    r.dump_time = static_cast<uint32_t>(s->IntAt(9));
    r.stack = s->TextAt(10);
    r.signature = s->TextAt(11);
    r.signature_key = s->TextAt(12);
    r.frames = s->TextAt(13);
    std::shared_ptr<triage::MailFacts> facts;
    // The mail's id comes back as empty text only when it is NULL.
    if (!s->TextAt(14).empty()) {  // a report that came as a file has no mail
      facts = std::make_shared<triage::MailFacts>();
      facts->date = s->IntAt(15);
      facts->from = s->TextAt(16);
      facts->subject = s->TextAt(17);
      facts->message_id = s->TextAt(18);
      facts->description = s->TextAt(19);
    }
    each(r, std::move(facts));
  }
  // 0 is the end of the rows and -1 a failure, so on false some reports may already have been
  // handed out.
  if (step != 0) {
    *error = db_->Error();
    return false;
  }
  return true;
}

bool Store::ForEachMailFailure(const std::function<void(const MailFailure&)>& each, std::string* error) {
  // The table is named r because StoredOrder gives its column as "r.seq" or "r.rowid". The mail's
  // hash is not read, and each gets it empty.
  std::unique_ptr<SqlStatement> s =
      db_->Prepare(std::string("SELECT source, reason FROM mail_failures r ORDER BY ") + db_->StoredOrder());
  int step = s ? 1 : -1;
  while (s && (step = s->Next()) == 1) each({s->TextAt(0), s->TextAt(1), ""});
  if (step != 0) {
    *error = db_->Error();
    return false;
  }
  return true;
}

// Tries for the exclusive lock without waiting. If another ingest holds the file, it takes a
// shared lock instead and waits as long as that one is alone. fd_ is -1 when no lock could be had.
IngestLock::IngestLock(const std::u16string& folder) {
  fd_ = open((fs::path(ToUtf8(folder)) / "ingest.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  alone_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
  if (!alone_ && flock(fd_, LOCK_SH) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

// Turns the exclusive lock into a shared one, which lets in the ingests waiting in the
// constructor. From then on this one no longer counts as alone.
void IngestLock::Share() {
  if (alone_) flock(fd_, LOCK_SH);
  alone_ = false;
}

IngestLock::~IngestLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

}  // namespace vx::store
