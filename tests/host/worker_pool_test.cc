#include "host/worker_pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "host/service_basic.h"
#include "platform/program_folder.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::WaitFor;

// A service whose jobs block until released, or until the pool asks them to end.
class BlockingService : public CServiceBasic {
 public:
  explicit BlockingService(CWorkerPool& pool) : CServiceBasic(pool) { SetRunning(true); }
  ~BlockingService() override {
    Release();
    Stop();
  }

  void HandleJob(WorkerJob& job) override {
    started_.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_task_ = job.task_code;
    }
    std::unique_lock<std::mutex> lock(mu_);
    while (!released_ && JobActive(job)) cv_.wait_for(lock, std::chrono::milliseconds(5));
    if (!JobActive(job)) saw_stop_.fetch_add(1);
    finished_.fetch_add(1);
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
  std::atomic<int> saw_stop_{0};
  uint32_t last_task_ = 0;  // guarded by mu_

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

WorkerJob TaskFor(CServiceBasic* service, uint32_t code, const char* peer = "0.0.0.0") {
  WorkerJob job;
  job.service = service;
  job.task_code = code;
  inet_pton(AF_INET, peer, &job.peer.sin_addr);
  return job;
}

TEST(WorkerPoolTest, DispatchRunsTheJobAndRefusesJobsWithoutServiceOrPool) {
  CWorkerPool pool;
  BlockingService service(pool);
  EXPECT_EQ(pool.Dispatch(TaskFor(&service, 7)), -1);  // not started yet

  ASSERT_EQ(pool.StartPool(), 1);
  EXPECT_EQ(pool.StartPool(), 1);
  EXPECT_EQ(pool.ThreadCount(), 10);
  EXPECT_EQ(pool.Dispatch(TaskFor(nullptr, 7)), -1);

  EXPECT_EQ(pool.Dispatch(TaskFor(&service, 7)), 0);
  ASSERT_TRUE(WaitFor([&] { return service.started_.load() == 1; }));
  service.Release();
  ASSERT_TRUE(WaitFor([&] { return service.finished_.load() == 1; }));
  // The freed slot is taken again first.
  ASSERT_TRUE(WaitFor([&] { return pool.CountJobs(&service, 0, false) == 0; }));
  EXPECT_EQ(pool.Dispatch(TaskFor(&service, 8)), 0);
  pool.StopPool();
  EXPECT_EQ(pool.Dispatch(TaskFor(&service, 9)), -1);
}

TEST(WorkerPoolTest, EleventhBusyJobGrowsThePoolAndStartsAtOnce) {
  CWorkerPool pool;
  pool.StartPool();
  BlockingService service(pool);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(pool.Dispatch(TaskFor(&service, 1)), i);
  ASSERT_TRUE(WaitFor([&] { return service.started_.load() == 10; }));
  EXPECT_EQ(pool.ThreadCount(), 10);

  EXPECT_EQ(pool.Dispatch(TaskFor(&service, 11)), 10);
  EXPECT_EQ(pool.ThreadCount(), 20);
  ASSERT_TRUE(WaitFor([&] { return service.started_.load() == 11; }));
  EXPECT_EQ(pool.CountJobs(&service, 0, false), 11);
  service.Release();
  ASSERT_TRUE(WaitFor([&] { return pool.CountJobs(&service, 0, false) == 0; }));
  EXPECT_EQ(pool.ThreadCount(), 20);  // threads are kept until the pool stops
  pool.StopPool();
}

TEST(WorkerPoolTest, CountJobsFiltersByServiceAndPeer) {
  CWorkerPool pool;
  pool.StartPool();
  BlockingService a(pool), b(pool);
  pool.Dispatch(TaskFor(&a, 1, "10.0.0.1"));
  pool.Dispatch(TaskFor(&a, 1, "10.0.0.1"));
  pool.Dispatch(TaskFor(&a, 1, "10.0.0.2"));
  pool.Dispatch(TaskFor(&b, 1, "10.0.0.1"));
  in_addr peer;
  inet_pton(AF_INET, "10.0.0.1", &peer);
  EXPECT_EQ(pool.CountJobs(&a, 0, false), 3);
  EXPECT_EQ(pool.CountJobs(&a, peer.s_addr, false), 2);
  EXPECT_EQ(pool.CountJobs(&a, 0, true), 2);
  EXPECT_EQ(pool.CountJobs(&b, 0, false), 1);
  a.Release();
  b.Release();
  pool.StopPool();
}

TEST(WorkerPoolTest, StopPoolEndsHandlersThatWaitOnTheirJobAndOnSockets) {
  CWorkerPool pool;
  pool.StartPool();
  BlockingService waiting(pool);
  pool.Dispatch(TaskFor(&waiting, 1));

  // A connection job blocked in a plain receive: StopPool wakes it by shutting the socket.
  struct ReceivingService : CServiceBasic {
    explicit ReceivingService(CWorkerPool& p) : CServiceBasic(p) {}
    void HandleJob(WorkerJob& job) override {
      char byte;
      entered.store(true);
      result.store(static_cast<int>(recv(job.socket, &byte, 1, 0)));
    }
    std::atomic<bool> entered{false};
    std::atomic<int> result{-2};
  } receiving(pool);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  WorkerJob job;
  job.service = &receiving;
  job.socket = fds[0];
  pool.Dispatch(job);
  ASSERT_TRUE(WaitFor([&] { return waiting.started_.load() == 1 && receiving.entered.load(); }));

  auto stopped = std::async(std::launch::async, [&] { return pool.StopPool(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.saw_stop_.load(), 1);
  EXPECT_EQ(receiving.result.load(), 0);
  EXPECT_FALSE(pool.Running());
  // The worker closed the job's socket: the other end sees the end of the stream.
  char byte;
  EXPECT_EQ(recv(fds[1], &byte, 1, 0), 0);
  close(fds[1]);

  // The pool can run again after a stop.
  pool.StartPool();
  BlockingService again(pool);
  EXPECT_EQ(pool.Dispatch(TaskFor(&again, 1)), 0);
  EXPECT_TRUE(WaitFor([&] { return again.started_.load() == 1; }));
  again.Release();
  pool.StopPool();
}

TEST(WorkerPoolTest, StopPoolGivesUpOnAHandlerThatIgnoresItAndLogsIt) {
  testing::TempDir dir;
  SetProgramFolderForTesting(dir.path());
  // The stuck thread outlives StopPool; the pool's destructor (and the service's Stop) wait
  // for it.
  CWorkerPool pool_object;
  CWorkerPool* pool = &pool_object;
  pool->StartPool();
  struct StuckService : CServiceBasic {
    explicit StuckService(CWorkerPool& p) : CServiceBasic(p) {}
    void HandleJob(WorkerJob&) override {
      std::unique_lock<std::mutex> lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      done = true;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false, done = false;
  };
  StuckService stuck_object(*pool);
  StuckService* stuck = &stuck_object;
  WorkerJob job;
  job.service = stuck;
  ASSERT_EQ(pool->Dispatch(job), 0);
  {
    std::unique_lock<std::mutex> lock(stuck->mu);
    stuck->cv.wait(lock, [&] { return stuck->entered; });
  }
  auto stopped = std::async(std::launch::async, [&] { return pool->StopPool(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string log = testing::ReadLogFiles(dir.path());
  EXPECT_NE(log.find("*** ERROR *** worker thread 0 did not end"), std::string::npos) << log;
  {
    std::lock_guard<std::mutex> lock(stuck->mu);
    stuck->released = true;
    stuck->cv.notify_all();
  }
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(stuck->mu);
    return stuck->done;
  }));
  // The thread logs its late end into this test's folder; it must be done before that goes.
  EXPECT_TRUE(WaitFor([&] { return pool->RetiredCount() == 0; }));
  log = testing::ReadLogFiles(dir.path());
  EXPECT_NE(log.find("worker thread 0 ended after the pool gave up on it"), std::string::npos)
      << log;
}

// A handler that ignores the pool's stop until released, then reports what its job held.
class StuckService : public CServiceBasic {
 public:
  explicit StuckService(CWorkerPool& pool) : CServiceBasic(pool) {}
  ~StuckService() override {
    Release();
    Stop();
  }

  void HandleJob(WorkerJob& job) override {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    seen_task_ = job.task_code;
    seen_service_ = job.service;
    seen_active_ = JobActive(job);
    done_ = true;
  }

  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }

  std::mutex mu_;
  uint32_t seen_task_ = 0;                 // guarded by mu_
  CServiceBasic* seen_service_ = nullptr;  // guarded by mu_
  bool seen_active_ = true;                // guarded by mu_

 private:
  std::condition_variable cv_;
  bool entered_ = false, released_ = false, done_ = false;  // guarded by mu_
};

TEST(WorkerPoolTest, SlotOfAThreadGivenUpOnIsNotReusedUntilTheThreadEnds) {
  testing::TempDir dir;
  SetProgramFolderForTesting(dir.path());
  CWorkerPool pool(/*join_timeout_ms=*/100);
  pool.StartPool();
  StuckService stuck(pool);
  BlockingService other(pool);
  ASSERT_EQ(pool.Dispatch(TaskFor(&stuck, 42)), 0);
  ASSERT_TRUE(stuck.WaitEntered());

  pool.StopPool();
  EXPECT_EQ(pool.RetiredCount(), 1);
  const std::string log = testing::ReadLogFiles(dir.path());
  EXPECT_NE(log.find("*** ERROR *** worker thread 0 did not end"), std::string::npos) << log;
  EXPECT_NE(log.find("worker pool stopped with 1 threads still running"), std::string::npos) << log;

  // A new run leaves slot 0 to the old thread and starts ten threads beside it.
  pool.StartPool();
  EXPECT_EQ(pool.ThreadCount(), 11);
  EXPECT_EQ(pool.Dispatch(TaskFor(&other, 1)), 1);
  ASSERT_TRUE(WaitFor([&] { return other.started_.load() == 1; }));
  other.Release();
  ASSERT_TRUE(WaitFor([&] { return other.finished_.load() == 1; }));

  // The old handler kept its own job through the restart and saw the stop on it.
  stuck.Release();
  ASSERT_TRUE(WaitFor([&] { return pool.RetiredCount() == 0; }));
  {
    std::lock_guard<std::mutex> lock(stuck.mu_);
    EXPECT_EQ(stuck.seen_task_, 42u);
    EXPECT_EQ(stuck.seen_service_, &stuck);
    EXPECT_FALSE(stuck.seen_active_);
  }
  // Slot 0 stays out of that run, whose thread for it is gone...
  StuckService later(pool);
  EXPECT_EQ(pool.Dispatch(TaskFor(&later, 1)), 1);
  ASSERT_TRUE(later.WaitEntered());
  later.Release();
  ASSERT_TRUE(WaitFor([&] { return later.Done(); }));
  // ...and is served again by the next run.
  pool.StopPool();
  ASSERT_TRUE(WaitFor([&] { return pool.RetiredCount() == 0; }));
  pool.StartPool();
  EXPECT_EQ(pool.ThreadCount(), 10);
  EXPECT_EQ(pool.Dispatch(TaskFor(&later, 2)), 0);
  pool.StopPool();
}

TEST(WorkerPoolTest, DestructorWaitsForAThreadItGaveUpOn) {
  testing::TempDir dir;
  SetProgramFolderForTesting(dir.path());
  // The service outlives the pool that runs its job: it posts nothing to it and stops on a
  // pool of its own, which never runs anything.
  CWorkerPool own_pool;
  struct SlowService : CServiceBasic {
    explicit SlowService(CWorkerPool& p) : CServiceBasic(p) {}
    void HandleJob(WorkerJob&) override {
      std::unique_lock<std::mutex> lock(mu);
      entered = true;
      cv.notify_all();
      // Longer than the pool waits for its thread, and deaf to its stop.
      cv.wait_for(lock, std::chrono::milliseconds(300), [] { return false; });
      done = true;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, done = false;  // guarded by mu
  } service(own_pool);
  {
    CWorkerPool pool(/*join_timeout_ms=*/20);
    pool.StartPool();
    WorkerJob job;
    job.service = &service;
    ASSERT_EQ(pool.Dispatch(job), 0);
    std::unique_lock<std::mutex> lock(service.mu);
    ASSERT_TRUE(
        service.cv.wait_for(lock, std::chrono::seconds(10), [&] { return service.entered; }));
  }
  std::lock_guard<std::mutex> lock(service.mu);
  EXPECT_TRUE(service.done);
}

}  // namespace
}  // namespace corvane
