// The forward HTTP proxy for the café's PCs on port 808, with the web access log.
//
// Per connection: read a header (at most kMaxProxyHeaderLines lines), rewrite the request line
// to origin form, open (or keep) the upstream for its host and port, forward header and body,
// then stream the answer back until the client sends its next request (keep-alive), the
// upstream ends, or neither side has been heard from for the response idle time. CONNECT is
// answered once the client has been quiet for a second, and then bytes are relayed both ways.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "host/service_basic.h"
#include "lan/upstream_guard.h"
#include "lan/web_log.h"

namespace corvane {

struct ProxyOptions {
  UpstreamPolicy upstream;
  // A response during which neither side sends anything for this long ends the connection.
  int response_idle_ms = 80000;
  // CONNECT is answered once the client has sent nothing for this long.
  int connect_quiet_ms = 1000;
};

class CServiceHttp : public CServiceBasic {
 public:
  static constexpr int kPort = 808;
  // Connections that deliver nothing for this long while a request is awaited are dropped.
  static constexpr int kIdleSeconds = 60;
  static constexpr size_t kBufferSize = 64 * 1024;
  static constexpr int kListenQueue = 128;

  explicit CServiceHttp(CWorkerPool& pool, ProxyOptions options = {});
  ~CServiceHttp() override;

  // Start on 808, all interfaces, without address reuse.
  int StartProxy() { return Start(kPort, "0.0.0.0", false); }

  // 1 writes the web access log; set from the cloud configuration.
  void SetWebLogSwitch(int value) { web_log_switch_.store(value); }
  int WebLogSwitch() const { return web_log_switch_.load(); }

  // Filters and appends one line to today's web access log. Returns 1 when written.
  int WriteWebLog(std::string_view client_ip, std::string_view host, int port,
                  std::string_view request_line) {
    return web_log_.WriteWebLog(client_ip, host, port, request_line);
  }

  // Deletes the web access logs beside the executable last written more than `days` days ago
  // (nothing for days < 1). Returns the number deleted.
  static int ApplyWebLogRetention(int days);

  const ProxyOptions& options() const { return options_; }

  void HandleJob(WorkerJob& job) override;

 private:
  const ProxyOptions options_;
  std::atomic<int> web_log_switch_{0};
  CWebLog web_log_;
};

}  // namespace corvane
