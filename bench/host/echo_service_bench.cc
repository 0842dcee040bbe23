// Connections per second through a one-line echo served by CServiceBasic and the worker pool,
// beside the same echo served by a plain thread per connection. Both use the same socket
// routines, the same tuning and the same listen backlog, so the difference is the dispatch.
//
// Each client thread repeatedly connects, sends one line, reads the echo and closes with a
// reset (no TIME_WAIT piles up on the loopback ports).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "host/outbound_connector.h"
#include "host/service_basic.h"
#include "host/socket_io.h"

namespace corvane {
namespace {

constexpr int kBacklog = SOMAXCONN;
// Connections per iteration: at least this many, and at least two per client.
constexpr int kMinConnections = 2000;

void EchoOneConnection(const CServiceBasic* service, int sock) {
  char line[256];
  while (ReadLine(service, sock, line, sizeof line) == 1) {
    if (SendText(sock, line) != 1) break;
  }
}

class EchoService : public CServiceBasic {
 public:
  explicit EchoService(CWorkerPool& pool) : CServiceBasic(pool) {}
  ~EchoService() override { Stop(); }
  void HandleJob(WorkerJob& job) override { EchoOneConnection(this, job.socket); }
};

// The same echo without the pool: the accept loop starts a thread per connection.
class PlainEchoServer {
 public:
  PlainEchoServer() {
    listen_ = CreateTcpSocket();
    int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    bind(listen_, reinterpret_cast<sockaddr*>(&address), len);
    listen(listen_, kBacklog);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int sock = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
          if (stop_.load()) return;
          continue;
        }
        TuneConnectedSocket(sock);
        std::thread([sock] {
          EchoOneConnection(nullptr, sock);
          close(sock);
        }).detach();
      }
    });
  }
  ~PlainEchoServer() {
    stop_.store(true);
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    close(listen_);
  }
  int port() const { return port_; }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

// `clients` threads share `total` connections. Returns the number that echoed correctly.
int64_t RunClients(int port, int clients, int total) {
  std::atomic<int> next{0};
  std::atomic<int64_t> ok{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      char line[64];
      while (next.fetch_add(1) < total) {
        int sock = CreateTcpSocket();
        if (ConnectDirect(sock, "127.0.0.1", port) == 1 && SendText(sock, "ping\n") == 1 &&
            ReadLine(nullptr, sock, line, sizeof line) == 1 && strcmp(line, "ping\r\n") == 0) {
          ok.fetch_add(1);
        }
        linger reset{1, 0};
        setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(sock);
      }
    });
  }
  for (auto& t : threads) t.join();
  return ok.load();
}

void BM_EchoPool(benchmark::State& state) {
  CWorkerPool pool;
  pool.StartPool();
  EchoService service(pool);
  service.SetListenBacklog(kBacklog);
  service.Start(0, "127.0.0.1");
  const int clients = static_cast<int>(state.range(0));
  const int total = std::max(kMinConnections, clients * 2);
  int64_t ok = 0;
  for (auto _ : state) ok += RunClients(service.Port(), clients, total);
  state.SetItemsProcessed(ok);
  state.counters["failed"] = static_cast<double>(state.iterations() * total - ok);
  state.counters["pool_threads"] = pool.ThreadCount();
  service.Stop();
  pool.StopPool();
}

void BM_EchoThreadPerConnection(benchmark::State& state) {
  PlainEchoServer server;
  const int clients = static_cast<int>(state.range(0));
  const int total = std::max(kMinConnections, clients * 2);
  int64_t ok = 0;
  for (auto _ : state) ok += RunClients(server.port(), clients, total);
  state.SetItemsProcessed(ok);
  state.counters["failed"] = static_cast<double>(state.iterations() * total - ok);
}

BENCHMARK(BM_EchoPool)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoThreadPerConnection)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
