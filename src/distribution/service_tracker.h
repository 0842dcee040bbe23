// The internal BitTorrent tracker on port 1337: one HTTP request per connection, answered from
// the in-memory table (tracker_request.h), then the sending side is shut down.
//
// Where a connection is served: an announce is sent together with the connect, so its whole
// request has usually arrived by the time the connection is accepted. The accept thread then
// answers it itself, without waiting on anything (one non-blocking receive, a non-blocking
// send), which spares the hand-off to a pool thread that costs more than the answer. A request
// not complete after that first receive, and the rest of an answer the client does not take at
// once, go to a pool thread as a job, which waits for the client as long as the idle time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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

 protected:
  // Answers the connection when its whole request is already there; otherwise hands it, with
  // what was read, to the pool. Always takes the socket (true).
  bool ServeOnAcceptThread(int socket, const sockaddr_in& peer) override;

 private:
  class HeaderReader;
  // What the accept thread hands to the job of a connection it did not finish: the request read
  // so far, or the rest of the answer.
  struct Handover;

  // Reads the rest of the request header, line by line up to the empty line, into the reader.
  // False when the connection ends, idles, grows past kMaxRequestBytes or the job stops first.
  bool ReadRequestHeader(WorkerJob& job, HeaderReader& reader);
  // Gives the connection to the pool with `handover`; closes it when no slot takes it.
  void Dispatch(int socket, const sockaddr_in& peer, std::unique_ptr<Handover> handover);
  std::unique_ptr<Handover> TakeHandover(int socket);

  CTrackerTable table_;
  std::mutex handover_mu_;
  // Keyed by socket: the accept thread files an entry before it dispatches the connection, and
  // files one for every connection it dispatches, so that an entry a job never took (a pool
  // stopped before it ran) is replaced before its descriptor number comes back.
  std::unordered_map<int, std::unique_ptr<Handover>> handovers_;  // guarded by handover_mu_
};

}  // namespace corvane
