#include "standin/core/https_server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace corvane::standin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

std::string ToString(beast::string_view sv) { return std::string(sv.data(), sv.size()); }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// "host", "host:443", "[::1]:443" -> host without port, lower case.
std::string HostWithoutPort(const std::string& value) {
  if (!value.empty() && value[0] == '[') {
    size_t end = value.find(']');
    return Lower(end == std::string::npos ? value : value.substr(1, end - 1));
  }
  size_t colon = value.find(':');
  return Lower(colon == std::string::npos ? value : value.substr(0, colon));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `fn(name, value)` for each '&'-separated pair of a query, both still encoded.
template <typename Fn>
bool ForEachQueryPair(std::string_view query, Fn&& fn) {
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

struct Route {
  std::string method;
  std::string path;  // exact path or prefix
  HttpHandler handler;
};

bool MethodMatches(const std::string& route_method, const std::string& method) {
  return route_method == "*" || route_method == method;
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

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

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

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (EqualsNoCase(header.first, name)) return true;
  }
  return false;
}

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

HttpResponse& HttpResponse::SetHeader(std::string name, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    it = EqualsNoCase(it->first, name) ? headers.erase(it) : it + 1;
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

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
  ~Impl() { Stop(); }

  bool Start(std::string* error);
  void Stop();
  HttpResponse Dispatch(const HttpRequest& request);

  HttpsServerOptions options_;
  uint16_t port_ = 0;
  std::atomic<uint64_t> request_count_{0};

  std::mutex routes_mu_;
  std::vector<Route> exact_;     // guarded by routes_mu_
  std::vector<Route> prefixes_;  // guarded by routes_mu_
  HttpHandler any_;              // guarded by routes_mu_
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
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::unique_ptr<ssl::context> ssl_ctx_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread accept_thread_;
  std::thread io_thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> next_id_{1};

  std::mutex mu_;
  std::condition_variable stop_cv_;                 // signalled with mu_ when stopping
  std::map<uint64_t, ConnectionSlot> connections_;  // guarded by mu_
  std::vector<uint64_t> finished_;                  // guarded by mu_
  std::set<std::shared_ptr<WebSocketConnection>> websocket_sessions_;  // guarded by mu_
};

// One WebSocket connection, served on the io thread. All members but open_ are touched only
// there; Send/Close/Drop post onto it.
template <typename Stream>
class WsSession : public WebSocketConnection,
                  public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  using FinishFn = std::function<void(const std::shared_ptr<WebSocketConnection>&)>;
  WsSession(net::io_context& io, FinishFn on_finish, Stream&& stream,
            http::request<http::string_body> upgrade, HttpRequest request,
            std::shared_ptr<const WebSocketHandler> handler, uint64_t id)
      : io_(io),
        on_finish_(std::move(on_finish)),
        ws_(std::move(stream)),
        upgrade_(std::move(upgrade)),
        request_(std::move(request)),
        handler_(std::move(handler)),
        id_(id) {}

  void Start() {
    ws_.auto_fragment(false);
    ws_.read_message_max(handler_->max_message_size);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "vaz-standin"); }));
    auto self = this->shared_from_this();
    net::post(io_, [self] {
      self->ws_.async_accept(self->upgrade_, [self](beast::error_code ec) { self->OnAccept(ec); });
    });
  }

  bool Send(std::string message, bool binary) override {
    return Queue({binary ? Outgoing::kBinary : Outgoing::kText, std::move(message)});
  }
  bool Ping(std::string payload) override { return Queue({Outgoing::kPing, std::move(payload)}); }
  bool SendRaw(std::string bytes) override { return Queue({Outgoing::kRaw, std::move(bytes)}); }

  void Close() override {
    auto self = this->shared_from_this();
    net::post(io_, [self] {
      if (!self->open_ || self->closing_) return;
      self->closing_ = true;
      if (self->queue_.empty()) self->DoClose();
    });
  }

  void Drop() override {
    auto self = this->shared_from_this();
    net::post(io_, [self] { self->Cut(); });
  }

  bool IsOpen() const override { return open_; }
  const HttpRequest& request() const override { return request_; }
  uint64_t id() const override { return id_; }

 private:
  struct Outgoing {
    enum Kind { kText, kBinary, kPing, kRaw } kind;
    std::string data;
  };

  bool Queue(Outgoing item) {
    if (!open_) return false;
    auto self = this->shared_from_this();
    net::post(io_, [self, item = std::move(item)]() mutable {
      if (!self->open_ || self->closing_) return;
      self->queue_.push_back(std::move(item));
      if (self->queue_.size() == 1) self->DoWrite();
    });
    return true;
  }

  void OnAccept(beast::error_code ec) {
    if (ec) return Finish(false);
    open_ = true;
    if (handler_->on_control) {
      std::weak_ptr<WsSession> weak = this->shared_from_this();
      ws_.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
        auto self = weak.lock();
        if (!self) return;
        const char* name = kind == websocket::frame_type::ping   ? "ping"
                           : kind == websocket::frame_type::pong ? "pong"
                                                                 : "close";
        self->handler_->on_control(self, name, ToString(payload));
      });
    }
    if (handler_->on_open) handler_->on_open(this->shared_from_this());
    DoRead();
  }

  void DoRead() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
      if (ec) return self->Finish(true);
      std::string message = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->handler_->on_message) self->handler_->on_message(self, message);
      self->DoRead();
    });
  }

  void DoWrite() {
    auto self = this->shared_from_this();
    auto done = [self](beast::error_code ec, size_t = 0) {
      if (ec) return self->Finish(true);
      self->queue_.pop_front();
      if (!self->queue_.empty()) {
        self->DoWrite();
      } else if (self->closing_) {
        self->DoClose();
      }
    };
    Outgoing& item = queue_.front();
    switch (item.kind) {
      case Outgoing::kText:
      case Outgoing::kBinary:
        ws_.binary(item.kind == Outgoing::kBinary);
        ws_.async_write(net::buffer(item.data), done);
        break;
      case Outgoing::kPing:
        // The string_view overload: assign(char*, n) would pick the (object, pos) template.
        ping_payload_.assign(beast::string_view(item.data).substr(0, ping_payload_.max_size()));
        ws_.async_ping(ping_payload_, [done](beast::error_code ec) { done(ec); });
        break;
      case Outgoing::kRaw:
        net::async_write(ws_.next_layer(), net::buffer(item.data), done);
        break;
    }
  }

  void DoClose() {
    auto self = this->shared_from_this();
    ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {
      // The read loop sees the peer's close answer and finishes the session.
    });
  }

  void Cut() {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void Finish(bool was_open) {
    if (finished_) return;
    finished_ = true;
    open_ = false;
    Cut();
    auto self = this->shared_from_this();
    if (was_open && handler_->on_close) handler_->on_close(self);
    on_finish_(self);
  }

  net::io_context& io_;
  FinishFn on_finish_;
  websocket::stream<Stream> ws_;
  http::request<http::string_body> upgrade_;
  HttpRequest request_;
  std::shared_ptr<const WebSocketHandler> handler_;
  uint64_t id_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  websocket::ping_data ping_payload_;
  std::atomic<bool> open_{false};
  bool closing_ = false;
  bool finished_ = false;
};

bool CHttpsServer::Impl::Start(std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (started_.exchange(true)) {
    *error = "already started";
    return false;
  }
  beast::error_code ec;
  if (options_.tls) {
    ssl_ctx_ = std::make_unique<ssl::context>(ssl::context::tls_server);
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
  if (!ec) acceptor_->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(endpoint, ec);
  if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + options_.bind_address + ":" + std::to_string(options_.port) +
             ": " + ec.message();
    acceptor_.reset();
    return false;
  }
  port_ = acceptor_->local_endpoint().port();
  work_.emplace(net::make_work_guard(io_));
  io_thread_ = std::thread([this] { io_.run(); });
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void CHttpsServer::Impl::Stop() {
  if (!started_ || stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    stop_cv_.notify_all();
  }
  if (acceptor_) ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  // Unblock every connection thread, then wait for all of them.
  std::map<uint64_t, ConnectionSlot> connections;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, slot] : connections_) {
      if (slot.fd >= 0) ::shutdown(slot.fd, SHUT_RDWR);
    }
    connections.swap(connections_);
  }
  for (auto& [id, slot] : connections) {
    if (slot.thread.joinable()) slot.thread.join();
  }
  std::set<std::shared_ptr<WebSocketConnection>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions = websocket_sessions_;
  }
  for (const auto& session : sessions) session->Drop();
  work_.reset();
  if (io_thread_.joinable()) io_thread_.join();
  {
    std::lock_guard lock(mu_);
    websocket_sessions_.clear();
  }
  beast::error_code ec;
  if (acceptor_) acceptor_->close(ec);
}

void CHttpsServer::Impl::RemoveWebSocket(const std::shared_ptr<WebSocketConnection>& session) {
  std::lock_guard lock(mu_);
  websocket_sessions_.erase(session);
}

bool CHttpsServer::Impl::Pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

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
    if (stopping_) break;
    ReapFinished();
    if (ec) {
      // Out of descriptors or a connection reset before accept: try again shortly.
      Pause(std::chrono::milliseconds(10));
      continue;
    }
    uint64_t id = next_id_++;
    std::lock_guard lock(mu_);
    if (stopping_) break;
    ConnectionSlot& slot = connections_[id];
    slot.fd = socket.native_handle();
    slot.thread = std::thread(
        [this, id, s = std::move(socket)]() mutable { ServeConnection(std::move(s), id); });
  }
}

void CHttpsServer::Impl::ServeConnection(tcp::socket socket, uint64_t id) {
  beast::error_code ec;
  std::string remote = socket.remote_endpoint(ec).address().to_string();
  socket.set_option(tcp::no_delay(true), ec);
  if (options_.tls) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), *ssl_ctx_);
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) {
      const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      ServeHttp(stream, id, remote, sni != nullptr ? Lower(sni) : std::string());
    }
    ForgetFd(id);
  } else {
    ServeHttp(socket, id, remote, "");
    ForgetFd(id);
  }
  std::lock_guard lock(mu_);
  finished_.push_back(id);
}

HttpResponse CHttpsServer::Impl::Dispatch(const HttpRequest& request) {
  HttpHandler handler;
  bool path_known = false;
  {
    std::lock_guard lock(routes_mu_);
    for (const Route& route : exact_) {
      if (route.path != request.path) continue;
      path_known = true;
      if (MethodMatches(route.method, request.method)) {
        handler = route.handler;
        break;
      }
    }
    if (!handler) {
      size_t best = 0;
      for (const Route& route : prefixes_) {
        if (request.path.compare(0, route.path.size(), route.path) != 0) continue;
        path_known = true;
        if (MethodMatches(route.method, request.method) && route.path.size() >= best) {
          best = route.path.size();
          handler = route.handler;
        }
      }
    }
    if (!handler && path_known) return HttpResponse::Text(405, "method not allowed\n");
    if (!handler) handler = any_;
  }
  if (!handler) return HttpResponse::Text(404, "not found\n");
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return HttpResponse::Text(500, std::string("handler failed: ") + e.what() + "\n");
  }
}

template <typename Stream>
void CHttpsServer::Impl::ServeHttp(Stream& stream, uint64_t id, const std::string& remote,
                                   const std::string& sni) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(options_.max_body_size);
    parser.header_limit(static_cast<std::uint32_t>(options_.max_header_size));
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      // A client that waits for "100 Continue" before its body would otherwise stall.
      auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        net::write(stream, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      }
      if (!ec) http::read(stream, buffer, parser, ec);
    }
    if (ec == http::error::body_limit) {
      WriteResponse(stream, HttpResponse::Text(413, "request body too large\n"), false, false);
      break;
    }
    if (ec == http::error::header_limit) {
      WriteResponse(stream, HttpResponse::Text(431, "request header too large\n"), false, false);
      break;
    }
    if (ec) {
      if (ec != http::error::end_of_stream && parser.got_some() && !stopping_) {
        WriteResponse(stream, HttpResponse::Text(400, "bad request\n"), false, false);
      }
      break;
    }
    auto& msg = parser.get();
    HttpRequest request;
    request.method = ToString(msg.method_string());
    request.target = ToString(msg.target());
    size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : msg) {
      request.headers.emplace_back(ToString(field.name_string()), ToString(field.value()));
    }
    request.body = msg.body();
    request.host = HostWithoutPort(request.Header("Host"));
    request.sni = sni;
    request.remote_address = remote;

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
      if (handler->accept && !handler->accept(request)) {
        WriteResponse(stream, HttpResponse::Text(403, "refused\n"), false, false);
        break;
      }
      ++request_count_;
      ForgetFd(id);
      StartWebSocket(std::move(stream), parser.release(), std::move(request), handler);
      return;
    }

    HttpResponse response = Dispatch(request);
    ++request_count_;
    bool keep_alive = msg.keep_alive() && !response.close && !response.raw &&
                      response.framing != HttpResponse::Framing::kUntilClose &&
                      !response.abort_after_body_bytes;
    if (!WriteResponse(stream, response, keep_alive, request.method == "HEAD")) return;
    if (!keep_alive) break;
  }
  // Orderly end: TLS close_notify (not waiting for the peer's), then FIN.
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    SSL_shutdown(stream.native_handle());
  }
  beast::error_code ec;
  beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ec);
}

template <typename Stream>
bool CHttpsServer::Impl::WriteResponse(Stream& stream, const HttpResponse& response,
                                       bool keep_alive, bool head_only) {
  if (response.delay.count() > 0 && !Pause(response.delay)) return false;
  beast::error_code ec;
  auto cut = [&] {
    beast::error_code ignored;
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
    return false;
  };
  if (response.raw) {
    net::write(stream, net::buffer(*response.raw), ec);
    return cut();
  }
  using Framing = HttpResponse::Framing;
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
  head += response.reason.empty() ? std::string(StatusText(response.status)) : response.reason;
  head += "\r\n";
  bool has_length = false, has_encoding = false, has_connection = false;
  for (const auto& [name, value] : response.headers) {
    has_length = has_length || EqualsNoCase(name, "Content-Length");
    has_encoding = has_encoding || EqualsNoCase(name, "Transfer-Encoding");
    has_connection = has_connection || EqualsNoCase(name, "Connection");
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
  net::write(stream, net::buffer(head), ec);
  if (ec) return cut();
  if (head_only) return true;

  size_t limit = response.abort_after_body_bytes.value_or(response.body.size());
  bool aborts = limit < response.body.size() || response.abort_after_body_bytes.has_value();
  limit = std::min(limit, response.body.size());
  if (response.framing == Framing::kChunked) {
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
      net::write(stream, net::buffer(chunk), ec);
      if (ec) return cut();
      sent += take;
    }
    if (aborts) return cut();
    net::write(stream, net::buffer(std::string_view("0\r\n\r\n")), ec);
  } else {
    net::write(stream, net::buffer(response.body.data(), limit), ec);
    if (aborts) return cut();
  }
  if (ec) return cut();
  return true;
}

template <typename Stream>
void CHttpsServer::Impl::StartWebSocket(Stream&& stream, http::request<http::string_body> upgrade,
                                        HttpRequest request,
                                        std::shared_ptr<const WebSocketHandler> handler) {
  using Plain = std::remove_reference_t<Stream>;
  auto session = std::make_shared<WsSession<Plain>>(
      io_, [this](const std::shared_ptr<WebSocketConnection>& s) { RemoveWebSocket(s); },
      std::move(stream), std::move(upgrade), std::move(request), std::move(handler), next_id_++);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    websocket_sessions_.insert(session);
  }
  session->Start();
}

// ---------------------------------------------------------------------------------------------

CHttpsServer::CHttpsServer(HttpsServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

CHttpsServer::~CHttpsServer() { impl_->Stop(); }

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

std::string CHttpsServer::BaseUrl(const std::string& host) const {
  return std::string(tls() ? "https://" : "http://") + host + ":" + std::to_string(port());
}

}  // namespace corvane::standin
