// The catalogue and the update queue shared by threads, as the service shares them between the
// control channel, the update worker and the main loop: each thread's operation runs alone on
// the shared connection (no statement lands inside another thread's transaction), and Close
// waits for the callers inside and turns later calls into the closed database's answers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/package_database.h"
#include "store/store_test_support.h"
#include "store/update_database.h"
#include "support/package_rows.h"

namespace corvane {
namespace {
using testing::PackageRow;
using testing::StoreTest;
using testing::WaitFor;
using Clock = std::chrono::steady_clock;

// Every hammering loop stops at whichever comes first.
constexpr int kMaxRounds = 150;
constexpr auto kMaxTime = std::chrono::seconds(2);

constexpr int kBatch = 4;
constexpr int kQueueThreads = 2;
constexpr int kEditThreads = 2;
// Each queue thread owns kBatch * 3 cloud packages, from 10001 + thread * 100.
constexpr int kIdsPerQueueThread = kBatch * 3;

class StoreConcurrencyTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(packages_.Open(settings_, 1), 1);
    ASSERT_EQ(updates_.Open(packages_, 1), 1);
  }

  void AddCloudPackage(int id) {
    PackageRow(id, "Game" + std::to_string(id))
        .Class("MOBA")
        .Priority(10)
        .IdcVersion(8)
        .LocalVersion(1)
        .SizeK(1536)
        .AutoUpdate(1)
        .InsertInto(packages_.Db());
  }

  static int QueueId(int thread, int k) { return 10001 + thread * 100 + k; }
  static int EditCloudId(int thread) { return 20001 + thread; }
  static int LocalId(int thread, int round) { return 1 + thread * 1000 + round; }

  // Runs `round` on `threads` threads until each has done kMaxRounds rounds or kMaxTime passed;
  // returns how many rounds each thread did.
  static std::vector<int> Hammer(int threads, const std::function<void(int, int)>& round) {
    std::vector<int> rounds(threads, 0);
    std::vector<std::thread> running;
    const auto deadline = Clock::now() + kMaxTime;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        for (int r = 0; r < kMaxRounds && Clock::now() < deadline; ++r) {
          round(t, r);
          ++rounds[t];
        }
      });
    }
    for (auto& t : running) t.join();
    return rounds;
  }

  PackageEdit LocalPackage(int id, const std::string& name) {
    PackageEdit e;
    e.id = id;
    e.name = name;
    e.class_name = "Tools";
    e.local_path = "E:\\Tools\\" + name;
    e.run_exe = "run.exe";
    return e;
  }

  CPackageDatabase packages_;
  CUpdateDatabase updates_;
};

TEST_F(StoreConcurrencyTest, QueueBatchesAndEditsFromManyThreadsEachRunAlone) {
  for (int t = 0; t < kQueueThreads; ++t) {
    for (int k = 0; k < kIdsPerQueueThread; ++k) AddCloudPackage(QueueId(t, k));
  }
  for (int t = 0; t < kEditThreads; ++t) AddCloudPackage(EditCloudId(t));

  std::atomic<int> failures{0};
  auto expect = [&](bool ok) {
    if (!ok) ++failures;
  };
  std::atomic<bool> stop_worker{false};
  // The update worker and the manager's list beside the writers: picks, progress, finishes,
  // lists and summaries on the same two objects.
  std::thread worker([&] {
    const auto deadline = Clock::now() + 2 * kMaxTime;
    while (!stop_worker && Clock::now() < deadline) {
      int id = 0, method = 0;
      if (updates_.PickNextUpdate(-1, id, method)) {
        updates_.SetProgress(id, 100, 50, "1 MB/s");
        updates_.FinishUpdate(id, 0, 0, "");
      }
      std::vector<UpdateRecord> list;
      expect(updates_.ListUpdates(list) == 1);
      packages_.CatalogueSummary("MOBA", "x");
    }
  });

  std::vector<int> edit_rounds;
  std::thread editors([&] {
    edit_rounds = Hammer(kEditThreads, [&](int t, int r) {
      const int id = LocalId(t, r);
      expect(packages_.AddLocalPackage(LocalPackage(id, "Tool" + std::to_string(id))) == 1);
      expect(packages_.EditPackage(LocalPackage(id, "Edited" + std::to_string(id))) == 1);
      expect(packages_.SetUpdateOptions(EditCloudId(t), r % 2, r, "") == 1);
      PackageRecord record;
      expect(packages_.GetPackage(id, record) == 1 && record.name == "Edited" + std::to_string(id));
    });
  });
  Hammer(kQueueThreads, [&](int t, int r) {
    std::vector<int> ids;
    for (int k = 0; k < kBatch; ++k)
      ids.push_back(QueueId(t, (r * kBatch + k) % kIdsPerQueueThread));
    if (r % 2 == 0) {
      int count = -1;
      expect(updates_.QueueUpdates(ids, 1, 0, count) == 1 && count == kBatch);
    } else {
      expect(updates_.QueueRepair(ids, 0, 0) == 1);
    }
    for (int id : ids) expect(updates_.IsQueued(id));
    expect(updates_.RemoveUpdates(ids) == 1);
  });
  // Last, every queue thread's packages at once, while the editors may still run.
  Hammer(kQueueThreads, [&](int t, int r) {
    if (r > 0) return;
    std::vector<int> ids;
    for (int k = 0; k < kIdsPerQueueThread; ++k) ids.push_back(QueueId(t, k));
    int count = -1;
    expect(updates_.QueueUpdates(ids, 0, 1, count) == 1 && count == kIdsPerQueueThread);
  });
  editors.join();
  stop_worker = true;
  worker.join();

  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kQueueThreads; ++t) {
    for (int k = 0; k < kIdsPerQueueThread; ++k) {
      const int id = QueueId(t, k);
      EXPECT_TRUE(updates_.IsQueued(id)) << id;
      PackageRecord r;
      ASSERT_EQ(packages_.GetPackage(id, r), 1);
      EXPECT_EQ(r.local_path, "E:\\MOBA\\Game" + std::to_string(id));
    }
  }
  int added = 0;
  for (int t = 0; t < kEditThreads; ++t) {
    added += edit_rounds[t];
    PackageRecord r;
    ASSERT_EQ(packages_.GetPackage(LocalId(t, edit_rounds[t] - 1), r), 1);
    EXPECT_EQ(r.name, "Edited" + std::to_string(LocalId(t, edit_rounds[t] - 1)));
  }
  EXPECT_EQ(packages_.Db().QueryScalar("select count(*) from table_package where pkg_id <= 9999"),
            added);
  const std::string log = LogText();
  EXPECT_EQ(log.find("within a transaction"), std::string::npos) << log;
  EXPECT_EQ(log.find("*** Error ***"), std::string::npos) << log;
}

// The import calls the queue (the entries of games that left the list go) while queue batches
// call the catalogue (the folders of the queued games): neither may wait on the other.
TEST_F(StoreConcurrencyTest, ImportRemovingGamesBesideQueueBatchesNeverDeadlocks) {
  // The even ids leave the list every other round.
  auto list = [](bool all) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Idc><Packages>";
    for (int id = 10001; id <= 10008; ++id) {
      if (!all && id % 2 == 0) continue;
      xml += "<Package ID=\"" + std::to_string(id) + "\" Name=\"Game" + std::to_string(id) +
             "\" Class=\"MOBA\" Version=\"2\" LocalVersion=\"1\" SizeK=\"1024\"/>";
    }
    return xml + "</Packages><Classes><Class Name=\"MOBA\"/></Classes></Idc>";
  };
  std::atomic<int> failures{0};
  std::thread importer([&] {
    const auto deadline = Clock::now() + kMaxTime;
    for (int r = 0; r < kMaxRounds && Clock::now() < deadline; ++r) {
      std::vector<int> update, installed;
      if (packages_.ImportGameList(list(r % 2 == 0), update, installed) != 1) ++failures;
    }
  });
  std::atomic<bool> queued{false};
  std::thread queue([&] {
    Hammer(kQueueThreads, [&](int t, int) {
      const std::vector<int> ids = {10001 + t, 10003 + t, 10005 + t, 10007 + t};
      int count = 0;
      if (updates_.QueueUpdates(ids, 1, 0, count) != 1) ++failures;
      if (updates_.RemoveUpdates(ids) != 1) ++failures;
    });
    queued = true;
  });
  // Threads that wait on each other never end: stop the program now rather than at the test's
  // time limit.
  if (!WaitFor([&] { return queued.load(); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the import and the queue batches wait on each other\n");
    std::abort();
  }
  queue.join();
  importer.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string log = LogText();
  EXPECT_EQ(log.find("*** Error ***"), std::string::npos) << log;
}

// Holds the statement that calls gate() until the test opens it: a caller parked inside an
// operation, with the database object's lock held.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  std::function<void()> on_leaving;  // runs on the parked thread once the gate opens

  static void Function(sqlite3_context* context, int, sqlite3_value**) {
    auto* gate = static_cast<Gate*>(sqlite3_user_data(context));
    std::unique_lock<std::mutex> lock(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
    lock.unlock();
    if (gate->on_leaving) gate->on_leaving();
    sqlite3_result_int(context, 0);
  }
};

TEST_F(StoreConcurrencyTest, CloseWaitsForTheCallerInsideAndLaterCallsAnswerZero) {
  AddCloudPackage(10001);
  Gate gate;
  ASSERT_EQ(sqlite3_create_function(packages_.Db().Handle(), "gate", 0, SQLITE_UTF8, &gate,
                                    &Gate::Function, nullptr, nullptr),
            SQLITE_OK);
  packages_.Db().Execute(
      "create temp trigger parked after update on table_package begin select gate(); end");

  std::atomic<int> edited{-1};
  std::atomic<bool> open_while_inside{false};
  gate.on_leaving = [&] { open_while_inside = packages_.IsOpen(); };
  std::thread caller([&] { edited = packages_.EditPackage(LocalPackage(10001, "Renamed")); });
  {
    std::unique_lock<std::mutex> lock(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  std::atomic<bool> closing{false};
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    closing = true;
    updates_.Close();
    packages_.Close();
    closed = true;
  });
  ASSERT_TRUE(WaitFor([&] { return closing.load(); }));
  EXPECT_FALSE(closed.load());  // the caller is still inside
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  caller.join();
  closer.join();

  EXPECT_EQ(edited.load(), 1);
  EXPECT_TRUE(open_while_inside.load());
  EXPECT_FALSE(packages_.IsOpen());
  EXPECT_FALSE(updates_.IsOpen());
  // Closing found no statement left open.
  EXPECT_EQ(LogText().find("SQLITE_BUSY"), std::string::npos) << LogText();

  // Later calls answer as a closed database does.
  PackageRecord r;
  EXPECT_EQ(packages_.GetPackage(10001, r), 0);
  EXPECT_EQ(packages_.EditPackage(LocalPackage(10001, "Again")), 0);
  int count = -1;
  EXPECT_EQ(updates_.QueueUpdates({10001}, 1, 0, count), 0);
  EXPECT_EQ(count, 0);
  std::vector<UpdateRecord> list;
  EXPECT_EQ(updates_.ListUpdates(list), 0);
  EXPECT_FALSE(updates_.IsQueued(10001));
  int id = 0, method = 0;
  EXPECT_EQ(updates_.PickNextUpdate(-1, id, method), 0);
  EXPECT_NE(LogText().find("*** Error *** CPPSQLITE_ERROR[1000]: Database not open"),
            std::string::npos);
}

// Close in the middle of many callers (the service stopping while the worker, the control
// channel and the main loop still call in): nothing crashes (the sanitizer runs see to the
// memory), and every call that starts after Close has returned answers 0.
TEST_F(StoreConcurrencyTest, CloseAmidCallersNeverCrashes) {
  for (int id = 10001; id <= 10008; ++id) AddCloudPackage(id);
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
  std::atomic<int> answered_after_close{0};
  auto after_close = [&](bool was_closed, int result) {
    if (was_closed && result != 0) ++answered_after_close;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto deadline = Clock::now() + kMaxTime;
      // Keeps calling a few rounds past the close.
      int rounds_after_close = 0;
      for (int r = 0; r < 10 * kMaxRounds && Clock::now() < deadline && rounds_after_close < 20;
           ++r) {
        const bool was_closed = closed.load();
        if (was_closed) ++rounds_after_close;
        const int id = 10001 + (t * 2 + r) % 8;
        int result = 0;
        switch ((t + r) % 4) {
          case 0: {
            int count = 0;
            result = updates_.QueueUpdates({id}, 1, 0, count);
            updates_.RemoveUpdates({id});
            break;
          }
          case 1: {
            PackageRecord record;
            result = packages_.GetPackage(id, record);
            break;
          }
          case 2: {
            std::vector<UpdateRecord> list;
            result = updates_.ListUpdates(list);
            break;
          }
          default:
            result = packages_.SetUpdateOptions(id, 1, r % 50, "");
            break;
        }
        after_close(was_closed, result);
        ++calls;
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return calls.load() >= 40; }));
  updates_.Close();
  packages_.Close();
  closed = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered_after_close.load(), 0);
  EXPECT_FALSE(packages_.IsOpen());
  EXPECT_FALSE(updates_.IsOpen());
}

}  // namespace
}  // namespace corvane
