#include "store/store_text.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "host/log.h"
#include "store/cpp_sqlite3.h"

namespace corvane {

int ParseLeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::string TrimBlanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool EndsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsIgnoreAsciiCase(text.substr(text.size() - suffix.size()), suffix);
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
    db.Execute("rollback transaction;");
  } catch (const CppSQLite3Exception&) {
    // No transaction was open any more.
  }
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

}  // namespace corvane
