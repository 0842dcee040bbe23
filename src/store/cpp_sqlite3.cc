/*
 * Implements the wrapper over the SQLite C API. CppSQLite3DB owns the connection and compiles SQL;
 * CppSQLite3Statement owns one compiled statement and hands out cursors that borrow it;
 * CppSQLite3Query steps through rows and finalizes its statement only when it owns it, as the
 * cursors from CppSQLite3DB::Query do. Failures become CppSQLite3Exception, carrying the
 * connection's UTF-16 error text as UTF-8. Moves hand over the raw handle and null the source, so
 * a statement is finalized once.
 */
#include "store/cpp_sqlite3.h"

#include <sqlite3.h>

#include <cstdint>
#include <utility>

#include "platform/ascii.h"
#include "platform/legacy_codepage.h"
#include "store/store_text.h"

namespace corvane {
namespace {

constexpr char kNotOpen[] = "Database not open";
constexpr char kNullVm[] = "Null Virtual Machine pointer";
constexpr char kBadIndex[] = "Invalid field index requested";
constexpr char kBadName[] = "Invalid field name requested";
constexpr char kBadScalar[] = "Invalid scalar query";

// sqlite3_errmsg16 returns a NUL-terminated UTF-16 string held by the connection; its length is
// counted here and the text is copied before another call can replace it.
std::string ErrorMessage(sqlite3* db) {
  if (db == nullptr) return std::string();
  const void* msg = sqlite3_errmsg16(db);
  if (msg == nullptr) return std::string();
  const auto* p = static_cast<const char16_t*>(msg);
  size_t n = 0;
  while (p[n] != 0) ++n;
  return Utf16ToUtf8(std::u16string(p, n));
}

// The message is read from the connection when the exception is built, so this is called straight
// after the failing call.
[[noreturn]] void Throw(int code, sqlite3* db) {
  throw CppSQLite3Exception(code, ErrorMessage(db));
}

bool ColumnNameEquals(const char* a, const char* b) { return EqualsIgnoreAsciiCase(a, b); }

}  // namespace

// ---- CppSQLite3Exception ----

CppSQLite3Exception::CppSQLite3Exception(int code, const std::string& detail)
    : code_(code),
      message_(std::string(CodeName(code)) + "[" + std::to_string(code) + "]: " + detail) {}

// For 0 to 25 the array index equals SQLite's primary result code, so the name is a direct lookup.
// Extended codes (above 255) are not reduced to their primary part and come out as UNKNOWN_ERROR.
const char* CppSQLite3Exception::CodeName(int code) {
  static constexpr const char* kNames[] = {
      "SQLITE_OK",       "SQLITE_ERROR",     "SQLITE_INTERNAL", "SQLITE_PERM",
      "SQLITE_ABORT",    "SQLITE_BUSY",      "SQLITE_LOCKED",   "SQLITE_NOMEM",
      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",    "SQLITE_CORRUPT",
      "SQLITE_NOTFOUND", "SQLITE_FULL",      "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
      "SQLITE_EMPTY",    "SQLITE_SCHEMA",    "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS",    "SQLITE_AUTH",
      "SQLITE_FORMAT",   "SQLITE_RANGE"};
  if (code >= 0 && code <= 25) return kNames[code];
  switch (code) {
    case 100:
      return "SQLITE_ROW";
    case 101:
      return "SQLITE_DONE";
    case kCppSqliteError:
      return "CPPSQLITE_ERROR";
  }
  return "UNKNOWN_ERROR";
}

// ---- CppSQLite3Query ----

CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool owns_statement)
    : db_(db),
      stmt_(stmt),
      eof_(eof),
      field_count_(sqlite3_column_count(stmt)),
      owns_statement_(owns_statement) {}

// A borrowed statement stays with its CppSQLite3Statement, which finalizes it.
CppSQLite3Query::~CppSQLite3Query() {
  if (owns_statement_ && stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// The source loses its handle, so its destructor finalizes nothing and any later call on it throws
// the null-statement error.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      eof_(other.eof_),
      field_count_(other.field_count_),
      owns_statement_(other.owns_statement_) {}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept {
  if (this == &other) return *this;
  if (owns_statement_ && stmt_ != nullptr) sqlite3_finalize(stmt_);
  db_ = other.db_;
  stmt_ = std::exchange(other.stmt_, nullptr);
  eof_ = other.eof_;
  field_count_ = other.field_count_;
  owns_statement_ = other.owns_statement_;
  return *this;
}

void CppSQLite3Query::CheckStatement() const {
  if (stmt_ == nullptr) throw CppSQLite3Exception(kCppSqliteError, kNullVm);
}

void CppSQLite3Query::CheckIndex(int index) const {
  CheckStatement();
  if (index < 0 || index >= field_count_) throw CppSQLite3Exception(kCppSqliteError, kBadIndex);
}

bool CppSQLite3Query::Eof() const {
  CheckStatement();
  return eof_;
}

void CppSQLite3Query::NextRow() {
  CheckStatement();
  const int rc = sqlite3_step(stmt_);
  // Only SQLITE_DONE sets eof; the handle is kept, so Eof and the field calls keep working.
  if (rc == SQLITE_DONE) {
    eof_ = true;
  } else if (rc != SQLITE_ROW) {
    // A borrowed statement belongs to its CppSQLite3Statement: reset it, never finalize it.
    const int code = owns_statement_ ? sqlite3_finalize(stmt_) : sqlite3_reset(stmt_);
    // Clearing the handle makes every later call on this cursor throw instead of touching a
    // finalized or reset statement.
    stmt_ = nullptr;
    Throw(code, db_);
  }
}

int CppSQLite3Query::FieldCount() const {
  CheckStatement();
  return field_count_;
}

// Scans the column names on every call, so with duplicate names the lowest index wins; a null name
// or no match throws.
int CppSQLite3Query::FieldIndex(const char* name) const {
  CheckStatement();
  if (name != nullptr) {
    for (int i = 0; i < field_count_; ++i) {
      const char* column = sqlite3_column_name(stmt_, i);
      if (column != nullptr && ColumnNameEquals(column, name)) return i;
    }
  }
  throw CppSQLite3Exception(kCppSqliteError, kBadName);
}

std::string CppSQLite3Query::FieldName(int index) const {
  CheckIndex(index);
  const char* column = sqlite3_column_name(stmt_, index);
  return column ? column : "";
}

int CppSQLite3Query::FieldType(int index) const {
  CheckIndex(index);
  return sqlite3_column_type(stmt_, index);
}

bool CppSQLite3Query::FieldIsNull(int index) const { return FieldType(index) == SQLITE_NULL; }

std::optional<std::string> CppSQLite3Query::FieldText(int index) const {
  CheckIndex(index);
  // Asking for UTF-16 converts the value to text, so numbers come back in their text form. The
  // byte count is taken after that call so it measures the UTF-16 form, and it is halved to get
  // units.
  const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(stmt_, index));
  // A NULL value gives a null pointer and therefore nullopt.
  if (text == nullptr) return std::nullopt;
  const int bytes = sqlite3_column_bytes16(stmt_, index);
  return Utf16ToUtf8(std::u16string(text, static_cast<size_t>(bytes) / 2));
}

std::optional<std::string> CppSQLite3Query::FieldText(const char* name) const {
  return FieldText(FieldIndex(name));
}

int CppSQLite3Query::IntField(int index, int null_value) const {
  // NULL gives null_value; text and real values are converted to an int by sqlite3_column_int.
  if (FieldType(index) == SQLITE_NULL) return null_value;
  return sqlite3_column_int(stmt_, index);
}

int CppSQLite3Query::IntField(const char* name, int null_value) const {
  return IntField(FieldIndex(name), null_value);
}

std::string CppSQLite3Query::TextField(int index, const std::string& null_value) const {
  if (FieldType(index) == SQLITE_NULL) return null_value;
  return FieldText(index).value_or(null_value);
}

std::string CppSQLite3Query::TextField(const char* name, const std::string& null_value) const {
  return TextField(FieldIndex(name), null_value);
}

std::string CppSQLite3Query::BlobField(int index) const {
  CheckIndex(index);
  const void* data = sqlite3_column_blob(stmt_, index);
  const int bytes = sqlite3_column_bytes(stmt_, index);
  // A zero-length blob gives an empty string, the same as NULL.
  if (data == nullptr || bytes <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(bytes));
}

void CppSQLite3Query::Finalize() {
  if (owns_statement_ && stmt_ != nullptr) {
    const int rc = sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    // The handle is dropped before the throw, so the destructor cannot finalize it a second time.
    if (rc != SQLITE_OK) Throw(rc, db_);
  }
}

// ---- CppSQLite3Statement ----

CppSQLite3Statement::CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

CppSQLite3Statement::~CppSQLite3Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

CppSQLite3Statement::CppSQLite3Statement(CppSQLite3Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

CppSQLite3Statement& CppSQLite3Statement::operator=(CppSQLite3Statement&& other) noexcept {
  if (this == &other) return *this;
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  db_ = other.db_;
  stmt_ = std::exchange(other.stmt_, nullptr);
  return *this;
}

void CppSQLite3Statement::CheckDb() const {
  if (db_ == nullptr) throw CppSQLite3Exception(kCppSqliteError, kNotOpen);
}

void CppSQLite3Statement::CheckStatement() const {
  if (stmt_ == nullptr) throw CppSQLite3Exception(kCppSqliteError, kNullVm);
}

// The UTF-16 copy lives only for this call, so SQLITE_TRANSIENT makes SQLite take its own copy.
// The length is in bytes, twice the unit count.
void CppSQLite3Statement::BindText(int param, const std::string& value) {
  CheckStatement();
  const std::u16string wide = Utf8ToUtf16(value);
  const int rc =
      sqlite3_bind_text16(stmt_, param, wide.c_str(),
                          static_cast<int>(wide.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding string param");
}

void CppSQLite3Statement::BindInt(int param, int value) {
  CheckStatement();
  const int rc = sqlite3_bind_int(stmt_, param, value);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding int param");
}

void CppSQLite3Statement::BindInt64(int param, long long value) {
  CheckStatement();
  const int rc = sqlite3_bind_int64(stmt_, param, value);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding int param");
}

// A null data pointer binds NULL whatever length says; otherwise length is passed to SQLite as
// given.
void CppSQLite3Statement::BindBlob(int param, const void* data, int length) {
  CheckStatement();
  const int rc = data == nullptr ? sqlite3_bind_null(stmt_, param)
                                 : sqlite3_bind_blob(stmt_, param, data, length, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding blob param");
}

void CppSQLite3Statement::BindNull(int param) {
  CheckStatement();
  const int rc = sqlite3_bind_null(stmt_, param);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding blob param");
}

int CppSQLite3Statement::Execute() {
  CheckDb();
  CheckStatement();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) {
    // The change count is read before the reset; the reset keeps the bindings, so the statement
    // can run again.
    const int changes = sqlite3_changes(db_);
    const int reset = sqlite3_reset(stmt_);
    if (reset != SQLITE_OK) Throw(reset, db_);
    return changes;
  }
  // Any other step result throws with the code that reset returns.
  Throw(sqlite3_reset(stmt_), db_);
}

// The cursor borrows stmt_, so this statement has to outlive the cursor and must not be stepped or
// reset while the cursor is used. rc tells whether a first row is already loaded.
CppSQLite3Query CppSQLite3Statement::Query() {
  CheckDb();
  CheckStatement();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
    return CppSQLite3Query(db_, stmt_, rc == SQLITE_DONE, false);
  }
  Throw(sqlite3_reset(stmt_), db_);
}

void CppSQLite3Statement::Reset() {
  CheckStatement();
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) Throw(rc, db_);
}

void CppSQLite3Statement::Finalize() {
  // A second call does nothing, and the handle is cleared before a failure is thrown.
  if (stmt_ == nullptr) return;
  const int rc = sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  if (rc != SQLITE_OK) Throw(rc, db_);
}

// ---- CppSQLite3DB ----

CppSQLite3DB::~CppSQLite3DB() {
  if (db_ != nullptr && sqlite3_close(db_) != SQLITE_OK) {
    // A statement is still alive somewhere: let SQLite close once it is finalized.
    sqlite3_close_v2(db_);
  }
}

void CppSQLite3DB::CheckDb() const {
  if (db_ == nullptr) throw CppSQLite3Exception(kCppSqliteError, kNotOpen);
}

// An open connection is closed first, and that close can throw. On failure sqlite3_open16 can
// still return a handle that carries the error text, so the text is read before the handle is
// closed.
void CppSQLite3DB::Open(const std::string& path) {
  if (db_ != nullptr) Close();
  const std::u16string wide = Utf8ToUtf16(path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open16(wide.c_str(), &db);
  if (rc != SQLITE_OK) {
    const std::string message = ErrorMessage(db);
    sqlite3_close(db);
    throw CppSQLite3Exception(rc, message);
  }
  db_ = db;
  // The stored timeout is applied to each new connection, so a SetBusyTimeout made before Open
  // still takes effect.
  SetBusyTimeout(busy_timeout_ms_);
}

void CppSQLite3DB::Close() {
  if (db_ == nullptr) return;
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) Throw(rc, db_);
  db_ = nullptr;
}

sqlite3_stmt* CppSQLite3DB::Compile(const std::string& sql) {
  CheckDb();
  const std::u16string wide = Utf8ToUtf16(sql);
  sqlite3_stmt* stmt = nullptr;
  // -1 makes SQLite read up to the NUL terminator. No tail pointer is requested, so only the first
  // statement in sql is compiled.
  const int rc = sqlite3_prepare16(db_, wide.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) Throw(rc, db_);
  if (stmt == nullptr) throw CppSQLite3Exception(kCppSqliteError, kNullVm);  // blank SQL
  return stmt;
}

bool CppSQLite3DB::TableExists(const std::string& table) {
  CppSQLite3Statement stmt =
      Prepare("select count(*) from sqlite_master where type='table' and name=?");
  stmt.BindText(1, table);
  CppSQLite3Query q = stmt.Query();
  // count(*) returns a row even when nothing matches; a count above 0 means the table exists.
  return !q.Eof() && q.IntField(0) > 0;
}

// Compiles and runs again while finalize reports SQLITE_SCHEMA, meaning the schema changed after
// compiling. Any other finalize code, SQLITE_OK included, is returned, while a step that fails
// with SQLITE_ERROR throws that code with the connection's message.
int CppSQLite3DB::Execute(const std::string& sql) {
  for (;;) {
    sqlite3_stmt* stmt = Compile(sql);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ERROR) {
      const int code = sqlite3_finalize(stmt);
      (void)code;
      Throw(SQLITE_ERROR, db_);
    }
    const int code = sqlite3_finalize(stmt);
    if (code != SQLITE_SCHEMA) return code;
  }
}

// Uses the same SQLITE_SCHEMA retry as Execute; the returned cursor owns the statement and
// finalizes it when destroyed.
CppSQLite3Query CppSQLite3DB::Query(const std::string& sql) {
  for (;;) {
    sqlite3_stmt* stmt = Compile(sql);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
      return CppSQLite3Query(db_, stmt, rc == SQLITE_DONE, true);
    }
    const int code = sqlite3_finalize(stmt);
    if (code != SQLITE_SCHEMA) Throw(code, db_);
  }
}

int CppSQLite3DB::QueryScalar(const std::string& sql) {
  CppSQLite3Query q = Query(sql);
  if (q.Eof() || q.FieldCount() < 1) throw CppSQLite3Exception(kCppSqliteError, kBadScalar);
  const std::optional<std::string> text = q.FieldText(0);
  return text ? ParseLeadingInt(*text) : 0;
}

// The statement object takes the compiled handle and finalizes it in its destructor.
CppSQLite3Statement CppSQLite3DB::Prepare(const std::string& sql) {
  return CppSQLite3Statement(db_, Compile(sql));
}

// The value is stored even while closed, so that Open can apply it.
void CppSQLite3DB::SetBusyTimeout(int milliseconds) {
  busy_timeout_ms_ = milliseconds;
  if (db_ != nullptr) sqlite3_busy_timeout(db_, milliseconds);
}

}  // namespace corvane
