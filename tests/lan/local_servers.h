// Loopback servers for the proxy tests: an HTTP origin that records what reaches it and a
// byte-echo target for tunnels.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ascii.h"
#include "support/loopback_listener.h"

namespace corvane::testing {

// Listens on 127.0.0.1 (port 0) and runs `handler` on its own thread per connection. The
// destructor ends every connection and joins every thread.
class LocalServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit LocalServer(Handler handler) : handler_(std::move(handler)) {
    const LoopbackListener listener = ListenOnLoopback(512);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~LocalServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    close(listen_fd_);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }

  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        handler_(fd);
        shutdown(fd, SHUT_WR);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> fds_;              // guarded by mu_ until the accept thread ends
  std::vector<std::thread> threads_;  // guarded by mu_ until the accept thread ends
};

inline bool SendBytes(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// An HTTP/1.1 origin with keep-alive. Each request (head and raw body) is recorded. The answer
// is "ok <target>" with Content-Length; a target containing "silent" gets no answer, one
// containing "close" is answered with Connection: close and the connection ends; "big=<n>"
// answers n bytes.
class OriginServer {
 public:
  OriginServer() : server_([this](int fd) { Serve(fd); }) {}

  int port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) {
    std::string in;
    char buf[65536];
    auto fill = [&]() {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    };
    for (;;) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return;
      }
      std::string head = in.substr(0, head_end + 4);
      in.erase(0, head_end + 4);
      const std::string lower = ToLowerAscii(head);
      std::string body;
      size_t cl = lower.find("\r\ncontent-length:");
      if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        // Ends with the last chunk "0\r\n", its trailer lines and an empty line.
        size_t end = std::string::npos;
        while (end == std::string::npos) {
          size_t last = in.rfind("0\r\n", 0) == 0 ? 0 : in.find("\r\n0\r\n");
          if (last != std::string::npos) {
            size_t after = last == 0 ? 3 : last + 5;
            size_t blank =
                in.compare(after, 2, "\r\n") == 0 ? after - 2 : in.find("\r\n\r\n", after);
            if (blank != std::string::npos) end = blank + 4;
          }
          if (end == std::string::npos && !fill()) return;
        }
        body = in.substr(0, end);
        in.erase(0, end);
      } else if (cl != std::string::npos) {
        size_t length = std::stoul(head.substr(cl + 17));
        while (in.size() < length) {
          if (!fill()) return;
        }
        body = in.substr(0, length);
        in.erase(0, length);
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head + body);
      }
      const std::string target =
          head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
      if (target.find("silent") != std::string::npos) {
        while (fill()) {
        }
        return;
      }
      std::string answer = "ok " + target;
      size_t big = target.find("big=");
      if (big != std::string::npos) answer.assign(std::stoul(target.substr(big + 4)), 'b');
      const bool close_after = target.find("close") != std::string::npos;
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                          (close_after ? "\r\nConnection: close" : "") + "\r\n\r\n" + answer;
      if (!SendBytes(fd, reply) || close_after) return;
    }
  }

  LocalServer server_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

// Sends back every byte it receives until the peer ends.
class EchoServer {
 public:
  EchoServer()
      : server_([](int fd) {
          char buf[65536];
          for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || !SendBytes(fd, std::string(buf, static_cast<size_t>(n)))) return;
          }
        }) {}
  int port() const { return server_.port(); }
  int connections() const { return server_.connections(); }

 private:
  LocalServer server_;
};

}  // namespace corvane::testing
