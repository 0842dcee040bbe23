/*
 * Blocking socket helpers for the host: poll-based waits, line reads, counted receives, full sends
 * and a two-way relay. Waits run in steps of at most kWaitStepMs and check between steps whether
 * the service still runs and whether the WaitBudget has run out; the budget combines the service's
 * idle timeout, restarted by each piece of data, with an optional overall deadline. ReadLineImpl
 * peeks first and then consumes only up to the line end, so bytes after the line stay in the
 * socket for the next read. Relay forwards chunks both ways until one side ends, then drains the
 * other.
 */
#include "host/socket_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "host/service_basic.h"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRelayBufferSize = 64 * 1024;

// A null service means there is nothing to consult, so loops run until their own end condition.
bool ServiceRuns(const CServiceBasic* service) { return service == nullptr || service->Running(); }

// When a routine stops waiting: the service's idle time-out counted from the last data,
// and an optional overall deadline of the call.
class WaitBudget {
 public:
  // An idle timeout of 0 or less disables the idle limit; a negative overall_ms means no deadline.
  WaitBudget(const CServiceBasic* service, int overall_ms) {
    int idle = service != nullptr ? service->IdleTimeout() : 0;
    if (idle > 0) idle_ = std::chrono::seconds(idle);
    last_data_ = Clock::now();
    if (overall_ms >= 0) {
      has_deadline_ = true;
      deadline_ = last_data_ + std::chrono::milliseconds(overall_ms);
    }
  }
  void GotData() { last_data_ = Clock::now(); }
  bool Expired() const {
    Clock::time_point now = Clock::now();
    if (idle_.count() > 0 && now - last_data_ >= idle_) return true;
    return has_deadline_ && now >= deadline_;
  }
  // The next wait step: at most 1 s, never past a limit.
  int StepMs() const {
    Clock::time_point now = Clock::now();
    auto step = std::chrono::milliseconds(kWaitStepMs);
    if (idle_.count() > 0) {
      // Each limit gets 1 ms added so the wait ends just past it and Expired then sees it: 300 ms
      // of idle time left gives a 301 ms step. A limit already passed gives a negative value,
      // clamped to 0 for a non-blocking poll.
      step = std::min(
          step, std::chrono::duration_cast<std::chrono::milliseconds>(last_data_ + idle_ - now) +
                    std::chrono::milliseconds(1));
    }
    if (has_deadline_) {
      step = std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now) +
                                std::chrono::milliseconds(1));
    }
    return static_cast<int>(std::max<int64_t>(step.count(), 0));
  }

 private:
  std::chrono::seconds idle_{0};
  bool has_deadline_ = false;
  Clock::time_point last_data_;
  Clock::time_point deadline_;
};

// Only signal interruptions are retried; errors and 0 are returned unchanged.
ssize_t RecvRetry(int socket, void* buffer, size_t length, int flags) {
  ssize_t n;
  do {
    n = recv(socket, buffer, length, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

int ReadLineImpl(const CServiceBasic* service, int socket, char* buffer, size_t size,
                 int overall_ms) {
  // With size 3 the limit is 0, so the loop never runs and the call returns 1 with an empty
  // buffer.
  if (buffer == nullptr || size <= 2) return 0;
  memset(buffer, 0, size);
  const size_t limit = size - 3;  // room for CR, LF and the terminator
  size_t stored = 0;
  WaitBudget budget(service, overall_ms);
  while (stored < limit && ServiceRuns(service)) {
    if (budget.Expired()) return 0;
    int ready = WaitReadableFor(socket, budget.StepMs());
    if (ready < 0) return 0;
    if (ready == 0) continue;
    // Peeks no more than still fits and consumes nothing yet, so bytes past the line end stay
    // unread.
    ssize_t peeked = RecvRetry(socket, buffer + stored, limit - stored, MSG_PEEK);
    // The peer closing before a line end fails the call, and any partial line is discarded.
    if (peeked <= 0) return 0;
    budget.GotData();
    char* start = buffer + stored;
    char* end = static_cast<char*>(memchr(start, '\n', static_cast<size_t>(peeked)));
    if (end == nullptr) {
      // A lone CR ends a line only when the peek holds no LF: peeking "ab\rcd\n" finds the LF,
      // takes six bytes, and the CR stays inside the line.
      end = static_cast<char*>(memchr(start, '\r', static_cast<size_t>(peeked)));
      // A CR in the last byte of a full window may be the first half of a CR LF: taken as the
      // end, its LF would come back as an empty line. It stays unread; the line is returned
      // cut before it, and the next read takes the CR LF as the end of the line.
      if (end == start + peeked - 1 && static_cast<size_t>(peeked) == limit - stored &&
          (peeked > 1 || stored > 0)) {
        const size_t before = static_cast<size_t>(peeked) - 1;
        if (before > 0 &&
            RecvRetry(socket, start, before, MSG_WAITALL) != static_cast<ssize_t>(before)) {
          return 0;
        }
        stored += before;
        buffer[stored] = '\0';
        return 1;
      }
    }
    // Without a line end everything peeked is taken, and the loop waits for more.
    size_t take =
        end != nullptr ? static_cast<size_t>(end - start) + 1 : static_cast<size_t>(peeked);
    // MSG_WAITALL reads back exactly the peeked bytes; a short read fails the whole line.
    ssize_t got = RecvRetry(socket, start, take, MSG_WAITALL);
    if (got != static_cast<ssize_t>(take)) return 0;
    stored += take;
    if (end != nullptr) {
      // The line ends here: drop its own ending ("\n", "\r" or "\r\n") and store "\r\n".
      if (stored > 0 && buffer[stored - 1] == '\n') --stored;
      if (stored > 0 && buffer[stored - 1] == '\r') --stored;
      // This always fits: stored is at most limit here, and limit leaves three bytes.
      buffer[stored++] = '\r';
      buffer[stored++] = '\n';
      buffer[stored] = '\0';
      return 1;
    }
  }
  // The loop ended either because the buffer filled (result 1, with no CR LF appended) or because
  // the service stopped (result 0, with the partial text left in the buffer).
  buffer[stored] = '\0';
  return stored >= limit ? 1 : 0;
}

// Reads one chunk of `from` and writes it to `to`. False when `from` ended or failed.
bool ForwardChunk(const CServiceBasic* service, int from, int to, char* buffer) {
  // Without MSG_WAITALL, Receive returns after the first data, so a chunk is whatever arrived, up
  // to 64 KiB.
  int size = kRelayBufferSize;
  if (Receive(service, from, buffer, size, 0) != 1) return false;
  SendAll(to, buffer, static_cast<size_t>(size));
  return true;
}

bool IsDatagram(int socket) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

// `from` has ended: pass the end on to `to`, forward what `to` still sends, then end `from`.
int FinishRelay(const WorkerJob& job, int from, int to, char* buffer) {
  // Datagram sockets have no half-close, so the drain is skipped for them.
  if (IsDatagram(from)) return 0;
  // Half-closes `to` so its peer sees the end, then copies its remaining output back until it
  // ends, stays quiet for one wait step, or the job stops.
  shutdown(to, SHUT_WR);
  while (JobActive(job) && ServiceRuns(job.service) && WaitReadable(to) == 1) {
    ssize_t n = RecvRetry(to, buffer, kRelayBufferSize, 0);
    if (n <= 0) break;
    SendAll(from, buffer, static_cast<size_t>(n));
  }
  shutdown(from, SHUT_WR);
  return 0;
}

}  // namespace

int WaitReadableFor(int socket, int timeout_ms) {
  // A negative socket gives -1 without polling.
  if (socket < 0) return -1;
  pollfd fd{socket, POLLIN | POLLPRI, 0};
  int rc;
  do {
    // Only interruptions are retried, and each retry restarts the full timeout.
    rc = poll(&fd, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  // POLLNVAL marks a descriptor that is not open; it is reported as an error.
  if (fd.revents & POLLNVAL) return -1;
  // A closed or failed peer reads as readable: the next receive reports the end or the error.
  return 1;
}

int WaitReadable(int socket) { return WaitReadableFor(socket, kWaitStepMs); }

int ReadLine(const CServiceBasic* service, int socket, char* buffer, size_t size) {
  return ReadLineImpl(service, socket, buffer, size, -1);
}

int ReadLineWithin(const CServiceBasic* service, int socket, char* buffer, size_t size,
                   int timeout_ms) {
  // A negative timeout is clamped to 0, because ReadLineImpl treats a negative value as no
  // deadline.
  return ReadLineImpl(service, socket, buffer, size, std::max(timeout_ms, 0));
}

int Receive(const CServiceBasic* service, int socket, char* buffer, int& size, int flags) {
  // Bad arguments report size -1 and return 0.
  if (buffer == nullptr || size <= 0 || socket < 0) {
    size = -1;
    return 0;
  }
  const bool wait_all = (flags & MSG_WAITALL) != 0;
  // MSG_WAITALL is handled here rather than passed to recv, so each wait still checks the service
  // and the budget: 100 bytes wanted, arriving as 60 and then 40, take two passes and return 1
  // with size 100.
  flags &= ~MSG_WAITALL;
  const int wanted = size;
  int got = 0;
  WaitBudget budget(service, -1);
  while (ServiceRuns(service) && !budget.Expired()) {
    int ready = WaitReadableFor(socket, budget.StepMs());
    if (ready < 0) {
      size = -1;
      return 0;
    }
    if (ready == 0) continue;
    ssize_t n = RecvRetry(socket, buffer + got, static_cast<size_t>(wanted - got), flags);
    if (n < 0) {
      // Would-block errors go back to waiting rather than failing.
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      size = -1;
      return 0;
    }
    // On the peer's end, size holds what arrived before it, and the result is 0 even when some
    // bytes came.
    if (n == 0) {
      size = got;
      return 0;
    }
    budget.GotData();
    got += static_cast<int>(n);
    if (!wait_all || got == wanted) {
      size = got;
      return 1;
    }
  }
  // A stopped service or an expired budget returns 0, with the partial count in size.
  size = got;
  return 0;
}

int SendAll(int socket, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, so the failure arrives as an error
    // return instead.
    ssize_t n = send(socket, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    sent += static_cast<size_t>(n);
  }
  return 1;
}

int SendText(int socket, const char* text) {
  if (text == nullptr) return 0;
  return SendAll(socket, text, strlen(text));
}

int Relay(const WorkerJob& job, int a, int b) {
  std::unique_ptr<char[]> buffer(new char[kRelayBufferSize]);
  for (;;) {
    // Results: 16 when the job or service stops, 10 on a poll error or an invalid descriptor, and
    // FinishRelay's 0 once one side has ended.
    if (!JobActive(job) || !ServiceRuns(job.service)) return 16;
    pollfd fds[2] = {{a, POLLIN | POLLPRI, 0}, {b, POLLIN | POLLPRI, 0}};
    int rc = poll(fds, 2, kWaitStepMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return 10;
    }
    if (rc == 0) continue;
    if ((fds[0].revents | fds[1].revents) & POLLNVAL) return 10;
    // When both sides are ready, `a` is served first and `b` on the next pass.
    if (fds[0].revents != 0) {
      if (!ForwardChunk(job.service, a, b, buffer.get()))
        return FinishRelay(job, a, b, buffer.get());
    } else if (fds[1].revents != 0) {
      if (!ForwardChunk(job.service, b, a, buffer.get()))
        return FinishRelay(job, b, a, buffer.get());
    }
  }
}

int ReadLineBytewise(int socket, char* buffer, int size) {
  // Reads one byte per recv, so nothing after the LF is consumed. Returns the count including the
  // LF, 0 when the peer closed first, and -1 on bad arguments or an error mid-line.
  if (buffer == nullptr || size < 2 || socket < 0) return -1;
  int count = 0;
  while (count < size - 1) {
    char c;
    ssize_t n = RecvRetry(socket, &c, 1, 0);
    if (n < 0) return -1;
    if (n == 0) break;
    buffer[count++] = c;
    if (c == '\n') break;
  }
  buffer[count] = '\0';
  return count;
}

void TuneConnectedSocket(int socket) {
  int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Keepalive probes start after 5 s idle and repeat every 5 s, 10 times, so a silent dead peer is
  // dropped after about 55 s. Option failures are ignored.
  int idle = 5, interval = 5, count = 10;
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void TuneListeningSocket(int socket) { TuneConnectedSocket(socket); }

// SOCK_CLOEXEC keeps the socket out of child processes started with exec.
int CreateTcpSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

}  // namespace corvane
