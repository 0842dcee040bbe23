#include "distribution/tracker_request.h"

#include <charconv>
#include <cstring>

#include "distribution/bencode.h"
#include "host/log.h"
#include "platform/ascii.h"

namespace corvane {
namespace {

constexpr std::string_view kCrLf = "\r\n";

bool Running(const RunningCheck& running) { return !running || running(); }

// Leading decimal digits as a number; no digits give 0. Values past the port range stay past it.
long LeadingNumber(std::string_view text) {
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > 1000000) return value;  // already out of every range we check
  }
  return value;
}

// Leading decimal integer with an optional sign; no digits give 0. Only whether it is zero
// matters to the callers, so large values need not be exact.
long LeadingSignedNumber(std::string_view text) {
  long sign = 1;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    if (text[0] == '-') sign = -1;
    text.remove_prefix(1);
  }
  return sign * LeadingNumber(text);
}

const std::string* Find(const std::map<std::string, std::string>& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

TrackerResponse Status(int status, const char* reason) {
  TrackerResponse r;
  r.status = status;
  r.reason = reason;
  return r;
}

TrackerResponse Announce(CTrackerTable& table, const TrackerRequest& request,
                         const std::string& client_ip, const RunningCheck& running) {
  const std::string* info_hash = Find(request.parameters, "info_hash");
  if (!info_hash) return Status(101, "Missing info_hash");
  const std::string* peer_id = Find(request.parameters, "peer_id");
  if (!peer_id) return Status(102, "Missing peer_id");
  const std::string* port_text = Find(request.parameters, "port");
  if (!port_text) return Status(103, "Missing port");
  long port = LeadingNumber(*port_text);
  if (port < 1 || port > 65535) return Status(103, "Invalid port");

  const std::string* event = Find(request.parameters, "event");
  const std::string* no_peer_id_text = Find(request.parameters, "no_peer_id");
  const bool no_peer_id = no_peer_id_text && LeadingSignedNumber(*no_peer_id_text) != 0;

  TrackerPeer peer{client_ip, *peer_id, static_cast<int>(port)};
  const std::string torrent = TorrentKey(*info_hash);
  if (event && EqualsIgnoreAsciiCase(*event, "stopped")) {
    table.Stopped(torrent, peer.Key());
    return Status(200, "OK");
  }
  TrackerResponse r = Status(200, "OK");
  AnnounceReplyWriter writer(r.body, no_peer_id);
  // A loopback peer is of no use to a PC on the LAN (and stale after the server restarts); a
  // client on this machine still gets every peer, which tests on one machine rely on.
  const bool remote = !IsLoopbackAddress(client_ip);
  table.AnnounceEach(torrent, peer, [&](const TrackerPeer& p) {
    if (!Running(running)) return false;
    if (!remote || !IsLoopbackAddress(p.ip)) writer.Add(p);
    return true;
  });
  writer.Finish();
  return r;
}

}  // namespace

std::string TorrentKey(std::string_view info_hash) {
  std::string bytes;
  bytes.reserve(kInfoHashBytes);
  for (size_t i = 0; i < info_hash.size(); ++i) {
    if (bytes.size() == kInfoHashBytes) return std::string(info_hash);
    if (info_hash[i] != '%') {
      bytes += info_hash[i];
      continue;
    }
    const int high = i + 2 < info_hash.size() ? AsciiHexValue(info_hash[i + 1]) : -1;
    const int low = high >= 0 ? AsciiHexValue(info_hash[i + 2]) : -1;
    if (low < 0) return std::string(info_hash);
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return bytes.size() == kInfoHashBytes ? bytes : std::string(info_hash);
}

int ParseTrackerRequest(std::string_view text, TrackerRequest& out, const RunningCheck& running) {
  out = TrackerRequest{};
  const size_t header_end = text.find("\r\n\r\n");
  if (header_end == std::string_view::npos) {
    WriteLogText(0, kLogIncompleteRequest);
    return kTrackerIncomplete;
  }
  // Method and path are looked for in the request line only, never in a header below it.
  const size_t line_end = text.find(kCrLf);
  const std::string_view line = text.substr(0, line_end);
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    WriteLogText(0, kLogNoMethod);
    return kTrackerMalformed;
  }
  out.method = std::string(line.substr(0, blank));
  const std::string_view rest = line.substr(blank + 1);
  const size_t version = rest.find(" HTTP/");
  if (version == std::string_view::npos) {
    WriteLogText(0, kLogNoPath);
    return kTrackerMalformed;
  }
  out.target = std::string(rest.substr(0, version));

  const size_t query = out.target.find('?');
  if (query != std::string::npos) {
    std::string_view params = std::string_view(out.target).substr(query + 1);
    // The key runs up to the next "=" wherever it is, so a parameter without "=" joins the
    // key of the one after it ("flag&x=1" gives the key "flag&x") instead of ending the query.
    while (Running(running)) {
      const size_t eq = params.find('=');
      if (eq == std::string_view::npos) {
        WriteLogText(0, kLogParamWithoutValue);
        break;
      }
      const size_t amp = params.find('&', eq + 1);
      const size_t value_end = amp == std::string_view::npos ? params.size() : amp;
      out.parameters.insert_or_assign(std::string(params.substr(0, eq)),
                                      std::string(params.substr(eq + 1, value_end - eq - 1)));
      if (amp == std::string_view::npos) break;
      params = params.substr(amp + 1);
    }
  }

  std::string_view headers = text.substr(0, header_end + 2).substr(line_end + 2);
  while (!headers.empty() && Running(running)) {
    const size_t end = headers.find(kCrLf);
    const std::string_view header = headers.substr(0, end);
    const size_t colon = header.find(": ");
    if (colon == std::string_view::npos) {
      WriteLogText(0, kLogBadHeader);
      break;
    }
    out.headers.insert_or_assign(std::string(header.substr(0, colon)),
                                 std::string(header.substr(colon + 2)));
    headers = headers.substr(end + 2);
  }
  return kTrackerParsed;
}

AnnounceReplyWriter::AnnounceReplyWriter(std::string& out, bool no_peer_id)
    : out_(out), no_peer_id_(no_peer_id) {
  out_.reserve(out_.size() + 32 + 64 * 50);
  out_ += "d8:intervali";
  out_ += std::to_string(kTrackerInterval);
  out_ += "e5:peersl";
}

namespace {

char* PutText(char* at, std::string_view text) {
  memcpy(at, text.data(), text.size());
  return at + text.size();
}

// Lengths and ports: never negative, and a few digits.
char* PutDecimal(char* at, uint64_t value) {
  if (value < 10) {
    *at++ = static_cast<char>('0' + value);
    return at;
  }
  return std::to_chars(at, at + 20, value).ptr;
}

}  // namespace

// One peer's dictionary, the same bytes as BencodeBeginDict, "2:id" BencodeString, "2:ip"
// BencodeString, "4:port" BencodeInteger and BencodeEnd give, written into room made once: a
// reply lists up to a thousand peers, and appending piece by piece cost most of an announce.
void AnnounceReplyWriter::Add(const TrackerPeer& peer) {
  constexpr size_t kDecimal = 20;  // the longest decimal of a length or a port
  const size_t id_room = no_peer_id_ ? 0 : 4 + kDecimal + 1 + peer.peer_id.size();
  const size_t old_size = out_.size();
  out_.resize(old_size + 1 + id_room + 4 + kDecimal + 1 + peer.ip.size() + 7 + kDecimal + 2);
  char* at = out_.data() + old_size;
  *at++ = 'd';
  if (!no_peer_id_) {
    at = PutText(at, "2:id");
    at = PutDecimal(at, peer.peer_id.size());
    *at++ = ':';
    at = PutText(at, peer.peer_id);
  }
  at = PutText(at, "2:ip");
  at = PutDecimal(at, peer.ip.size());
  *at++ = ':';
  at = PutText(at, peer.ip);
  at = PutText(at, "4:porti");
  at = peer.port >= 0 ? PutDecimal(at, static_cast<uint64_t>(peer.port))
                      : std::to_chars(at, at + kDecimal, peer.port).ptr;
  *at++ = 'e';
  *at++ = 'e';
  out_.resize(static_cast<size_t>(at - out_.data()));
}

void AnnounceReplyWriter::Finish() { out_ += "ee"; }

std::string EncodeAnnounceReply(const std::vector<TrackerPeer>& peers, bool no_peer_id,
                                const RunningCheck& running) {
  std::string out;
  AnnounceReplyWriter writer(out, no_peer_id);
  for (const TrackerPeer& peer : peers) {
    if (!Running(running)) break;
    writer.Add(peer);
  }
  writer.Finish();
  return out;
}

TrackerResponse HandleTrackerRequest(CTrackerTable& table, const TrackerRequest& request,
                                     const std::string& client_ip, const RunningCheck& running) {
  TrackerResponse r;
  if (!EqualsIgnoreAsciiCase(request.method, "GET")) {
    r = Status(100, "Invalid request type");
  } else if (StartsWithIgnoreAsciiCase(request.target, "/announce")) {
    r = Announce(table, request, client_ip, running);
  } else if (StartsWithIgnoreAsciiCase(request.target, "/test")) {
    r = Status(200, "Connected");
    r.body = "<h1>Connected from " + client_ip + "</h1>";
  } else {
    r = Status(100, "Invalid request type");
  }
  r.headers["Content-Length"] = std::to_string(r.body.size());
  return r;
}

std::string FormatTrackerResponse(const TrackerResponse& response, bool with_headers) {
  std::string out;
  out.reserve(64 + response.reason.size() + response.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += response.reason;
  out += "\r\n";
  if (with_headers) {
    for (const auto& [name, value] : response.headers) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
  }
  out += "\r\n";
  out += response.body;
  return out;
}

std::optional<std::string> AnswerTrackerRequest(CTrackerTable& table, std::string_view text,
                                                const std::string& client_ip,
                                                const RunningCheck& running) {
  TrackerRequest request;
  switch (ParseTrackerRequest(text, request, running)) {
    case kTrackerIncomplete:
      return std::nullopt;
    case kTrackerMalformed:
      return FormatTrackerResponse(Status(400, "Bad Request"), false);
    default:
      break;
  }
  return FormatTrackerResponse(HandleTrackerRequest(table, request, client_ip, running),
                               Running(running));
}

}  // namespace corvane
