/*
 * Tests the update queue database kept beside the package catalogue. The areas covered are its
 * schema and display names, the priorities given to new entries, and which packages may be queued.
 * They also include the install path written back into the catalogue and rollback across both
 * connections. The rest are the pick, finish, stop, purge and restart rules, sync jobs, imports,
 * repair, and waiting on a writer in another process. Each test opens the catalogue and then the
 * queue against it; the helpers insert catalogue rows and read or force queue columns with raw
 * SQL, so a rule can be set up without going through the code that usually leads to it.
 */
#include "store/update_database.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "store/package_database.h"
#include "store/store_test_support.h"
#include "support/package_rows.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testing::PackageRow;
using testing::StoreTest;
using testing::WriteFile;

class UpdateDatabaseTest : public StoreTest {
 protected:
  // The queue is opened against packages_, so the catalogue must open first. Mode 1 is the
  // service's open, which resets entries (see the restart test); the manager's mode 0 does not.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(packages_.Open(settings_, 1), 1);
    ASSERT_EQ(updates_.Open(packages_, 1), 1);
  }

  // Defaults give a cloud version of 8 above a local version of 1, priority 10, no path, and
  // neither recommended nor match-only. Tests override only the field their rule depends on.
  void AddPackage(int id, int priority = 10, int recommended = 0, int match_only = 0,
                  const std::string& path = "", int local_version = 1) {
    PackageRow(id, "Game" + std::to_string(id))
        .Class("MOBA")
        .Priority(priority)
        .Recommended(recommended)
        .MatchOnly(match_only)
        .LocalPath(path)
        .IdcVersion(8)
        .LocalVersion(local_version)
        .SizeK(1536)
        .AutoUpdate(1)
        .InsertInto(packages_.Db());
  }

  int Scalar(const std::string& sql) { return updates_.Db().QueryScalar(sql); }
  int PriorityOf(int id) {
    return Scalar("select update_priority from table_update where update_pkg_id=" +
                  std::to_string(id));
  }
  int StatusOf(int id) {
    return Scalar("select update_status from table_update where update_pkg_id=" +
                  std::to_string(id));
  }
  // A priority of -1 leaves update_priority untouched, so only the status changes; any value of 0
  // or more is written too.
  void SetStatus(int id, int status, int priority = -1) {
    updates_.Db().Execute("update table_update set update_status=" + std::to_string(status) +
                          (priority >= 0 ? ", update_priority=" + std::to_string(priority) : "") +
                          " where update_pkg_id=" + std::to_string(id));
  }
  std::string PathOf(int id) {
    PackageRecord r;
    (void)packages_.GetPackage(id, r);  // a missing row reads as a blank record
    return r.local_path;
  }

  CPackageDatabase packages_;
  CUpdateDatabase updates_;
};

// Name lookups answer "" for codes outside their tables: method 2, status 7 and status -1.
TEST_F(UpdateDatabaseTest, NewFileSchemaAndNames) {
  CppSQLite3DB& db = updates_.Db();
  for (const char* t : {"table_update", "table_sync_update", "table_log"}) {
    EXPECT_TRUE(db.TableExists(t)) << t;
  }
  EXPECT_EQ(db.Query("PRAGMA encoding").TextField(0), "UTF-16le");
  EXPECT_EQ(updates_.MethodName(1), "Full Update");
  EXPECT_EQ(updates_.MethodName(2), "");
  EXPECT_EQ(updates_.StatusName(5), "Pause");
  EXPECT_EQ(updates_.StatusName(7), "");
  EXPECT_EQ(updates_.StatusName(-1), "");
}

TEST_F(UpdateDatabaseTest, QueueUpdatePriorityTable) {
  struct Case {
    int method, recommended, priority;
  };
  // With priority -1 the queue computes the priority; each expected value is 10 plus 500, 400, 200
  // or 100 by method and recommended flag.
  const Case cases[] = {{1, 1, 510}, {0, 1, 410}, {1, 0, 210}, {0, 0, 110}};
  int id = 20000;
  for (const Case& c : cases) {
    AddPackage(++id);
    ASSERT_EQ(updates_.QueueUpdate(id, c.method, 8, 10, c.recommended, -1), 1);
    EXPECT_EQ(PriorityOf(id), c.priority) << c.method << "/" << c.recommended;
  }
  AddPackage(30000);
  ASSERT_EQ(updates_.QueueUpdate(30000, 1, 8, 10, 1, 0), 1);
  EXPECT_EQ(PriorityOf(30000), 0);  // an explicit 0 stands
}

TEST_F(UpdateDatabaseTest, QueueUpdatesBatchPriorities) {
  for (int descending : {1, 0}) {
    SCOPED_TRACE(descending);
    // Both tables are emptied each pass, so the same three ids can be queued again with the other
    // ordering.
    updates_.Db().Execute("delete from table_update");
    packages_.Db().Execute("delete from table_package");
    AddPackage(10001);
    AddPackage(10002);
    // The surrounding spaces are trimmed when the path is read back. The two empty paths get the
    // game drive, then the class, then the name, so 10001 becomes E:\MOBA\Game10001.
    AddPackage(10003, 10, 0, 0, "  D:\\Games\\Three  ");
    int count = -1;
    ASSERT_EQ(updates_.QueueUpdates({10001, 10002, 10003}, descending, 2, count), 1);
    EXPECT_EQ(count, 3);
    const std::vector<int> expected =
        descending ? std::vector<int>{503, 502, 501} : std::vector<int>{503, 503, 503};
    EXPECT_EQ((std::vector<int>{PriorityOf(10001), PriorityOf(10002), PriorityOf(10003)}),
              expected);
    EXPECT_EQ(Scalar("select count(*) from table_update where update_method = 1"), 3);
    EXPECT_EQ(PathOf(10001), "E:\\MOBA\\Game10001");
    EXPECT_EQ(PathOf(10003), "D:\\Games\\Three");
  }
}

// Four refusals are shown: a local id below the cloud range, a match-only package, an id already
// in the queue, and an id with no catalogue row. Each answers 0 on its own; in the batch only
// 10003 counts, only it gets a path, and 10002 keeps its priority of 700.
TEST_F(UpdateDatabaseTest, PackagesThatMayNotBeQueuedKeepTheirPath) {
  AddPackage(5);                // local
  AddPackage(10001, 10, 0, 1);  // match only
  AddPackage(10002);            // already queued
  AddPackage(10003);
  ASSERT_EQ(updates_.QueueUpdate(10002, 0, 8, 10, 0, 700), 1);
  EXPECT_EQ(updates_.QueueUpdate(5, 0, 8, 10, 0, -1), 0);
  EXPECT_EQ(updates_.QueueUpdate(10001, 0, 8, 10, 0, -1), 0);
  EXPECT_EQ(updates_.QueueUpdate(10002, 0, 8, 10, 0, -1), 0);
  EXPECT_EQ(updates_.QueueUpdate(99999, 0, 8, 10, 0, -1), 0);  // no catalogue row
  int count = -1;
  ASSERT_EQ(updates_.QueueUpdates({5, 10001, 10002, 10003}, 1, 0, count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(PathOf(5), "");
  EXPECT_EQ(PathOf(10001), "");
  EXPECT_EQ(PathOf(10002), "");
  EXPECT_EQ(PathOf(10003), "E:\\MOBA\\Game10003");
  EXPECT_EQ(PriorityOf(10002), 700);
}

// ".." is not a single folder name, so no path under the class folder is built from it. The batch
// still answers 1, but with nothing queued and no path written.
TEST_F(UpdateDatabaseTest, CloudNameThatIsNotOneComponentIsNeverQueued) {
  AddPackage(10001);
  packages_.Db().Execute("update table_package set pkg_name = '..' where pkg_id = 10001");
  int count = -1;
  ASSERT_EQ(updates_.QueueUpdates({10001}, 1, 0, count), 1);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(updates_.IsQueued(10001));
  EXPECT_EQ(PathOf(10001), "");
}

// The trigger aborts every insert into the queue. A single queue call answers 0, while the batch
// answers 1 with a count of 0 and writes no path, so a path is written only for rows that were
// actually inserted.
TEST_F(UpdateDatabaseTest, FailedInsertIsNotCountedAndWritesNoPath) {
  AddPackage(10001);
  // The insert fails on this queue only: the trigger stands for any write error.
  updates_.Db().Execute(
      "create trigger refuse before insert on table_update begin select raise(abort, 'full'); end");
  EXPECT_EQ(updates_.QueueUpdate(10001, 0, 8, 10, 0, -1), 0);
  int count = -1;
  ASSERT_EQ(updates_.QueueUpdates({10001}, 1, 0, count), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(PathOf(10001), "");
}

TEST_F(UpdateDatabaseTest, PathWriteFailureRollsBackTheQueue) {
  AddPackage(10001);
  AddPackage(10002);
  // The catalogue now refuses writes, so the path write-back fails. The whole batch answers 0, the
  // count is reset to 0, and the queue rows already inserted are rolled back.
  packages_.Db().Execute("PRAGMA query_only = 1");
  int count = -1;
  EXPECT_EQ(updates_.QueueUpdates({10001, 10002}, 1, 0, count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Scalar("select count(*) from table_update"), 0);
  packages_.Db().Execute("PRAGMA query_only = 0");
  // Neither connection was left inside a transaction.
  ASSERT_EQ(updates_.QueueUpdates({10001}, 1, 0, count), 1);
  EXPECT_EQ(count, 1);
}

// Priorities are 600, 600, 500 and 400, with the 500 entry paused. Picks go from the highest
// priority down, ties by lower id: 10001, then 10002. A limit of 2 stops there, and with no limit
// the paused 10003 and then 10004 follow.
TEST_F(UpdateDatabaseTest, PickRules) {
  for (int id : {10001, 10002, 10003, 10004}) AddPackage(id);
  ASSERT_EQ(updates_.QueueUpdate(10002, 1, 8, 0, 0, 600), 1);
  ASSERT_EQ(updates_.QueueUpdate(10001, 0, 8, 0, 0, 600), 1);
  ASSERT_EQ(updates_.QueueUpdate(10003, 0, 8, 0, 0, 500), 1);
  ASSERT_EQ(updates_.QueueUpdate(10004, 0, 8, 0, 0, 400), 1);
  SetStatus(10003, kUpdatePause);

  int id = 0, method = -1;
  // Equal priorities: the lower id first.
  ASSERT_EQ(updates_.PickNextUpdate(2, id, method), 1);
  EXPECT_EQ(id, 10001);
  EXPECT_EQ(method, 0);
  EXPECT_EQ(StatusOf(10001), kUpdateDownloading);
  EXPECT_GT(Scalar("select update_start_time from table_update where update_pkg_id=10001"), 0);
  ASSERT_EQ(updates_.PickNextUpdate(2, id, method), 1);
  EXPECT_EQ(id, 10002);
  EXPECT_EQ(method, 1);
  // Two running and a limit of 2: nothing more.
  EXPECT_EQ(updates_.PickNextUpdate(2, id, method), 0);
  // No limit: the paused entry is picked like a waiting one.
  ASSERT_EQ(updates_.PickNextUpdate(-1, id, method), 1);
  EXPECT_EQ(id, 10003);
  EXPECT_TRUE(updates_.IsDownloading(10003));
  EXPECT_EQ(updates_.CountDownloading(), 3);
  ASSERT_EQ(updates_.PickNextUpdate(-1, id, method), 1);
  EXPECT_EQ(updates_.PickNextUpdate(-1, id, method), 0);  // queue drained
}

// Eight threads make fifty attempts each on two entries. The sorted result must be exactly the two
// ids, so no entry is handed out twice and none is lost.
TEST_F(UpdateDatabaseTest, PickLockIsTakenOnlyByTryAndAlwaysReleased) {
  AddPackage(10001);
  AddPackage(10002);
  updates_.QueueUpdate(10001, 0, 8, 0, 0, 5);
  updates_.QueueUpdate(10002, 0, 8, 0, 0, 5);
  // Many threads pick at once: every entry goes to exactly one of them.
  std::vector<int> picked;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        int id = 0, method = 0;
        if (updates_.PickNextUpdate(-1, id, method)) {
          std::lock_guard<std::mutex> lock(mu);
          picked.push_back(id);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(picked.begin(), picked.end());
  EXPECT_EQ(picked, (std::vector<int>{10001, 10002}));
  // After an error inside the pick the lock is free again.
  updates_.Db().Execute("alter table table_update rename to moved");
  int id = 0, method = 0;
  EXPECT_EQ(updates_.PickNextUpdate(-1, id, method), 0);
  updates_.Db().Execute("alter table moved rename to table_update");
  SetStatus(10001, kUpdateWait);
  EXPECT_EQ(updates_.PickNextUpdate(-1, id, method), 1);
}

// Only an entry being downloaded or stopped finishes. Waiting entries and unknown ids answer 0 and
// keep their status. A successful finish (1, 0) marks it complete and copies the queued version 8
// into the catalogue's local version. A finish of (0, 1) marks it failed and keeps the error text
// exactly as given, quotes included.
TEST_F(UpdateDatabaseTest, FinishUpdateRules) {
  AddPackage(10001, 10, 0, 0, "E:\\Dota", 3);
  AddPackage(10002);
  updates_.QueueUpdate(10001, 0, 8, 0, 0, 5);
  updates_.QueueUpdate(10002, 0, 8, 0, 0, 5);
  // A waiting entry is not finished.
  EXPECT_EQ(updates_.FinishUpdate(10001, 1, 0, ""), 0);
  EXPECT_EQ(StatusOf(10001), kUpdateWait);
  EXPECT_EQ(updates_.FinishUpdate(55555, 0, 0, ""), 0);

  SetStatus(10001, kUpdateDownloading);
  ASSERT_EQ(updates_.FinishUpdate(10001, 1, 0, ""), 1);
  EXPECT_EQ(StatusOf(10001), kUpdateComplete);
  PackageRecord r;
  ASSERT_EQ(packages_.GetPackage(10001, r), 1);
  EXPECT_EQ(r.local_version, 8);

  SetStatus(10002, kUpdateStop);
  ASSERT_EQ(updates_.FinishUpdate(10002, 0, 1, "download torrent failed it's 'x'"), 1);
  UpdateRecord u;
  ASSERT_EQ(updates_.GetUpdate(10002, u), 1);
  EXPECT_EQ(u.status, kUpdateFailed);
  EXPECT_EQ(u.status_text, "Failed");
  EXPECT_EQ(u.error_text, "download torrent failed it's 'x'");
}

TEST_F(UpdateDatabaseTest, ProgressAndRecordTexts) {
  // Sizes are in K and move up a unit at each 1024 with two decimals; the percentage is truncated.
  // For example, 1536K of 2097152K reads 1.50M of 2.00G and 0%, and 512 of 1000 reads 51%.
  EXPECT_EQ(ProgressText(0, 0), "");
  EXPECT_EQ(ProgressText(512, 1000), "51% 512K/1000K");
  EXPECT_EQ(ProgressText(1536, 2097152), "0% 1.50M/2.00G");
  EXPECT_EQ(ProgressText(2000000000, 2100000000), "95% 1907.35G/2002.72G");

  AddPackage(10001, 10, 0, 0, "E:\\Dota");
  AddPackage(10002);
  packages_.Db().Execute(
      "update table_package set pkg_size_k = 500, pkg_auto_update = 0 where pkg_id = 10002");
  updates_.QueueUpdate(10001, 1, 8, 0, 0, 7);
  updates_.QueueUpdate(10002, 0, 8, 0, 0, 9);
  // The second argument is the total and the third the part done: 2048K and 1024K give "50%
  // 1.00M/2.00M".
  ASSERT_EQ(updates_.SetProgress(10001, 2048, 1024, "1.2 MB/s 'peer'"), 1);
  std::vector<UpdateRecord> list;
  ASSERT_EQ(updates_.ListUpdates(list), 1);
  ASSERT_EQ(list.size(), 2u);
  // The list puts priority 9 before priority 7. auto update 0 reads "Manual", and 500K shown in M
  // reads "0.488" where 1536K reads "1.50".
  EXPECT_EQ(list[0].id, 10002);
  EXPECT_EQ(list[0].auto_update_text, "Manual");
  EXPECT_EQ(list[0].size_text, "0.488");
  const UpdateRecord& u = list[1];
  EXPECT_EQ(u.name, "Game10001");
  EXPECT_EQ(u.class_name, "MOBA");
  EXPECT_EQ(u.method_text, "Full Update");
  EXPECT_EQ(u.status_text, "Wait");
  EXPECT_EQ(u.progress_text, "50% 1.00M/2.00M");
  EXPECT_EQ(u.speed_text, "1.2 MB/s 'peer'");
  EXPECT_EQ(u.priority_text, "7");
  EXPECT_EQ(u.auto_update_text, "Auto");
  EXPECT_EQ(u.size_text, "1.50");
  EXPECT_EQ(u.local_path, "E:\\Dota");
  EXPECT_EQ(u.error_text, "");
}

TEST_F(UpdateDatabaseTest, RestartResetsEveryEntry) {
  for (int id : {10001, 10002, 10003, 10004}) {
    AddPackage(id);
    updates_.QueueUpdate(id, 0, 8, 0, 0, 5);
  }
  SetStatus(10001, kUpdateDownloading);
  updates_.SetProgress(10001, 10, 5, "fast");
  SetStatus(10002, kUpdateComplete);
  SetStatus(10003, kUpdateFailed);
  SetStatus(10004, kUpdateCancel);
  updates_.Db().Execute(
      "update table_update set update_start_time = 99, update_error_message = 'e'");
  updates_.Db().Execute("insert into table_sync_update values (10001, 1, 'E:'), (10002, 2, 'F:')");
  updates_.Db().Execute("insert into table_log (log_time, log_text) values (1, 'x')");
  // The queue is closed so the two opens below run against the same file with nothing else holding
  // it.
  updates_.Close();

  CUpdateDatabase manager;  // the manager's open changes nothing
  ASSERT_EQ(manager.Open(packages_, 0), 1);
  EXPECT_EQ(manager.Db().QueryScalar("select count(*) from table_update"), 4);
  manager.Close();

  // Reopening in service mode keeps only the downloading and failed entries, 10001 and 10003, and
  // resets both to status 0 with start time, error and speed cleared. It also leaves one sync row,
  // set back to 0, and empties the log.
  ASSERT_EQ(updates_.Open(packages_, 1), 1);
  std::vector<int> ids;
  updates_.ListUpdateIds(ids);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{10001, 10003}));
  EXPECT_EQ(
      Scalar("select count(*) from table_update where update_status = 0 and "
             "update_start_time = 0 and update_error_message = '' and update_down_speed = ''"),
      2);
  EXPECT_EQ(Scalar("select count(*) from table_sync_update"), 1);
  EXPECT_EQ(Scalar("select sync_update_status from table_sync_update"), 0);
  EXPECT_EQ(Scalar("select count(*) from table_log"), 0);
}

TEST_F(UpdateDatabaseTest, StartUpdatesNowDisplacesLowestRunning) {
  for (int id : {10001, 10002, 10003}) AddPackage(id);  // A, B, C
  updates_.QueueUpdate(10001, 0, 8, 0, 0, 600);
  updates_.QueueUpdate(10002, 0, 8, 0, 0, 700);
  updates_.QueueUpdate(10003, 0, 8, 0, 0, 100);
  SetStatus(10001, kUpdateDownloading);
  SetStatus(10002, kUpdateDownloading);
  SetStatus(10003, kUpdateStop);
  std::vector<int> displaced;
  // 10003 asks to start now: it goes back to waiting at the top priority plus one (700 to 701),
  // and both running entries come back as displaced.
  ASSERT_EQ(updates_.StartUpdatesNow({10003}, 1, displaced), 1);
  EXPECT_EQ(StatusOf(10003), kUpdateWait);
  EXPECT_EQ(PriorityOf(10003), 701);
  EXPECT_EQ(displaced, (std::vector<int>{10001, 10002}));

  // A running entry that is asked for again keeps running, at the very top.
  displaced.clear();
  ASSERT_EQ(updates_.StartUpdatesNow({10002}, 2, displaced), 1);
  EXPECT_EQ(PriorityOf(10002), 703);  // top (702) + 1
  EXPECT_EQ(StatusOf(10002), kUpdateDownloading);
  EXPECT_TRUE(displaced.empty());
}

TEST_F(UpdateDatabaseTest, StopWaitRemoveAndPurge) {
  for (int id : {10001, 10002, 10003, 10004}) {
    AddPackage(id);
    updates_.QueueUpdate(id, 0, 8, 0, 0, 5);
  }
  updates_.SetProgress(10001, 10, 5, "fast");
  // Stopping also clears the speed text, which SetProgress set to "fast".
  ASSERT_EQ(updates_.StopUpdates({10001, 10002}), 1);
  EXPECT_EQ(StatusOf(10001), kUpdateStop);
  EXPECT_EQ(Scalar("select count(*) from table_update where update_down_speed = 'fast'"), 0);
  ASSERT_EQ(updates_.SetUpdatesWaiting({10001}), 1);
  EXPECT_EQ(StatusOf(10001), kUpdateWait);
  ASSERT_EQ(updates_.RemoveUpdates({10002}), 1);
  EXPECT_FALSE(updates_.IsQueued(10002));

  // Complete long ago goes; failed long ago retries; failed just now waits.
  updates_.Db().Execute(
      "update table_update set update_status = 2, update_end_time = 1 where update_pkg_id = 10001");
  updates_.Db().Execute(
      "update table_update set update_status = 3, update_end_time = 1 where update_pkg_id = 10003");
  updates_.Db().Execute(
      "update table_update set update_status = 3, update_end_time = strftime('%s','now') where "
      "update_pkg_id = 10004");
  // Purge goes by status and end time. The entry completed at time 1 is removed, the entry failed
  // at time 1 goes back to waiting, and the one failed now stays failed. NextPriority is then the
  // highest left, 5, plus one.
  ASSERT_EQ(updates_.PurgeUpdates(), 1);
  EXPECT_FALSE(updates_.IsQueued(10001));
  EXPECT_EQ(StatusOf(10003), kUpdateWait);
  EXPECT_EQ(StatusOf(10004), kUpdateFailed);
  EXPECT_EQ(updates_.NextPriority(), 6);
}

TEST_F(UpdateDatabaseTest, SyncJobsWithQuotedDrive) {
  // The doubled quote stores the drive E:'x, so finishing that drive passes a quote back into the
  // queue's own SQL.
  updates_.Db().Execute(
      "insert into table_sync_update values (10001, 0, 'E:''x'), (10001, 0, 'F:')");
  int id = 0;
  std::string drive;
  ASSERT_EQ(updates_.PickNextSync(id, drive), 1);
  EXPECT_EQ(id, 10001);
  const std::string first = drive;
  // Only the finished drive's row takes status 3; the second pick returns the other drive, and a
  // third finds nothing waiting.
  ASSERT_EQ(updates_.FinishSync(id, first, 1), 1);
  EXPECT_EQ(Scalar("select count(*) from table_sync_update where sync_update_status = 3"), 1);
  ASSERT_EQ(updates_.PickNextSync(id, drive), 1);
  EXPECT_NE(drive, first);
  EXPECT_EQ(updates_.PickNextSync(id, drive), 0);
}

TEST_F(UpdateDatabaseTest, ImportUpdatesSkipsQueuedIds) {
  AddPackage(10001);
  updates_.QueueUpdate(10001, 0, 8, 0, 0, 42);
  UpdateQueueRecord a;
  a.id = 10001;
  a.priority = 1;
  a.status = 3;
  UpdateQueueRecord b;
  b.id = 10002;
  b.priority = 9;
  b.method = 1;
  b.error_message = "it's";
  b.down_speed = "x";
  // 10001 is already queued, so its import record is skipped and it keeps priority 42 and waiting
  // status. 10002 is new and takes its record's priority 9.
  ASSERT_EQ(updates_.ImportUpdates({a, b}), 1);
  EXPECT_EQ(PriorityOf(10001), 42);
  EXPECT_EQ(StatusOf(10001), kUpdateWait);
  EXPECT_EQ(PriorityOf(10002), 9);
}

TEST_F(UpdateDatabaseTest, QueueRepair) {
  AddPackage(10001, 10, 0, 0, "E:\\Dota", 3);
  AddPackage(10002, 10, 0, 0, "", 0);
  AddPackage(7);
  // E: maps to the games folder in the fixture, so E:\Dota is games()/Dota.
  WriteFile(games() / "Dota" / "Game10001.Qxresume", "r");
  WriteFile(games() / "Dota" / "data.bin", "d");
  // Repair deletes only the resume file named after the package and keeps other files. 10001, with
  // a path and local version 3, is queued with method 0, while 10002, with no path and version 0,
  // gets method 1 and a path. Local 7 is skipped, and the two queued entries take 503 and 502 in
  // list order.
  ASSERT_EQ(updates_.QueueRepair({10001, 10002, 7}, 0, 1), 1);
  EXPECT_FALSE(fs::exists(games() / "Dota" / "Game10001.Qxresume"));
  EXPECT_TRUE(fs::exists(games() / "Dota" / "data.bin"));
  EXPECT_EQ(PriorityOf(10001), 503);
  EXPECT_EQ(PriorityOf(10002), 502);
  EXPECT_EQ(Scalar("select update_method from table_update where update_pkg_id=10001"), 0);
  EXPECT_EQ(Scalar("select update_method from table_update where update_pkg_id=10002"), 1);
  EXPECT_FALSE(updates_.IsQueued(7));
  EXPECT_EQ(PathOf(10002), "E:\\MOBA\\Game10002");
}

// Two processes, as service and manager are: one holds a write transaction for a while; the
// other's write waits on the busy timeout and then succeeds.
TEST_F(UpdateDatabaseTest, WriterOfAnotherProcessIsWaitedFor) {
  const fs::path file = data() / "UpdateCloud.db";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child opens the same file on its own connection and holds a write transaction for two
  // seconds. It exits 0 if the commit succeeds, 2 if the commit fails and 1 on any exception.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    int code = 1;
    try {
      CppSQLite3DB db;
      db.Open(file.string());
      db.Execute("begin immediate transaction;");
      db.Execute("insert into table_update (update_pkg_id, update_priority) values (10009, 1)");
      (void)!::write(ready[1], "x", 1);
      // Holding the write lock is the point of this process.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      code = db.Execute("commit transaction;") == 0 ? 0 : 2;
      db.Close();
    } catch (...) {
    }
    ::_exit(code);
  }
  ::close(ready[1]);
  // Blocks until the child has inserted, so the write below starts while the child still holds the
  // lock.
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  AddPackage(10001);
  // This succeeds only if the busy timeout outlasts the child's two-second hold; afterwards both
  // the parent's and the child's rows are in the queue.
  EXPECT_EQ(updates_.QueueUpdate(10001, 0, 8, 0, 0, 5), 1);  // waits for the other process
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(updates_.IsQueued(10001));
  EXPECT_TRUE(updates_.IsQueued(10009));
}

}  // namespace
}  // namespace corvane
