// The internal tracker's HTTP: one request per connection, answered and then half-closed.
//
//   GET /announce?info_hash=<%xx..>&peer_id=<id>&port=<1..65535>[&event=stopped]
//       [&no_peer_id=1][&numwant=n] HTTP/1.1\r\n<name>: <value>\r\n...\r\n\r\n
//
//   HTTP/1.1 <status> <reason>\r\n<name>: <value>\r\n... (names in order)\r\n\r\n<body>
//
// An announce from a non-loopback address is answered without the peers of 127.0.0.0/8.
//
// Statuses: 200 OK (announce), 200 Connected (/test), 100 Invalid request type (any other
// method or target), 101 Missing info_hash, 102 Missing peer_id, 103 Missing port / Invalid port,
// 400 Bad Request (unusable request line; no headers). Parameters are not URL-decoded, except
// that the torrent is found by the bytes its info_hash stands for (TorrentKey).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "distribution/tracker_table.h"

namespace corvane {

struct TrackerRequest {
  std::string method;
  std::string target;  // including its query
  std::map<std::string, std::string> parameters;
  std::map<std::string, std::string> headers;
};

struct TrackerResponse {
  int status = 200;
  std::string reason = "OK";
  std::map<std::string, std::string> headers;
  std::string body;
};

enum TrackerParseResult { kTrackerParsed = 0, kTrackerIncomplete = 1, kTrackerMalformed = 2 };

// Log lines of the parser.
inline constexpr char kLogIncompleteRequest[] = "incomplete request";
inline constexpr char kLogNoMethod[] = "client error - malformed HTTP request (can't find method)";
inline constexpr char kLogNoPath[] = "client error - malformed HTTP request (can't find path)";
inline constexpr char kLogParamWithoutValue[] =
    "client warning - malformed HTTP request (found param key without value)";
inline constexpr char kLogBadHeader[] = "client warning - malformed HTTP request (bad header)";

inline constexpr int kTrackerInterval = 1800;
inline constexpr size_t kInfoHashBytes = 20;

// The table key of an info_hash value: the 20 bytes it percent-decodes to, so that clients
// escaping the same hash differently ("%41", "A", "%4a" / "%4A") meet in one swarm. A value
// that is not a valid escape sequence of exactly 20 bytes is keyed as it arrived.
std::string TorrentKey(std::string_view info_hash);

// While `running` answers false, parameter and header parsing stop early.
using RunningCheck = std::function<bool()>;

// Parses the request text (request line, header lines, empty line) into `out` and logs what is
// malformed. Returns a TrackerParseResult.
int ParseTrackerRequest(std::string_view text, TrackerRequest& out,
                        const RunningCheck& running = {});

// Dispatches a parsed request by method and target; sets Content-Length.
TrackerResponse HandleTrackerRequest(CTrackerTable& table, const TrackerRequest& request,
                                     const std::string& client_ip,
                                     const RunningCheck& running = {});

// The wire form; headers only when `with_headers`.
std::string FormatTrackerResponse(const TrackerResponse& response, bool with_headers = true);

// The whole exchange for one request text: nothing for an incomplete text, the bare 400 for a
// malformed one, else the dispatched answer.
std::optional<std::string> AnswerTrackerRequest(CTrackerTable& table, std::string_view text,
                                                const std::string& client_ip,
                                                const RunningCheck& running = {});

// Writes an announce reply body into `out`: construct, Add each peer (key order), Finish.
class AnnounceReplyWriter {
 public:
  AnnounceReplyWriter(std::string& out, bool no_peer_id);
  void Add(const TrackerPeer& peer);
  void Finish();

 private:
  std::string& out_;
  const bool no_peer_id_;
};

// The announce reply body for these peers (key order as given).
std::string EncodeAnnounceReply(const std::vector<TrackerPeer>& peers, bool no_peer_id,
                                const RunningCheck& running = {});

}  // namespace corvane
