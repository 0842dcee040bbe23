/*
 * Serves one accepted WebSocket upgrade as an asynchronous Beast session over either a plain
 * socket or a TLS stream. Launch builds the session under a shared_ptr, and Start posts the
 * handshake onto the server's io_context. From then on reading, writing and closing all run on
 * that one thread, and Send, Ping, SendRaw, Close and Drop called from other threads only post
 * work there. Outgoing items wait in a queue with at most one write in flight, and a requested
 * close goes out once the queue drains. Finish runs once per session, cuts the socket and reports
 * the end through on_close and on_finish.
 */
#include "standin/core/websocket_session.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "standin/core/websocket_upgrade.h"

namespace corvane::standin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::string ToString(beast::string_view sv) { return std::string(sv.data(), sv.size()); }

// One WebSocket connection, served on the io thread. All members but open_ are touched only
// there; Send/Close/Drop post onto it.
template <typename Stream>
class WsSession : public WebSocketConnection,
                  public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, WebSocketSessionStart start)
      : io_(*start.io),
        on_finish_(std::move(start.on_finish)),
        ws_(std::move(stream)),
        upgrade_(std::move(start.upgrade)),
        request_(std::move(start.request)),
        handler_(std::move(start.handler)),
        id_(start.id) {}

  void Start() {
    // With auto-fragmentation off, every message is written as one frame, whatever its size.
    ws_.auto_fragment(false);
    // An incoming message larger than this fails the read, which ends the session.
    ws_.read_message_max(handler_->max_message_size);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "vaz-standin"); }));
    auto self = this->shared_from_this();
    // async_accept answers the upgrade request that was already read instead of reading a new one.
    // Posting keeps the handshake on the io thread, and self keeps the session alive until it
    // completes.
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
      // Pending writes go out first: DoWrite's completion calls DoClose once the queue is empty.
      if (!self->open_ || self->closing_) return;
      self->closing_ = true;
      if (self->queue_.empty()) self->DoClose();
    });
  }

  void Drop() override {
    auto self = this->shared_from_this();
    // Cutting the socket makes pending reads and writes fail, and their handlers then run Finish.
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
    // open_ is read on the caller's thread, so true only means the item was posted. The item is
    // still dropped if the session closes, or starts closing, before the post runs.
    if (!open_) return false;
    auto self = this->shared_from_this();
    net::post(io_, [self, item = std::move(item)]() mutable {
      if (!self->open_ || self->closing_) return;
      self->queue_.push_back(std::move(item));
      // Only the first queued item starts a write; later items are picked up by the completion of
      // the write in flight.
      if (self->queue_.size() == 1) self->DoWrite();
    });
    return true;
  }

  void OnAccept(beast::error_code ec) {
    // A failed handshake never counted as open, so on_close is not called.
    if (ec) return Finish(false);
    open_ = true;
    if (handler_->on_control) {
      // The callback holds a weak reference because ws_ stores it, and a strong one would keep the
      // session alive forever.
      std::weak_ptr<WsSession> weak = this->shared_from_this();
      ws_.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
        auto self = weak.lock();
        if (!self) return;
        // Any control frame other than ping or pong is reported as "close".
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
    // Any read error, including the peer's close, ends the session.
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
      if (ec) return self->Finish(true);
      // Text and binary messages both reach on_message as a string. The buffer is emptied so the
      // next read starts clean.
      std::string message = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->handler_->on_message) self->handler_->on_message(self, message);
      self->DoRead();
    });
  }

  void DoWrite() {
    auto self = this->shared_from_this();
    // The size parameter has a default so the ping completion, which gets only an error code, can
    // use the same handler.
    auto done = [self](beast::error_code ec, size_t = 0) {
      if (ec) return self->Finish(true);
      // An item is popped only after its write completes, so its data stays alive during the
      // write; deque push_back keeps references to existing elements valid.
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
        // The text or binary flag is set on the stream before each message's write.
        ws_.binary(item.kind == Outgoing::kBinary);
        ws_.async_write(net::buffer(item.data), done);
        break;
      case Outgoing::kPing:
        // The string_view overload: assign(char*, n) would pick the (object, pos) template.
        ping_payload_.assign(beast::string_view(item.data).substr(0, ping_payload_.max_size()));
        ws_.async_ping(ping_payload_, [done](beast::error_code ec) { done(ec); });
        break;
      case Outgoing::kRaw:
        // Raw bytes go straight to the layer under the WebSocket framing, which is the TLS stream
        // or the socket.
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
    // Works on the TCP socket under any TLS layer, so no close_notify is sent.
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void Finish(bool was_open) {
    // Both a failed read and a failed write can get here; only the first call acts.
    if (finished_) return;
    finished_ = true;
    open_ = false;
    Cut();
    auto self = this->shared_from_this();
    if (was_open && handler_->on_close) handler_->on_close(self);
    // The server drops its reference here, and the session lives on until its last pending handler
    // releases self.
    on_finish_(self);
  }

  net::io_context& io_;
  WebSocketFinishFn on_finish_;
  websocket::stream<Stream> ws_;
  http::request<http::string_body> upgrade_;
  HttpRequest request_;
  std::shared_ptr<const WebSocketHandler> handler_;
  uint64_t id_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  websocket::ping_data ping_payload_;
  // Atomic because IsOpen and Queue read it from other threads.
  std::atomic<bool> open_{false};
  bool closing_ = false;
  bool finished_ = false;
};

template <typename Stream>
std::shared_ptr<WebSocketConnection> Launch(Stream&& stream, WebSocketSessionStart start) {
  // Created through make_shared because Start calls shared_from_this, which cannot work inside the
  // constructor.
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream), std::move(start));
  session->Start();
  return session;
}

}  // namespace

std::shared_ptr<WebSocketConnection> StartWebSocketSession(tcp::socket stream,
                                                           WebSocketSessionStart start) {
  return Launch(std::move(stream), std::move(start));
}

std::shared_ptr<WebSocketConnection> StartWebSocketSession(beast::ssl_stream<tcp::socket> stream,
                                                           WebSocketSessionStart start) {
  return Launch(std::move(stream), std::move(start));
}

}  // namespace corvane::standin
