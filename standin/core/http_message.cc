#include "standin/core/http_message.h"

#include <algorithm>
#include <cstdio>

#include "platform/ascii.h"

namespace corvane::standin {

namespace {

// "host", "host:443", "[::1]:443" -> host without port, lower case.
std::string HostWithoutPort(const std::string& value) {
  // A bracketed IPv6 literal keeps what lies between the brackets; without a closing ']' the whole
  // value is kept, lower-cased.
  if (!value.empty() && value[0] == '[') {
    size_t end = value.find(']');
    return ToLowerAscii(end == std::string::npos ? value : value.substr(1, end - 1));
  }
  size_t colon = value.find(':');
  // "Example.COM:8080" gives "example.com".
  return ToLowerAscii(colon == std::string::npos ? value : value.substr(0, colon));
}

// Calls `fn(name, value)` for each '&'-separated pair of a query, both still encoded.
template <typename Fn>
bool ForEachQueryPair(std::string_view query, Fn&& fn) {
  // A pair without '=' gets an empty value and "a=1&&b" yields an empty pair; returns true as soon
  // as fn does, and a trailing '&' ends the loop without an extra empty pair.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (fn(name, value)) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

// '+' becomes a space and "%XX" becomes one byte only when two hex digits follow; "a%2Fb+c" gives
// "a/b c", while a stray "%" or "%G1" is kept as written.
std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && AsciiHexValue(text[i + 1]) >= 0 &&
               AsciiHexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(AsciiHexValue(text[i + 1]) * 16 + AsciiHexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Only unreserved characters stay as they are; everything else, space included, becomes upper-case
// %XX, so "a b/" gives "a%20b%2F".
std::string UrlEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns the first header whose name matches in any case, and "" when none does; HasHeader tells
// an absent header from an empty one.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreAsciiCase(key, name)) return value;
  }
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (EqualsIgnoreAsciiCase(header.first, name)) return true;
  }
  return false;
}

// Keys are compared after decoding, so "a%62=1" matches "ab"; the first match wins and "" is
// returned when none does.
std::string HttpRequest::QueryParam(std::string_view name) const {
  std::string found;
  ForEachQueryPair(query, [&](std::string_view key, std::string_view value) {
    if (UrlDecode(key) != name) return false;
    found = UrlDecode(value);
    return true;
  });
  return found;
}

bool HttpRequest::HasQueryParam(std::string_view name) const {
  return ForEachQueryPair(
      query, [&](std::string_view key, std::string_view) { return UrlDecode(key) == name; });
}

HttpResponse HttpResponse::Text(int status, std::string body, std::string content_type) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers.emplace_back("Content-Type", std::move(content_type));
  return response;
}

HttpResponse HttpResponse::Json(int status, std::string body) {
  return Text(status, std::move(body), "application/json; charset=utf-8");
}

HttpResponse HttpResponse::Xml(int status, std::string body) {
  return Text(status, std::move(body), "text/xml; charset=utf-8");
}

// Removes every header of that name in any case before appending, so exactly one remains, last in
// order; returns *this for chaining.
HttpResponse& HttpResponse::SetHeader(std::string name, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    it = EqualsIgnoreAsciiCase(it->first, name) ? headers.erase(it) : it + 1;
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

bool HttpResponse::KeepsConnection(bool client_keeps_alive) const {
  // A raw, close-delimited or aborted response ends the connection even when the client asked to
  // keep it.
  return client_keeps_alive && !close && !raw && framing != Framing::kUntilClose &&
         !abort_after_body_bytes;
}

HttpRequest MakeHttpRequest(std::string method, std::string target, HeaderList headers,
                            std::string body, std::string sni, std::string remote_address) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  // The path is everything before the first '?'; the query stays empty when there is none.
  size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  request.headers = std::move(headers);
  request.body = std::move(body);
  // Must run after headers are moved in, since Header reads request.headers.
  request.host = HostWithoutPort(request.Header("Host"));
  request.sni = std::move(sni);
  request.remote_address = std::move(remote_address);
  return request;
}

bool WriteHttpResponse(const HttpResponse& response, bool keep_alive, bool head_only,
                       const ByteWriter& write) {
  // Raw bytes are sent with no status line or framing, and the result is false whatever the write
  // did, matching KeepsConnection.
  if (response.raw) {
    write(*response.raw);
    return false;
  }
  using Framing = HttpResponse::Framing;
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
  head += response.reason.empty() ? std::string(StatusText(response.status)) : response.reason;
  head += "\r\n";
  bool has_length = false, has_encoding = false, has_connection = false;
  for (const auto& [name, value] : response.headers) {
    // A Content-Length, Transfer-Encoding or Connection header set by the handler suppresses the
    // one this function would add.
    has_length = has_length || EqualsIgnoreAsciiCase(name, "Content-Length");
    has_encoding = has_encoding || EqualsIgnoreAsciiCase(name, "Transfer-Encoding");
    has_connection = has_connection || EqualsIgnoreAsciiCase(name, "Connection");
    head += name + ": " + value + "\r\n";
  }
  if (response.framing == Framing::kContentLength && !has_length) {
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  if (response.framing == Framing::kChunked && !has_encoding) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (!keep_alive && !has_connection) head += "Connection: close\r\n";
  head += "\r\n";
  if (!write(head)) return false;
  // For HEAD the head, including the full body's Content-Length, is sent without the body.
  if (head_only) return true;

  // With abort_after_body_bytes the body stops after that many bytes (all of it when the
  // limit is not below its size) and the connection is cut instead of ended in order.
  const bool aborts = response.abort_after_body_bytes.has_value();
  const size_t limit = std::min(response.abort_after_body_bytes.value_or(response.body.size()),
                                response.body.size());
  if (response.framing == Framing::kChunked) {
    // A chunk_size of 0 is treated as 1. Example: 10-byte body, step 4, limit 6 sends "4\r\n" with
    // 4 bytes and "\r\n", then "4\r\n" with only 2 bytes and no CRLF, and returns false without
    // the final chunk.
    size_t step = std::max<size_t>(response.chunk_size, 1);
    size_t sent = 0;
    while (sent < limit) {
      size_t n = std::min(step, response.body.size() - sent);
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      std::string chunk = size_line;
      size_t take = std::min(n, limit - sent);
      chunk.append(response.body, sent, take);
      if (take == n) chunk += "\r\n";
      if (!write(chunk)) return false;
      sent += take;
    }
    if (aborts) return false;
    return write("0\r\n\r\n");
  }
  // With Content-Length or close framing, an abort sends fewer bytes than the header announced and
  // returns false.
  if (!write(std::string_view(response.body).substr(0, limit))) return false;
  return !aborts;
}

}  // namespace corvane::standin
