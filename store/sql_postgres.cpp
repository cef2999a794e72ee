// The store's SQL in PostgreSQL (libpq): the archives live in the database too,
// so every desk machine that reaches the server sees the same store.
#include <libpq-fe.h>

#include <cstring>
#include <vector>

#include "common/dynamic_library.h"
#include "store/sql.h"

namespace vx::store {
namespace {

// libpq's functions, loaded the first time a PostgreSQL store is opened (LoadLibpq).
#define VX_LIBPQ_FUNCTIONS(F)                                                                                  \
  F(PQconnectdb) F(PQstatus) F(PQerrorMessage) F(PQfinish) F(PQsetNoticeProcessor) F(PQexec) F(PQexecParams) \
  F(PQsendQueryParams) F(PQsetSingleRowMode) F(PQgetResult) F(PQresultStatus) F(PQclear) F(PQgetvalue)       \
  F(PQgetlength) F(PQresultErrorMessage) F(PQresultErrorField)
// Each listed function gets a pointer of its own name and of the type libpq-fe.h declares, so
// calls through it are type-checked. The pointers stay null until LoadLibpq fills them, so no
// PgDatabase or PgStatement may be made before that.
struct LibpqFunctions {
#define VX_MEMBER(name) decltype(&::name) name = nullptr;
  VX_LIBPQ_FUNCTIONS(VX_MEMBER)
#undef VX_MEMBER
};
LibpqFunctions libpq;

// Loads libpq once; false with the reason when it cannot be.
bool LoadLibpq(std::string* error) {
  static LibraryLoad once;
  return once.Load("libpq.so.5", "a PostgreSQL store needs libpq: ", [](void* lib, std::string* failure) {
#define VX_FIND(name) &&LibraryFunction(lib, #name, &libpq.name, failure)
    // The list expands to true && LibraryFunction(...) && ..., so the first function not found
    // ends the lookup and fails the load.
    return true VX_LIBPQ_FUNCTIONS(VX_FIND);
#undef VX_FIND
  }, error);
}

// The schema as of version 2, made at once (there is no older PostgreSQL store).
const char kSchema[] =
    "CREATE TABLE vxreport_schema (version INTEGER NOT NULL);"
    "INSERT INTO vxreport_schema VALUES (0);"
    "CREATE TABLE reports ("
    "  seq BIGSERIAL UNIQUE, sha256 TEXT PRIMARY KEY, size BIGINT NOT NULL, name TEXT NOT NULL,"
    "  ingested BIGINT NOT NULL, failure TEXT NOT NULL, damage TEXT NOT NULL, has_exception BIGINT NOT NULL,"
    "  code BIGINT NOT NULL, exception_address BIGINT NOT NULL, version TEXT NOT NULL, dump_time BIGINT NOT NULL,"
    "  stack TEXT NOT NULL, signature TEXT NOT NULL, signature_key TEXT NOT NULL, frames TEXT NOT NULL);"
    "CREATE TABLE archives (sha256 TEXT PRIMARY KEY REFERENCES reports(sha256), bytes BYTEA NOT NULL);"
    "CREATE TABLE mails ("
    "  id BIGSERIAL PRIMARY KEY, mail_key TEXT UNIQUE NOT NULL, date BIGINT NOT NULL, sender TEXT NOT NULL,"
    "  subject TEXT NOT NULL, message_id TEXT NOT NULL, description TEXT NOT NULL);"
    "CREATE TABLE report_mails ("
    "  sha256 TEXT NOT NULL REFERENCES reports(sha256), mail_id BIGINT NOT NULL REFERENCES mails(id),"
    "  attachment TEXT NOT NULL, PRIMARY KEY (sha256, mail_id, attachment));"
    "CREATE TABLE mail_failures (seq BIGSERIAL UNIQUE, source TEXT PRIMARY KEY, reason TEXT NOT NULL,"
    "  mail_sha256 TEXT UNIQUE);"
    "CREATE TABLE imap_mailboxes (mailbox TEXT PRIMARY KEY, uid_validity BIGINT NOT NULL, last_uid BIGINT NOT NULL);";

// Any key of the store's schema, for the advisory lock that makes the schema once.
constexpr long long kSchemaLockKey = 0x5658524550ll;  // "VXREP"

// Text as PostgreSQL takes it: valid UTF-8 without NUL (names from a report are
// outside input; SQLite keeps such bytes, PostgreSQL refuses the whole batch).
std::string ValidText(const std::string& text) {
  std::string o;
  o.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    // The lead byte's high bits give the length: 0xC3 (110 00011) starts two bytes. A stray
    // continuation byte, such as 0xA9, gets 0 and is refused.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && c != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok && len > 1) {
      // The mask keeps the lead byte's payload bits. For C3 A9 it is 0x7F >> 2 = 0x1F, which
      // leaves 3; then 3 << 6 | 0x29 = 0xE9.
      uint32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = cp << 6 | (p[i + k] & 0x3F);
      // Refuses overlong forms (C0 80 decodes to 0, below the 0x80 that needs two bytes),
      // surrogates and values past the end of Unicode.
      ok = cp >= (len == 2 ? 0x80u : len == 3 ? 0x800u : 0x10000u) && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      o.append(text, i, len);
      i += len;
    } else {
      // U+FFFD stands for one bad byte and the scan goes on at the next, so a valid character
      // right after it is kept.
      o += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return o;
}

// "?" to "$1", "$2", ...; INSERT OR IGNORE to ON CONFLICT DO NOTHING. The
// store's statements hold no "?" inside a string.
std::string Dialect(const std::string& sql) {
  std::string o;
  int n = 0;
  for (const char c : sql) {
    // Numbers follow the order of the marks, so "VALUES (?, ?)" becomes "VALUES ($1, $2)" and the
    // index given to Text or Int means the same parameter in both databases.
    if (c == '?') o += "$" + std::to_string(++n);
    else o += c;
  }
  const std::string ignore = "INSERT OR IGNORE ";
  // Only a statement that begins with the exact prefix is rewritten. The new clause goes at the
  // very end, after a VALUES list or a SELECT alike.
  if (o.rfind(ignore, 0) == 0) o = "INSERT " + o.substr(ignore.size()) + " ON CONFLICT DO NOTHING";
  return o;
}

// One statement with its parameters kept here until it is sent. Run executes it and drops the
// parameters, ready for the next row; Next sends it once and then steps through the rows, and
// Reset is needed before it can be sent again. Error and state are references to the database's
// strings, so a statement must not outlive its PgDatabase.
class PgStatement final : public SqlStatement {
 public:
  PgStatement(PGconn* conn, std::string sql, std::string* error, std::string* state)
      : conn_(conn), sql_(std::move(sql)), error_(*error), state_(*state) {}
  // Frees the row and reads away what is left of the query, since the connection is shared with
  // the database's other statements.
  ~PgStatement() override {
    Clear();
    Drain();
  }
  SqlStatement& Text(int i, const std::string& text) override { return Set(i, ValidText(text), 0); }
  SqlStatement& Int(int i, int64_t value) override { return Set(i, std::to_string(value), 0); }
  SqlStatement& Blob(int i, std::string_view bytes) override { return Set(i, std::string(bytes), 1); }
  SqlStatement& Null(int i) override {
    // Set makes room for the parameter and clears its null mark, so the mark is set after it.
    Set(i, "", 0);
    nulls_[i - 1] = true;
    return *this;
  }
  bool Run() override {
    // The arrays from Values and Lengths are temporaries that live until the call returns, which
    // is long enough because PQexecParams waits for the result.
    PGresult* r = libpq.PQexecParams(conn_, sql_.c_str(), static_cast<int>(values_.size()), nullptr,
                                     Values().data(), Lengths().data(), formats_.data(), 0);
    const ExecStatusType status = libpq.PQresultStatus(r);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) Fail(r);
    libpq.PQclear(r);
    values_.clear();
    formats_.clear();
    nulls_.clear();
    return ok;
  }
  // Rows one at a time (single-row mode): a store of 100,000 reports is never held whole.
  int Next() override {
    if (!sent_) {
      // Marked before sending, so that later calls do not send the query again.
      sent_ = true;
      if (!libpq.PQsendQueryParams(conn_, sql_.c_str(), static_cast<int>(values_.size()), nullptr,
                                   Values().data(), Lengths().data(), formats_.data(), 0) ||
          !libpq.PQsetSingleRowMode(conn_)) {
        error_ = libpq.PQerrorMessage(conn_);
        return -1;
      }
    }
    // Frees the row of the previous call: what TextAt and IntAt read is valid only until the next
    // Next.
    Clear();
    if (done_) return 0;
    row_ = libpq.PQgetResult(conn_);
    // No result at all counts as the end of the rows, not as an error.
    const ExecStatusType status = row_ ? libpq.PQresultStatus(row_) : PGRES_TUPLES_OK;
    if (status == PGRES_SINGLE_TUPLE) return 1;
    // In single-row mode the rows end with an empty PGRES_TUPLES_OK result. Any other status is a
    // failure, which may come after rows were already handed out.
    done_ = true;
    const bool ok = status == PGRES_TUPLES_OK;
    if (!ok) Fail(row_);
    Clear();
    Drain();
    return ok ? 0 : -1;
  }
  void Reset() override {
    Clear();
    Drain();
    done_ = false;
    values_.clear();
    formats_.clear();
    nulls_.clear();
  }
  std::string TextAt(int i) override {
    if (!row_) return std::string();
    return std::string(libpq.PQgetvalue(row_, 0, i), static_cast<size_t>(libpq.PQgetlength(row_, 0, i)));
  }
  int64_t IntAt(int i) override { return row_ ? std::strtoll(libpq.PQgetvalue(row_, 0, i), nullptr, 10) : 0; }

 private:
  SqlStatement& Set(int i, std::string value, int format) {
    // Parameters are counted from 1 and may be set in any order; the three vectors grow together
    // and keep one length.
    if (values_.size() < static_cast<size_t>(i)) {
      values_.resize(i);
      formats_.resize(i);
      nulls_.resize(i);
    }
    values_[i - 1] = std::move(value);
    formats_[i - 1] = format;
    nulls_[i - 1] = false;
    return *this;
  }
  std::vector<const char*> Values() const {
    std::vector<const char*> v;
    // The pointers lead into values_, so no parameter may be set while they are in use. A null
    // pointer is how libpq is told NULL.
    for (size_t i = 0; i < values_.size(); ++i) v.push_back(nulls_[i] ? nullptr : values_[i].data());
    return v;
  }
  std::vector<int> Lengths() const {
    std::vector<int> v;
    // libpq needs the length for binary parameters, which may hold NUL bytes; for text ones it
    // goes by the terminator.
    for (const std::string& s : values_) v.push_back(static_cast<int>(s.size()));
    return v;
  }
  void Fail(PGresult* r) {
    // Without a result the reason is the connection's. There is then no SQLSTATE, so state_
    // becomes empty and Retryable says no.
    error_ = r ? libpq.PQresultErrorMessage(r) : libpq.PQerrorMessage(conn_);
    const char* state = r ? libpq.PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    state_ = state ? state : "";
    while (!error_.empty() && error_.back() == '\n') error_.pop_back();
  }
  void Clear() {
    if (row_) libpq.PQclear(row_);
    row_ = nullptr;
  }
  // A query's results are read to their end before the connection takes another.
  void Drain() {
    // Nothing was sent, so there is nothing to read. PQgetResult returns null once the query is
    // finished.
    if (!sent_) return;
    while (PGresult* r = libpq.PQgetResult(conn_)) libpq.PQclear(r);
    sent_ = false;
  }

  PGconn* conn_;
  std::string sql_;
  std::string& error_;
  std::string& state_;
  std::vector<std::string> values_;
  std::vector<int> formats_;
  std::vector<bool> nulls_;
  PGresult* row_ = nullptr;
  bool sent_ = false, done_ = false;
};

// Owns the connection and the last error, which its statements write too. One connection serves
// them all, so a query being read row by row must be finished or Reset before another is sent.
class PgDatabase final : public SqlDatabase {
 public:
  explicit PgDatabase(PGconn* conn) : conn_(conn) {}
  ~PgDatabase() override { libpq.PQfinish(conn_); }
  std::unique_ptr<SqlStatement> Prepare(const std::string& sql) override {
    return std::make_unique<PgStatement>(conn_, Dialect(sql), &error_, &state_);
  }
  bool Exec(const std::string& sql) override {
    PGresult* r = libpq.PQexec(conn_, Dialect(sql).c_str());
    // libpq reports a null result as PGRES_FATAL_ERROR, so running out of memory takes the failure
    // path as well.
    const ExecStatusType status = libpq.PQresultStatus(r);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) {
      error_ = libpq.PQresultErrorMessage(r);
      const char* state = libpq.PQresultErrorField(r, PG_DIAG_SQLSTATE);
      state_ = state ? state : "";
      while (!error_.empty() && error_.back() == '\n') error_.pop_back();
    }
    libpq.PQclear(r);
    return ok;
  }
  bool Begin() override { return Exec("BEGIN"); }
  std::string Error() override { return error_; }
  // deadlock_detected, serialization_failure
  bool Retryable() override { return state_ == "40P01" || state_ == "40001"; }
  int64_t SchemaVersion() override {
    // to_regclass gives NULL for a missing table. Selecting from it directly would raise an error
    // and abort the transaction Store::Open makes the schema in.
    std::unique_ptr<SqlStatement> exists = Prepare("SELECT to_regclass('vxreport_schema') IS NOT NULL");
    if (exists->Next() != 1) return -1;
    const bool made = exists->TextAt(0) == "t";
    // Only the row has been read, not the end of the query; destroying the statement drains it so
    // that the next one can be sent.
    exists.reset();
    if (!made) return 0;
    std::unique_ptr<SqlStatement> s = Prepare("SELECT version FROM vxreport_schema");
    return s->Next() == 1 ? s->IntAt(0) : -1;
  }
  bool SetSchemaVersion(int64_t version) override {
    return Exec("UPDATE vxreport_schema SET version = " + std::to_string(version));
  }
  bool LockSchema() override {
    // The lock belongs to the transaction and ends with its COMMIT or ROLLBACK, so Begin must come
    // first. A second opener waits here and then finds the schema made.
    return Exec("SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLockKey) + ")");
  }
  const char* Schema() const override { return kSchema; }
  int64_t SchemaMadeAs() const override { return 2; }
  // With no upgrade steps, a schema version above 2 would make Store::Open fail with "no step
  // known" until one is added here.
  const char* Upgrade(int64_t) const override { return nullptr; }
  const char* StoredOrder() const override { return "r.seq"; }

 private:
  PGconn* conn_;
  std::string error_, state_;
};

}  // namespace

std::unique_ptr<SqlDatabase> OpenPostgres(const std::string& url, std::string* error) {
  if (!LoadLibpq(error)) return nullptr;
  PGconn* conn = libpq.PQconnectdb(url.c_str());
  if (!conn || libpq.PQstatus(conn) != CONNECTION_OK) {
    *error = std::string("cannot connect: ") + (conn ? libpq.PQerrorMessage(conn) : "out of memory");
    while (!error->empty() && error->back() == '\n') error->pop_back();
    // PQfinish accepts null, and a connection that failed must still be freed.
    libpq.PQfinish(conn);
    return nullptr;
  }
  // From here the database owns the connection, and the early return below closes it.
  auto database = std::make_unique<PgDatabase>(conn);
  // Notices ("relation exists, skipping") are not the desk's business.
  libpq.PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  // Makes the server read parameters as the UTF-8 that ValidText produces, and send text back the
  // same way.
  if (!database->Exec("SET client_encoding = 'UTF8'")) {
    *error = database->Error();
    return nullptr;
  }
  return database;
}

}  // namespace vx::store
