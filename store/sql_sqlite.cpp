// The store's SQL in SQLite: one file in the store's folder, WAL journal.
#include <sqlite3.h>

#include "common/dynamic_library.h"
#include "store/sql.h"

namespace vx::store {
namespace {

// SQLite's functions, loaded the first time a store in a folder is opened
// (LoadSqlite): a command without a store starts without the library.
#define VX_SQLITE_FUNCTIONS(F)                                                                                      \
  F(sqlite3_open_v2) F(sqlite3_busy_timeout) F(sqlite3_close) F(sqlite3_errmsg) F(sqlite3_exec) F(sqlite3_free)     \
  F(sqlite3_prepare_v2) F(sqlite3_finalize) F(sqlite3_bind_text) F(sqlite3_bind_int64) F(sqlite3_bind_blob64)       \
  F(sqlite3_bind_null) F(sqlite3_step) F(sqlite3_reset) F(sqlite3_clear_bindings) F(sqlite3_column_text)            \
  F(sqlite3_column_bytes) F(sqlite3_column_int64)
struct SqliteFunctions {
#define VX_MEMBER(name) decltype(&::name) name = nullptr;
  VX_SQLITE_FUNCTIONS(VX_MEMBER)
#undef VX_MEMBER
};
SqliteFunctions sqlite;

// Loads SQLite once; false with the reason when it cannot be.
bool LoadSqlite(std::string* error) {
  static LibraryLoad once;
  return once.Load("libsqlite3.so.0", "a store in a folder needs SQLite: ", [](void* lib, std::string* failure) {
#define VX_FIND(name) &&LibraryFunction(lib, #name, &sqlite.name, failure)
    return true VX_SQLITE_FUNCTIONS(VX_FIND);
#undef VX_FIND
  }, error);
}

constexpr int kBusyMilliseconds = 120000;  // another ingest's batch commits well within this

// Version 1 as stores of it were made; newer versions upgrade from it.
const char kSchemaV1[] =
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

// Version 2: the IMAP mailboxes read (UIDVALIDITY and the last UID fetched), and
// a mail that failed is one by its bytes (an IMAP mail fetched again under a new
// UIDVALIDITY comes under another UID).
const char kUpgradeTo2[] =
    "CREATE TABLE imap_mailboxes (mailbox TEXT PRIMARY KEY, uid_validity INTEGER NOT NULL,"
    "  last_uid INTEGER NOT NULL);"
    "ALTER TABLE mail_failures ADD COLUMN mail_sha256 TEXT;"
    "CREATE UNIQUE INDEX mail_failures_by_bytes ON mail_failures (mail_sha256);";

class SqliteStatement final : public SqlStatement {
 public:
  SqliteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~SqliteStatement() override { sqlite.sqlite3_finalize(stmt_); }
  SqlStatement& Text(int i, const std::string& text) override {
    sqlite.sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  SqlStatement& Int(int i, int64_t value) override {
    sqlite.sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  SqlStatement& Blob(int i, std::string_view bytes) override {
    sqlite.sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
  }
  SqlStatement& Null(int i) override {
    sqlite.sqlite3_bind_null(stmt_, i);
    return *this;
  }
  bool Run() override {
    const bool done = sqlite.sqlite3_step(stmt_) == SQLITE_DONE;
    sqlite.sqlite3_reset(stmt_);
    sqlite.sqlite3_clear_bindings(stmt_);
    return done;
  }
  int Next() override {
    const int step = sqlite.sqlite3_step(stmt_);
    return step == SQLITE_ROW ? 1 : step == SQLITE_DONE ? 0 : -1;
  }
  void Reset() override {
    sqlite.sqlite3_reset(stmt_);
    sqlite.sqlite3_clear_bindings(stmt_);
  }
  std::string TextAt(int i) override {
    const auto* p = reinterpret_cast<const char*>(sqlite.sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite.sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  int64_t IntAt(int i) override { return sqlite.sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3_stmt* stmt_;
};

class SqliteDatabase final : public SqlDatabase {
 public:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  ~SqliteDatabase() override { sqlite.sqlite3_close(db_); }
  std::unique_ptr<SqlStatement> Prepare(const std::string& sql) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite.sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
    return std::make_unique<SqliteStatement>(stmt);
  }
  bool Exec(const std::string& sql) override {
    char* message = nullptr;
    const bool ok = sqlite.sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    error_ = ok ? "" : message ? message : sqlite.sqlite3_errmsg(db_);
    sqlite.sqlite3_free(message);
    return ok;
  }
  // IMMEDIATE: the write lock at once, so two writers never deadlock on an upgrade.
  bool Begin() override { return Exec("BEGIN IMMEDIATE"); }
  std::string Error() override { return error_.empty() ? sqlite.sqlite3_errmsg(db_) : error_; }
  int64_t SchemaVersion() override {
    std::unique_ptr<SqlStatement> s = Prepare("PRAGMA user_version");
    return s && s->Next() == 1 ? s->IntAt(0) : -1;
  }
  bool SetSchemaVersion(int64_t version) override {
    return Exec("PRAGMA user_version=" + std::to_string(version));
  }
  // A new store is made as version 1 was and upgraded like any older one.
  const char* Schema() const override { return kSchemaV1; }
  int64_t SchemaMadeAs() const override { return 1; }
  const char* Upgrade(int64_t from) const override { return from == 1 ? kUpgradeTo2 : nullptr; }
  const char* StoredOrder() const override { return "r.rowid"; }

 private:
  sqlite3* db_;
  std::string error_;
};

}  // namespace

std::unique_ptr<SqlDatabase> OpenSqlite(const std::string& path, bool create, std::string* error) {
  if (!LoadSqlite(error)) return nullptr;
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite.sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = std::string("cannot open the store: ") + (db ? sqlite.sqlite3_errmsg(db) : "out of memory");
    sqlite.sqlite3_close(db);
    return nullptr;
  }
  auto database = std::make_unique<SqliteDatabase>(db);
  sqlite.sqlite3_busy_timeout(db, kBusyMilliseconds);
  // WAL lets triage read while an ingest writes; NORMAL syncing keeps every
  // committed batch through a killed process (a power cut may lose the last ones).
  // An ingest checkpoints on its sync thread (Store::CheckpointAside); a commit
  // does it only when that falls far behind (10,000 pages, 40 MB).
  if (!database->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
                      " PRAGMA wal_autocheckpoint=10000")) {
    *error = database->Error();
    return nullptr;
  }
  return database;
}

}  // namespace vx::store
