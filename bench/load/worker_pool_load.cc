// The worker pool filled to all of its 15 000 slots, round after round: every round dispatches
// 15 000 jobs that each hold their thread until all of them run, then lets them go and waits
// until every one has ended. Bounded: at most `rounds` rounds (default 20) and 60 s.
//
//   bench_load_worker_pool [rounds]
//
// Prints jobs per second, the errors (a refused dispatch, a job that never ran or ran twice,
// a round that did not fill the pool: must be 0) and the resident memory after the first
// round (the warm-up, which starts the threads) and at the end. Exits 1 on any error.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "host/service_basic.h"
#include "host/worker_pool.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kJobs = CWorkerPool::kMaxJobs;

long ResidentKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 10, '\n');
  }
  return -1;
}

// Each job counts itself in and waits for the gate; the round ends when all have left.
class GateService : public CServiceBasic {
 public:
  explicit GateService(CWorkerPool& pool) : CServiceBasic(pool) {}

  void HandleJob(WorkerJob&) override {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    ++left_;
    changed_.notify_all();
  }

  void StartRound() {
    std::lock_guard lock(mu_);
    entered_ = left_ = 0;
    open_ = false;
  }
  // Waits until `count` jobs are inside (false after `limit`).
  bool WaitEntered(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return entered_ >= count; });
  }
  bool OpenAndWaitLeft(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    open_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, limit, [&] { return left_ >= count; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;    // guarded by mu_
  int left_ = 0;       // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

int Run(int rounds) {
  CWorkerPool pool;
  pool.StartPool();
  GateService service(pool);
  WorkerJob job;
  job.service = &service;

  long errors = 0;
  long jobs = 0;
  long rss_after_warmup = -1;
  const auto start = Clock::now();
  auto measured_from = start;
  int round = 0;
  for (; round < rounds && Clock::now() - start < std::chrono::seconds(60); ++round) {
    service.StartRound();
    for (int i = 0; i < kJobs; ++i) {
      if (pool.Dispatch(job) < 0) ++errors;
    }
    if (!service.WaitEntered(kJobs, std::chrono::seconds(30))) {
      std::fprintf(stderr, "round %d: only %d of %d jobs ran\n", round, service.entered(), kJobs);
      ++errors;
    }
    if (service.entered() != kJobs) ++errors;
    if (!service.OpenAndWaitLeft(kJobs, std::chrono::seconds(30))) ++errors;
    if (round == 0) {
      // The first round starts the threads: what it costs is not growth.
      rss_after_warmup = ResidentKb();
      measured_from = Clock::now();
    } else {
      jobs += kJobs;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - measured_from).count();
  const long rss_end = ResidentKb();
  std::printf("worker pool: %d rounds of %d jobs, %d threads\n", round, kJobs, pool.ThreadCount());
  std::printf("  after warm-up: %ld jobs in %.2f s = %.0f jobs/s\n", jobs, seconds,
              seconds > 0 ? jobs / seconds : 0.0);
  std::printf("  errors: %ld\n", errors);
  std::printf("  RSS after warm-up %ld kB, at end %ld kB (%+.1f %%)\n", rss_after_warmup, rss_end,
              rss_after_warmup > 0 ? 100.0 * (rss_end - rss_after_warmup) / rss_after_warmup : 0.0);
  pool.StopPool();
  return errors == 0 ? 0 : 1;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  return corvane::Run(rounds > 1 ? rounds : 2);
}
