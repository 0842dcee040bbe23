// The thin wrapper every database access goes through: one connection (CppSQLite3DB), one
// compiled statement (CppSQLite3Statement), one cursor (CppSQLite3Query) and the error they all
// throw (CppSQLite3Exception). Nothing here logs; the database classes catch at the edge of
// each operation, log "*** Error *** " + Message() and return 0.
//
// Text is UTF-8 for callers and UTF-16 at SQLite: the connection is opened with the UTF-16 open
// call (a new file gets UTF-16le text encoding), SQL is compiled with the legacy UTF-16 prepare
// call, strings are bound and read as UTF-16. With the legacy prepare a failing step reports
// only SQLITE_ERROR or SQLITE_BUSY; the specific code comes from reset or finalize, which is why
// the error paths below take the code from there.
//
// A cursor made by a statement borrows that statement, which must outlive it.
//
// Threads: nothing here locks. A connection's transaction, change count and error text are the
// connection's, not a thread's, so one connection is used by one thread at a time: the database
// objects (CPackageDatabase, CUpdateDatabase) hold their lock around every use of theirs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane {

inline constexpr int kCppSqliteError = 1000;
inline constexpr int kDefaultBusyTimeoutMs = 60000;

class CppSQLite3Exception {
 public:
  // Message: "<code name>[<code>]: <detail>".
  CppSQLite3Exception(int code, const std::string& detail);
  virtual ~CppSQLite3Exception() = default;

  int Code() const { return code_; }
  const std::string& Message() const { return message_; }

  // "SQLITE_BUSY" for 5, "CPPSQLITE_ERROR" for 1000, "UNKNOWN_ERROR" for codes without a name.
  static const char* CodeName(int code);

 private:
  int code_;
  std::string message_;
};

class CppSQLite3Query {
 public:
  CppSQLite3Query() = default;
  CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool owns_statement);
  virtual ~CppSQLite3Query();
  CppSQLite3Query(const CppSQLite3Query&) = delete;
  CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
  CppSQLite3Query(CppSQLite3Query&& other) noexcept;
  // Finalizes this cursor's own statement (errors ignored), then takes over `other`'s.
  CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;

  bool Eof() const;
  void NextRow();
  int FieldCount() const;
  // First column whose name equals `name` ignoring ASCII case.
  int FieldIndex(const char* name) const;
  std::string FieldName(int index) const;
  // SQLite storage class of the current row's value (5 = NULL).
  int FieldType(int index) const;
  // The value as text; nullopt for NULL.
  std::optional<std::string> FieldText(int index) const;
  std::optional<std::string> FieldText(const char* name) const;
  int IntField(int index, int null_value = 0) const;
  int IntField(const char* name, int null_value = 0) const;
  std::string TextField(int index, const std::string& null_value = "") const;
  std::string TextField(const char* name, const std::string& null_value = "") const;
  // The value's bytes; empty for NULL.
  std::string BlobField(int index) const;
  bool FieldIsNull(int index) const;
  // Only a cursor that owns its statement finalizes it.
  void Finalize();

 private:
  void CheckStatement() const;
  void CheckIndex(int index) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool eof_ = true;
  int field_count_ = 0;
  bool owns_statement_ = false;
};

class CppSQLite3Statement {
 public:
  CppSQLite3Statement() = default;
  CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt);
  virtual ~CppSQLite3Statement();
  CppSQLite3Statement(const CppSQLite3Statement&) = delete;
  CppSQLite3Statement& operator=(const CppSQLite3Statement&) = delete;
  CppSQLite3Statement(CppSQLite3Statement&& other) noexcept;
  // Takes over `other`'s statement; a statement this object still held is finalized (errors
  // ignored) rather than leaked.
  CppSQLite3Statement& operator=(CppSQLite3Statement&& other) noexcept;

  // Parameter indexes are 1-based. Texts and bytes are copied by SQLite.
  void BindText(int param, const std::string& value);
  void BindInt(int param, int value);
  void BindInt64(int param, long long value);
  // A null `data` binds NULL.
  void BindBlob(int param, const void* data, int length);
  void BindNull(int param);

  // Runs the statement and returns the connection's change count; the statement is reset and
  // keeps its bindings, so it can run again.
  int Execute();
  // A cursor that borrows this statement.
  CppSQLite3Query Query();
  void Reset();
  void Finalize();

 private:
  void CheckDb() const;
  void CheckStatement() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class CppSQLite3DB {
 public:
  CppSQLite3DB() = default;
  virtual ~CppSQLite3DB();
  CppSQLite3DB(const CppSQLite3DB&) = delete;
  CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;

  // Opens (creating when missing) and applies the busy timeout.
  void Open(const std::string& path);
  // Raises and keeps the connection when SQLite refuses to close it (a statement still open).
  void Close();
  bool IsOpen() const { return db_ != nullptr; }

  // The table name is bound, never spliced into the SQL.
  bool TableExists(const std::string& table);
  // For statements without rows. Returns the final finalize code; a database that stays busy
  // past the timeout returns SQLITE_BUSY (5) here rather than raising.
  int Execute(const std::string& sql);
  CppSQLite3Query Query(const std::string& sql);
  // First column of the first row as a decimal integer (0 for NULL or no digits).
  int QueryScalar(const std::string& sql);
  CppSQLite3Statement Prepare(const std::string& sql);
  void SetBusyTimeout(int milliseconds);
  int BusyTimeout() const { return busy_timeout_ms_; }

  sqlite3* Handle() const { return db_; }

 private:
  void CheckDb() const;
  sqlite3_stmt* Compile(const std::string& sql);

  sqlite3* db_ = nullptr;
  int busy_timeout_ms_ = kDefaultBusyTimeoutMs;
};

}  // namespace corvane
