// The HTTP proxy as the game server starts and stops it: the cycle starts it when it is not
// running and switches its web access log; the server's stop ends it.
#pragma once

#include "distribution/server_seams.h"
#include "lan/service_http.h"

namespace corvane {

class CLanProxy : public IProxyService {
 public:
  explicit CLanProxy(CWorkerPool& pool, ProxyOptions options = {}) : proxy_(pool, options) {}

  bool ProxyRunning() override { return proxy_.Running(); }
  int StartProxy(int port) override { return proxy_.Start(port, "0.0.0.0", false); }
  void StopProxy() override { proxy_.Stop(); }
  void SetWebLogSwitch(int value) override { proxy_.SetWebLogSwitch(value); }
  void ApplyWebLogRetention(int days) override { CServiceHttp::ApplyWebLogRetention(days); }

  CServiceHttp& service() { return proxy_; }

 private:
  CServiceHttp proxy_;
};

}  // namespace corvane
