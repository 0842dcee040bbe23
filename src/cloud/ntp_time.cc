/*
 * Sends one SNTP client request over a connected UDP socket, waits for a single answer and turns
 * its transmit time stamp into a Unix timespec. QuerySntpTime resolves, sends, waits and
 * validates. SyncTimeWithNtp first asks an ISystemClock whether the clock is already kept
 * synchronised, and only otherwise queries the server and sets the clock. RealClock, reached
 * through the SystemClock instance, reads the kernel's state with adjtimex and sets
 * CLOCK_REALTIME. Failing system calls leave errno as the thread's last error, while a bad server
 * text, failed resolution, timeout or unusable answer returns nullopt without setting it.
 */
#include "cloud/ntp_time.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cloud/cloud_settings.h"
#include "host/log.h"
#include "platform/last_error.h"

namespace corvane {
namespace {

constexpr size_t kPacketSize = 48;
constexpr uint8_t kClientRequest = 0x0B;
constexpr int64_t kNtpToUnix = 2208988800LL;

class RealClock : public ISystemClock {
 public:
  // adjtimex with zeroed modes only reads the state; -1 is a failed call, and TIME_ERROR or
  // STA_UNSYNC mean no service is disciplining the clock, so all three report unsynchronised.
  bool IsSynchronised() override {
    timex tx{};
    const int state = ::adjtimex(&tx);
    return state != -1 && state != TIME_ERROR && !(tx.status & STA_UNSYNC);
  }
  bool Set(const timespec& utc) override {
    if (::clock_settime(CLOCK_REALTIME, &utc) == 0) return true;
    SetLastSystemError(errno);
    return false;
  }
};

// Bytes are assembled most significant first, so 00 00 01 02 reads as 258.
uint32_t ReadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Splits "host", "host:port" or "[v6]:port".
bool SplitServer(const std::string& server, std::string& host, std::string& port) {
  // The default port is filled in first, so "host" or "[v6]" without a port keeps 123, while
  // "[v6]:" leaves an empty port and fails.
  port = std::to_string(kNtpPort);
  if (!server.empty() && server.front() == '[') {
    const size_t close = server.find(']');
    if (close == std::string::npos) return false;
    host = server.substr(1, close - 1);
    if (close + 1 < server.size()) {
      if (server[close + 1] != ':') return false;
      port = server.substr(close + 2);
    }
  } else {
    const size_t colon = server.find(':');
    host = server.substr(0, colon);
    if (colon != std::string::npos) port = server.substr(colon + 1);
  }
  return !host.empty() && !port.empty();
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

ISystemClock& SystemClock() {
  // Function-local static: built on first use, then the one instance every caller shares.
  static RealClock clock;
  return clock;
}

std::optional<timespec> QuerySntpTime(const std::string& server,
                                      std::chrono::milliseconds timeout) {
  std::string host, port;
  if (!SplitServer(server, host, port)) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    WriteLog(0, "Cannot resolve the time server %s", host.c_str());
    return std::nullopt;
  }
  // Only the first resolved address is tried; a failed socket() gives -1, which the guard skips,
  // and every later return closes a good descriptor.
  Socket sock(::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A connected socket takes answers from the server's address only.
  const bool connected =
      sock.fd() >= 0 && ::connect(sock.fd(), found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  if (!connected) {
    SetLastSystemError(errno);
    return std::nullopt;
  }

  uint8_t packet[kPacketSize] = {kClientRequest};
  if (::send(sock.fd(), packet, sizeof packet, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof packet)) {
    SetLastSystemError(errno);
    return std::nullopt;
  }
  // EINTR is retried; ready 0 means the timeout passed and returns without touching the last
  // error.
  pollfd pfd{sock.fd(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    if (ready < 0) SetLastSystemError(errno);
    return std::nullopt;
  }
  // Room beyond 48 bytes lets a longer answer, such as one with extension fields, still be
  // received; only the first 48 bytes are parsed.
  uint8_t answer[kPacketSize + 64];
  const ssize_t n = ::recv(sock.fd(), answer, sizeof answer, 0);
  if (n < static_cast<ssize_t>(kPacketSize)) {
    if (n < 0) SetLastSystemError(errno);
    return std::nullopt;
  }
  const uint8_t leap = answer[0] >> 6;
  const uint8_t mode = answer[0] & 0x7;
  const uint8_t stratum = answer[1];
  const uint32_t seconds = ReadBigEndian32(answer + 40);
  const uint32_t fraction = ReadBigEndian32(answer + 44);
  // Mode 4 is a server answer, stratum 0 a kiss-of-death and leap 3 an unsynchronised server.
  if (mode != 4 || stratum == 0 || leap == 3 || (seconds == 0 && fraction == 0)) {
    WriteLog(0, "Unusable answer from the time server %s", host.c_str());
    return std::nullopt;
  }
  // Era 1 starts in 2036: a time stamp with the top bit clear lies after it.
  int64_t ntp_seconds = seconds;
  if (!(seconds & 0x80000000u)) ntp_seconds += int64_t{1} << 32;
  timespec utc{};
  // kNtpToUnix is the 70 years from 1900 to 1970 in seconds.
  utc.tv_sec = static_cast<time_t>(ntp_seconds - kNtpToUnix);
  // The fraction is scaled to milliseconds: 0x80000000 gives (2^31 · 1000) >> 32 = 500, so tv_nsec
  // becomes 500000000.
  const uint64_t millis = (uint64_t{fraction} * 1000) >> 32;
  utc.tv_nsec = static_cast<long>(millis * 1000000);
  return utc;
}

int SyncTimeWithNtp() { return SyncTimeWithNtp(CloudNtpServer(), SystemClock()); }

int SyncTimeWithNtp(const std::string& server, ISystemClock& clock,
                    std::chrono::milliseconds timeout) {
  // A kept clock causes no network traffic at all and reports 1.
  if (clock.IsSynchronised()) return 1;
  std::optional<timespec> now = QuerySntpTime(server, timeout);
  if (!now) return 0;
  return clock.Set(*now) ? 1 : 0;
}

}  // namespace corvane
