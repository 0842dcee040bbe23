// A minimal HTTP tracker for the engine tests (on 127.0.0.1 unless told another address of the
// calling thread's network namespace): one request per connection, GET /announce only, every
// announcing peer listed back in compact form as <address it announced from>:<its port>. It
// keeps the source address of every announce, so that tests can see which of an engine's
// addresses reached it.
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
#include <utility>

namespace corvane::engine_test {

// Serving runs on one background thread started last in the constructor, after the socket is bound
// and listening, so url() is usable as soon as construction returns. The test thread may read
// announces() and sources() while Serve runs: the counter is atomic and the sets are taken under
// mu_.
class MiniTracker {
 public:
  // The port in addr is left at zero, so the kernel picks a free one, which getsockname reads back
  // into port_. The address must be a dotted IPv4 literal, since inet_pton parses it.
  explicit MiniTracker(const std::string& address = "127.0.0.1") : address_(address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, SOMAXCONN);  // thousands of games announce at once
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve checks stop_ at least every 50 ms between connections, so join waits about that long
  // plus any connection being handled before the listening socket is closed.
  ~MiniTracker() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  MiniTracker(const MiniTracker&) = delete;
  MiniTracker& operator=(const MiniTracker&) = delete;

  std::string url() const {
    return "http://" + address_ + ":" + std::to_string(port_) + "/announce";
  }
  // Counts only requests that began with "GET /announce?", not the bad-request replies.
  int announces() const { return announces_; }
  // The addresses announces came from, each once.
  std::set<std::string> sources() const {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  // Percent-decodes a query value: "%41" becomes the single byte 0x41 and '+' becomes a space. A
  // '%' without two characters after it is copied as it stands.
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

  // Returns the decoded value of the first name=value item of a '&'-separated query, or "" when
  // none matches. Example: Param("port=6881&event=stopped", "event") finds '&' at 9, moves pos to
  // 10 and returns "stopped". The '=' in the match keeps "ports=1" from matching "port".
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
      // The 50 ms timeout lets the loop see stop_ even when no connection arrives.
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      const int client = accept4(fd_, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
      if (client < 0) continue;
      char source[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, source, sizeof(source));
      std::string request;
      char buffer[4096];
      // Reads until the header's blank line or 64 KiB. A client that is silent for 2 s, or closes,
      // ends the read with whatever has arrived so far.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd c{client, POLLIN, 0};
        if (poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // Bencoded failure dictionary, sent for anything that is not a GET of /announce with a
      // query.
      std::string body = "d14:failure reason11:bad requeste";
      if (request.rfind("GET /announce?", 0) == 0) {
        // Takes the text between "GET " and the next space, which is the path and query without
        // the HTTP version.
        const std::string target = request.substr(4, request.find(' ', 4) - 4);
        const std::string query = target.substr(target.find('?') + 1);
        const std::string hash = Param(query, "info_hash");
        const int port = std::atoi(Param(query, "port").c_str());
        // A peer is its connecting address plus its announced port, so two engines on one address
        // with different ports count as two, and repeat announces add nothing.
        const Peer self{from.sin_addr.s_addr, port};
        std::string peers;
        {
          std::lock_guard lock(mu_);
          sources_.insert(source);
          // "stopped" removes the announcer; any other event, or none, adds it. The list is built
          // afterwards, so the reply includes the announcer itself unless it stopped.
          if (Param(query, "event") == "stopped") {
            swarms_[hash].erase(self);
          } else {
            swarms_[hash].insert(self);
          }
          for (const auto& [address, other] : swarms_[hash]) {
            unsigned char entry[6];
            // Each compact entry is 6 bytes: the 4 address bytes as stored, then the port
            // big-endian. Port 6881 (0x1AE1) gives 0x1A, 0xE1.
            std::memcpy(entry, &address, 4);  // network order already
            entry[4] = static_cast<unsigned char>(other >> 8);
            entry[5] = static_cast<unsigned char>(other & 255);
            peers.append(reinterpret_cast<const char*>(entry), 6);
          }
        }
        ++announces_;
        // A 5-second re-announce interval, then the peers string prefixed by its byte count: two
        // peers give "5:peers12:".
        body = "d8:intervali5e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
      // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the test
      // process.
      send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  using Peer = std::pair<in_addr_t, int>;  // address in network order, port

  const std::string address_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> announces_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::set<Peer>> swarms_;  // guarded by mu_
  std::set<std::string> sources_;                 // guarded by mu_
};

}  // namespace corvane::engine_test
