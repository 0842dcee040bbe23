// CWssClient::Session: one connection of the WebSocket client, from the TCP connect to its end,
// on an I/O context the connecting thread runs (see wss_client.h for the steps). The client's
// lock guards what other threads touch: the send queue and whether the connection takes frames.
// Internal to the cloud library; included by wss_client.cc and wss_session.cc only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/wss_client.h"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

inline constexpr int kWssDefaultPingTimeout = 600;

// Seconds of the monotonic clock (the idle clock of the channel).
int64_t WssNowSeconds();

struct WssUrl {
  std::string host;
  std::string path;
};

// "wss://host/path": scheme wss (any case), a host, the path ("/" when none).
std::optional<WssUrl> SplitWssUrl(const std::string& url);

// A sender waiting for its frame. The first result stands: a write whose completion arrives
// after the connection's end already failed it changes nothing.
struct SendWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  bool ok = false;    // guarded by mu

  void Complete(bool result);
};

struct Outgoing {
  std::string text;
  std::shared_ptr<SendWait> wait;  // null: nobody waits
  bool close = false;
};

class CWssClient::Session : public std::enable_shared_from_this<Session> {
 public:
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  Session(CWssClient& client, asio::io_context& io, ssl::context& tls)
      : client_(client),
        io_(io),
        ws_(io, tls),
        resolver_(io),
        watchdog_(io),
        grace_(io),
        finished_(io) {}

  // Connecting thread, from the context: the connection from start to end. The steps chain
  // through their completion handlers; End stops the context.
  void Start(WssUrl url, std::string login, int ping_timeout);

  // Any thread, with client_.mu_ held and this the current session: stop the connection.
  void RequestStop();

  // Connecting thread: a close frame when open, and the socket cut after a short grace.
  void Stop();

  // Connecting thread: the TCP connection is cut unless it ended within the grace. A closing
  // handshake waits behind the write in progress, which a relay that stopped reading holds
  // for ever.
  void CutAfterGrace();

  // Any thread: adds a frame to the send queue; false when the connection takes no more.
  bool Queue(Outgoing item);
  bool QueueLocked(Outgoing item);  // with client_.mu_

  // Connecting thread, after the context stopped: nothing more is sent; waiting senders are
  // told, the one whose frame was being written too (the stopped context never runs the
  // completion of that write).
  void Finish();

  bool open() const { return open_; }  // with client_.mu_
  bool Stopping() const { return stopping_; }
  asio::io_context& io() { return io_; }

  // ---- the VNC relay (connecting thread), on the client's relay ----
  void VncConnect(uint16_t port);
  void VncWrite(const std::string& bytes);
  void VncClose();

 private:
  bool Failed(beast::error_code ec) const { return ec || stopping_; }

  void OnResolved(beast::error_code ec, tcp::resolver::results_type results);

  void OnConnected(beast::error_code ec);

  void OnTlsReady(beast::error_code ec);

  void OnUpgraded(beast::error_code ec);

  void ReadNext();

  void OnRead(beast::error_code ec);

  // The end of the connection: a close frame if it is still open, then the socket cut, the
  // relay socket handed back and the context stopped (what is still pending is dropped).
  void End();

  void Finalize();

  // Connecting thread: the TCP connection is closed; pending operations end.
  void Cut();

  void StartWriter();

  void WriteDone();

  void ArmWatchdog();

  // The relay's reads start once the channel is open, and not while it stops.
  void StartVncRead();

  CWssClient& client_;
  asio::io_context& io_;
  Stream ws_;
  tcp::resolver resolver_;
  asio::steady_timer watchdog_;
  asio::steady_timer grace_;
  asio::steady_timer finished_;
  WssUrl url_;
  std::string login_;
  websocket::response_type upgrade_answer_;
  beast::flat_buffer buffer_;
  std::function<void()> after_drain_;    // what follows once the send queue is empty
  std::shared_ptr<SendWait> in_flight_;  // the sender of the frame being written, if it waits
  int ping_timeout_ = kWssDefaultPingTimeout;
  // The connecting thread's own state.
  bool stopping_ = false;
  bool ending_ = false;
  bool finalized_ = false;
  bool cut_ = false;
  bool writing_ = false;
  bool open_ = false;         // guarded by client_.mu_: upgraded and taking frames
  std::deque<Outgoing> out_;  // guarded by client_.mu_
};

}  // namespace corvane
