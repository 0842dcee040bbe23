/*
 * Tests the control commands that carry catalogue edits as tab-separated text blocks. The fixture
 * opens the catalogue in mode 1, then registers the commands on a handler bound to it. Each test
 * sends a command id and a record through the handler, then reads the row back. The results show
 * which record shapes reach an insert, an edit, the second edit form or the update-options change,
 * and that short, empty or closed-database cases answer 0 and write nothing. One test without the
 * fixture calls the two record parsers directly to pin down field order and field counts.
 */
#include "store/store_control_commands.h"

#include <gtest/gtest.h>

#include "store/store_test_support.h"
#include "support/package_rows.h"

namespace corvane {
namespace {
using testing::PackageRow;
using testing::StoreTest;

// The four catalogue edits as the control channel delivers them: through the command handler,
// with the record as the command's text block.
class StoreControlCommandsTest : public StoreTest {
 protected:
  // The catalogue is opened before the commands are registered, so every command below reaches an
  // open db_.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(db_.Open(settings_, 1), 1);
    RegisterStoreControlCommands(commands_, db_);
  }

  // Only the command id and the record vary; the two numeric arguments are 0 and the last pointer
  // is null. The tests read a result of 1 as done and 0 as refused.
  long Send(uint32_t command, const std::string& record) {
    return commands_.Handle(command, 0, 0, record, nullptr);
  }

  PackageRecord Get(int id) {
    PackageRecord r;
    (void)db_.GetPackage(id, r);  // a missing row reads as a blank record
    return r;
  }

  // Counts every row, local or cloud, so 0 proves that no command inserted anything.
  int Rows() { return db_.Db().QueryScalar("select count(*) from table_package"); }

  CPackageDatabase db_;
  CControlCommands commands_;
};

TEST_F(StoreControlCommandsTest, RecordsReachTheirOperations) {
  // Field order, as the parser test below confirms: id, name, size, path, run exe, parameters,
  // class, save data, icon, match-only flag, match files (empty here) and favorite. The insert
  // below appends a thirteenth field, priority 3.
  const std::string local =
      "7\tMine\t100\tE:\\Mine\tmine.exe\t-x\tTools\tsave\tE:\\Mine\\MenuLoader.ico\t0\t\t1";
  EXPECT_EQ(Send(kCmdInsertPackage, local + "\t3"), 1);
  EXPECT_EQ(Get(7).name, "Mine");
  // Local packages read back with fixed values; the stored priority is the record's.
  EXPECT_EQ(db_.Db().QueryScalar("select pkg_priority from table_package where pkg_id=7"), 3);
  // The same id again fails and keeps the row.
  EXPECT_EQ(Send(kCmdInsertPackage, "7\tOther\t1\tE:\\O\to.exe\t\tTools\t\t\t0\t\t0\t1"), 0);
  EXPECT_EQ(Get(7).name, "Mine");

  // This form sets match-only to 1 with "bin\\a.exe" as its match files, and the read-back checks
  // that the second form stores them.
  EXPECT_EQ(Send(kCmdEditPackageSecondForm,
                 "7\tMine2\t200\tE:\\Mine2\trun.exe\t\tTools\t\t\t1\tbin\\a.exe\t0"),
            1);
  EXPECT_EQ(Get(7).name, "Mine2");
  EXPECT_EQ(Get(7).match_files, "bin\\a.exe");

  // Inserted directly rather than by command, with auto update 1 and priority 9, so the field
  // update below visibly changes both values.
  PackageRow(12345, "Dota")
      .Class("MOBA")
      .LocalPath("E:\\Dota")
      .AutoUpdate(1)
      .Priority(9)
      .InsertInto(db_.Db());
  // The options record is id, auto update, priority and path; here it turns auto update off, sets
  // priority 4 and replaces the path in one command.
  EXPECT_EQ(Send(kCmdUpdatePackageField, "12345\t0\t4\tE:\\Games\\Dota"), 1);
  EXPECT_EQ(Get(12345).auto_update, 0);
  EXPECT_EQ(Get(12345).priority, 4);
  EXPECT_EQ(Get(12345).local_path, "E:\\Games\\Dota");

  EXPECT_EQ(Send(kCmdEditPackage, "12345\tDota 2\t300\tE:\\Dota2\tdota.exe\t\tMOBA\t\t\t0\t\t1"),
            1);
  EXPECT_EQ(Get(12345).name, "Dota 2");
  EXPECT_EQ(Get(12345).favorite, 1);
}

TEST(StoreControlRecordTest, FieldsAndCounts) {
  const auto add = ParsePackageEditRecord(
      "7\tMine\t100\tE:\\Mine\tmine.exe\t-x\tTools\tsave\tE:\\Mine\\MenuLoader.ico\t0\t\t1\t3",
      true);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->id, 7);
  EXPECT_EQ(add->name, "Mine");
  EXPECT_EQ(add->size_k, 100);
  EXPECT_EQ(add->local_path, "E:\\Mine");
  EXPECT_EQ(add->run_exe, "mine.exe");
  EXPECT_EQ(add->cmd_param, "-x");
  EXPECT_EQ(add->class_name, "Tools");
  EXPECT_EQ(add->save_data, "save");
  EXPECT_EQ(add->icon_file, "E:\\Mine\\MenuLoader.ico");
  EXPECT_EQ(add->match_only, 0);
  EXPECT_EQ(add->match_files, "");  // an empty field stays a field
  EXPECT_EQ(add->favorite, 1);
  EXPECT_EQ(add->priority, 3);

  // Twelve fields make an edit; the insert needs the thirteenth, the priority.
  EXPECT_FALSE(ParsePackageEditRecord("7\tMine\t100", false));
  // The same twelve fields fail when parsed for an insert (true) and pass when parsed for an edit
  // (false).
  EXPECT_FALSE(ParsePackageEditRecord("1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12", true));
  EXPECT_TRUE(ParsePackageEditRecord("1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12", false));

  // The trailing tab still counts as a fourth, empty field, so the path parses as "". Three fields
  // without it fail, as the next check shows.
  const auto options = ParseUpdateOptionsRecord("12345\t-1\t7\t");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->id, 12345);
  EXPECT_EQ(options->auto_update, -1);
  EXPECT_EQ(options->priority, 7);
  EXPECT_EQ(options->local_path, "");
  EXPECT_FALSE(ParseUpdateOptionsRecord("12345\t1\t7"));
}

// Each record is short by at least one field for its command: three of four option fields, three
// of twelve edit fields, twelve of the insert's thirteen, and an empty text.
TEST_F(StoreControlCommandsTest, ShortOrMalformedRecordsChangeNothing) {
  struct Case {
    uint32_t command;
    const char* record;
  } const cases[] = {
      {kCmdUpdatePackageField, "12345\t1\t7"},
      {kCmdEditPackage, "12345\tDota\t300"},
      {kCmdInsertPackage, "8\tMine\t100\tE:\\Mine\tmine.exe\t-x\tTools\tsave\ticon\t0\t\t1"},
      {kCmdEditPackageSecondForm, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Send(c.command, c.record), 0);
  }
  EXPECT_EQ(Rows(), 0);
}

// After Close even a complete thirteen-field insert record answers 0.
TEST_F(StoreControlCommandsTest, ClosedDatabaseAnswersZero) {
  db_.Close();
  EXPECT_EQ(
      Send(kCmdInsertPackage, "7\tMine\t100\tE:\\Mine\tmine.exe\t-x\tTools\tsave\ticon\t0\t\t1\t3"),
      0);
}

}  // namespace
}  // namespace corvane
