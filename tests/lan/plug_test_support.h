// What the smart plug tests share: a recorder of activity lines, of reports and of answers, and
// a plug's LAN HTTP interface that records the switch requests it is sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/remote_commands.h"
#include "host/log.h"
#include "platform/ascii.h"
#include "support/recording_responder.h"

namespace corvane::testing {

class ActivityRecorder : public IActivitySink {
 public:
  void OnActivityLine(const std::string& line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // How often `what` occurs in the lines so far.
  size_t Count(const std::string& what) const {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

// Listens on address:port in the network namespace of the constructing thread and answers
// every request with 200 and a small JSON body, as the plugs do.
class PlugHttpServer {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };

  PlugHttpServer(const std::string& address, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~PlugHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  PlugHttpServer(const PlugHttpServer&) = delete;
  PlugHttpServer& operator=(const PlugHttpServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      Request r;
      size_t head_end = std::string::npos;
      size_t length = 0;
      char buf[4096];
      while (true) {
        if (head_end == std::string::npos) {
          head_end = in.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            r.head = in.substr(0, head_end + 2);
            length = ContentLength(r.head);
          }
        }
        if (head_end != std::string::npos && in.size() >= head_end + 4 + length) break;
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      if (head_end != std::string::npos) r.body = in.substr(head_end + 4, length);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n"
          "Connection: close\r\n\r\n{\"seq\":1,\"error\":0}";
      {
        // Recorded before the answer goes, so a caller that has its answer finds the request.
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(r));
      }
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  static size_t ContentLength(const std::string& head) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      constexpr std::string_view kName = "Content-Length:";
      if (StartsWithIgnoreAsciiCase(std::string_view(head).substr(at), kName)) {
        return std::stoul(head.substr(at + kName.size()));
      }
    }
    return 0;
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
};

}  // namespace corvane::testing
