/*
 * Runs one connection of the WebSocket client on the connecting thread's I/O context. Start
 * resolves the host, and each completion handler starts the next step: TCP connect, TLS handshake,
 * WebSocket upgrade, then the login and a loop of reads. Frames go through a send queue that any
 * thread may fill under the client's lock. Only StartWriter empties it, one write at a time. The
 * session also owns the client's VNC relay for its lifetime. Stop sends a close frame and starts a
 * grace timer. End adds a second timer, after which Finalize cuts the socket, releases the relay
 * and stops the context. Finish then fails every waiting sender.
 */
#include "cloud/wss_session.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <utility>

#include "cloud/cloud_address.h"
#include "cloud/wss_messages.h"
#include "cloud/wss_vnc_relay.h"
#include "host/log.h"
#include "host/socket_io.h"
#include "host/text_utils.h"
#include "platform/ascii.h"

namespace corvane {
namespace {

// The TCP deadline is set before the connect and held until the TLS handshake ends. The upgrade
// then gets its own handshake_timeout of the same length.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// Stop waits this long for the closing handshake, and End waits twice this long (2 s) before it
// finalizes.
constexpr auto kCloseGrace = std::chrono::seconds(1);

}  // namespace

// A steady clock, so changing the wall clock cannot make the channel look idle or fresh.
int64_t WssNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<WssUrl> SplitWssUrl(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep < 1) return std::nullopt;
  if (!EqualsIgnoreAsciiCase(std::string_view(url).substr(0, sep), "wss")) return std::nullopt;
  size_t start = sep + 3;
  size_t slash = url.find('/', start);
  WssUrl out;
  out.host = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  out.path = slash == std::string::npos ? "/" : url.substr(slash);
  if (out.host.empty()) return std::nullopt;
  return out;
}

// Only the first call sets `ok`. A later call, such as a write completing after Finish already
// failed it, returns without changing it.
void SendWait::Complete(bool result) {
  std::lock_guard lock(mu);
  if (done) return;
  done = true;
  ok = result;
  cv.notify_all();
}

void CWssClient::Session::Start(WssUrl url, std::string login, int ping_timeout) {
  url_ = std::move(url);
  login_ = std::move(login);
  ping_timeout_ = ping_timeout;
  // The relay runs on this session's context. Each chunk it reads is base64-encoded into a
  // send_to_vnc message and queued like any other frame.
  client_.vnc_->Adopt(
      io_,
      [this](std::string_view bytes) {
        Queue(Outgoing{WssVncRelayText(Base64Encode(bytes)), nullptr, false});
      },
      [this] { return client_.VncAllowed(); });
  // The route of [Cloud] ConnectTo, else the host itself on port 443.
  const std::optional<ConnectRoute> route = ChooseRoute(url_.host);
  const std::string address = route ? route->address : url_.host;
  // A route port of 0 means the default port 443.
  const std::string port = route && route->port != 0 ? std::to_string(route->port) : "443";
  resolver_.async_resolve(
      address, port,
      [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
        self->OnResolved(ec, std::move(results));
      });
}

void CWssClient::Session::RequestStop() {
  // Stop touches state that only the connecting thread owns, so it is posted to the context rather
  // than called here.
  asio::post(io_, [self = shared_from_this()] { self->Stop(); });
}

// Repeated calls do nothing because stopping_ guards it. The watchdog and relay reads end first,
// so neither can start new work while the connection closes.
void CWssClient::Session::Stop() {
  if (stopping_) return;
  stopping_ = true;
  watchdog_.cancel();
  client_.vnc_->StopReading();
  bool open;
  {
    std::lock_guard lock(client_.mu_);
    open = open_;
  }
  if (open && ws_.is_open() && !cut_) {
    // A close item is accepted even when open_ is false; QueueLocked refuses only text frames
    // then.
    Queue(Outgoing{"", nullptr, true});
    CutAfterGrace();
  } else {
    Cut();
  }
}

void CWssClient::Session::CutAfterGrace() {
  if (cut_) return;
  grace_.expires_after(kCloseGrace);
  grace_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->Cut();
  });
}

// The posted StartWriter returns at once if a write is already running. The running write's
// WriteDone picks up the new item instead.
bool CWssClient::Session::Queue(Outgoing item) {
  std::lock_guard lock(client_.mu_);
  return QueueLocked(std::move(item));
}

bool CWssClient::Session::QueueLocked(Outgoing item) {
  // Before the upgrade and after Finish, text frames are refused and the caller gets false.
  if (!open_ && !item.close) return false;
  out_.push_back(std::move(item));
  asio::post(io_, [self = shared_from_this()] { self->StartWriter(); });
  return true;
}

void CWssClient::Session::Finish() {
  // The queue is taken out under the lock, and the senders are told after it is released.
  std::deque<Outgoing> left;
  {
    std::lock_guard lock(client_.mu_);
    open_ = false;
    left.swap(out_);
  }
  // Release hands the relay socket back as a parked descriptor, so the next session can adopt it
  // on its own context.
  client_.vnc_->Release();  // idempotent: the socket never outlives this session's context
  if (in_flight_) in_flight_->Complete(false);
  in_flight_.reset();
  for (Outgoing& item : left) {
    if (item.wait) item.wait->Complete(false);
  }
}

void CWssClient::Session::VncConnect(uint16_t port) {
  // Reads start only if the channel is open and not stopping; StartVncRead checks both.
  if (client_.vnc_->Connect(port)) StartVncRead();
}

void CWssClient::Session::VncWrite(const std::string& bytes) { client_.vnc_->Write(bytes); }

void CWssClient::Session::VncClose() { client_.vnc_->Close(); }

void CWssClient::Session::OnResolved(beast::error_code ec, tcp::resolver::results_type results) {
  // Failed is also true once stopping_ is set, so a stop that comes in during any connect step
  // ends the chain there.
  if (Failed(ec)) return End();
  auto& tcp_layer = beast::get_lowest_layer(ws_);
  tcp_layer.expires_after(kConnectTimeout);
  tcp_layer.async_connect(
      results, [self = shared_from_this()](beast::error_code ec,
                                           const tcp::resolver::results_type::endpoint_type&) {
        self->OnConnected(ec);
      });
}

void CWssClient::Session::OnConnected(beast::error_code ec) {
  if (Failed(ec)) return End();
  // No delay, and keep-alive probes after 5 s idle every 5 s: a relay that vanished without
  // a word is noticed in about a minute, not after the system's two hours.
  TuneConnectedSocket(beast::get_lowest_layer(ws_).socket().native_handle());
  SSL* ssl = ws_.next_layer().native_handle();
  // Sets SNI and enables certificate hostname checking for the URL's host. If either cannot be
  // set, the connection ends before any handshake.
  if (!SSL_set_tlsext_host_name(ssl, url_.host.c_str()) || !SSL_set1_host(ssl, url_.host.c_str())) {
    return End();
  }
  ws_.next_layer().async_handshake(
      ssl::stream_base::client,
      [self = shared_from_this()](beast::error_code ec) { self->OnTlsReady(ec); });
}

void CWssClient::Session::OnTlsReady(beast::error_code ec) {
  if (Failed(ec)) {
    if (ec) WriteLog(0, "Wss TLS handshake failed: %s", ec.message().c_str());
    return End();
  }
  // From here on only the WebSocket timeouts below apply to the stream.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts =
      websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = kConnectTimeout;
  // The stream sends no pings of its own and never times out for idleness. Silence is judged by
  // the watchdog against ping_timeout_ instead.
  timeouts.keep_alive_pings = false;
  timeouts.idle_timeout = websocket::stream_base::none();
  ws_.set_option(timeouts);
  std::string origin = "https://" + url_.host;
  ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
    request.set(beast::http::field::user_agent, kWssUserAgent);
    request.set(beast::http::field::origin, origin);
  }));
  // Each message is written as a single frame.
  ws_.auto_fragment(false);
  // A message over 1 MiB fails the read, which ends the connection through OnRead.
  ws_.read_message_max(kWssMaxMessage);
  ws_.text(true);
  // A ping from the relay counts as traffic for the watchdog. A close frame from the relay starts
  // the grace cut, so a relay that never finishes the closing handshake cannot hold the socket
  // open.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) client_.last_receive_.store(WssNowSeconds());
    if (kind == websocket::frame_type::close) CutAfterGrace();
  });
  WriteLog(0, "SSL WebSocket Upgrade");
  // The Host header always names port 443, even when the route connects to another port.
  ws_.async_handshake(upgrade_answer_, url_.host + ":443", url_.path,
                      [self = shared_from_this()](beast::error_code ec) { self->OnUpgraded(ec); });
}

void CWssClient::Session::OnUpgraded(beast::error_code ec) {
  if (Failed(ec)) {
    // The answer was not 101 with the accept key of our request (or the read failed).
    if (ec) {
      WriteLog(0, "Wss upgrade refused: %d %s", upgrade_answer_.result_int(), ec.message().c_str());
    }
    return End();
  }
  client_.upgraded_.store(true);
  {
    std::lock_guard lock(client_.mu_);
    open_ = true;
  }
  WriteLog(0, "SSL WebSocket connect succeed");
  // The login is queued only now, because Queue refuses text frames until open_ is set.
  Queue(Outgoing{std::move(login_), nullptr, false});
  // The idle clock starts at the upgrade, so the relay has ping_timeout_ seconds to send its first
  // frame.
  client_.last_receive_.store(WssNowSeconds());
  ArmWatchdog();
  StartVncRead();
  ReadNext();
}

void CWssClient::Session::ReadNext() {
  buffer_.clear();
  ws_.async_read(buffer_,
                 [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
}

void CWssClient::Session::OnRead(beast::error_code ec) {
  if (ec) {
    // A WebSocket protocol error other than a normal close is reported on stderr. Socket errors
    // and normal closes end the connection without a message.
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category() &&
        ec != websocket::error::closed) {
      std::fputs("ERROR: Got unexpected WebSocket message.\n", stderr);
    }
    return End();
  }
  // An empty message only refreshes the idle clock and is not passed to HandleMessage.
  if (buffer_.size() == 0) {
    client_.last_receive_.store(WssNowSeconds());
    return ReadNext();
  }
  std::string payload = beast::buffers_to_string(buffer_.data());
  const bool keep = client_.HandleMessage(*this, payload);
  // The idle clock starts when the frame has been handled: a command that ran longer than
  // the ping timeout must not count as silence from the relay.
  client_.last_receive_.store(WssNowSeconds());
  // A false return from HandleMessage, or a stop requested while it ran, ends the connection
  // before anything else is read.
  if (!keep || stopping_) return End();
  // The handler's answers go out before the next frame is read, so a frame that ends the
  // connection cannot overtake them.
  after_drain_ = [this] { ReadNext(); };
  StartWriter();
}

// Ends the connection once. A stop that is already cut finalizes at once. Otherwise Cut cancels
// the timer below, and the handler ignores the error, so a cut within the 2 s also finalizes
// straight away.
void CWssClient::Session::End() {
  if (ending_) return;
  ending_ = true;
  Stop();
  if (cut_) return Finalize();
  finished_.expires_after(kCloseGrace * 2);
  finished_.async_wait(
      [self = shared_from_this()](boost::system::error_code) { self->Finalize(); });
}

void CWssClient::Session::Finalize() {
  if (finalized_) return;
  finalized_ = true;
  Cut();
  client_.vnc_->Release();
  // Stopping the context drops every pending handler. Finish, called afterwards, fails the senders
  // those handlers would have told.
  io_.stop();
}

void CWssClient::Session::Cut() {
  if (cut_) return;
  cut_ = true;
  // Cancelling the resolver and timers, and closing the socket, makes every pending operation
  // complete with an error. The chain then runs into End or ignores it.
  resolver_.cancel();
  grace_.cancel();
  finished_.cancel();
  boost::system::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close();
}

// Called after every queued item and after every completed write. writing_ keeps it to one write
// at a time, since the stream allows only one pending write.
void CWssClient::Session::StartWriter() {
  if (writing_) return;
  Outgoing item;
  bool found = false;
  {
    std::lock_guard lock(client_.mu_);
    if (!out_.empty()) {
      item = std::move(out_.front());
      out_.pop_front();
      found = true;
    }
  }
  if (!found) {
    if (after_drain_) {
      // The callback is cleared before it runs, so any handler it leads to can set a new one
      // without having it wiped.
      auto next = std::move(after_drain_);
      after_drain_ = nullptr;
      if (!ending_) next();
    }
    return;
  }
  writing_ = true;
  // After the close handshake the socket is cut. Text items queued behind it then fail through the
  // check below, which drains the queue.
  if (item.close) {
    if (ws_.is_open() && !cut_) {
      ws_.async_close(websocket::close_code::normal,
                      [self = shared_from_this()](beast::error_code) {
                        self->Cut();
                        self->WriteDone();
                      });
    } else {
      Cut();
      WriteDone();
    }
    return;
  }
  if (!ws_.is_open() || cut_) {
    if (item.wait) item.wait->Complete(false);
    return WriteDone();
  }
  // The text moves to the heap and is captured by the handler, so the buffer stays valid until the
  // asynchronous write completes.
  auto text = std::make_shared<std::string>(std::move(item.text));
  // Kept so that Finish can fail this sender if the context stops before the write's completion
  // runs.
  in_flight_ = item.wait;
  ws_.async_write(asio::buffer(*text), [self = shared_from_this(), text, wait = item.wait](
                                           beast::error_code ec, size_t) {
    if (wait) wait->Complete(!ec);
    self->in_flight_.reset();
    // A failed write stops the connection. The writer still continues, so the queued close item
    // and any remaining texts are handled.
    if (ec) self->Stop();
    self->WriteDone();
  });
}

void CWssClient::Session::WriteDone() {
  writing_ = false;
  StartWriter();
}

void CWssClient::Session::ArmWatchdog() {
  // Checks once a second. Example: with ping_timeout_ 600 and the last frame at second 1000, the
  // check at second 1601 stops the session.
  watchdog_.expires_after(std::chrono::seconds(1));
  watchdog_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->stopping_) return;
    if (self->client_.closing_.load() ||
        self->client_.last_receive_.load() + self->ping_timeout_ < WssNowSeconds()) {
      self->Stop();
      return;
    }
    self->ArmWatchdog();
  });
}

void CWssClient::Session::StartVncRead() {
  bool open;
  {
    std::lock_guard lock(client_.mu_);
    open = open_;
  }
  if (!open || stopping_) return;
  // The session pointer is held by each pending relay read, which keeps the session alive while
  // the relay still refers to it.
  client_.vnc_->StartRead(shared_from_this());
}

}  // namespace corvane
