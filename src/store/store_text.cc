/*
 * Implements the store's integer parsing, clock and transaction helpers; Begin and Commit turn a
 * nonzero result code into a CppSQLite3Exception so the Guarded and GuardedTransaction edges catch
 * it.
 */
#include "store/store_text.h"

#include <climits>
#include <ctime>

#include "host/log.h"
#include "store/cpp_sqlite3.h"

namespace corvane {

int ParseLeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  // "  -12ab" gives -12; empty text or text without digits gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stops once past INT_MAX+1, so the long long cannot overflow; INT_MAX+1 is allowed so
    // "-2147483648" yields INT_MIN exactly, while "99999999999" clamps to INT_MAX.
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int NowUnixSeconds() { return static_cast<int>(std::time(nullptr)); }

void LogDatabaseError(const CppSQLite3Exception& e) {
  WriteLog(1, "*** Error *** %s", e.Message().c_str());
}

void BeginTransaction(CppSQLite3DB& db) {
  const int rc = db.Execute("begin transaction;");
  if (rc != 0) throw CppSQLite3Exception(rc, "begin transaction failed");
}

void CommitTransaction(CppSQLite3DB& db) {
  const int rc = db.Execute("commit transaction;");
  if (rc != 0) throw CppSQLite3Exception(rc, "commit transaction failed");
}

void RollbackTransaction(CppSQLite3DB& db) {
  try {
    // The exception is swallowed so a rollback inside a catch handler never raises a second one.
    db.Execute("rollback transaction;");
  } catch (const CppSQLite3Exception&) {
    // No transaction was open any more.
  }
}

}  // namespace corvane
