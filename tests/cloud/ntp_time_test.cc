/*
 * Tests SyncTimeWithNtp and QuerySntpTime using a UDP responder on loopback and a clock double
 * that records every time it is given. SyncTimeWithNtp first asks the clock whether it is
 * synchronised and sends a query only when it is not; the transmit stamp of an accepted answer is
 * converted to Unix time and passed to Set. Answer builds each reply per case, so tests can vary
 * the header byte, stratum and stamp and check that every unusable answer leaves the clock alone.
 */
#include "cloud/ntp_time.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// A tiny SNTP server on 127.0.0.1: answers each request with `reply` (built per request by
// the test) and keeps the requests it saw.
class SntpResponder {
 public:
  using Reply = std::function<std::string(const std::string& request)>;

  // Binding with a zero port lets the kernel pick a free one, which getsockname reads back for
  // address().
  explicit SntpResponder(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once fd_ and port_ are ready.
    thread_ = std::thread([this] { Run(); });
  }
  // Stops the loop, waits for it and only then closes the socket, so Run never polls a closed
  // descriptor.
  ~SntpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, since Run appends from its own thread.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      // The 50 ms poll bounds how long the destructor waits for the loop to notice stop_.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string request(buf, static_cast<size_t>(n));
      {
        // Requests are stored before replying, so the log also counts requests that get no answer.
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      std::string answer = reply_(request);
      // An empty reply means no answer at all, which the silent case relies on.
      if (!answer.empty()) {
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Reply reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

class FakeClock : public ISystemClock {
 public:
  explicit FakeClock(bool synchronised) : synchronised_(synchronised) {}
  bool IsSynchronised() override { return synchronised_; }
  // Records every time it is given and always reports success.
  bool Set(const timespec& utc) override {
    set_.push_back(utc);
    return true;
  }
  bool synchronised_;
  std::vector<timespec> set_;
};

// Writes value in network byte order into packet[at] through packet[at + 3].
void PutBigEndian32(std::string& packet, size_t at, uint32_t value) {
  packet[at] = static_cast<char>(value >> 24);
  packet[at + 1] = static_cast<char>(value >> 16);
  packet[at + 2] = static_cast<char>(value >> 8);
  packet[at + 3] = static_cast<char>(value);
}

// A server answer (version 3, mode 4, stratum 2) with the given transmit time stamp.
std::string Answer(uint32_t seconds, uint32_t fraction, uint8_t first = 0x1C, uint8_t stratum = 2) {
  std::string packet(48, '\0');
  packet[0] = static_cast<char>(first);
  packet[1] = static_cast<char>(stratum);
  // The transmit time stamp sits at offset 40 as whole seconds and at offset 44 as a 32-bit
  // fraction.
  PutBigEndian32(packet, 40, seconds);
  PutBigEndian32(packet, 44, fraction);
  return packet;
}

// Unix seconds plus 2208988800, the offset from the NTP epoch to the Unix epoch.
constexpr uint32_t kNtpOf20260101 = 1767225600u + 2208988800u;  // 2026-01-01 00:00:00 UTC

TEST(SyncTimeWithNtpTest, SetsAnUnsynchronisedClockFromTheTransmitStamp) {
  SntpResponder server([](const std::string&) { return Answer(kNtpOf20260101, 0x80000000u); });
  FakeClock clock(false);
  EXPECT_EQ(SyncTimeWithNtp(server.address(), clock), 1);
  ASSERT_EQ(clock.set_.size(), 1u);
  EXPECT_EQ(clock.set_[0].tv_sec, 1767225600);
  // A fraction of 0x80000000 is 2^31 / 2^32 of a second, that is 500000000 ns.
  EXPECT_EQ(clock.set_[0].tv_nsec, 500 * 1000000L);  // half a second, to the millisecond

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  // The request is 48 bytes with only the first byte set: client mode 3 with version 1.
  EXPECT_EQ(request, std::string(1, '\x0B') + std::string(47, '\0'));
}

TEST(SyncTimeWithNtpTest, ASynchronisedClockIsLeftAlone) {
  SntpResponder server([](const std::string&) { return Answer(kNtpOf20260101, 0); });
  FakeClock clock(true);
  EXPECT_EQ(SyncTimeWithNtp(server.address(), clock), 1);
  // A synchronised clock is neither set nor queried, and the call still returns 1.
  EXPECT_TRUE(clock.set_.empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST(SyncTimeWithNtpTest, UnusableAnswersSetNothing) {
  // Each case breaks one thing: no answer, 47 bytes instead of 48, a zero stamp, mode 3 instead of
  // 4, stratum 0, and leap indicator 3 in the 0xDC header byte.
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"silent", ""},
      {"short", Answer(kNtpOf20260101, 0).substr(0, 47)},
      {"zero time stamp", Answer(0, 0)},
      {"client mode", Answer(kNtpOf20260101, 0, 0x1B)},
      {"kiss of death", Answer(kNtpOf20260101, 0, 0x1C, 0)},
      {"alarm", Answer(kNtpOf20260101, 0, 0xDC)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SntpResponder server([&](const std::string&) { return c.answer; });
    FakeClock clock(false);
    // The 300 ms timeout keeps the silent case short, and a fresh responder per case keeps the
    // answers apart.
    EXPECT_EQ(SyncTimeWithNtp(server.address(), clock, std::chrono::milliseconds(300)), 0);
    EXPECT_TRUE(clock.set_.empty());
  }
}

TEST(SyncTimeWithNtpTest, TimeStampsAfter2036UseTheNextEra) {
  // Era 1: 2040-01-01 00:00:00 UTC is 2208988800 + 2208988800 - 2^32 seconds into it.
  const int64_t unix_2040 = 2208988800;
  // unix_2040 + 2208988800 exceeds 2^32, so the stamp wraps to 123010304; QuerySntpTime must read
  // such a small stamp as era 1 and add 2^32 before subtracting the epoch offset.
  const uint32_t seconds = static_cast<uint32_t>(unix_2040 + 2208988800LL - (1LL << 32));
  SntpResponder server([&](const std::string&) { return Answer(seconds, 0); });
  auto time = QuerySntpTime(server.address());
  ASSERT_TRUE(time);
  EXPECT_EQ(time->tv_sec, static_cast<time_t>(unix_2040));
}

TEST(SyncTimeWithNtpTest, UnresolvableServerFails) {
  FakeClock clock(false);
  // A .invalid name cannot resolve, so the call fails without touching the clock.
  EXPECT_EQ(SyncTimeWithNtp("no-such-host.invalid", clock, std::chrono::milliseconds(300)), 0);
  EXPECT_TRUE(clock.set_.empty());
}

}  // namespace
}  // namespace corvane
