// The internal BitTorrent tracker on port 1337: one HTTP request per connection, answered from
// the in-memory table (tracker_request.h), then the sending side is shut down.
#pragma once

#include <string>

#include "distribution/tracker_request.h"
#include "distribution/tracker_table.h"
#include "host/service_basic.h"

namespace corvane {

class CServiceTracker : public CServiceBasic {
 public:
  static constexpr int kPort = 1337;
  // A connection that delivers no data for this long, or has not delivered its whole request
  // within it, is dropped without an answer.
  static constexpr int kIdleSeconds = 60;
  // Room of one request line, as for the framework's line reader, and the receive buffer.
  static constexpr size_t kLineBufferSize = 4096;
  // A request text beyond this size is dropped; announces are a few hundred bytes.
  static constexpr size_t kMaxRequestBytes = 64 * 1024;
  // The café's PCs announce in bursts (all start their client at opening time); a short
  // accept queue makes the kernel drop their connection attempts and each retry costs 1 s.
  static constexpr int kListenQueue = 128;

  explicit CServiceTracker(CWorkerPool& pool, size_t max_torrents = kDefaultMaxTorrents);
  ~CServiceTracker() override;

  // Start on 1337, all interfaces, with address reuse.
  int StartTracker() { return Start(kPort, "0.0.0.0", true); }

  void HandleJob(WorkerJob& job) override;

  // The table outlives stops and restarts of the listener.
  CTrackerTable& table() { return table_; }

 private:
  // Reads the request header, line by line up to the empty line, into `text`. False when the
  // connection ends, idles, grows past kMaxRequestBytes or the job stops first.
  bool ReadRequestHeader(WorkerJob& job, std::string& text);

  CTrackerTable table_;
};

}  // namespace corvane
