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
//
// The requests and answers are in http_message.h, the WebSocket side in websocket_session.h;
// this file is the listener, TLS, the connection threads and the routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "standin/core/certificates.h"
#include "standin/core/http_message.h"
#include "standin/core/websocket_session.h"

namespace corvane::standin {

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

}  // namespace corvane::standin
