#include "distribution/service_tracker.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include "host/socket_io.h"

namespace corvane {

CServiceTracker::CServiceTracker(CWorkerPool& pool, size_t max_torrents)
    : CServiceBasic(pool), table_(max_torrents) {
  SetIdleTimeout(kIdleSeconds);
  SetListenBacklog(kListenQueue);
}

CServiceTracker::~CServiceTracker() { Stop(); }

void CServiceTracker::HandleJob(WorkerJob& job) {
  const int sock = job.socket;
  if (sock < 0) return;
  char peer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &job.peer.sin_addr, peer, sizeof peer);

  // The whole request must arrive within the idle time, so that a client dribbling a byte now
  // and then cannot keep the thread either.
  const int limit = IdleTimeout() > 0 ? IdleTimeout() : kIdleSeconds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  std::unique_ptr<char[]> line(new char[kLineBufferSize]);
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !JobActive(job)) return;
    if (ReadLineWithin(this, sock, line.get(), kLineBufferSize, static_cast<int>(left.count())) !=
        1) {
      return;  // closed, idle, stopping: no answer
    }
    const std::string_view got(line.get());
    text += got;
    if (got == "\r\n") break;
    if (text.size() > kMaxRequestBytes) return;
  }

  auto answer = AnswerTrackerRequest(table_, text, peer, [this] { return Running(); });
  if (answer) SendAll(sock, answer->data(), answer->size());
  shutdown(sock, SHUT_WR);
  // Whatever the client sent beyond the header (a body we never read) is taken off the socket
  // now, so that closing it does not reset the connection before the answer is read.
  char sink[4096];
  for (int i = 0; i < 16 && recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

}  // namespace corvane
