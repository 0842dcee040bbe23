/*
 * Carries one manager message per connection over an abstract SOCK_SEQPACKET Unix socket. The
 * sender connects, sends a 24-byte request, waits up to its timeout for the 8-byte reply and
 * closes. The listener's Serve loop runs on its own thread, accepts one connection at a time,
 * checks the peer's uid, reads one request, passes it to the handler and sends back its result.
 * Start creates the listening socket and an eventfd before starting that thread; Stop writes to
 * the eventfd to end the poll loop, joins the thread and only then closes both descriptors.
 */
#include "platform/manager_ipc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/last_error.h"
#include "platform/program_folder.h"

namespace corvane {
namespace {

constexpr size_t kRequestSize = 24;
constexpr size_t kReplySize = 8;
// A peer that connects but sends nothing is dropped after this long, so that it cannot hold
// the one-at-a-time listener.
constexpr int kPeerTimeoutMs = 2000;

// Abstract address: a leading zero byte, then the name (not zero-terminated).
socklen_t MakeAddress(const std::string& name, sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The name is cut to fit after the leading zero byte, and the returned length covers only the
  // bytes used, because in the abstract namespace every byte up to that length belongs to the
  // name.
  size_t len = std::min(name.size(), sizeof addr->sun_path - 1);
  memcpy(addr->sun_path + 1, name.data(), len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

void EncodeRequest(const ManagerMessage& m, uint8_t* out) {
  // Bytes 4 to 7 go out as zero; DecodeRequest skips them.
  uint32_t reserved = 0;
  memcpy(out, &m.message, 4);
  memcpy(out + 4, &reserved, 4);
  memcpy(out + 8, &m.wparam, 8);
  memcpy(out + 16, &m.lparam, 8);
}

ManagerMessage DecodeRequest(const uint8_t* in) {
  ManagerMessage m;
  memcpy(&m.message, in, 4);
  memcpy(&m.wparam, in + 8, 8);
  memcpy(&m.lparam, in + 16, 8);
  return m;
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  // A timeout (0) and an error other than EINTR both count as not readable.
  return r > 0;
}

int Connect(const std::string& endpoint) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastSystemError(errno);
    return -1;
  }
  sockaddr_un addr;
  socklen_t len = MakeAddress(endpoint, &addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    SetLastSystemError(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string ManagerEndpointName() { return ApplicationName() + ".manager"; }

bool ManagerPeerAllowed(uid_t peer_uid, uid_t own_uid) {
  return peer_uid == own_uid || peer_uid == 0;
}

bool ManagerWindowRunning(const std::string& endpoint) {
  int fd = Connect(endpoint);
  if (fd < 0) return false;
  close(fd);  // the listener sees an empty request and drops it
  return true;
}

std::optional<int64_t> SendManagerMessage(const ManagerMessage& msg,
                                          std::chrono::milliseconds timeout,
                                          const std::string& endpoint) {
  int fd = Connect(endpoint);
  if (fd < 0) return std::nullopt;
  uint8_t request[kRequestSize];
  EncodeRequest(msg, request);
  std::optional<int64_t> result;
  // A short send, a timeout, a failed recv or a reply of another length all leave the result
  // empty; the socket is closed in every case.
  if (send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request) &&
      WaitReadable(fd, static_cast<int>(timeout.count()))) {
    uint8_t reply[kReplySize];
    if (recv(fd, reply, sizeof reply, 0) == static_cast<ssize_t>(sizeof reply)) {
      int64_t value;
      memcpy(&value, reply, sizeof value);
      result = value;
    }
  }
  close(fd);
  return result;
}

CManagerIpcListener::CManagerIpcListener(Handler handler) : handler_(std::move(handler)) {}

CManagerIpcListener::~CManagerIpcListener() { Stop(); }

bool CManagerIpcListener::Start(const std::string& endpoint) {
  // Start on a listener that is already running does nothing and reports success.
  if (listen_fd_ >= 0) return true;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastSystemError(errno);
    return false;
  }
  sockaddr_un addr;
  socklen_t len = MakeAddress(endpoint, &addr);
  // When another process already holds the abstract name, bind fails here, which is how a second
  // manager finds that one is running.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) {
    SetLastSystemError(errno);
    close(fd);
    return false;
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    SetLastSystemError(errno);
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  wake_fd_ = wake;
  // The thread starts only after both descriptors are stored, because Serve reads listen_fd_ and
  // wake_fd_ directly.
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void CManagerIpcListener::Stop() {
  if (listen_fd_ < 0) return;
  uint64_t one = 1;
  // The eventfd counter turning nonzero makes Serve's poll return through its second entry.
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;
  if (thread_.joinable()) thread_.join();
  // The descriptors are closed only after the join, so Serve never polls a closed or reused
  // number.
  close(listen_fd_);
  close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void CManagerIpcListener::Serve() {
  const uid_t own = getuid();
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A wake from Stop takes precedence over a connection waiting at the same time.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    // A peer whose credentials cannot be read is refused like one of another user, and both are
    // counted in refused_.
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 ||
        !ManagerPeerAllowed(cred.uid, own)) {
      refused_.fetch_add(1);
      close(conn);
      continue;
    }
    // One spare byte makes an oversized message show up as 25 bytes, which is not served; a
    // shorter message, or the empty one of a peer that only closes, gets no reply either.
    uint8_t request[kRequestSize + 1];
    if (WaitReadable(conn, kPeerTimeoutMs)) {
      ssize_t got = recv(conn, request, sizeof request, 0);
      if (got == static_cast<ssize_t>(kRequestSize)) {
        // Without a handler every message is answered with 0.
        int64_t result = handler_ ? handler_(DecodeRequest(request)) : 0;
        uint8_t reply[kReplySize];
        memcpy(reply, &result, sizeof reply);
        ssize_t sent = send(conn, reply, sizeof reply, MSG_NOSIGNAL);
        (void)sent;
      }
    }
    // Each connection carries a single request; another message needs a new connection.
    close(conn);
  }
}

}  // namespace corvane
