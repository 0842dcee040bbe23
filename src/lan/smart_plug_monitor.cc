// The monitor of task 107 (CSmartPlugs::RunMonitor): one per local IPv4 address, it queries for
// the plugs on its multicast socket and hands every datagram that arrives to the registry.
//
//   start:  5 queries, 1 s apart, serving answers while it waits
//   then:   serve datagrams in 1 s slices; when the rescan generation moved (the cloud sent
//           keys), 5 queries 10 ms apart first
//   end:    the job's service stops, the job is no longer active, or the socket fails
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "host/log.h"
#include "host/service_basic.h"
#include "lan/mdns_packet.h"
#include "lan/mdns_socket.h"
#include "lan/smart_plugs.h"

namespace corvane {

namespace {

constexpr char kMonitorStart[] = "eWelink.Monitor start at %s";
constexpr char kMonitorEnd[] = "eWelink.Monitor end at %s";
constexpr char kMonitorNoSocket[] = "eWelink.Monitor cannot receive mDNS at %s: %s";

constexpr int kStartQueries = 5;
constexpr int kRescanQueries = 5;
constexpr auto kStartQueryPause = std::chrono::milliseconds(1000);
constexpr auto kRescanQueryPause = std::chrono::milliseconds(10);
constexpr int kWaitSliceMs = 1000;

// Sleeps `pause` in slices, ending early once `keep_running` turns false.
bool PauseWhileRunning(std::chrono::milliseconds pause, const std::function<bool()>& keep_running) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (keep_running()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return true;
    struct timespec ts {};
    const auto slice = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100));
    ts.tv_nsec = static_cast<long>(slice.count());
    nanosleep(&ts, nullptr);
  }
  return false;
}

}  // namespace

void CSmartPlugs::SmartPlugMonitor(WorkerJob& job, const std::string& address) {
  RunMonitor(address,
             [&job] { return job.service != nullptr && job.service->Running() && JobActive(job); });
}

void CSmartPlugs::RunMonitor(const std::string& address,
                             const std::function<bool()>& keep_running) {
  WriteLog(1, kMonitorStart, address.c_str());
  const int fd = OpenMdnsSocket(address);
  if (fd < 0) {
    WriteLog(1, kMonitorNoSocket, address.c_str(), std::strerror(errno));
    WriteLog(1, kMonitorEnd, address.c_str());
    return;
  }
  {
    std::lock_guard lock(mu_);
    sockets_.push_back(fd);
  }
  const unsigned ifindex = InterfaceIndexOf(address);
  const std::vector<uint8_t> query = MdnsQueryPacket();
  std::vector<uint8_t> buffer;
  std::string source;
  uint64_t rescan_seen = rescan_.load();

  // Waits up to `timeout_ms` for one datagram and hands it on; false once the socket failed.
  auto serve_one = [&](int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    if ((p.revents & POLLNVAL) != 0) return false;
    switch (ReceiveMdnsDatagram(fd, ifindex, buffer, source)) {
      case MdnsReceiveOutcome::kSocketError:
        return false;
      case MdnsReceiveOutcome::kSkipped:
        return true;
      case MdnsReceiveOutcome::kDatagram:
        // A datagram that cannot be read is skipped: one bad sender must not end discovery.
        HandleMdnsDatagram(source, buffer);
        return true;
    }
    return true;
  };

  bool socket_ok = true;
  // The first queries; what answers while the monitor waits between them is served at once.
  for (int i = 0; i < kStartQueries && socket_ok && keep_running(); ++i) {
    SendMdnsQuery(fd, query);
    const auto until = std::chrono::steady_clock::now() + kStartQueryPause;
    while (socket_ok && keep_running()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      socket_ok = serve_one(static_cast<int>(std::min<int64_t>(left.count(), kWaitSliceMs)));
    }
  }
  while (socket_ok && keep_running()) {
    const uint64_t rescan = rescan_.load();
    if (rescan != rescan_seen) {
      for (int i = 0; i < kRescanQueries; ++i) {
        SendMdnsQuery(fd, query);
        if (!PauseWhileRunning(kRescanQueryPause, keep_running)) break;
      }
      rescan_seen = rescan;
    }
    socket_ok = serve_one(kWaitSliceMs);
  }

  {
    // Leaves the list before it closes, so that no switch sends its nudge on a descriptor
    // number the process has reused.
    std::lock_guard lock(mu_);
    std::erase(sockets_, fd);
    close(fd);
  }
  WriteLog(1, kMonitorEnd, address.c_str());
}

}  // namespace corvane
