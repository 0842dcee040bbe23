// Base of every TCP service: listens on a port, accepts connections on its own accept thread
// and runs each connection, and each task the service posts, as a job of the worker pool.
//
// A derived service implements HandleJob. The owner calls Stop() before it destroys the
// service; the derived class's destructor must call Stop() as well, so that no job reaches a
// half-destroyed object (the base destructor calls it again harmlessly). Stop returns only
// once no job of the service runs any more, however long a handler takes to notice.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "host/worker_pool.h"

namespace corvane {

class CServiceBasic {
 public:
  // Stop logs when the accept thread or the jobs take longer than this to end, and again
  // at every interval while it still waits.
  static constexpr int kAcceptJoinTimeoutMs = 2000;
  static constexpr int kStopSlowLogMs = 2000;
  static constexpr int kStopLogIntervalMs = 5000;
  static constexpr int kListenBacklog = 5;

  explicit CServiceBasic(CWorkerPool& pool);
  virtual ~CServiceBasic();
  CServiceBasic(const CServiceBasic&) = delete;
  CServiceBasic& operator=(const CServiceBasic&) = delete;

  // Binds `bind_address`:`port` (port 0 picks a free one; Port() tells which) and starts the
  // accept thread. Returns 1, or 0 when the socket cannot be bound, with the failing call's error
  // as the thread's last error (EADDRINUSE for a port taken). 1 when already running.
  int Start(int port, const std::string& bind_address = "0.0.0.0", bool reuse_address = false);
  // Stops accepting, asks this service's jobs to end (socket wake-up, OnStopping) and waits
  // without bound until the accept thread and every job of the service have ended, logging
  // while it waits long. Safe to call again, and from several threads at once: a second
  // caller waits until the first has finished. Called from one of the service's own
  // handlers it waits for the other jobs only, and returns at once when another thread is
  // already stopping the service (that stop waits for the calling handler). Returns 1.
  int Stop();
  // Hands a task (no socket) with `task_code` to the pool. Returns the slot or -1.
  int PostTask(uint32_t task_code);

  // Marks the service running without a listening socket, for services whose work runs only
  // as pool tasks (the control client).
  void SetRunning(bool running) { running_.store(running); }

  bool Running() const { return running_.load(); }
  // The running flag itself, for calls that watch it while they wait (HTTP transfers end
  // when it is cleared).
  const std::atomic<bool>& RunningFlag() const { return running_; }
  int Port() const { return port_.load(); }
  std::string BindAddress() const;
  const std::filesystem::path& program_folder() const { return program_folder_; }
  CWorkerPool& Pool() const { return pool_; }

  // Connections that deliver nothing for this many seconds end (0: never). Services facing
  // the LAN set it so that idle clients cannot hold threads for ever.
  void SetIdleTimeout(int seconds) { idle_timeout_seconds_.store(seconds); }
  int IdleTimeout() const { return idle_timeout_seconds_.load(); }

  // Length of the queue of connections not yet accepted (default 5); takes effect at Start.
  void SetListenBacklog(int backlog) { listen_backlog_.store(backlog); }

  // Runs on a pool thread; `job` stays valid until it returns.
  virtual void HandleJob(WorkerJob& job) = 0;

 protected:
  // The accept thread's body: listen, accept, tune and dispatch each connection.
  virtual void AcceptLoop();
  // Called on the accept thread for each accepted connection before it is dispatched. A
  // service that has served the connection itself (it must not block: the next connection
  // waits) returns true and has closed the socket; false dispatches it as a job.
  virtual bool ServeOnAcceptThread(int /*socket*/, const sockaddr_in& /*peer*/) { return false; }
  // Hands an accepted connection to the pool as a job; closes it when no slot takes it.
  // Returns the slot or -1.
  int DispatchConnection(int socket, const sockaddr_in& peer);
  // Called by Stop once running is cleared, before it waits for the jobs: a service wakes
  // the blocking calls of its own sockets here.
  virtual void OnStopping() {}

 private:
  static void* AcceptThreadMain(void* arg);
  // Waits until no job of this service runs, logging while it takes long.
  void WaitForJobs();

  CWorkerPool& pool_;
  std::atomic<bool> running_{false};
  std::atomic<int> port_{0};
  std::atomic<int> idle_timeout_seconds_{0};
  std::atomic<int> listen_backlog_{kListenBacklog};
  std::filesystem::path program_folder_;

  mutable std::mutex mu_;           // serialises Start and Stop
  std::string bind_address_;        // guarded by mu_
  int listen_socket_ = -1;          // guarded by mu_; read by the accept thread while it runs
  pthread_t accept_thread_{};       // guarded by mu_
  bool has_accept_thread_ = false;  // guarded by mu_

  // Set under mu_ while a Stop runs (Stop holds mu_ until the jobs have ended); read without
  // it by a handler that stops its own service.
  std::atomic<bool> stopping_{false};
};

}  // namespace corvane
