// Runs, on 127.0.0.1, what the LAN benchmark measures: an HTTP origin serving /obj600 (600
// bytes) and /obj100k (100 KiB), kept alive unless a request says "Connection: close", our proxy
// and our tracker. Prints
// "origin <port>", "proxy <port>", "tracker <port>" and serves until stdin closes.
//
//   bench_lan_servers [origin_port proxy_port tracker_port]   (0 or missing: any free port)
//
// BENCH_TRACKER_POOL_ONLY=1 hands every tracker connection to a pool thread, as the tracker did
// before it answered complete requests on its accept thread: the "before" of that change.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "distribution/service_tracker.h"
#include "lan/service_http.h"
#include "platform/ascii.h"
#include "platform/program_folder.h"

namespace {

bool SendAllBytes(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Reply(size_t size, bool close) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(size) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" +
         std::string(size, 'x');
}

// Whether the request header (up to its empty line) asks for "Connection: close".
bool AsksToClose(const std::string& header) {
  return corvane::ToLowerAscii(header).find("\r\nconnection: close\r\n") != std::string::npos;
}

// Answers GET requests without bodies, one thread per connection; keeps the connection alive
// unless the request says "Connection: close", then answers so and closes after the reply.
void ServeOrigin(int fd) {
  static const std::string small = Reply(600, false);
  static const std::string large = Reply(100 * 1024, false);
  static const std::string small_close = Reply(600, true);
  static const std::string large_close = Reply(100 * 1024, true);
  static const std::string missing =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string in;
  char buf[16384];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    const std::string line = in.substr(0, in.find("\r\n"));
    const bool closing = AsksToClose(in.substr(0, end + 4));
    in.erase(0, end + 4);
    const std::string& answer =
        line.find("/obj100k") != std::string::npos  ? (closing ? large_close : large)
        : line.find("/obj600") != std::string::npos ? (closing ? small_close : small)
                                                    : missing;
    if (!SendAllBytes(fd, answer) || closing || &answer == &missing) {
      shutdown(fd, SHUT_WR);
      close(fd);
      return;
    }
  }
}

int ListenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1024) != 0) {
    perror("origin");
    exit(1);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The tracker without its accept-thread answers: every connection goes to the pool.
class PoolOnlyTracker : public corvane::CServiceTracker {
 public:
  using CServiceTracker::CServiceTracker;
  ~PoolOnlyTracker() override { Stop(); }

 protected:
  bool ServeOnAcceptThread(int, const sockaddr_in&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  const int origin_port = argc > 1 ? atoi(argv[1]) : 0;
  const int proxy_port = argc > 2 ? atoi(argv[2]) : 0;
  const int tracker_port = argc > 3 ? atoi(argv[3]) : 0;

  // Log files of the services go to a scratch folder, not beside the benchmark.
  std::string scratch = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (!mkdtemp(scratch.data())) return 1;
  corvane::SetProgramFolderForTesting(scratch);

  const int origin = ListenOn(origin_port);
  std::thread([origin] {
    for (;;) {
      int fd = accept4(origin, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::thread(ServeOrigin, fd).detach();
    }
  }).detach();

  corvane::CWorkerPool pool;
  pool.StartPool();
  corvane::ProxyOptions options;
  options.upstream.allow_loopback_for_tests = true;  // the origin runs on 127.0.0.1
  corvane::CServiceHttp proxy(pool, options);
  const char* pool_only = getenv("BENCH_TRACKER_POOL_ONLY");
  std::unique_ptr<corvane::CServiceTracker> tracker_owner =
      pool_only != nullptr && std::string(pool_only) == "1"
          ? std::make_unique<PoolOnlyTracker>(pool)
          : std::make_unique<corvane::CServiceTracker>(pool);
  corvane::CServiceTracker& tracker = *tracker_owner;
  if (proxy.Start(proxy_port, "127.0.0.1") != 1 ||
      tracker.Start(tracker_port, "127.0.0.1", true) != 1) {
    fprintf(stderr, "cannot start the services\n");
    return 1;
  }
  printf("origin %d\nproxy %d\ntracker %d\n", PortOf(origin), proxy.Port(), tracker.Port());
  fflush(stdout);

  char c;
  while (read(0, &c, 1) > 0) {
  }
  proxy.Stop();
  tracker.Stop();
  pool.StopPool();
  std::filesystem::remove_all(scratch);
  return 0;
}
