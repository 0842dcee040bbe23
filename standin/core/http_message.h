// HTTP/1.1 messages of the stand-in's server: the request a handler sees, the answer it returns,
// and how that answer goes onto the wire.
//
// The server's connection loop reads a request with Boost.Beast's parser (limits on header and
// body size, chunked bodies joined) and hands the parts to MakeHttpRequest. WriteHttpResponse
// writes an answer the way the handler asked for it, including the ones a well-behaved server
// never sends (no length, a cut mid-body, raw bytes), so clients can be tested against them:
//
//   HTTP/1.1 <status> <reason>\r\n
//   <handler's headers, in order>\r\n
//   Content-Length: n\r\n            kContentLength, unless the handler set one
//   Transfer-Encoding: chunked\r\n   kChunked, unless the handler set one
//   Connection: close\r\n            when the connection ends after this answer
//   \r\n
//   <body>                           kChunked: "<hex size>\r\n<bytes>\r\n" … "0\r\n\r\n"
//
// Nothing here touches a socket: the writer gets a function that sends bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::standin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as received. Strings are bytes as sent; `path` and `query` are not decoded.
struct HttpRequest {
  std::string method;          // "GET", "POST", … as sent
  std::string target;          // "/a/b?x=1"
  std::string path;            // "/a/b"
  std::string query;           // "x=1" (empty without '?')
  HeaderList headers;          // in order received
  std::string body;            // whole body (chunked bodies are joined)
  std::string host;            // Host header without port, lower case
  std::string sni;             // TLS server name the client sent (empty in plain mode)
  std::string remote_address;  // "127.0.0.1"

  // First header with this name (ASCII case-insensitive), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First query parameter with this name, percent- and '+'-decoded, or "" when absent.
  std::string QueryParam(std::string_view name) const;
  bool HasQueryParam(std::string_view name) const;
};

// The answer a handler returns. Defaults give a normal answer with Content-Length.
struct HttpResponse {
  enum class Framing {
    kContentLength,  // Content-Length: <body size> (added unless the handler set one itself)
    kChunked,        // Transfer-Encoding: chunked, body in chunks of `chunk_size`
    kUntilClose,     // no length at all: the body ends when the connection closes
  };

  int status = 200;
  std::string reason;  // empty: the standard text for `status`
  HeaderList headers;
  std::string body;
  Framing framing = Framing::kContentLength;
  size_t chunk_size = 16 * 1024;
  // Wait this long before writing anything (a slow peer).
  std::chrono::milliseconds delay{0};
  // Cut the connection (no TLS close) after this many body bytes have gone out.
  std::optional<size_t> abort_after_body_bytes;
  // Close the connection after this answer even if the client asked to keep it.
  bool close = false;
  // When set, exactly these bytes are written instead of status line, headers and body
  // (for malformed answers); the connection closes afterwards.
  std::optional<std::string> raw;

  static HttpResponse Text(int status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
  static HttpResponse Json(int status, std::string body);
  static HttpResponse Xml(int status, std::string body);

  HttpResponse& SetHeader(std::string name, std::string value);  // replaces a same-named one

  // Whether the connection can carry another request after this answer, given whether the
  // client asked to keep it: never after a raw, cut or until-close answer.
  bool KeepsConnection(bool client_keeps_alive) const;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// The request a handler sees, from the parts the parser read: the target split into path and
// query at the first '?', the host taken from the Host header (port dropped, lower case).
HttpRequest MakeHttpRequest(std::string method, std::string target, HeaderList headers,
                            std::string body, std::string sni, std::string remote_address);

// Sends bytes on the connection; false when the connection failed.
using ByteWriter = std::function<bool(std::string_view bytes)>;

// Writes `response` (without its `delay`, which the caller waits out) through `write`. With
// `head_only` (an answer to HEAD) only the status line and headers go out. `keep_alive` is
// what KeepsConnection said; without it "Connection: close" is added unless the handler set a
// Connection header. True when the answer went out whole and the connection may carry the
// next request or be closed in order; false when the caller must cut the connection now (a
// write failed, a raw answer was sent, or the answer asked to be cut mid-body).
bool WriteHttpResponse(const HttpResponse& response, bool keep_alive, bool head_only,
                       const ByteWriter& write);

// "OK", "Not Found", …; "Unknown" for codes without a text.
std::string_view StatusText(int status);
// Percent- and '+'-decoding of one query component.
std::string UrlDecode(std::string_view text);
std::string UrlEncode(std::string_view text);

}  // namespace corvane::standin
