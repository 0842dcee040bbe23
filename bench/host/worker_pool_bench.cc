// Jobs dispatched per second, and the time from Dispatch to the start of the handler.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "host/service_basic.h"
#include "host/worker_pool.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

class CountingService : public CServiceBasic {
 public:
  explicit CountingService(CWorkerPool& pool) : CServiceBasic(pool) {}
  void HandleJob(WorkerJob&) override {
    // Only the job that brings the count exactly to the target notifies. Taking mu_ first means
    // the notify cannot fall between Wait's check of the predicate and its sleep, so that wake-up
    // is never lost.
    if (done_.fetch_add(1) + 1 == target_.load()) {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    }
  }
  // Must be called before a batch is dispatched. It clears done_ before setting the new target, so
  // counts left from the previous batch cannot meet it.
  void Expect(int64_t count) {
    done_.store(0);
    target_.store(count);
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // Uses >= rather than ==, so Wait returns at once if the whole batch finished before it was
    // called.
    cv_.wait(lock, [&] { return done_.load() >= target_.load(); });
  }

 private:
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> target_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// A batch of trivial jobs dispatched as fast as the pool takes them, run to the end.
void BM_DispatchThroughput(benchmark::State& state) {
  CWorkerPool pool;
  pool.StartPool();
  CountingService service(pool);
  const int64_t batch = state.range(0);
  WorkerJob job;
  job.service = &service;
  for (auto _ : state) {
    service.Expect(batch);
    for (int64_t i = 0; i < batch; ++i) pool.Dispatch(job);
    service.Wait();
  }
  // Counts every dispatched job, for example 3 iterations of batch 1000 give 3000 items.
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["threads"] = pool.ThreadCount();
  pool.StopPool();
}
BENCHMARK(BM_DispatchThroughput)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

class LatencyService : public CServiceBasic {
 public:
  explicit LatencyService(CWorkerPool& pool) : CServiceBasic(pool) {}
  // The time is read before locking mu_, so time spent waiting for the lock is not counted as
  // dispatch latency.
  void HandleJob(WorkerJob&) override {
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    started_at_ = now;
    started_ = true;
    cv_.notify_all();
  }
  Clock::time_point WaitStart() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return started_; });
    // Clears the flag under the lock so the next iteration waits for its own job, not this one.
    started_ = false;
    return started_at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  Clock::time_point started_at_;
};

// One job at a time on an idle pool: how long until its handler runs.
void BM_DispatchToStartLatency(benchmark::State& state) {
  CWorkerPool pool;
  pool.StartPool();
  LatencyService service(pool);
  WorkerJob job;
  job.service = &service;
  std::vector<double> micros;
  for (auto _ : state) {
    Clock::time_point before = Clock::now();
    pool.Dispatch(job);
    Clock::time_point started = service.WaitStart();
    micros.push_back(std::chrono::duration<double, std::micro>(started - before).count());
  }
  std::sort(micros.begin(), micros.end());
  // The samples are sorted first; with 5000 iterations the median is element 2500.
  state.counters["median_us"] = micros[micros.size() / 2];
  // With 5000 samples the index is min(4999, 4950) = 4950.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  pool.StopPool();
}
BENCHMARK(BM_DispatchToStartLatency)
    ->Iterations(5000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
