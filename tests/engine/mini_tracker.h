// A minimal HTTP tracker on 127.0.0.1 for the swarm tests: one request per connection, GET
// /announce only, every announcing peer listed back as 127.0.0.1:<its port> in compact form.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace corvane::engine_test {

class MiniTracker {
 public:
  MiniTracker() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, SOMAXCONN);  // thousands of games announce at once
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~MiniTracker() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  MiniTracker(const MiniTracker&) = delete;
  MiniTracker& operator=(const MiniTracker&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }
  int announces() const { return announces_; }

 private:
  static std::string Decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i] == '+' ? ' ' : text[i];
      }
    }
    return out;
  }

  static std::string Param(const std::string& query, const std::string& name) {
    std::size_t pos = 0;
    while (pos < query.size()) {
      const std::size_t end = std::min(query.find('&', pos), query.size());
      const std::string item = query.substr(pos, end - pos);
      if (item.compare(0, name.size() + 1, name + "=") == 0) {
        return Decode(item.substr(name.size() + 1));
      }
      pos = end + 1;
    }
    return "";
  }

  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd c{client, POLLIN, 0};
        if (poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string body = "d14:failure reason11:bad requeste";
      if (request.rfind("GET /announce?", 0) == 0) {
        const std::string target = request.substr(4, request.find(' ', 4) - 4);
        const std::string query = target.substr(target.find('?') + 1);
        const std::string hash = Param(query, "info_hash");
        const int port = std::atoi(Param(query, "port").c_str());
        std::string peers;
        {
          std::lock_guard lock(mu_);
          if (Param(query, "event") == "stopped") {
            swarms_[hash].erase(port);
          } else {
            swarms_[hash].insert(port);
          }
          for (int other : swarms_[hash]) {
            const unsigned char entry[6] = {127,
                                            0,
                                            0,
                                            1,
                                            static_cast<unsigned char>(other >> 8),
                                            static_cast<unsigned char>(other & 255)};
            peers.append(reinterpret_cast<const char*>(entry), 6);
          }
        }
        ++announces_;
        body = "d8:intervali5e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
      send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> announces_{0};
  std::mutex mu_;
  std::map<std::string, std::set<int>> swarms_;  // guarded by mu_
};

}  // namespace corvane::engine_test
