#include "store/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/u16.h"
#include "report/display_text.h"

namespace vx::store {
namespace {

namespace fs = std::filesystem;

constexpr int kBusyMilliseconds = 120000;  // another ingest's batch commits well within this
constexpr size_t kMaxStackLines = 4096;      // a stored stack has at most 64 frames and their modules

// One prepared statement, finalized when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  Statement& Text(int i, const std::string& text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Int(int i, int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return sqlite3_step(stmt_); }
  bool Run() {
    const bool done = Step() == SQLITE_DONE;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return done;
  }
  std::string TextAt(int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  int64_t IntAt(int i) { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

const char kSchema[] =
    "CREATE TABLE reports ("
    "  sha256 TEXT PRIMARY KEY, size INTEGER NOT NULL, name TEXT NOT NULL, ingested INTEGER NOT NULL,"
    "  failure TEXT NOT NULL, damage TEXT NOT NULL, has_exception INTEGER NOT NULL, code INTEGER NOT NULL,"
    "  exception_address INTEGER NOT NULL, version TEXT NOT NULL, dump_time INTEGER NOT NULL,"
    "  stack TEXT NOT NULL, signature TEXT NOT NULL, signature_key TEXT NOT NULL, frames TEXT NOT NULL);"
    "CREATE TABLE mails ("
    "  id INTEGER PRIMARY KEY, mail_key TEXT UNIQUE NOT NULL, date INTEGER NOT NULL, sender TEXT NOT NULL,"
    "  subject TEXT NOT NULL, message_id TEXT NOT NULL, description TEXT NOT NULL);"
    "CREATE TABLE report_mails ("
    "  sha256 TEXT NOT NULL REFERENCES reports(sha256), mail_id INTEGER NOT NULL REFERENCES mails(id),"
    "  attachment TEXT NOT NULL, PRIMARY KEY (sha256, mail_id, attachment));"
    "CREATE TABLE mail_failures (source TEXT PRIMARY KEY, reason TEXT NOT NULL);";

// Steps from each older schema version to the next; step i upgrades version i + 1.
// None yet: version 1 is the first.
const char* const kUpgrades[] = {nullptr};

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

bool ParseHex(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 16) return false;
  *value = 0;
  for (const char c : text) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    *value = *value << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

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
    if (text[i] == '%' && i + 2 < text.size() && ParseHex(text.substr(i + 1, 2), &byte)) {
      o += static_cast<char>(byte);
      i += 2;
    } else {
      o += text[i];
    }
  }
  return o;
}

std::vector<std::string_view> Fields(std::string_view line, size_t most) {
  std::vector<std::string_view> fields;
  while (!line.empty() && fields.size() + 1 < most) {
    const size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return fields;
    line.remove_prefix(space + 1);
  }
  fields.push_back(line);
  return fields;
}

// The mail's key in the store: its Message-ID, or (for a mail without one) a hash of what it says.
std::string MailKey(const report::MailFacts& f) {
  if (!f.message_id.empty()) return "id:" + f.message_id;
  return "sha256:" + Sha256Hex(std::to_string(f.date) + '\n' + f.from + '\n' + f.subject + '\n' + f.description);
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

std::string StackText(const report::CrashStack& stack) {
  std::string modules, frames;
  std::vector<const report::DumpModule*> seen;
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
      for (const uint8_t b : m.code_view->guid) guid += Hex(b >> 4) + Hex(b & 15);
    }
    modules += "m " + Hex(m.base) + " " + Hex(m.size) + " " + Hex(m.time_stamp) + " " + guid + " " +
               Hex(m.code_view ? m.code_view->age : 0) + " " + EscapePath(ToUtf8(m.path)) + "\n";
  }
  return modules + frames;
}

bool ParseStackText(std::string_view text, std::vector<stackwalk::Frame>* frames,
                    std::vector<report::DumpModule>* modules) {
  frames->clear();
  modules->clear();
  size_t lines = 0;
  while (!text.empty()) {
    if (++lines > kMaxStackLines) return false;
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // every line ends with LF
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.rfind("f ", 0) == 0) {
      const std::vector<std::string_view> f = Fields(line, 3);
      uint64_t pc = 0, trust = 0;
      if (f.size() != 3 || !ParseHex(f[1], &pc) || !ParseHex(f[2], &trust) || trust >= stackwalk::kFrameTrustCount) {
        return false;
      }
      stackwalk::Frame frame;
      frame.pc = pc;
      frame.trust = static_cast<stackwalk::FrameTrust>(trust);
      frames->push_back(frame);
    } else if (line.rfind("m ", 0) == 0) {
      const std::vector<std::string_view> f = Fields(line, 7);
      uint64_t base = 0, size = 0, time_stamp = 0, age = 0;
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

std::unique_ptr<Store> Store::Open(const std::u16string& folder_text, bool create, std::string* error) {
  const std::string folder = ToUtf8(folder_text);
  const std::string shown = report::DisplayText(folder_text);
  std::error_code ec;
  if (create) fs::create_directories(fs::path(folder) / "archives", ec);
  const std::string file = (fs::path(folder) / "store.sqlite").string();
  if (!create && !fs::exists(file, ec)) {
    *error = shown + ": no store here (vxreport ingest --store " + shown + " makes one)";
    return nullptr;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr) !=
      SQLITE_OK) {
    *error = shown + ": cannot open the store: " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<Store> store(new Store(folder, db));
  sqlite3_busy_timeout(db, kBusyMilliseconds);
  // WAL lets triage read while an ingest writes; NORMAL syncing keeps every
  // committed batch through a killed process (a power cut may lose the last ones).
  if (!store->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", error) ||
      !store->Exec("BEGIN IMMEDIATE", error)) {
    *error = shown + ": " + *error;
    return nullptr;
  }
  Statement version(db, "PRAGMA user_version");
  const int64_t found = version.ok() && version.Step() == SQLITE_ROW ? version.IntAt(0) : -1;
  std::string fault;
  if (found < 0) {
    fault = "cannot read the store's schema version";
  } else if (found > kSchemaVersion) {
    fault = "the store's schema version is " + std::to_string(found) + ", newer than this vxreport's (" +
            std::to_string(kSchemaVersion) + "): use a newer vxreport";
  } else if (found == 0) {
    if (!store->Exec(kSchema, &fault)) fault = "cannot make the store: " + fault;
  } else {
    for (int64_t v = found; v < kSchemaVersion && fault.empty(); ++v) {
      if (!store->Exec(kUpgrades[v - 1], &fault)) fault = "cannot upgrade the store: " + fault;
    }
  }
  if (fault.empty() && found != kSchemaVersion) {
    store->Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), &fault);
  }
  std::string ignored;
  if (!fault.empty() || !store->Exec("COMMIT", &fault)) {
    store->Exec("ROLLBACK", &ignored);
    *error = shown + ": " + fault;
    return nullptr;
  }
  return store;
}

Store::~Store() { sqlite3_close(db_); }

bool Store::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

std::u16string Store::ArchivePath(const std::string& sha) const {
  return FromUtf8((fs::path(folder_) / "archives" / sha.substr(0, 2) / (sha + ".vxc")).string());
}

bool Store::Has(const std::string& sha) {
  Statement s(db_, "SELECT 1 FROM reports WHERE sha256 = ?");
  return s.ok() && s.Text(1, sha).Step() == SQLITE_ROW;
}

bool Store::LandArchive(const std::string& sha, std::string_view bytes, std::string* error) {
  const std::string target = ToUtf8(ArchivePath(sha));
  std::error_code ec;
  if (fs::file_size(target, ec) == bytes.size() && !ec) return true;
  fs::create_directories(fs::path(target).parent_path(), ec);
  static std::atomic<unsigned> counter{0};
  const std::string part = target + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".part";
  const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool written = fd >= 0;
  for (size_t at = 0; written && at < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    written = n > 0;
    if (written) at += static_cast<size_t>(n);
  }
  // On disk before the row that names it can commit.
  written = written && fsync(fd) == 0;
  if (fd >= 0) written = close(fd) == 0 && written;
  if (!written || rename(part.c_str(), target.c_str()) != 0) {
    unlink(part.c_str());
    *error = "cannot write " + target + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Store::Add(const std::vector<StoredReport>& reports, const std::vector<MailLink>& mails,
                const std::vector<MailFailure>& failures, std::string* error) {
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
  Statement report(db_,
                   "INSERT OR IGNORE INTO reports (sha256, size, name, ingested, failure, damage, has_exception, code,"
                   " exception_address, version, dump_time, stack, signature, signature_key, frames)"
                   " VALUES (?, ?, ?, strftime('%s','now'), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Statement mail(db_,
                 "INSERT OR IGNORE INTO mails (mail_key, date, sender, subject, message_id, description)"
                 " VALUES (?, ?, ?, ?, ?, ?)");
  Statement link(db_,
                 "INSERT OR IGNORE INTO report_mails (sha256, mail_id, attachment)"
                 " SELECT ?, id, ? FROM mails WHERE mail_key = ?");
  Statement failure(db_, "INSERT OR IGNORE INTO mail_failures (source, reason) VALUES (?, ?)");
  bool ok = report.ok() && mail.ok() && link.ok() && failure.ok();
  for (const StoredReport& r : reports) {
    ok = ok && report.Text(1, r.sha256)
                   .Int(2, static_cast<int64_t>(r.size))
                   .Text(3, r.name)
                   .Text(4, r.failure)
                   .Text(5, r.damage)
                   .Int(6, r.has_exception)
                   .Int(7, r.code)
                   .Int(8, static_cast<int64_t>(r.exception_address))
                   .Text(9, r.version)
                   .Int(10, r.dump_time)
                   .Text(11, r.stack)
                   .Text(12, r.signature)
                   .Text(13, r.signature_key)
                   .Text(14, r.frames)
                   .Run();
  }
  for (const MailLink& m : mails) {
    const std::string key = MailKey(m.facts);
    ok = ok && mail.Text(1, key)
                   .Int(2, m.facts.date)
                   .Text(3, m.facts.from)
                   .Text(4, m.facts.subject)
                   .Text(5, m.facts.message_id)
                   .Text(6, m.facts.description)
                   .Run();
    ok = ok && link.Text(1, m.sha256).Text(2, m.attachment).Text(3, key).Run();
  }
  for (const MailFailure& f : failures) ok = ok && failure.Text(1, f.source).Text(2, f.reason).Run();
  std::string ignored;
  if (!ok) {
    *error = sqlite3_errmsg(db_);
    Exec("ROLLBACK", &ignored);
    return false;
  }
  return Exec("COMMIT", error);
}

size_t Store::RemoveOrphans() {
  std::set<std::string> named;
  Statement s(db_, "SELECT sha256 FROM reports");
  while (s.ok() && s.Step() == SQLITE_ROW) named.insert(s.TextAt(0) + ".vxc");
  size_t removed = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(fs::path(folder_) / "archives", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || named.count(it->path().filename().string())) continue;
    if (fs::remove(it->path(), ec)) ++removed;
  }
  return removed;
}

bool Store::ForEachReport(
    const std::function<void(const StoredReport&, std::shared_ptr<const report::MailFacts>)>& each,
    std::string* error) {
  // The newest mail each report came in (a report mailed twice is one report).
  Statement s(db_,
              "SELECT r.sha256, r.size, r.name, r.failure, r.damage, r.has_exception, r.code, r.exception_address,"
              " r.version, r.dump_time, r.stack, r.signature, r.signature_key, r.frames,"
              " m.id, m.date, m.sender, m.subject, m.message_id, m.description"
              " FROM reports r LEFT JOIN mails m ON m.id = (SELECT rm.mail_id FROM report_mails rm"
              "   JOIN mails n ON n.id = rm.mail_id WHERE rm.sha256 = r.sha256 ORDER BY n.date DESC, n.id LIMIT 1)"
              " ORDER BY r.rowid");
  if (!s.ok()) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  int step;
  while ((step = s.Step()) == SQLITE_ROW) {
    StoredReport r;
    r.sha256 = s.TextAt(0);
    r.size = static_cast<uint64_t>(s.IntAt(1));
    r.name = s.TextAt(2);
    r.failure = s.TextAt(3);
    r.damage = s.TextAt(4);
    r.has_exception = s.IntAt(5) != 0;
    r.code = static_cast<uint32_t>(s.IntAt(6));
    r.exception_address = static_cast<uint64_t>(s.IntAt(7));
    r.version = s.TextAt(8);
    r.dump_time = static_cast<uint32_t>(s.IntAt(9));
    r.stack = s.TextAt(10);
    r.signature = s.TextAt(11);
    r.signature_key = s.TextAt(12);
    r.frames = s.TextAt(13);
    std::shared_ptr<report::MailFacts> facts;
    if (!s.TextAt(14).empty()) {  // a report that came as a file has no mail
      facts = std::make_shared<report::MailFacts>();
      facts->date = s.IntAt(15);
      facts->from = s.TextAt(16);
      facts->subject = s.TextAt(17);
      facts->message_id = s.TextAt(18);
      facts->description = s.TextAt(19);
    }
    each(r, std::move(facts));
  }
  if (step != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

bool Store::ForEachMailFailure(const std::function<void(const MailFailure&)>& each, std::string* error) {
  Statement s(db_, "SELECT source, reason FROM mail_failures ORDER BY rowid");
  int step = s.ok() ? SQLITE_ROW : SQLITE_ERROR;
  while (s.ok() && (step = s.Step()) == SQLITE_ROW) each({s.TextAt(0), s.TextAt(1)});
  if (step != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

IngestLock::IngestLock(const std::u16string& folder) {
  fd_ = open((fs::path(ToUtf8(folder)) / "ingest.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  alone_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
  if (!alone_ && flock(fd_, LOCK_SH) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

void IngestLock::Share() {
  if (alone_) flock(fd_, LOCK_SH);
  alone_ = false;
}

IngestLock::~IngestLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

}  // namespace vx::store
