/*
 * Tests the CppSQLite3 wrapper, which is built from a connection (CppSQLite3DB), prepared
 * statements (CppSQLite3Statement), row cursors (CppSQLite3Query) and CppSQLite3Exception. Every
 * wrapper error message has the form "NAME[code]: detail", and the wrapper's own checks use code
 * 1000. The fixture opens a fresh file in a temporary directory with a table t before each test.
 * Several tests check how calls must be ordered: Close fails with SQLITE_BUSY while a statement or
 * cursor is still unfinalized, and bindings stay in place between executions.
 */
#include "store/cpp_sqlite3.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace corvane {
namespace {
using testing::TempDir;
using testing::WriteFile;

// Only CppSQLite3Exception is caught, so any other exception type still escapes and fails the
// test.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const CppSQLite3Exception& e) {
    return e.Message();
  }
  return "(no exception)";
}

// The members are declared in this order for a reason. file_ needs tmp_ to exist first, and
// because members are destroyed in reverse order, db_ closes before tmp_ removes the directory.
class CppSQLite3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Open(file_.string());
    db_.Execute("create table t (pkg_id integer primary key, name text, n integer)");
  }
  TempDir tmp_;
  std::filesystem::path file_ = tmp_ / "t.db";
  CppSQLite3DB db_;
};

TEST(CppSQLite3OpenTest, NewFileIsEmptyAndUtf16le) {
  TempDir tmp;
  CppSQLite3DB db;
  // The busy timeout is 60000 ms by default, even before any file is opened.
  EXPECT_EQ(db.BusyTimeout(), 60000);
  db.Open((tmp / "new.db").string());
  EXPECT_TRUE(std::filesystem::exists(tmp / "new.db"));
  EXPECT_FALSE(db.TableExists("table_package"));
  // A name that contains quotes is looked up only as a name, so it matches no table.
  EXPECT_FALSE(db.TableExists("x' or '1'='1"));
  db.Execute("create table a (x)");
  CppSQLite3Query q = db.Query("PRAGMA encoding");
  EXPECT_EQ(q.TextField(0), "UTF-16le");
}

TEST_F(CppSQLite3Test, CursorOverNoRowsStillDescribesColumns) {
  CppSQLite3Query q = db_.Query("select pkg_id, name from t");
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(q.FieldCount(), 2);
  // Column names are matched without regard to case, while FieldName returns the name as it was
  // declared.
  EXPECT_EQ(q.FieldIndex("PKG_ID"), 0);
  EXPECT_EQ(q.FieldIndex("Name"), 1);
  EXPECT_EQ(q.FieldName(1), "name");
}

TEST_F(CppSQLite3Test, NullValuesGiveTheCallersDefault) {
  db_.Execute("insert into t (pkg_id, name, n) values (1, NULL, NULL)");
  CppSQLite3Query q = db_.Query("select * from t");
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.IntField("n", -7), -7);
  EXPECT_EQ(q.TextField("NAME", "none"), "none");
  EXPECT_FALSE(q.FieldText(1).has_value());
  // 5 is SQLite's SQLITE_NULL type code.
  EXPECT_EQ(q.FieldType(1), 5);
  EXPECT_EQ(q.IntField(0, -7), 1);
}

TEST_F(CppSQLite3Test, QueryScalar) {
  // max over an empty table yields NULL, which QueryScalar returns as 0. Below, the text '12abc'
  // converts to 12 through its leading digits, and a query that returns no row throws.
  EXPECT_EQ(db_.QueryScalar("select max(n) from t"), 0);
  db_.Execute("insert into t values (1, '12abc', 5)");
  EXPECT_EQ(db_.QueryScalar("select name from t"), 12);
  EXPECT_EQ(db_.QueryScalar("select count(*) from t"), 1);
  EXPECT_EQ(MessageOf([&] { db_.QueryScalar("select n from t where pkg_id = 99"); }),
            "CPPSQLITE_ERROR[1000]: Invalid scalar query");
}

TEST_F(CppSQLite3Test, StatementRunsAgainWithItsBindings) {
  CppSQLite3Statement ins = db_.Prepare("insert into t (name, n) values (?, ?)");
  ins.BindText(1, "Дота 2 🎮 it's");
  ins.BindInt(2, 3);
  // The bindings stay on the statement after it runs, so each Execute inserts a row with the same
  // values and reports one changed row. pkg_id is left out so that it is assigned for each row.
  EXPECT_EQ(ins.Execute(), 1);
  EXPECT_EQ(ins.Execute(), 1);
  EXPECT_EQ(db_.QueryScalar("select count(*) from t where n = 3"), 2);
  CppSQLite3Query q = db_.Query("select name, length(name) from t");
  EXPECT_EQ(q.TextField(0), "Дота 2 🎮 it's");
  // Д, о, т, а, space, 2, space, 🎮, space, i, t, ', s make 13 characters.
  EXPECT_EQ(q.IntField(1), 13);  // characters, not bytes

  CppSQLite3Statement sel = db_.Prepare("select pkg_id from t where n = ? order by pkg_id");
  sel.BindInt(1, 3);
  int rows = 0;
  for (CppSQLite3Query c = sel.Query(); !c.Eof(); c.NextRow()) ++rows;
  EXPECT_EQ(rows, 2);
}

TEST_F(CppSQLite3Test, BlobRoundTripAndNullBlob) {
  CppSQLite3Statement ins = db_.Prepare("insert into t (pkg_id, name) values (?, ?)");
  // The bytes include a high byte and an embedded NUL, so the round trip shows that the blob is
  // stored by its length and is not cut at the NUL.
  const char bytes[] = {'\x89', 'P', 'N', 'G', '\0', '\x01'};
  ins.BindInt(1, 1);
  ins.BindBlob(2, bytes, sizeof bytes);
  ins.Execute();
  ins.BindInt(1, 2);
  // Binding a null pointer with length 0 stores NULL rather than an empty blob.
  ins.BindBlob(2, nullptr, 0);
  ins.Execute();
  CppSQLite3Query q = db_.Query("select name from t order by pkg_id");
  EXPECT_EQ(q.BlobField(0), std::string(bytes, sizeof bytes));
  q.NextRow();
  EXPECT_TRUE(q.FieldIsNull(0));
}

TEST_F(CppSQLite3Test, ErrorsCarryCodeNameAndDetail) {
  db_.Execute("insert into t values (1, 'a', 1)");
  CppSQLite3Statement dup = db_.Prepare("insert into t values (1, 'b', 2)");
  struct Case {
    const char* what;
    std::function<void()> action;
    const char* message;
  };
  const Case cases[] = {
      {"syntax", [&] { db_.Execute("selec 1"); }, "SQLITE_ERROR[1]: near \"selec\": syntax error"},
      {"constraint", [&] { dup.Execute(); },
       "SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: t.pkg_id"},
      {"index", [&] { db_.Query("select * from t").FieldName(3); },
       "CPPSQLITE_ERROR[1000]: Invalid field index requested"},
      {"negative index", [&] { db_.Query("select * from t").IntField(-1); },
       "CPPSQLITE_ERROR[1000]: Invalid field index requested"},
      {"name", [&] { db_.Query("select * from t").FieldIndex("nope"); },
       "CPPSQLITE_ERROR[1000]: Invalid field name requested"},
      {"null name", [&] { db_.Query("select * from t").FieldIndex(nullptr); },
       "CPPSQLITE_ERROR[1000]: Invalid field name requested"},
      {"finalized",
       [&] {
         CppSQLite3Statement s = db_.Prepare("select 1");
         s.Finalize();
         s.Query();
       },
       "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer"},
      {"closed",
       [&] {
         CppSQLite3DB closed;
         closed.Execute("select 1");
       },
       "CPPSQLITE_ERROR[1000]: Database not open"},
  };
  // The dup statement is still unfinalized when the fixture ends, which is why it is built outside
  // the lambdas rather than inside one.
  for (const Case& c : cases) EXPECT_EQ(MessageOf(c.action), c.message) << c.what;
  // A failed insert leaves the statement usable and the table unchanged.
  EXPECT_EQ(db_.QueryScalar("select count(*) from t"), 1);
}

TEST(CppSQLite3ExceptionTest, CodeNames) {
  const std::pair<int, const char*> cases[] = {
      {0, "SQLITE_OK"},       {5, "SQLITE_BUSY"},    {8, "SQLITE_READONLY"},
      {11, "SQLITE_CORRUPT"}, {25, "SQLITE_RANGE"},  {26, "UNKNOWN_ERROR"},
      {100, "SQLITE_ROW"},    {101, "SQLITE_DONE"},  {1000, "CPPSQLITE_ERROR"},
      {-1, "UNKNOWN_ERROR"},  {999, "UNKNOWN_ERROR"}};
  for (const auto& [code, name] : cases) EXPECT_STREQ(CppSQLite3Exception::CodeName(code), name);
  const CppSQLite3Exception e(1000, "Database not open");
  // A copy must keep both the formatted message and the code.
  const CppSQLite3Exception copy = e;
  EXPECT_EQ(copy.Message(), "CPPSQLITE_ERROR[1000]: Database not open");
  EXPECT_EQ(copy.Code(), 1000);
}

TEST(CppSQLite3DamagedTest, DamagedFileReportsCode26) {
  TempDir tmp;
  // 4096 bytes of 'x' have no valid SQLite header, so Open succeeds and the first read fails with
  // code 26.
  WriteFile(tmp / "bad.db", std::string(4096, 'x'));
  CppSQLite3DB db;
  db.Open((tmp / "bad.db").string());  // SQLite reads the header lazily
  EXPECT_EQ(MessageOf([&] { db.TableExists("table_package"); }),
            "UNKNOWN_ERROR[26]: file is not a database");
}

TEST_F(CppSQLite3Test, ReassigningACursorFinalizesItsStatement) {
  db_.Execute("insert into t values (1, 'a', 1)");
  CppSQLite3Query q = db_.Query("select * from t");
  // Assigning a new cursor finalizes the old cursor's statement. Without that, the Close below
  // would fail with SQLITE_BUSY.
  q = db_.Query("select name from t");
  EXPECT_EQ(q.TextField(0), "a");
  q.Finalize();
  // No statement is left open, so the connection closes.
  EXPECT_NO_THROW(db_.Close());
  EXPECT_FALSE(db_.IsOpen());
}

TEST_F(CppSQLite3Test, CloseRefusedWhileAStatementLives) {
  CppSQLite3Statement s = db_.Prepare("select 1");
  // rfind with position 0 checks that the message starts with that prefix, since the detail text
  // that follows it is not fixed.
  EXPECT_EQ(MessageOf([&] { db_.Close(); }).rfind("SQLITE_BUSY[5]: ", 0), 0u);
  EXPECT_TRUE(db_.IsOpen());
  s.Finalize();
  db_.Close();
  db_.Open(file_.string());  // and it opens again
  EXPECT_TRUE(db_.TableExists("t"));
}

TEST_F(CppSQLite3Test, BusyWriteReturnsBusyAfterTheTimeout) {
  CppSQLite3DB other;
  other.Open(file_.string());
  // begin immediate takes the write lock at once and keeps it until the commit below.
  other.Execute("begin immediate transaction;");
  other.Execute("insert into t values (1, 'held', 1)");
  db_.SetBusyTimeout(50);
  // With a 50 ms timeout, DB::Execute returns the busy code 5 and does not throw. The prepared
  // statement's Execute below throws SQLITE_BUSY in the same situation.
  EXPECT_EQ(db_.Execute("insert into t values (2, 'late', 1)"), 5);
  CppSQLite3Statement ins = db_.Prepare("insert into t values (3, 'late', 1)");
  EXPECT_EQ(MessageOf([&] { ins.Execute(); }).rfind("SQLITE_BUSY[5]: ", 0), 0u);
  other.Execute("commit transaction;");
  // After a busy failure the same statement can be run again and succeeds once the other
  // connection has committed.
  EXPECT_EQ(ins.Execute(), 1);
}

}  // namespace
}  // namespace corvane
