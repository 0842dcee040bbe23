// The edge of every catalogue operation. A CppSQLite3Exception never leaves the store: the
// operation logs "*** Error *** <message>" (LogDatabaseError) and answers the zero of its result
// type (0, false, an empty text), rolling back a transaction it began. Guarded is that edge;
// GuardedTransaction is the same edge around "begin transaction" ... "commit transaction".
//
// Neither takes a lock: the database objects hold their own StoreMutex around the call (see
// package_database.h), so the statement, its change count and its error text are all read
// under that one lock.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "store/cpp_sqlite3.h"
#include "store/store_text.h"

namespace corvane {

// The lock of one database object, held for each of its public operations. Recursive: an
// operation may call another public operation of the same object.
using StoreMutex = std::recursive_mutex;
using StoreLock = std::lock_guard<StoreMutex>;

// Runs `body` and returns what it returns; a CppSQLite3Exception is logged and answers `R{}`.
template <typename Body, typename R = std::invoke_result_t<Body&>>
R Guarded(Body&& body) {
  try {
    return body();
  } catch (const CppSQLite3Exception& e) {
    LogDatabaseError(e);
    if constexpr (!std::is_void_v<R>) return R{};
  }
}

// Closes `db` after a failed open; the open's own error has been logged already.
inline void CloseQuietly(CppSQLite3DB& db) {
  try {
    db.Close();
  } catch (const CppSQLite3Exception&) {
  }
}

// Begins a transaction on `db`, runs `body` and commits: 1. A CppSQLite3Exception (from the
// begin, the body or the commit) is logged, rolls back what was begun and answers 0. A body
// that returns bool can refuse the commit with false (it has logged its own reason): the
// transaction is rolled back and the answer is 0.
template <typename Body>
int GuardedTransaction(CppSQLite3DB& db, Body&& body) {
  bool began = false;
  try {
    BeginTransaction(db);
    began = true;
    if constexpr (std::is_same_v<std::invoke_result_t<Body&>, bool>) {
      if (!body()) {
        RollbackTransaction(db);
        return 0;
      }
    } else {
      body();
    }
    CommitTransaction(db);
    return 1;
  } catch (const CppSQLite3Exception& e) {
    LogDatabaseError(e);
    if (began) RollbackTransaction(db);
    return 0;
  }
}

}  // namespace corvane
