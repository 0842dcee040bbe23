/*
 * Runs the listener and the request loop of each connection. Start loads the TLS certificate and
 * key, binds, and starts two threads: one runs the io_context, which only WebSocket sessions use,
 * and one runs AcceptLoop. AcceptLoop gives each accepted socket its own thread in connections_;
 * that thread does the TLS handshake and then loops in ServeHttp: parse, Dispatch over the route
 * tables, WriteResponse. A connection that upgrades leaves its thread and carries on as a session
 * on the io thread, tracked in websocket_sessions_. Finished threads queue their id in finished_
 * for the accept thread to join, and Stop unblocks and joins everything in a fixed order.
 */
#include "standin/core/https_server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/ascii.h"
#include "standin/core/websocket_upgrade.h"

namespace corvane::standin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Makes an owned copy of a Beast view, because the parser that holds the bytes is replaced for
// each request.
std::string ToString(beast::string_view sv) { return std::string(sv.data(), sv.size()); }

// One registered handler. The method is compared as exact text, and MethodMatches also accepts "*"
// as any method.
struct Route {
  std::string method;
  std::string path;  // exact path or prefix
  HttpHandler handler;
};

bool MethodMatches(const std::string& route_method, const std::string& method) {
  return route_method == "*" || route_method == method;
}

}  // namespace

// Only tls, port and the two file paths are set; the bind address and the size limits keep their
// defaults.
HttpsServerOptions HttpsServerOptions::Tls(const CertificatePaths& certs, uint16_t port) {
  HttpsServerOptions options;
  options.tls = true;
  options.port = port;
  options.cert_file = certs.server_cert;
  options.key_file = certs.server_key;
  return options;
}

// ---------------------------------------------------------------------------------------------

class CHttpsServer::Impl {
 public:
  explicit Impl(HttpsServerOptions options) : options_(std::move(options)) {}
  // Stop returns at once when it already ran, so the owner's destructor calling Stop first does no
  // harm.
  ~Impl() { Stop(); }

  bool Start(std::string* error);
  void Stop();
  HttpResponse Dispatch(const HttpRequest& request);

  HttpsServerOptions options_;
  uint16_t port_ = 0;
  // Incremented for each dispatched request and each accepted upgrade; the error answers that
  // ServeHttp writes itself are not counted.
  std::atomic<uint64_t> request_count_{0};

  std::mutex routes_mu_;
  std::vector<Route> exact_;     // guarded by routes_mu_
  std::vector<Route> prefixes_;  // guarded by routes_mu_
  HttpHandler any_;              // guarded by routes_mu_
  // Keyed by exact path. Each handler is shared, so an open session keeps its handler when the
  // path is registered again.
  std::map<std::string, std::shared_ptr<const WebSocketHandler>> websockets_;  // routes_mu_

 private:
  struct ConnectionSlot {
    std::thread thread;
    int fd = -1;  // the socket while its thread serves it; -1 once it is handed on or closed
  };
  template <typename Stream>
  void ServeHttp(Stream& stream, uint64_t id, const std::string& remote, const std::string& sni);
  template <typename Stream>
  bool WriteResponse(Stream& stream, const HttpResponse& response, bool keep_alive, bool head_only);
  template <typename Stream>
  void StartWebSocket(Stream&& stream, http::request<http::string_body> upgrade,
                      HttpRequest request, std::shared_ptr<const WebSocketHandler> handler);
  void AcceptLoop();
  void ServeConnection(tcp::socket socket, uint64_t id);
  void ReapFinished();
  void ForgetFd(uint64_t id);
  // Waits `delay` or until Stop; false when stopping.
  bool Pause(std::chrono::milliseconds delay);

 public:
  void RemoveWebSocket(const std::shared_ptr<WebSocketConnection>& session);

  net::io_context io_;
  // Keeps io_.run from returning while no WebSocket session has work; Stop resets it so the io
  // thread can end.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::unique_ptr<ssl::context> ssl_ctx_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread accept_thread_;
  std::thread io_thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  // Used for both connection ids and WebSocket session ids, so every id is handed out once.
  std::atomic<uint64_t> next_id_{1};

  std::mutex mu_;
  std::condition_variable stop_cv_;                 // signalled with mu_ when stopping
  std::map<uint64_t, ConnectionSlot> connections_;  // guarded by mu_
  // Ids whose threads have returned from ServeConnection and are waiting for ReapFinished to join
  // them.
  std::vector<uint64_t> finished_;                  // guarded by mu_
  std::set<std::shared_ptr<WebSocketConnection>> websocket_sessions_;  // guarded by mu_
};

bool CHttpsServer::Impl::Start(std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  // Start runs once per object: the flag stays set even when a later step fails, so a second call
  // reports "already started".
  if (started_.exchange(true)) {
    *error = "already started";
    return false;
  }
  beast::error_code ec;
  if (options_.tls) {
    ssl_ctx_ = std::make_unique<ssl::context>(ssl::context::tls_server);
    // SSL 2 and 3 and TLS 1.0 and 1.1 are refused, leaving TLS 1.2 and later.
    ssl_ctx_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    ssl_ctx_->use_certificate_chain_file(options_.cert_file.string(), ec);
    if (ec) {
      *error = "cannot load " + options_.cert_file.string() + ": " + ec.message();
      return false;
    }
    ssl_ctx_->use_private_key_file(options_.key_file.string(), ssl::context::pem, ec);
    if (ec) {
      *error = "cannot load " + options_.key_file.string() + ": " + ec.message();
      return false;
    }
    // Keeps the client's server name so SSL_get_servername reports it after the handshake.
    SSL_CTX_set_tlsext_servername_callback(
        ssl_ctx_->native_handle(), +[](SSL*, int*, void*) -> int { return SSL_TLSEXT_ERR_OK; });
  }
  auto address = net::ip::make_address(options_.bind_address, ec);
  if (ec) {
    *error = "bad bind address \"" + options_.bind_address + "\": " + ec.message();
    return false;
  }
  acceptor_ = std::make_unique<tcp::acceptor>(io_);
  tcp::endpoint endpoint(address, options_.port);
  acceptor_->open(endpoint.protocol(), ec);
  // reuse_address lets a fixed port be bound again while an earlier socket on it is still in
  // TIME_WAIT.
  if (!ec) acceptor_->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(endpoint, ec);
  if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + options_.bind_address + ":" + std::to_string(options_.port) +
             ": " + ec.message();
    // The acceptor is dropped, so Stop finds no listener to shut down.
    acceptor_.reset();
    return false;
  }
  // The port is read back from the socket, so a requested port of 0 reports the port the system
  // picked.
  port_ = acceptor_->local_endpoint().port();
  work_.emplace(net::make_work_guard(io_));
  io_thread_ = std::thread([this] { io_.run(); });
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void CHttpsServer::Impl::Stop() {
  // Runs only once and only after Start; any other call returns at once.
  if (!started_ || stopping_.exchange(true)) return;
  {
    // Notifying while holding mu_ means a Pause that has just checked stopping_ cannot miss the
    // wakeup.
    std::lock_guard lock(mu_);
    stop_cv_.notify_all();
  }
  // Shutting down the listening socket makes the blocking accept in AcceptLoop return, and
  // AcceptLoop then sees stopping_.
  if (acceptor_) ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
  // The accept thread is joined first, so no new connection slot can appear while the others are
  // being shut down.
  if (accept_thread_.joinable()) accept_thread_.join();
  // Unblock every connection thread, then wait for all of them.
  std::map<uint64_t, ConnectionSlot> connections;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, slot] : connections_) {
      // Only slots that still own their socket are shut down; -1 marks a socket already closed or
      // handed to a WebSocket session, whose number may have been reused.
      if (slot.fd >= 0) ::shutdown(slot.fd, SHUT_RDWR);
    }
    // The threads are joined outside mu_, because each one locks mu_ in ForgetFd and again when it
    // queues its id in finished_.
    connections.swap(connections_);
  }
  for (auto& [id, slot] : connections) {
    if (slot.thread.joinable()) slot.thread.join();
  }
  // Every upgrade happens on a connection thread, so with all of those joined this set holds every
  // session. It is copied so it can be walked without mu_ while sessions remove themselves on the
  // io thread.
  std::set<std::shared_ptr<WebSocketConnection>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions = websocket_sessions_;
  }
  for (const auto& session : sessions) session->Drop();
  // With the work guard gone, io_.run returns once no posted cut or failing session operation is
  // left.
  work_.reset();
  if (io_thread_.joinable()) io_thread_.join();
  {
    std::lock_guard lock(mu_);
    // Releases the server's references to any session that did not remove itself.
    websocket_sessions_.clear();
  }
  beast::error_code ec;
  if (acceptor_) acceptor_->close(ec);
}

void CHttpsServer::Impl::RemoveWebSocket(const std::shared_ptr<WebSocketConnection>& session) {
  std::lock_guard lock(mu_);
  websocket_sessions_.erase(session);
}

// Returns true after the full delay and false as soon as stopping_ is set; when it is already set,
// it returns without waiting.
bool CHttpsServer::Impl::Pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

// Called only by the accept thread after each accept, so threads of finished connections are
// joined while the server runs. Threads are moved out under mu_ and joined after unlocking, and
// ids without a slot are skipped.
void CHttpsServer::Impl::ReapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (uint64_t id : finished_) {
      auto it = connections_.find(id);
      if (it == connections_.end()) continue;
      done.push_back(std::move(it->second.thread));
      connections_.erase(it);
    }
    finished_.clear();
  }
  for (auto& thread : done) {
    if (thread.joinable()) thread.join();
  }
}

// Called before the socket is closed or moved away, so Stop never shuts down a descriptor number
// the system may have given to something else.
void CHttpsServer::Impl::ForgetFd(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(id);
  if (it != connections_.end()) it->second.fd = -1;
}

void CHttpsServer::Impl::AcceptLoop() {
  while (!stopping_) {
    tcp::socket socket(io_);
    beast::error_code ec;
    acceptor_->accept(socket, ec);
    // A shutdown from Stop wakes accept with an error; this check keeps that error from being
    // retried or served.
    if (stopping_) break;
    // Reaping happens only when accept returns, so finished threads wait for the next connection
    // or error.
    ReapFinished();
    if (ec) {
      // Out of descriptors or a connection reset before accept: try again shortly.
      Pause(std::chrono::milliseconds(10));
      continue;
    }
    uint64_t id = next_id_++;
    // mu_ is held while the slot is filled and its thread created. ServeConnection therefore
    // cannot queue its id, and Stop cannot take the map, before slot.thread is set.
    std::lock_guard lock(mu_);
    if (stopping_) break;
    ConnectionSlot& slot = connections_[id];
    // The raw descriptor lets Stop unblock this connection's reads with shutdown from another
    // thread.
    slot.fd = socket.native_handle();
    slot.thread = std::thread(
        [this, id, s = std::move(socket)]() mutable { ServeConnection(std::move(s), id); });
  }
}

void CHttpsServer::Impl::ServeConnection(tcp::socket socket, uint64_t id) {
  beast::error_code ec;
  std::string remote = socket.remote_endpoint(ec).address().to_string();
  // Nagle is turned off so the small writes of headers and chunks go out at once.
  socket.set_option(tcp::no_delay(true), ec);
  if (options_.tls) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), *ssl_ctx_);
    // After a failed handshake nothing is served, and the socket closes when stream goes out of
    // scope.
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) {
      const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      // The server name is lower-cased so it compares directly with HttpRequest::host, which is
      // also lower case.
      ServeHttp(stream, id, remote, sni != nullptr ? ToLowerAscii(sni) : std::string());
    }
    // Called while stream still owns the socket, before its destructor closes it.
    ForgetFd(id);
  } else {
    ServeHttp(socket, id, remote, "");
    ForgetFd(id);
  }
  std::lock_guard lock(mu_);
  // This is the thread's last use of mu_; the accept thread joins the thread after its next
  // accept.
  finished_.push_back(id);
}

// The handler is copied under routes_mu_ and called after the lock is released, so a handler may
// register routes and a slow handler does not hold up lookups on other connections.
HttpResponse CHttpsServer::Impl::Dispatch(const HttpRequest& request) {
  HttpHandler handler;
  bool path_known = false;
  {
    std::lock_guard lock(routes_mu_);
    for (const Route& route : exact_) {
      if (route.path != request.path) continue;
      // A path match with the wrong method is remembered, so the request gets 405 instead of
      // falling through to the catch-all.
      path_known = true;
      if (MethodMatches(route.method, request.method)) {
        handler = route.handler;
        break;
      }
    }
    if (!handler) {
      size_t best = 0;
      for (const Route& route : prefixes_) {
        // compare returns nonzero when the path is shorter than the prefix, and an empty prefix
        // matches every path.
        if (request.path.compare(0, route.path.size(), route.path) != 0) continue;
        path_known = true;
        // With prefixes "/a" and "/a/b" and the path "/a/b/c", both match and "/a/b" wins with
        // size 4 over 2. Among equal sizes the route registered later wins, because of >=.
        if (MethodMatches(route.method, request.method) && route.path.size() >= best) {
          best = route.path.size();
          handler = route.handler;
        }
      }
    }
    // 405 comes before the catch-all: a path known only for other methods never reaches any_.
    if (!handler && path_known) return HttpResponse::Text(405, "method not allowed\n");
    if (!handler) handler = any_;
  }
  if (!handler) return HttpResponse::Text(404, "not found\n");
  try {
    return handler(request);
  } catch (const std::exception& e) {
    // Only exceptions derived from std::exception become a 500, which carries what().
    return HttpResponse::Text(500, std::string("handler failed: ") + e.what() + "\n");
  }
}

template <typename Stream>
void CHttpsServer::Impl::ServeHttp(Stream& stream, uint64_t id, const std::string& remote,
                                   const std::string& sni) {
  // Kept across requests, so bytes the client has already sent for its next request stay
  // available.
  beast::flat_buffer buffer;
  for (;;) {
    // Each request gets a fresh parser, so the limits apply to each request separately.
    http::request_parser<http::string_body> parser;
    parser.body_limit(options_.max_body_size);
    parser.header_limit(static_cast<std::uint32_t>(options_.max_header_size));
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    // When is_done is already true, the header announced no body.
    if (!ec && !parser.is_done()) {
      // A client that waits for "100 Continue" before its body would otherwise stall.
      auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        // A failed write here skips the body read and lands in the generic error branch.
        net::write(stream, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      }
      if (!ec) http::read(stream, buffer, parser, ec);
    }
    // The limit answers go out with keep_alive false, which adds Connection: close, and the loop
    // then ends with the orderly shutdown.
    if (ec == http::error::body_limit) {
      WriteResponse(stream, HttpResponse::Text(413, "request body too large\n"), false, false);
      break;
    }
    if (ec == http::error::header_limit) {
      WriteResponse(stream, HttpResponse::Text(431, "request header too large\n"), false, false);
      break;
    }
    if (ec) {
      // No 400 is sent for a clean close between requests, for a connection that sent nothing, or
      // for reads cut by Stop.
      if (ec != http::error::end_of_stream && parser.got_some() && !stopping_) {
        WriteResponse(stream, HttpResponse::Text(400, "bad request\n"), false, false);
      }
      break;
    }
    auto& msg = parser.get();
    HeaderList headers;
    for (const auto& field : msg) {
      headers.emplace_back(ToString(field.name_string()), ToString(field.value()));
    }
    // Header names and values are copied byte for byte in arrival order; repeated headers stay
    // separate entries.
    HttpRequest request = MakeHttpRequest(ToString(msg.method_string()), ToString(msg.target()),
                                          std::move(headers), msg.body(), sni, remote);

    // Upgrade requests never reach the HTTP routes. Only the exact path is looked up in
    // websockets_, whatever the method.
    if (websocket::is_upgrade(msg)) {
      std::shared_ptr<const WebSocketHandler> handler;
      {
        std::lock_guard lock(routes_mu_);
        auto it = websockets_.find(request.path);
        if (it != websockets_.end()) handler = it->second;
      }
      if (!handler) {
        WriteResponse(stream, HttpResponse::Text(404, "no websocket here\n"), false, false);
        break;
      }
      // accept is optional; without it every upgrade on the path is taken.
      if (handler->accept && !handler->accept(request)) {
        WriteResponse(stream, HttpResponse::Text(403, "refused\n"), false, false);
        break;
      }
      ++request_count_;
      // The fd is forgotten before the stream moves into the session, so Stop's shutdown loop
      // leaves the session's socket to Drop.
      ForgetFd(id);
      // parser.release hands over the upgrade request, which the session answers with its
      // handshake. Returning skips the orderly shutdown below, which must not touch a stream the
      // session now uses.
      StartWebSocket(std::move(stream), parser.release(), std::move(request), handler);
      return;
    }

    HttpResponse response = Dispatch(request);
    ++request_count_;
    // msg.keep_alive() reflects the HTTP version and the Connection header; the response can only
    // turn it off.
    bool keep_alive = response.KeepsConnection(msg.keep_alive());
    // HEAD is detected by exact method text. When this returns false, WriteResponse has already
    // shut both directions, so the orderly close is skipped.
    if (!WriteResponse(stream, response, keep_alive, request.method == "HEAD")) return;
    if (!keep_alive) break;
  }
  // Orderly end: TLS close_notify (not waiting for the peer's), then FIN.
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    SSL_shutdown(stream.native_handle());
  }
  beast::error_code ec;
  // Only the sending side is shut here; the socket itself closes when the stream is destroyed in
  // ServeConnection.
  beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ec);
}

template <typename Stream>
bool CHttpsServer::Impl::WriteResponse(Stream& stream, const HttpResponse& response,
                                       bool keep_alive, bool head_only) {
  // When Stop interrupts the delay, nothing is written and the caller treats the answer as failed.
  if (response.delay.count() > 0 && !Pause(response.delay)) return false;
  bool sent = WriteHttpResponse(response, keep_alive, head_only, [&](std::string_view bytes) {
    beast::error_code ec;
    // net::write blocks until every byte is sent or an error occurs, so each ByteWriter call is a
    // complete write.
    net::write(stream, net::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  });
  if (!sent) {
    beast::error_code ignored;
    // Both directions are shut, so a cut or raw answer ends the connection at once, without a TLS
    // close.
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
  }
  return sent;
}

template <typename Stream>
void CHttpsServer::Impl::StartWebSocket(Stream&& stream, http::request<http::string_body> upgrade,
                                        HttpRequest request,
                                        std::shared_ptr<const WebSocketHandler> handler) {
  WebSocketSessionStart start;
  // The session runs on io_, the single thread started in Start, not on this connection thread.
  start.io = &io_;
  start.upgrade = std::move(upgrade);
  start.request = std::move(request);
  start.handler = std::move(handler);
  start.id = next_id_++;
  // The session calls this from the io thread when it ends, which drops the server's reference to
  // it.
  start.on_finish = [this](const std::shared_ptr<WebSocketConnection>& s) { RemoveWebSocket(s); };
  // Registered before its first step can run on the io thread, so its end always finds it.
  std::lock_guard lock(mu_);
  // During Stop the upgrade is abandoned; the stream stays with the caller and closes when
  // ServeConnection returns.
  if (stopping_) return;
  websocket_sessions_.insert(StartWebSocketSession(std::move(stream), std::move(start)));
}

// ---------------------------------------------------------------------------------------------

CHttpsServer::CHttpsServer(HttpsServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Impl's destructor calls Stop again, and that call returns at once.
CHttpsServer::~CHttpsServer() { impl_->Stop(); }

// Replacing needs the same method text: "GET" and "*" on one path are two routes, and in Dispatch
// the first registered one that matches wins.
void CHttpsServer::Handle(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->routes_mu_);
  for (Route& route : impl_->exact_) {
    if (route.method == method && route.path == path) {
      route.handler = std::move(handler);
      return;
    }
  }
  impl_->exact_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void CHttpsServer::HandlePrefix(std::string method, std::string prefix, HttpHandler handler) {
  std::lock_guard lock(impl_->routes_mu_);
  for (Route& route : impl_->prefixes_) {
    if (route.method == method && route.path == prefix) {
      route.handler = std::move(handler);
      return;
    }
  }
  impl_->prefixes_.push_back({std::move(method), std::move(prefix), std::move(handler)});
}

void CHttpsServer::HandleAny(HttpHandler handler) {
  std::lock_guard lock(impl_->routes_mu_);
  impl_->any_ = std::move(handler);
}

// Only the path is the key. A new registration replaces the handler for new upgrades, while open
// sessions keep the one they started with.
void CHttpsServer::HandleWebSocket(std::string path, WebSocketHandler handler) {
  std::lock_guard lock(impl_->routes_mu_);
  impl_->websockets_[std::move(path)] =
      std::make_shared<const WebSocketHandler>(std::move(handler));
}

bool CHttpsServer::Start(std::string* error) { return impl_->Start(error); }
void CHttpsServer::Stop() { impl_->Stop(); }
uint16_t CHttpsServer::port() const { return impl_->port_; }
bool CHttpsServer::tls() const { return impl_->options_.tls; }
uint64_t CHttpsServer::request_count() const { return impl_->request_count_; }

// Before Start, port() is 0, and so is the port in the URL.
std::string CHttpsServer::BaseUrl(const std::string& host) const {
  return std::string(tls() ? "https://" : "http://") + host + ":" + std::to_string(port());
}

}  // namespace corvane::standin
