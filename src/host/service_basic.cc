#include "host/service_basic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "host/log.h"
#include "host/socket_io.h"
#include "platform/last_error.h"
#include "platform/program_folder.h"

namespace corvane {

CServiceBasic::CServiceBasic(CWorkerPool& pool)
    : pool_(pool), program_folder_(corvane::ProgramFolder()), bind_address_("0.0.0.0") {}

CServiceBasic::~CServiceBasic() { Stop(); }

std::string CServiceBasic::BindAddress() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bind_address_;
}

int CServiceBasic::Start(int port, const std::string& bind_address, bool reuse_address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_.load()) return 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 ||
      inet_pton(AF_INET, bind_address.c_str(), &address.sin_addr) != 1) {
    SetLastSystemError(EINVAL);
    return 0;
  }
  int sock = CreateTcpSocket();
  if (sock < 0) {
    SetLastSystemError(errno);
    return 0;
  }
  if (reuse_address) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  // Accepted connections inherit the tuning; a non-blocking listener lets the accept thread
  // take queued connections without waiting for readability before each one.
  TuneListeningSocket(sock);
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  // Listening starts here rather than on the accept thread, so that a caller may connect as
  // soon as Start returns.
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(sock, listen_backlog_.load()) != 0) {
    // The caller's log line tells the reason: the failing call's own error, not an earlier one.
    const int error = errno;
    close(sock);
    SetLastSystemError(error);
    return 0;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len);
  listen_socket_ = sock;
  port_.store(ntohs(bound.sin_port));
  bind_address_ = bind_address;
  running_.store(true);
  if (!StartSmallThread(&accept_thread_, &CServiceBasic::AcceptThreadMain, this)) {
    SetLastSystemError(EAGAIN);
    running_.store(false);
    close(sock);
    listen_socket_ = -1;
    port_.store(0);
    return 0;
  }
  has_accept_thread_ = true;
  return 1;
}

void* CServiceBasic::AcceptThreadMain(void* arg) {
  RunWorkerThreadStartHook();  // a service may serve connections on this thread too
  static_cast<CServiceBasic*>(arg)->AcceptLoop();
  return nullptr;
}

void CServiceBasic::AcceptLoop() {
  const int listen_socket = listen_socket_;  // fixed while the accept thread runs
  while (running_.load()) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // The listener does not block: wait (in 1 s steps) only when no connection is queued.
    // Accepted sockets are blocking and carry the listener's tuning.
    int sock = accept4(listen_socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (sock < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (WaitReadable(listen_socket) < 0) break;
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for a moment: keep listening instead of going deaf.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      break;
    }
    if (!running_.load()) {
      close(sock);
      break;
    }
    if (ServeOnAcceptThread(sock, peer)) continue;
    DispatchConnection(sock, peer);
  }
}

int CServiceBasic::DispatchConnection(int socket, const sockaddr_in& peer) {
  WorkerJob job;
  job.peer = peer;
  socklen_t len = sizeof job.local;
  getsockname(socket, reinterpret_cast<sockaddr*>(&job.local), &len);
  job.socket = socket;
  job.service = this;
  job.task_code = 0;
  const int slot = pool_.Dispatch(job);
  if (slot < 0) {
    shutdown(socket, SHUT_RDWR);
    close(socket);
  }
  return slot;
}

namespace {

constexpr char kLogAcceptThreadSlow[] = "*** ERROR *** accept thread of port %d did not end yet";
constexpr char kLogJobsSlow[] = "*** ERROR *** service of port %d still waits for %d jobs to end";

}  // namespace

int CServiceBasic::Stop() {
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  if (CurrentJobService() == this) {
    // A handler stopping its own service: a stop already under way waits for this very
    // handler, so the handler must not wait for that stop in turn.
    while (!lock.try_lock()) {
      if (stopping_.load()) return 1;
      std::this_thread::yield();
    }
  } else {
    lock.lock();
  }
  stopping_.store(true);
  if (running_.load()) {
    running_.store(false);
    if (listen_socket_ >= 0) shutdown(listen_socket_, SHUT_RDWR);  // wakes the accept thread
    // The accept thread may wait in Dispatch for a free slot: wake the connections first.
    pool_.WakeJobs(this);
    if (has_accept_thread_) {
      // The accept thread runs on this object: it is waited for, never given up on.
      while (!TryJoinThreadFor(accept_thread_, kAcceptJoinTimeoutMs)) {
        WriteLog(1, kLogAcceptThreadSlow, port_.load());
      }
      has_accept_thread_ = false;
    }
    if (listen_socket_ >= 0) {
      close(listen_socket_);
      listen_socket_ = -1;
    }
    // Ask the connections to end now rather than at their next 1 s check.
    pool_.WakeJobs(this);
    OnStopping();
  }
  // Also when not running: tasks may have been posted without a run.
  WaitForJobs();
  stopping_.store(false);
  return 1;
}

void CServiceBasic::WaitForJobs() {
  int left = pool_.WaitJobsEnded(this, kStopSlowLogMs);
  while (left > 0) {
    WriteLog(1, kLogJobsSlow, port_.load(), left);
    left = pool_.WaitJobsEnded(this, kStopLogIntervalMs);
  }
}

int CServiceBasic::PostTask(uint32_t task_code) {
  WorkerJob job;
  job.service = this;
  job.task_code = task_code;
  return pool_.Dispatch(job);
}

}  // namespace corvane
