#include "host/worker_pool.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "host/log.h"
#include "host/service_basic.h"

namespace corvane {

namespace {

struct ThreadStart {
  CWorkerPool* pool;
  int index;
};

}  // namespace

bool StartSmallThread(pthread_t* thread, void* (*body)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, CWorkerPool::kThreadStackSize);
  int rc = pthread_create(thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

bool JoinThreadFor(pthread_t thread, int timeout_ms) {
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
  if (rc == 0) return true;
  // No safe way exists to end a thread from outside; it keeps running on its own.
  pthread_detach(thread);
  return false;
}

CWorkerPool::CWorkerPool() : slots_(new Slot[kMaxJobs]) {}

CWorkerPool::~CWorkerPool() { StopPool(); }

CWorkerPool& WorkerPool() {
  // Never destroyed: detached threads and late services may still reach it at exit.
  static CWorkerPool* pool = new CWorkerPool;
  return *pool;
}

void* CWorkerPool::ThreadMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->pool->RunThread(start->index);
  return nullptr;
}

int CWorkerPool::StartPool() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_.load()) return 1;
  for (int i = 0; i < kMaxJobs; ++i) {
    slots_[i].job = WorkerJob();
    slots_[i].started = false;
  }
  ++generation_;
  thread_count_ = 0;
  failed_at_ = -1;
  running_.store(true);
  GrowLocked();
  return 1;
}

void CWorkerPool::GrowLocked() {
  int target = std::min(thread_count_ + kThreadStep, kMaxJobs);
  while (thread_count_ < target) {
    Slot& slot = slots_[thread_count_];
    auto* start = new ThreadStart{this, thread_count_};
    if (!StartSmallThread(&slot.thread, &CWorkerPool::ThreadMain, start)) {
      delete start;
      if (failed_at_ != thread_count_) {  // once per count, not on every busy Dispatch
        failed_at_ = thread_count_;
        WriteLog(1, "*** ERROR *** worker pool cannot start thread %d", thread_count_);
      }
      break;
    }
    slot.started = true;
    ++thread_count_;
  }
}

int CWorkerPool::ThreadCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return thread_count_;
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
    WorkerJob& job = slot.job;
    const int socket = job.socket;
    lock.unlock();
    if (job.service != nullptr) job.service->HandleJob(job);
    lock.lock();
    // A handler that returns always gets its socket closed and its slot freed. The socket is
    // closed outside the lock; it is no longer in the slot, so nothing else touches it.
    job.socket = -1;
    job.service = nullptr;
    job.peer = sockaddr_in{};
    job.local = sockaddr_in{};
    job.task_code = 0;
    job.state.store(kJobFree);
    slot_freed_.notify_all();
    if (socket >= 0) {
      lock.unlock();
      close(socket);
      lock.lock();
    }
  }
}

int CWorkerPool::Dispatch(const WorkerJob& job) {
  if (job.service == nullptr) return -1;
  std::unique_lock<std::mutex> lock(mu_);
  while (running_.load()) {
    for (int i = 0; i < thread_count_; ++i) {
      Slot& slot = slots_[i];
      if (slot.job.state.load() != kJobFree) continue;
      slot.job = job;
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
  for (int i = 0; i < count; ++i) {
    if (!slots_[i].started) continue;
    if (!JoinThreadFor(slots_[i].thread, kJoinTimeoutMs)) {
      WriteLog(1, "*** ERROR *** worker thread %d did not end", i);
    }
    slots_[i].started = false;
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
  for (int i = 0; i < thread_count_; ++i) {
    const WorkerJob& job = slots_[i].job;
    if (job.state.load() == kJobBusy && job.service == service && job.socket >= 0) {
      shutdown(job.socket, SHUT_RDWR);
    }
  }
}

}  // namespace corvane
