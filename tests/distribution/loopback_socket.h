// Small blocking TCP helpers for tests that talk to a service on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace corvane::testing {

// A connected socket, closed on destruction.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) close(fd_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the peer ends the stream, `wanted` bytes have arrived, or `timeout` passes.
  // `ended` tells whether the stream ended (end of file or reset).
  std::string Read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                   size_t wanted = std::string::npos, bool* ended = nullptr) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (ended) *ended = false;
    while (out.size() < wanted) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      size_t room =
          wanted == std::string::npos ? sizeof buf : std::min(sizeof buf, wanted - out.size());
      ssize_t n = recv(fd_, buf, room, 0);
      if (n <= 0) {
        if (ended) *ended = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Reads until `marker` has arrived (or the stream ends / the time passes).
  std::string ReadUntil(const std::string& marker,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::string more = Read(left, 1);
      if (more.empty()) break;
      out += more;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

}  // namespace corvane::testing
