// What the HTTP proxy reads from its clients before it forwards anything.
//
//   GET http://host[:port]/path?query HTTP/1.1\r\n   -> "GET /path?query HTTP/1.1\r\n", host, port
//   80 CONNECT host[:port] HTTP/1.1\r\n                 -> unchanged, host, port 443
//   Proxy-Connection: keep-alive\r\n                 -> "Connection: keep-alive\r\n"
//
// A header is at most kMaxProxyHeaderLines lines, the request line included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr int kMaxProxyHeaderLines = 100;

struct ProxyRequestLine {
  std::string method;
  std::string host;
  int port = 80;
  bool is_connect = false;
  // The line to send upstream, with its "\r\n": origin form for plain requests.
  std::string rewritten;
};

// Parses a request line (with or without its line end). Fails for a line without method or
// target, a non-CONNECT target without "//" or without "/" after the host, an empty host and
// a port outside 1..65535. Only the leading "scheme://host[:port]" of the target is removed.
std::optional<ProxyRequestLine> ParseProxyRequestLine(std::string_view line);

// Turns "Proxy-Connection:<rest>" (any case) into "Connection:<rest>"; other lines unchanged.
std::string RewriteProxyConnection(std::string_view line);

// What a header line tells about the request body.
struct BodyHeader {
  enum Kind { kNone, kContentLength, kChunked, kInvalid } kind = kNone;
  int64_t length = 0;
};
// Looks at one header line: "Content-Length:" with a decimal value, "Transfer-Encoding:"
// naming chunked as its last coding. An unusable Content-Length value (empty, signs,
// non-digits, overflow) and a Transfer-Encoding without final chunked are kInvalid.
BodyHeader ReadBodyHeader(std::string_view line);

}  // namespace corvane
