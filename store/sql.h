// The store's SQL behind one interface: SQLite in a folder (embedded) or a
// PostgreSQL server (libpq). The store writes its statements once, in SQLite's
// spelling with "?" parameters; the PostgreSQL connection turns them into its
// own ("$1", "ON CONFLICT DO NOTHING") as it prepares them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vx::store {

class SqlStatement {
 public:
  virtual ~SqlStatement() = default;
  // Parameters count from 1.
  virtual SqlStatement& Text(int i, const std::string& text) = 0;
  virtual SqlStatement& Int(int i, int64_t value) = 0;
  virtual SqlStatement& Blob(int i, std::string_view bytes) = 0;
  virtual SqlStatement& Null(int i) = 0;
  // Runs a statement that returns no rows, then clears it for the next run.
  virtual bool Run() = 0;
  // The next row: 1, or 0 when there is none left, -1 on an error.
  virtual int Next() = 0;
  // Ends a query read only in part, so that the statement runs again from its start with new parameters.
  virtual void Reset() = 0;
  // Columns of the current row count from 0.
  virtual std::string TextAt(int i) = 0;
  virtual int64_t IntAt(int i) = 0;
};

class SqlDatabase {
 public:
  virtual ~SqlDatabase() = default;
  // Null when the text cannot be prepared (Error() says why).
  virtual std::unique_ptr<SqlStatement> Prepare(const std::string& sql) = 0;
  // Statements without parameters or rows, separated by ';'.
  virtual bool Exec(const std::string& sql) = 0;
  // A write transaction: taken at once, so that its writes never wait on a reader's upgrade.
  virtual bool Begin() = 0;
  virtual std::string Error() = 0;
  // The last failure was a deadlock or serialization failure: the transaction may run again.
  virtual bool Retryable() { return false; }

  // The schema version as stored: 0 for an empty database, -1 when it cannot be read.
  // Called inside a transaction that holds the schema.
  virtual int64_t SchemaVersion() = 0;
  virtual bool SetSchemaVersion(int64_t version) = 0;
  // Inside Begin(): keeps every other process out of the schema until the end of the transaction.
  virtual bool LockSchema() { return true; }
  // The statements that make an empty database's schema, and the version they make.
  virtual const char* Schema() const = 0;
  virtual int64_t SchemaMadeAs() const = 0;
  // Each upgrade step: Upgrade(v) takes the schema from version v to v + 1.
  virtual const char* Upgrade(int64_t from) const = 0;
  // The column that orders reports as stored.
  virtual const char* StoredOrder() const = 0;
};

// Opens store.sqlite at path (with create, makes it).
std::unique_ptr<SqlDatabase> OpenSqlite(const std::string& path, bool create, std::string* error);
// Connects to a PostgreSQL database by its URL (postgresql://...).
std::unique_ptr<SqlDatabase> OpenPostgres(const std::string& url, std::string* error);

}  // namespace vx::store
