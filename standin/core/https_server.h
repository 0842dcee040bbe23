// A small HTTPS / HTTP / WSS server for the cloud stand-in and for tests that need a real peer.
//
// It listens on one address and port, answers every connection on its own thread, and hands
// each parsed request to a handler picked by method and path. The handler's answer is written
// by hand, so a test can also produce answers a well-behaved server never sends: no
// Content-Length (body ends at close), chunked, a connection cut mid-body, a delay before the
// answer, or raw bytes. WebSocket upgrades on a registered path are accepted and served
// asynchronously; every message goes out as one unfragmented frame.
//
// Usage (in a test, certificates made in a temp folder and trusted through the CA file):
//
//   #include "standin/core/certificates.h"
//   #include "standin/core/https_server.h"
//
//   corvane::testing::TempDir dir;
//   std::string error;
//   auto certs = corvane::standin::EnsureCertificates(dir.path(), "vaz.test", &error);
//   ASSERT_TRUE(certs) << error;
//   corvane::standin::CHttpsServer server(corvane::standin::HttpsServerOptions::Tls(*certs));
//   server.Handle("GET", "/hello", [](const corvane::standin::HttpRequest& req) {
//     return corvane::standin::HttpResponse::Text(200, "hi " + req.QueryParam("name"));
//   });
//   server.HandleAny([](const corvane::standin::HttpRequest&) {
//     return corvane::standin::HttpResponse::Text(404, "nothing here");
//   });
//   ASSERT_TRUE(server.Start(&error)) << error;
//   // Ask for https://api.vaz.test:<server.port()>/hello?name=x with the connection sent to
//   // 127.0.0.1 (curl: CURLOPT_CONNECT_TO "::127.0.0.1:<port>", CURLOPT_CAINFO certs->ca_cert).
//
// WebSocket (e.g. a relay that answers a login and pushes a command later from the test):
//
//   corvane::standin::WebSocketHandler ws;
//   ws.on_message = [](const std::shared_ptr<corvane::standin::WebSocketConnection>& c,
//                      const std::string& text) { c->Send("{\"status\":\"success\"}"); };
//   ws.on_open = [&](const auto& c) { connection = c; };  // keep it to Send/Ping/Drop later
//   server.HandleWebSocket("/wss", ws);
//
// Plain HTTP: HttpsServerOptions{} (tls = false). Stop() (or the destructor) closes the
// listener and every open connection and joins all threads; handlers must not block forever.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "standin/core/certificates.h"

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
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// One accepted WebSocket connection. Send and Close may be called from any thread, any time;
// after the connection ended they do nothing and Send returns false.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Queues `message` as one text frame (binary when `binary`), never fragmented.
  virtual bool Send(std::string message, bool binary = false) = 0;
  // Queues a ping control frame (the peer must answer with a pong, see on_control).
  virtual bool Ping(std::string payload = "") = 0;
  // Queues bytes written as they are, outside the WebSocket framing, in order with the frames
  // queued before and after (for peers that must cope with odd frames: no FIN, bad opcodes).
  virtual bool SendRaw(std::string bytes) = 0;
  // Sends a close frame and ends the connection.
  virtual void Close() = 0;
  // Cuts the TCP connection without a close frame (a dropped relay).
  virtual void Drop() = 0;
  virtual bool IsOpen() const = 0;
  // The upgrade request (headers, query, SNI).
  virtual const HttpRequest& request() const = 0;
  // A number unique within the server, for logs and tables.
  virtual uint64_t id() const = 0;
};

// Callbacks of one WebSocket path. They run on the server's WebSocket thread: keep them short
// and never wait in them for another connection's traffic.
struct WebSocketHandler {
  // Return false to refuse the upgrade (the client gets 403).
  std::function<bool(const HttpRequest&)> accept;
  std::function<void(const std::shared_ptr<WebSocketConnection>&)> on_open;
  std::function<void(const std::shared_ptr<WebSocketConnection>&, const std::string& message)>
      on_message;
  std::function<void(const std::shared_ptr<WebSocketConnection>&)> on_close;
  // Control frames from the peer: kind "ping", "pong" or "close" with the payload. Pings are
  // answered by the server itself.
  std::function<void(const std::shared_ptr<WebSocketConnection>&, const std::string& kind,
                     const std::string& payload)>
      on_control;
  // A larger message closes the connection (close code 1009).
  size_t max_message_size = 1024 * 1024;
};

struct HttpsServerOptions {
  std::string bind_address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port, see CHttpsServer::port()
  bool tls = false;
  std::filesystem::path cert_file;  // PEM chain (leaf first), needed when tls
  std::filesystem::path key_file;   // PEM private key, needed when tls
  size_t max_body_size = 256 * 1024 * 1024;
  size_t max_header_size = 64 * 1024;

  static HttpsServerOptions Tls(const CertificatePaths& certs, uint16_t port = 0);
};

class CHttpsServer {
 public:
  explicit CHttpsServer(HttpsServerOptions options);
  ~CHttpsServer();
  CHttpsServer(const CHttpsServer&) = delete;
  CHttpsServer& operator=(const CHttpsServer&) = delete;

  // Routes, looked up in this order: exact path, then the longest matching prefix (both with a
  // matching method; "*" matches any), then 405 when the path has routes only for other
  // methods, then the catch-all, else 404. A handler that throws gives 500. Registering is
  // safe while running; a later route for the same method and path replaces the earlier one.
  void Handle(std::string method, std::string path, HttpHandler handler);
  void HandlePrefix(std::string method, std::string prefix, HttpHandler handler);
  void HandleAny(HttpHandler handler);
  void HandleWebSocket(std::string path, WebSocketHandler handler);

  // Binds, listens and starts serving in background threads. False with a text on failure.
  bool Start(std::string* error);
  void Stop();

  uint16_t port() const;
  bool tls() const;
  // "https://<host>:<port>" or "http://…".
  std::string BaseUrl(const std::string& host = "127.0.0.1") const;
  // Requests answered so far (handy to wait on in tests).
  uint64_t request_count() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// "OK", "Not Found", …; "Unknown" for codes without a text.
std::string_view StatusText(int status);
// Percent- and '+'-decoding of one query component.
std::string UrlDecode(std::string_view text);
std::string UrlEncode(std::string_view text);

}  // namespace corvane::standin
