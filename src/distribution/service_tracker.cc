#include "distribution/service_tracker.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

#include "host/socket_io.h"
#include "platform/ascii.h"

namespace corvane {

// Cuts the request header into lines as the framework's line reader cuts them (ReadLine): a
// line ends at the first LF of what has arrived, else at its first CR, and is stored without
// that ending plus "\r\n"; a line longer than the reader's room is taken cut to it, without
// "\r\n". Reading ahead into one buffer instead of peeking line by line takes a header that
// arrived in one piece with a single receive. Unlike the line reader, a CR and its LF arriving
// apart still end one line, not two (which would end the header early).
class CServiceTracker::HeaderReader {
 public:
  enum Result { kComplete, kNeedMore, kTooLong };

  // Where the next receive goes, and how much fits there.
  char* Room(size_t& size) {
    memmove(buffer_, buffer_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    size = sizeof buffer_ - end_;
    return buffer_ + end_;
  }
  void Received(size_t count) { end_ += count; }

  // Takes the complete lines of what has arrived into the text.
  Result Scan() {
    constexpr size_t kRoom = kLineBufferSize - 3;
    if (cr_ended_ && begin_ < end_) {
      if (buffer_[begin_] == '\n') ++begin_;
      cr_ended_ = false;
    }
    while (begin_ < end_) {
      const size_t avail = std::min(end_ - begin_, kRoom);
      const char* start = buffer_ + begin_;
      const char* stop = static_cast<const char*>(memchr(start, '\n', avail));
      if (stop == nullptr) stop = static_cast<const char*>(memchr(start, '\r', avail));
      if (stop == nullptr) {
        if (avail < kRoom) return kNeedMore;  // the line goes on beyond what has arrived
        text_.append(start, kRoom);
        begin_ += kRoom;
      } else {
        size_t length = static_cast<size_t>(stop - start);
        if (*stop == '\n' && length > 0 && start[length - 1] == '\r') --length;
        text_.append(start, length);
        text_ += "\r\n";
        begin_ += static_cast<size_t>(stop - start) + 1;
        // A line ended at a CR that was the last byte to arrive: an LF arriving next belongs
        // to it.
        cr_ended_ = *stop == '\r' && begin_ == end_;
        if (length == 0) return kComplete;
      }
      if (text_.size() > kMaxRequestBytes) return kTooLong;
    }
    return kNeedMore;
  }

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  char buffer_[kLineBufferSize];
  size_t begin_ = 0, end_ = 0;
  bool cr_ended_ = false;
};

struct CServiceTracker::Handover {
  HeaderReader reader;  // the request so far, while `reply` is empty
  std::string reply;    // the part of the answer the client has not taken yet
  bool declares_body = false;
};

CServiceTracker::CServiceTracker(CWorkerPool& pool, size_t max_torrents)
    : CServiceBasic(pool), table_(max_torrents) {
  SetIdleTimeout(kIdleSeconds);
  SetListenBacklog(kListenQueue);
}

CServiceTracker::~CServiceTracker() { Stop(); }

namespace {

// Whether the header announces a body, which would still wait unread on the socket: a line
// (every line of the text ends in "\r\n") starting with either name, in any case.
bool DeclaresBody(std::string_view header) {
  auto starts_with = [](std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (AsciiLower(line[i]) != name[i]) return false;
    }
    return true;
  };
  for (size_t at = header.find('\n'); at != std::string_view::npos;
       at = header.find('\n', at + 1)) {
    const std::string_view line = header.substr(at + 1);
    if (starts_with(line, "content-length:") || starts_with(line, "transfer-encoding:")) {
      return true;
    }
  }
  return false;
}

// The dotted form of an IPv4 address, as inet_ntop writes it, into `out` (16 bytes).
void FormatAddress(const in_addr& address, char* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
  for (int i = 0; i < 4; ++i) {
    out = std::to_chars(out, out + 3, bytes[i]).ptr;
    *out++ = i < 3 ? '.' : '\0';
  }
}

// Ends the answered connection: the sending side is shut down, and a body we never read is
// taken off the socket, so that closing it does not reset the connection before the answer is
// read. Requests without one (every announce) skip that. The socket is not closed here.
void EndAnswered(int sock, bool declares_body) {
  shutdown(sock, SHUT_WR);
  if (!declares_body) return;
  char sink[4096];
  for (int i = 0; i < 16 && recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

}  // namespace

bool CServiceTracker::ReadRequestHeader(WorkerJob& job, HeaderReader& reader) {
  const int sock = job.socket;
  // The whole request must arrive within the idle time, so that a client dribbling a byte now
  // and then cannot keep the thread either.
  const int limit = IdleTimeout() > 0 ? IdleTimeout() : kIdleSeconds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  for (;;) {
    switch (reader.Scan()) {
      case HeaderReader::kComplete:
        return true;
      case HeaderReader::kTooLong:
        return false;
      case HeaderReader::kNeedMore:
        break;
    }
    size_t room = 0;
    char* at = reader.Room(room);
    // At once first: the client may have sent more since the accept thread looked.
    const ssize_t n = recv(sock, at, room, MSG_DONTWAIT);
    if (n > 0) {
      reader.Received(static_cast<size_t>(n));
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

bool CServiceTracker::ServeOnAcceptThread(int sock, const sockaddr_in& peer) {
  HeaderReader reader;
  size_t room = 0;
  char* at = reader.Room(room);
  ssize_t n;
  do {
    n = recv(sock, at, room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    close(sock);  // ended or failed before a whole request: no answer, as on a pool thread
    return true;
  }
  HeaderReader::Result scanned = HeaderReader::kNeedMore;
  if (n > 0) {
    reader.Received(static_cast<size_t>(n));
    scanned = reader.Scan();
  }
  if (scanned == HeaderReader::kTooLong) {
    close(sock);
    return true;
  }
  if (scanned == HeaderReader::kNeedMore) {
    auto handover = std::make_unique<Handover>();
    handover->reader = std::move(reader);
    Dispatch(sock, peer, std::move(handover));
    return true;
  }

  char address[INET_ADDRSTRLEN];
  FormatAddress(peer.sin_addr, address);
  const std::string& text = reader.text();
  const auto answer = AnswerTrackerRequest(table_, text, address, [this] { return Running(); });
  const bool declares_body = DeclaresBody(text);
  size_t sent = 0;
  while (answer && sent < answer->size()) {
    const ssize_t m =
        send(sock, answer->data() + sent, answer->size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (m > 0) {
      sent += static_cast<size_t>(m);
    } else if (m < 0 && errno == EINTR) {
      continue;
    } else if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A client that does not take the answer as fast as it comes gets the rest from a pool
      // thread, which may wait for it.
      auto rest = std::make_unique<Handover>();
      rest->reply.assign(*answer, sent);
      rest->declares_body = declares_body;
      Dispatch(sock, peer, std::move(rest));
      return true;
    } else {
      break;  // the client is gone: the rest is dropped, as SendAll would
    }
  }
  // Closing a socket with nothing unread sends what is queued and then the end, as a shutdown
  // of the sending side would; only a request with a body needs the shutdown and the drain.
  if (declares_body) EndAnswered(sock, true);
  close(sock);
  return true;
}

void CServiceTracker::Dispatch(int sock, const sockaddr_in& peer,
                               std::unique_ptr<Handover> handover) {
  {
    std::lock_guard<std::mutex> lock(handover_mu_);
    handovers_[sock] = std::move(handover);
  }
  if (DispatchConnection(sock, peer) < 0) {
    // Closed already; only this thread files entries, so the number is not in use again yet.
    std::lock_guard<std::mutex> lock(handover_mu_);
    handovers_.erase(sock);
  }
}

std::unique_ptr<CServiceTracker::Handover> CServiceTracker::TakeHandover(int sock) {
  std::lock_guard<std::mutex> lock(handover_mu_);
  auto it = handovers_.find(sock);
  if (it == handovers_.end()) return nullptr;
  std::unique_ptr<Handover> handover = std::move(it->second);
  handovers_.erase(it);
  return handover;
}

void CServiceTracker::HandleJob(WorkerJob& job) {
  const int sock = job.socket;
  if (sock < 0) return;
  std::unique_ptr<Handover> handover = TakeHandover(sock);
  if (!handover) handover = std::make_unique<Handover>();
  if (!handover->reply.empty()) {
    SendAll(sock, handover->reply.data(), handover->reply.size());
    EndAnswered(sock, handover->declares_body);
    return;
  }
  HeaderReader& reader = handover->reader;
  if (!ReadRequestHeader(job, reader)) return;  // closed, idle, stopping: no answer

  char peer[INET_ADDRSTRLEN];
  FormatAddress(job.peer.sin_addr, peer);
  const std::string& text = reader.text();
  auto answer = AnswerTrackerRequest(table_, text, peer, [this] { return Running(); });
  if (answer) SendAll(sock, answer->data(), answer->size());
  EndAnswered(sock, DeclaresBody(text));
}

}  // namespace corvane
