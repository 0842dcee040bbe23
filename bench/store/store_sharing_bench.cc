// Two ways for the service's threads to share the catalogue and the update queue, on the same
// work: every thread runs kRounds rounds of one catalogue edit (EditPackage on a game of its own)
// and one queue batch (QueueUpdates of kBatch games of its own, then RemoveUpdates of them).
//
//   Shared:    one CPackageDatabase and one CUpdateDatabase for all threads (one connection per
//              file), each object holding its lock for each operation (what the service does).
//   PerThread: every thread opens its own pair on the same files (one connection per thread
//              per file); SQLite's file locks and the busy timeout arbitrate.
//
// Both sides report the rounds whose operations all answered 1 ("ok") and the ones that did not
// ("failed"), the "*** Error ***" lines logged ("errors") and how many of them are SQLITE_BUSY
// ("busy"); both are checked afterwards in the files themselves: every thread's last successful
// edit is in the catalogue and, when nothing failed, the queue is empty. Arguments: threads,
// 0 = Shared / 1 = PerThread.
//
//   build/<dir>/bench/bench_store_sharing
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/settings.h"
#include "platform/program_folder.h"
#include "scratch_folder.h"
#include "store/package_database.h"
#include "store/update_database.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;

constexpr int kRounds = 40;
constexpr int kBatch = 4;

struct Pair {
  CPackageDatabase packages;
  CUpdateDatabase updates;
};

int EditId(int thread) { return 10000 + thread * 100; }
int QueueId(int thread, int k) { return 10001 + thread * 100 + k; }

void AddGames(CPackageDatabase& db, int threads) {
  CppSQLite3DB& raw = db.Db();
  raw.Execute("begin transaction;");
  for (int t = 0; t < threads; ++t) {
    for (int k = 0; k <= kBatch; ++k) {
      const int id = EditId(t) + k;
      raw.Execute(
          "insert into table_package (pkg_id, pkg_name, pkg_idc_class, pkg_priority, "
          "pkg_idc_version, pkg_local_version, pkg_size_k, pkg_auto_update) values (" +
          std::to_string(id) + ", 'Game" + std::to_string(id) + "', 'MOBA', 1, 2, 1, 0, 1)");
    }
  }
  raw.Execute("commit transaction;");
}

// One round; true when every operation answered 1.
bool Round(Pair& pair, int thread, int round) {
  PackageEdit edit;
  edit.id = EditId(thread);
  edit.name = "Game" + std::to_string(edit.id);
  edit.class_name = "MOBA";
  edit.size_k = round + 1;  // the check reads back the last successful round
  bool ok = pair.packages.EditPackage(edit) == 1;
  std::vector<int> ids;
  for (int k = 0; k < kBatch; ++k) ids.push_back(QueueId(thread, k));
  int count = 0;
  ok = pair.updates.QueueUpdates(ids, 1, 0, count) == 1 && count == kBatch && ok;
  ok = pair.updates.RemoveUpdates(ids) == 1 && ok;
  return ok;
}

void BM_Sharing(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool per_thread = state.range(1) == 1;
  long ok_rounds = 0;
  long failed_rounds = 0;
  long busy_lines = 0;
  long error_lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::ScratchFolder scratch;
    CAccountSettings settings;
    settings.SetGameDrive("E:");
    Pair shared;
    shared.packages.Open(settings, 1);
    shared.updates.Open(shared.packages, 1);
    AddGames(shared.packages, threads);
    std::vector<std::unique_ptr<Pair>> own;
    if (per_thread) {
      for (int t = 0; t < threads; ++t) {
        own.push_back(std::make_unique<Pair>());
        own.back()->packages.Open(settings, 0);
        own.back()->updates.Open(own.back()->packages, 0);
      }
    }
    std::vector<int> last_ok(threads, 0);
    std::atomic<long> ok{0}, failed{0};
    state.ResumeTiming();
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        Pair& pair = per_thread ? *own[t] : shared;
        for (int r = 0; r < kRounds; ++r) {
          if (Round(pair, t, r)) {
            ++ok;
            last_ok[t] = r + 1;
          } else {
            ++failed;
          }
        }
      });
    }
    for (auto& t : running) t.join();
    state.PauseTiming();
    for (int t = 0; t < threads; ++t) {
      PackageRecord r;
      // A failed round may still have edited; a successful one must show.
      if (shared.packages.GetPackage(EditId(t), r) != 1 || r.size_k < last_ok[t]) {
        state.SkipWithError("an edit that answered 1 is missing");
      }
    }
    std::vector<int> left;
    shared.updates.ListUpdateIds(left);
    if (failed == 0 && !left.empty()) state.SkipWithError("the queue was not emptied");
    busy_lines += scratch.CountInLog("SQLITE_BUSY");
    error_lines += scratch.CountInLog("*** Error ***");
    ok_rounds += ok;
    failed_rounds += failed;
    own.clear();
    shared.updates.Close();
    shared.packages.Close();
    state.ResumeTiming();
  }
  state.counters["ok"] = static_cast<double>(ok_rounds);
  state.counters["failed"] = static_cast<double>(failed_rounds);
  state.counters["errors"] = static_cast<double>(error_lines);
  state.counters["busy"] = static_cast<double>(busy_lines);
  // Work done: only the rounds whose operations all succeeded.
  state.counters["ok/s"] =
      benchmark::Counter(static_cast<double>(ok_rounds), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Sharing)
    ->ArgNames({"threads", "per_thread"})
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
