#include "lan/proxy_request.h"

#include "platform/ascii.h"

namespace corvane {
namespace {

// A header value without the blanks before it (space, tab) and the blanks and line end after
// it. A CR or LF before the value is not trimmed: it makes the value invalid.
std::string_view TrimHeaderValue(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

// "host[:port]" into host and port; the port must be 1..65535 when given.
bool SplitHostPort(std::string_view authority, int default_port, std::string& host, int& port) {
  port = default_port;
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
    if (digits.empty() || digits.size() > 5) return false;
    long value = 0;
    for (char c : digits) {
      if (!IsAsciiDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<int>(value);
  }
  if (authority.empty()) return false;
  host = std::string(authority);
  return true;
}

}  // namespace

std::optional<ProxyRequestLine> ParseProxyRequestLine(std::string_view line) {
  // The line goes on with the "\r\n" the line reader gives every line, whatever ended it.
  constexpr std::string_view line_end = "\r\n";
  line = line.substr(0, line.find_first_of("\r\n"));

  const size_t first = line.find(' ');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view target = line.substr(first + 1, second - first - 1);

  ProxyRequestLine out;
  out.method = std::string(line.substr(0, first));
  if (EqualsIgnoreAsciiCase(out.method, "CONNECT")) {
    out.is_connect = true;
    if (!SplitHostPort(target, 443, out.host, out.port)) return std::nullopt;
    out.rewritten = std::string(line);
    out.rewritten += line_end;
    return out;
  }

  // Absolute form: [scheme:]//host[:port]/path. The "//" must come before any "/", so that an
  // origin-form path such as "/a//b" is not read as a host.
  const size_t slashes = target.find("//");
  if (slashes == std::string_view::npos ||
      target.substr(0, slashes).find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  const size_t path = target.find('/', slashes + 2);
  if (path == std::string_view::npos) return std::nullopt;
  if (!SplitHostPort(target.substr(slashes + 2, path - slashes - 2), 80, out.host, out.port)) {
    return std::nullopt;
  }
  // Only the leading prefix goes: the same URL inside the query stays as the client sent it.
  out.rewritten = std::string(line.substr(0, first + 1));
  out.rewritten += target.substr(path);
  out.rewritten += line.substr(second);
  out.rewritten += line_end;
  return out;
}

std::string RewriteProxyConnection(std::string_view line) {
  constexpr std::string_view kProxyConnection = "Proxy-Connection:";
  if (!StartsWithIgnoreAsciiCase(line, kProxyConnection)) return std::string(line);
  std::string out = "Connection:";
  out += line.substr(kProxyConnection.size());
  return out;
}

BodyHeader ReadBodyHeader(std::string_view line) {
  constexpr std::string_view kContentLength = "Content-Length:";
  constexpr std::string_view kTransferEncoding = "Transfer-Encoding:";
  BodyHeader out;
  if (StartsWithIgnoreAsciiCase(line, kContentLength)) {
    std::string_view value = TrimHeaderValue(line.substr(kContentLength.size()));
    out.kind = BodyHeader::kContentLength;
    if (value.empty() || value.size() > 18) {
      out.kind = BodyHeader::kInvalid;
      return out;
    }
    for (char c : value) {
      if (!IsAsciiDigit(c)) {
        out.kind = BodyHeader::kInvalid;
        break;
      }
      out.length = out.length * 10 + (c - '0');
    }
    if (out.kind == BodyHeader::kInvalid) out.length = 0;
  } else if (StartsWithIgnoreAsciiCase(line, kTransferEncoding)) {
    std::string_view value = TrimHeaderValue(line.substr(kTransferEncoding.size()));
    // "chunked" must be the last coding; with any other last coding the body has no length
    // anybody could agree on.
    const size_t comma = value.rfind(',');
    if (comma != std::string_view::npos) value = TrimHeaderValue(value.substr(comma + 1));
    out.kind =
        EqualsIgnoreAsciiCase(value, "chunked") ? BodyHeader::kChunked : BodyHeader::kInvalid;
  }
  return out;
}

}  // namespace corvane
