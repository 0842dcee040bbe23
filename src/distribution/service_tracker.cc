#include "distribution/service_tracker.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "host/socket_io.h"
#include "platform/ascii.h"

namespace corvane {

CServiceTracker::CServiceTracker(CWorkerPool& pool, size_t max_torrents)
    : CServiceBasic(pool), table_(max_torrents) {
  SetIdleTimeout(kIdleSeconds);
  SetListenBacklog(kListenQueue);
}

CServiceTracker::~CServiceTracker() { Stop(); }

namespace {

// Whether the header announces a body, which would still wait unread on the socket.
bool DeclaresBody(std::string_view header) {
  for (std::string_view name : {"\r\ncontent-length:", "\r\ntransfer-encoding:"}) {
    auto it = std::search(header.begin(), header.end(), name.begin(), name.end(),
                          [](char a, char b) { return AsciiLower(a) == b; });
    if (it != header.end()) return true;
  }
  return false;
}

}  // namespace

bool CServiceTracker::ReadRequestHeader(WorkerJob& job, std::string& text) {
  const int sock = job.socket;
  // The whole request must arrive within the idle time, so that a client dribbling a byte now
  // and then cannot keep the thread either.
  const int limit = IdleTimeout() > 0 ? IdleTimeout() : kIdleSeconds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  // Lines are cut as the framework's line reader cuts them (ReadLine): a line ends at the first
  // LF of what has arrived, else at its first CR, and is stored without that ending plus
  // "\r\n"; a line longer than the reader's room is taken cut to it, without "\r\n". Reading
  // ahead into one buffer instead of peeking line by line takes a header that arrived in one
  // piece with a single receive. Unlike the line reader, a CR and its LF arriving apart still
  // end one line, not two (which would end the header early).
  constexpr size_t kRoom = kLineBufferSize - 3;
  char buffer[kLineBufferSize];
  size_t begin = 0, end = 0;
  // A line ended at a CR that was the last byte to arrive: an LF arriving next belongs to it.
  bool cr_ended = false;
  for (;;) {
    if (cr_ended && begin < end) {
      if (buffer[begin] == '\n') ++begin;
      cr_ended = false;
    }
    while (begin < end) {
      const size_t avail = std::min(end - begin, kRoom);
      const char* start = buffer + begin;
      const char* stop = static_cast<const char*>(memchr(start, '\n', avail));
      if (stop == nullptr) stop = static_cast<const char*>(memchr(start, '\r', avail));
      if (stop == nullptr) {
        if (avail < kRoom) break;  // the line goes on beyond what has arrived
        text.append(start, kRoom);
        begin += kRoom;
      } else {
        size_t length = static_cast<size_t>(stop - start);
        if (*stop == '\n' && length > 0 && start[length - 1] == '\r') --length;
        text.append(start, length);
        text += "\r\n";
        begin += static_cast<size_t>(stop - start) + 1;
        cr_ended = *stop == '\r' && begin == end;
        if (length == 0) return true;
      }
      if (text.size() > kMaxRequestBytes) return false;
    }
    memmove(buffer, buffer + begin, end - begin);
    end -= begin;
    begin = 0;
    // At once first: the client usually sent its request before the job came to run.
    const ssize_t n = recv(sock, buffer + end, sizeof buffer - end, MSG_DONTWAIT);
    if (n > 0) {
      end += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !JobActive(job) || !Running()) return false;
      const int ready =
          WaitReadableFor(sock, static_cast<int>(std::min<int64_t>(left.count(), kWaitStepMs)));
      if (ready < 0) return false;
      if (ready > 0) break;
    }
  }
}

void CServiceTracker::HandleJob(WorkerJob& job) {
  const int sock = job.socket;
  if (sock < 0) return;
  std::string text;
  if (!ReadRequestHeader(job, text)) return;  // closed, idle, stopping: no answer

  char peer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &job.peer.sin_addr, peer, sizeof peer);
  auto answer = AnswerTrackerRequest(table_, text, peer, [this] { return Running(); });
  if (answer) SendAll(sock, answer->data(), answer->size());
  shutdown(sock, SHUT_WR);
  // A body we never read is taken off the socket now, so that closing it does not reset the
  // connection before the answer is read. Requests without one (every announce) skip this.
  if (!DeclaresBody(text)) return;
  char sink[4096];
  for (int i = 0; i < 16 && recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

}  // namespace corvane
