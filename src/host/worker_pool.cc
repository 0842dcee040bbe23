#include "host/worker_pool.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "host/log.h"
#include "host/service_basic.h"

namespace corvane {

namespace {

std::atomic<void (*)()> g_thread_start_hook{nullptr};

struct ThreadStart {
  CWorkerPool* pool;
  int index;
};

// The job the calling thread runs: its pool, slot and service (null outside a handler).
struct CurrentJob {
  const CWorkerPool* pool = nullptr;
  int index = -1;
  const CServiceBasic* service = nullptr;
};
thread_local CurrentJob t_current_job;

constexpr char kLogThreadNotEnded[] = "*** ERROR *** worker thread %d did not end";
constexpr char kLogThreadsLeft[] =
    "*** ERROR *** worker pool stopped with %d threads still running";
constexpr char kLogThreadEndedLate[] = "worker thread %d ended after the pool gave up on it";
constexpr char kLogWaitingForThreads[] = "*** ERROR *** worker pool waits for %d threads to end";
constexpr char kLogCannotStart[] = "*** ERROR *** worker pool cannot start thread %d";

}  // namespace

const CServiceBasic* CurrentJobService() { return t_current_job.service; }

void SetWorkerThreadStartHook(void (*hook)()) { g_thread_start_hook.store(hook); }

void RunWorkerThreadStartHook() {
  if (auto hook = g_thread_start_hook.load()) hook();
}

bool StartSmallThread(pthread_t* thread, void* (*body)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, CWorkerPool::kThreadStackSize);
  int rc = pthread_create(thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

bool TryJoinThreadFor(pthread_t thread, int timeout_ms) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc;
  do {
    rc = pthread_timedjoin_np(thread, nullptr, &deadline);
  } while (rc == EINTR);
  return rc == 0;
}

bool JoinThreadFor(pthread_t thread, int timeout_ms) {
  if (TryJoinThreadFor(thread, timeout_ms)) return true;
  // No safe way exists to end a thread from outside; it keeps running on its own.
  pthread_detach(thread);
  return false;
}

CWorkerPool::CWorkerPool(int join_timeout_ms)
    : join_timeout_ms_(join_timeout_ms), slots_(new Slot[kMaxJobs]) {}

CWorkerPool::~CWorkerPool() {
  StopPool();
  // A thread given up on still runs its handler on a copy linked to its slot, and frees the
  // slot when the handler returns: the slots must outlive it.
  std::unique_lock<std::mutex> lock(mu_);
  while (retired_count_ > 0) {
    if (slot_freed_.wait_for(lock, std::chrono::milliseconds(kRetiredLogIntervalMs),
                             [&] { return retired_count_ == 0; })) {
      break;
    }
    const int left = retired_count_;
    lock.unlock();
    WriteLog(1, kLogWaitingForThreads, left);
    lock.lock();
  }
}

void* CWorkerPool::ThreadMain(void* arg) {
  RunWorkerThreadStartHook();
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->pool->RunThread(start->index);
  return nullptr;
}

int CWorkerPool::StartPool() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (running_.load()) return 1;
  for (int i = 0; i < slot_limit_; ++i) {
    if (slots_[i].retired) continue;  // its old thread still owns it
    slots_[i].job = WorkerJob();
  }
  ++generation_;
  thread_count_ = 0;
  failed_at_ = -1;
  running_.store(true);
  GrowLocked();
  return 1;
}

void CWorkerPool::GrowLocked() {
  int added = 0;
  while (added < kThreadStep && thread_count_ < kMaxJobs) {
    Slot& slot = slots_[thread_count_];
    if (slot.alive) {  // a retired thread still runs here: leave the slot out
      ++thread_count_;
      continue;
    }
    auto* start = new ThreadStart{this, thread_count_};
    if (!StartSmallThread(&slot.thread, &CWorkerPool::ThreadMain, start)) {
      delete start;
      if (failed_at_ != thread_count_) {  // once per count, not on every busy Dispatch
        failed_at_ = thread_count_;
        WriteLog(1, kLogCannotStart, thread_count_);
      }
      break;
    }
    slot.started = true;
    slot.alive = true;
    ++thread_count_;
    ++added;
  }
  slot_limit_ = std::max(slot_limit_, thread_count_);
}

int CWorkerPool::ThreadCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return thread_count_;
}

int CWorkerPool::RetiredCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return retired_count_;
}

void CWorkerPool::RunThread(int index) {
  Slot& slot = slots_[index];
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t generation = generation_;
  for (;;) {
    slot.cv.wait(lock, [&] {
      return !running_.load() || generation_ != generation || slot.job.state.load() == kJobBusy;
    });
    if (!running_.load() || generation_ != generation) break;
    // The handler gets its own copy, which nothing else writes: StopPool marks the slot free
    // while the handler runs, and the slot is the pool's to clear. The copy sees that stop
    // through its link to the slot's state.
    WorkerJob job = slot.job;
    job.slot_state = &slot.job.state;
    const int socket = job.socket;
    slot.running = job.service;
    lock.unlock();
    t_current_job = CurrentJob{this, index, job.service};
    job.service->HandleJob(job);
    t_current_job = CurrentJob{};
    lock.lock();
    // A handler that returns always gets its socket closed and its slot freed. The socket is
    // closed outside the lock; it is no longer in the slot, so nothing else touches it.
    slot.running = nullptr;
    slot.job.socket = -1;
    slot.job.service = nullptr;
    slot.job.peer = sockaddr_in{};
    slot.job.local = sockaddr_in{};
    slot.job.task_code = 0;
    slot.job.state.store(kJobFree);
    slot_freed_.notify_all();
    if (socket >= 0) {
      lock.unlock();
      close(socket);
      lock.lock();
    }
  }
  if (slot.retired) {
    // Logged before the thread is counted out, so that whoever waits for that count (the
    // destructor, a test) also finds the line written.
    lock.unlock();
    WriteLog(1, kLogThreadEndedLate, index);
    lock.lock();
  }
  slot.alive = false;
  if (slot.retired) {  // StopPool may have given up on this thread just now
    slot.retired = false;
    --retired_count_;
  }
  slot_freed_.notify_all();
  // Nothing of the pool may be touched once the lock is released: its destructor may run.
}

int CWorkerPool::Dispatch(const WorkerJob& job) {
  if (job.service == nullptr) return -1;
  std::unique_lock<std::mutex> lock(mu_);
  while (running_.load()) {
    for (int i = 0; i < thread_count_; ++i) {
      Slot& slot = slots_[i];
      // A slot without a thread of this run (retired, or its old thread ended since) is
      // skipped: nothing would serve it.
      if (!slot.started || slot.job.state.load() != kJobFree) continue;
      slot.job = job;
      slot.job.slot_state = nullptr;
      slot.job.state.store(kJobBusy);  // after the copy: the thread must see a whole job
      lock.unlock();
      // Woken outside the lock, so that the thread does not wake only to wait for it.
      slot.cv.notify_one();
      return i;
    }
    if (thread_count_ < kMaxJobs) {
      int before = thread_count_;
      GrowLocked();
      if (thread_count_ > before) continue;
    }
    // Every slot is busy and no thread can be added: wait for one to come free.
    slot_freed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return -1;
}

int CWorkerPool::StopPool() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
  int count;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_.load()) return 1;
    running_.store(false);
    count = thread_count_;
    for (int i = 0; i < count; ++i) {
      Slot& slot = slots_[i];
      if (slot.job.state.load() == kJobBusy && slot.job.socket >= 0) {
        shutdown(slot.job.socket, SHUT_RDWR);
      }
      slot.job.state.store(kJobFree);
      slot.cv.notify_all();
    }
    slot_freed_.notify_all();
  }
  int given_up = 0;
  for (int i = 0; i < count; ++i) {
    Slot& slot = slots_[i];
    pthread_t thread;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!slot.started) continue;
      thread = slot.thread;
    }
    const bool ended = JoinThreadFor(thread, join_timeout_ms_);
    bool retire;
    {
      std::lock_guard<std::mutex> lock(mu_);
      slot.started = false;
      // A thread that ended between the time-out and now needs no retiring.
      retire = !ended && slot.alive;
      if (retire) {
        slot.retired = true;
        ++retired_count_;
      }
    }
    if (retire) {
      ++given_up;
      WriteLog(1, kLogThreadNotEnded, i);
    }
  }
  if (given_up > 0) {
    WriteLog(1, kLogThreadsLeft, RetiredCount());
  }
  return 1;
}

int CWorkerPool::CountJobs(const CServiceBasic* service, uint32_t peer_address,
                           bool distinct) const {
  std::lock_guard<std::mutex> lock(mu_);
  int count = 0;
  std::vector<uint32_t> peers;
  for (int i = 0; i < thread_count_; ++i) {
    const WorkerJob& job = slots_[i].job;
    if (job.state.load() != kJobBusy || job.service != service) continue;
    const uint32_t peer = job.peer.sin_addr.s_addr;
    if (peer_address != 0 && peer != peer_address) continue;
    if (distinct) {
      bool seen = false;
      for (uint32_t p : peers) seen = seen || p == peer;
      if (seen) continue;
      peers.push_back(peer);
    }
    ++count;
  }
  return count;
}

void CWorkerPool::WakeJobs(const CServiceBasic* service) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < slot_limit_; ++i) {
    const Slot& slot = slots_[i];
    const WorkerJob& job = slot.job;
    if ((job.state.load() == kJobBusy || slot.running != nullptr) && job.service == service &&
        job.socket >= 0) {
      shutdown(job.socket, SHUT_RDWR);
    }
  }
}

int CWorkerPool::JobsOfLocked(const CServiceBasic* service) const {
  const int own = t_current_job.pool == this ? t_current_job.index : -1;
  int count = 0;
  for (int i = 0; i < slot_limit_; ++i) {
    if (i == own) continue;
    const Slot& slot = slots_[i];
    // A busy job that waits to run counts as well as one whose handler runs (whose state
    // StopPool may already have cleared).
    if (slot.running == service ||
        (slot.job.state.load() == kJobBusy && slot.job.service == service)) {
      ++count;
    }
  }
  return count;
}

int CWorkerPool::WaitJobsEnded(const CServiceBasic* service, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  slot_freed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return JobsOfLocked(service) == 0; });
  return JobsOfLocked(service);
}

}  // namespace corvane
