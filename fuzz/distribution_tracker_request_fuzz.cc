// Any bytes as one tracker request, against a table of its own (nothing carries over from one
// input to the next):
//  - the parsed request stays within the text: method and target come from the request line,
//    every parameter from the target's query, every header from one header line;
//  - the answer is the bare 400 for an unusable request line, else a status line, headers in
//    order with a Content-Length equal to the body, and for an announce a body that is one
//    well-formed bencoded dictionary listing the announcing peer;
//  - announcing the same request again gives the same answer and grows neither the peer list
//    nor the table.
// The same bytes as an info_hash value must give a torrent key of the allowed forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "distribution/tracker_request.h"
#include "fuzz_support.h"
#include "platform/ascii.h"

namespace {

constexpr size_t kMaxTorrents = 4;
constexpr char kClientIp[] = "10.0.0.2";

using corvane::fuzz::Check;

// One bencoded value at `pos`; advances past it. Depth-bounded so that the check itself cannot
// overflow the stack.
bool SkipBencode(std::string_view text, size_t& pos, int depth) {
  if (pos >= text.size() || depth > 8) return false;
  const char c = text[pos];
  if (c == 'i') {
    size_t end = text.find('e', pos + 1);
    if (end == std::string_view::npos || end == pos + 1) return false;
    size_t digits = pos + 1;
    if (text[digits] == '-') ++digits;
    if (digits == end) return false;
    for (size_t k = digits; k < end; ++k) {
      if (!corvane::IsAsciiDigit(text[k])) return false;
    }
    pos = end + 1;
    return true;
  }
  if (c == 'l' || c == 'd') {
    ++pos;
    std::string previous_key;
    bool first = true;
    while (pos < text.size() && text[pos] != 'e') {
      if (c == 'd') {
        // Keys are strings in strictly rising byte order.
        const size_t key_start = pos;
        if (!SkipBencode(text, pos, depth + 1) || !corvane::IsAsciiDigit(text[key_start])) {
          return false;
        }
        const std::string key(text.substr(key_start, pos - key_start));
        const std::string name = key.substr(key.find(':') + 1);
        if (!first && !(previous_key < name)) return false;
        previous_key = name;
        first = false;
      }
      if (!SkipBencode(text, pos, depth + 1)) return false;
    }
    if (pos >= text.size()) return false;
    ++pos;
    return true;
  }
  size_t length = 0;
  size_t k = pos;
  while (k < text.size() && corvane::IsAsciiDigit(text[k])) {
    length = length * 10 + static_cast<size_t>(text[k] - '0');
    if (length > text.size()) return false;
    ++k;
  }
  if (k == pos || k >= text.size() || text[k] != ':') return false;
  if (k + 1 + length > text.size()) return false;
  pos = k + 1 + length;
  return true;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

void CheckParsed(std::string_view text, const corvane::TrackerRequest& request) {
  const std::string_view line = text.substr(0, text.find("\r\n"));
  Check(request.method.find(' ') == std::string::npos);
  Check(request.method.size() + 1 + request.target.size() <= line.size());
  Check(line.substr(0, request.method.size()) == request.method);
  Check(line.substr(request.method.size() + 1, request.target.size()) == request.target);
  const size_t query = request.target.find('?');
  if (query == std::string::npos) {
    Check(request.parameters.empty());
  } else {
    const std::string_view params = std::string_view(request.target).substr(query + 1);
    Check(request.parameters.size() <= Count(params, "="));
    for (const auto& [key, value] : request.parameters) {
      Check(key.size() + 1 + value.size() <= params.size());
      Check(params.find(key + "=" + value) != std::string_view::npos);
    }
  }
  const std::string_view head = text.substr(0, text.find("\r\n\r\n") + 2);
  Check(request.headers.size() + 1 <= Count(head, "\r\n"));
  for (const auto& [name, value] : request.headers) {
    Check(name.find("\r\n") == std::string::npos && value.find("\r\n") == std::string::npos);
    Check(head.find("\r\n" + name + ": " + value + "\r\n") != std::string_view::npos);
  }
}

// Status line, headers, body; returns the status and sets `body`.
int CheckAnswer(const std::string& answer, std::string_view& body) {
  Check(answer.rfind("HTTP/1.1 ", 0) == 0);
  const size_t head_end = answer.find("\r\n\r\n");
  Check(head_end != std::string::npos);
  body = std::string_view(answer).substr(head_end + 4);
  const int status = std::atoi(answer.c_str() + 9);
  if (status == 400) {
    Check(answer == "HTTP/1.1 400 Bad Request\r\n\r\n");
    return status;
  }
  Check(status == 100 || status == 101 || status == 102 || status == 103 || status == 200);
  // The only header is the body's length.
  const size_t status_end = answer.find("\r\n");
  Check(answer.substr(status_end + 2, head_end - status_end) ==
        "Content-Length: " + std::to_string(body.size()) + "\r\n");
  return status;
}

void CheckTorrentKey(std::string_view text) {
  // The torrent key is the value as spelled or the 20 bytes it decodes to, and escaping those
  // 20 bytes again leads back to the same key.
  const std::string key = corvane::TorrentKey(text);
  Check(key == text || key.size() == corvane::kInfoHashBytes);
  if (key.size() == corvane::kInfoHashBytes) {
    std::string escaped;
    for (unsigned char c : key) {
      static const char kHex[] = "0123456789abcdef";
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
    Check(corvane::TorrentKey(escaped) == key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::fuzz::ScratchProgramFolder();  // the parser logs; logging is off there
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckTorrentKey(text);

  corvane::TrackerRequest request;
  const int parsed = corvane::ParseTrackerRequest(text, request);
  if (parsed == corvane::kTrackerParsed) CheckParsed(text, request);

  corvane::CTrackerTable table(kMaxTorrents);
  const auto answer = corvane::AnswerTrackerRequest(table, text, kClientIp);
  Check(answer.has_value() == (parsed != corvane::kTrackerIncomplete));
  if (!answer) return 0;
  std::string_view body;
  const int status = CheckAnswer(*answer, body);
  Check((status == 400) == (parsed == corvane::kTrackerMalformed));
  const bool announced = status == 200 && answer->find(" 200 OK\r\n") == 8 && !body.empty();
  if (status != 200) Check(body.empty());
  if (announced) {
    size_t pos = 0;
    Check(body.front() == 'd' && SkipBencode(body, pos, 0) && pos == body.size());
    // A fresh table: the announcing peer is the only one, and the reply lists just that peer,
    // with or without its id.
    Check(table.PeerCount() == 1 && table.TorrentCount() == 1);
    const auto peers = table.Peers(corvane::TorrentKey(request.parameters.at("info_hash")));
    Check(peers.size() == 1 && peers[0].ip == kClientIp && peers[0].port >= 1 &&
          peers[0].port <= 65535 && peers[0].peer_id == request.parameters.at("peer_id"));
    const std::string tail = "2:ip" + std::to_string(peers[0].ip.size()) + ":" + peers[0].ip +
                             "4:porti" + std::to_string(peers[0].port) + "eeee";
    const std::string id =
        "2:id" + std::to_string(peers[0].peer_id.size()) + ":" + peers[0].peer_id;
    const std::string head = "d8:intervali1800e5:peersld";
    Check(body == head + tail || body == head + id + tail);
  }
  Check(table.TorrentCount() <= kMaxTorrents);

  const size_t peers = table.PeerCount();
  const size_t torrents = table.TorrentCount();
  const auto again = corvane::AnswerTrackerRequest(table, text, kClientIp);
  Check(again == answer);
  Check(table.PeerCount() == peers && table.TorrentCount() == torrents);
  return 0;
}
