// CWssVncRelay: the remote-desktop relay of the WebSocket channel. The cloud sends send_to_vnc
// messages whose vnc_data (base64) goes to the local VNC server over one TCP connection to
// 127.0.0.1:<port>; what the VNC server sends back goes to the cloud in the same message form.
//
// The relay connection outlives the channel's sessions: while a session runs, the socket lives
// on that session's I/O context (Adopt) and is handed back, still open, when the session ends
// (Release). Everything but IsOpen runs on the connecting thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class CWssVncRelay {
 public:
  // What the VNC server sent, to be forwarded.
  using BytesHandler = std::function<void(std::string_view bytes)>;

  CWssVncRelay() = default;
  ~CWssVncRelay();  // closes a parked socket
  CWssVncRelay(const CWssVncRelay&) = delete;
  CWssVncRelay& operator=(const CWssVncRelay&) = delete;

  // Any thread: the relay socket is open (also while parked between sessions).
  bool IsOpen() const { return open_.load(); }

  // A session starts on `io`: the parked socket joins it. `on_bytes` receives what the VNC
  // server sends while `allowed` answers true (asked for every read; false closes the relay).
  void Adopt(boost::asio::io_context& io, BytesHandler on_bytes, std::function<bool()> allowed);
  // The session ends (its context stops next): the socket is parked, still open, and the
  // session's handlers are let go. Does nothing when nothing was adopted.
  void Release();

  // Opens the relay to 127.0.0.1:`port`, closing an old one first. False when nothing listens
  // there (the relay stays closed until the next connect).
  bool Connect(uint16_t port);
  // Writes all of `bytes`; a failed write closes the relay.
  void Write(const std::string& bytes);
  void Close();

  // Starts reading when the relay is open and not read yet. `keep_alive` is held by the
  // pending read (the session whose handler receives the bytes).
  void StartRead(std::shared_ptr<void> keep_alive);
  // The session stops: a pending read is cancelled and no new one starts until the next Adopt.
  void StopReading();

 private:
  void ReadNext(std::shared_ptr<void> keep_alive);
  void OnRead(uint64_t generation, const boost::system::error_code& ec, size_t n,
              std::shared_ptr<void> keep_alive);

  int parked_fd_ = -1;             // between sessions
  std::atomic<bool> open_{false};  // a socket, adopted or parked
  boost::asio::io_context* io_ = nullptr;
  std::optional<boost::asio::ip::tcp::socket> socket_;  // while a session runs
  BytesHandler on_bytes_;
  std::function<bool()> allowed_;
  std::unique_ptr<std::vector<char>> buffer_;
  uint64_t generation_ = 0;  // a read still pending on a closed socket is forgotten
  bool reading_ = false;
  bool stopped_ = false;
};

}  // namespace corvane
