// Small text helpers shared by the catalogue store.
#pragma once

#include <string>
#include <string_view>

#include "platform/ascii.h"  // TrimBlanks, EqualsIgnoreAsciiCase, EndsWithIgnoreAsciiCase

namespace corvane {

class CppSQLite3DB;
class CppSQLite3Exception;

// Decimal parsing as the catalogue's inputs need it: optional blanks and sign, leading
// digits, 0 when there are none; clamped to the int range.
int ParseLeadingInt(std::string_view text);

// The current time as Unix seconds in the catalogue's 32-bit form.
int NowUnixSeconds();

// Logs "*** Error *** <message>", the one log line of every failed database operation.
void LogDatabaseError(const CppSQLite3Exception& e);

// "begin transaction;" and "commit transaction;". A busy or failed begin or commit raises
// (the wrapper's Execute reports it only as a result code), so a caller never believes a
// transaction committed that did not.
void BeginTransaction(CppSQLite3DB& db);
void CommitTransaction(CppSQLite3DB& db);
// "rollback transaction;", ignoring the error when no transaction is open.
void RollbackTransaction(CppSQLite3DB& db);

}  // namespace corvane
