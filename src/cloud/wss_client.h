// CWssClient: the café server's one WebSocket connection to the cloud's message relay
// ("wss-server"), over verified TLS. It logs in with the café's cloud identity, hands every
// command to its handler, sends the server's answers and notifications, and relays the bytes
// of the local VNC server for remote desktop use.
//
// Connection, as the client runs it (all on the thread that calls Connect):
//
//   TCP to the host's port 443, or to [Cloud] ConnectTo when the host is a cloud host
//   TLS >= 1.2, SNI = host, the chain checked against the system store plus [Cloud] CaFile
//       and the certificate against the host name
//   GET <path>  Host: <host>:443  Origin: https://<host>  User-agent: websocket-client-dv
//       the answer must be 101 with the Sec-WebSocket-Accept of our key
//   login text → receive loop until: close frame, refused login, kick_out, a message that is
//       not JSON, a read error, a message above 1 MiB, ping timeout seconds without a frame
//       (counted from the end of the last frame's handling, so a long command is not silence),
//       or Close from another thread
//   TCP_NODELAY and keep-alive probes (5 s idle, then every 5 s) on the connection
//
// Frames go out unfragmented, masked with a fresh random key each. Pings are answered with an
// empty pong. A fragmented message from the relay is reassembled by the WebSocket layer and
// handled as one message (the relay never fragments; dropping the pieces would lose the
// command for nothing).
//
// Messages the client consumes itself: the login answer (OnLoginSucceed/OnLoginFailed, then
// OnMessage on success and on refusal), kick_out (OnLoginFailed, OnMessage, end), send_to_vnc
// with vnc_data (the relay socket; only while the VNC policy allows it). Everything else goes
// to OnMessage.
//
// Threads: Connect, the handler callbacks and the VNC relay run on the connecting thread; any
// thread may send and call Close. The handler must outlive the client's connections.
//
// Files: the message texts in wss_messages.*, one connection (TLS, WebSocket, send queue,
// watchdog) in wss_session.*, the remote-desktop relay in wss_vnc_relay.*, the client (its
// settings, Connect/Close/Send and the messages it consumes) in wss_client.*.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/json_text.h"
#include "cloud/remote_commands.h"
#include "cloud/wss_messages.h"

namespace corvane {

// What the owner of the channel is told.
class IWssClientHandler {
 public:
  virtual ~IWssClientHandler() = default;
  virtual void OnLoginSucceed() = 0;
  virtual void OnLoginFailed(const std::string& message) = 0;
  virtual void OnMessage(const Json::Value& message) = 0;
  virtual void OnDisconnected() = 0;
};

inline constexpr uint16_t kVncRelayPort = 5900;

class CWssVncRelay;

class CWssClient : public IWssResponder {
 public:
  CWssClient();
  ~CWssClient() override;
  CWssClient(const CWssClient&) = delete;
  CWssClient& operator=(const CWssClient&) = delete;

  // Stores the values for the next Connect; no I/O. ping_interval is kept for the record (the
  // client never sends pings); ping_timeout is the idle limit in seconds (< 1: 600).
  void Configure(const std::string& url, int ovela_id, int t, const std::string& sid,
                 IWssClientHandler* handler, int ping_interval, int ping_timeout);
  // Whether send_to_vnc may open and feed the relay socket (asked on every such message), and
  // the local port of the VNC server. Default: never; port 5900.
  void SetVncPolicy(std::function<bool()> allowed, uint16_t port = kVncRelayPort);

  // Blocks for the whole connection. 1 when the connection was upgraded and has ended (or when
  // already connected), 0 when it failed before the upgrade. Ends with Close(true) except in
  // the already-connected case.
  int Connect();
  // Ends the connection: a close frame when connected, OnDisconnected when `notify`. From
  // another thread it returns once the connection's I/O has stopped. A second call while
  // closing does nothing.
  void Close(bool notify);

  bool IsConnected() const;
  bool IsLoggedIn() const { return logged_in_.load(); }
  bool IsUpgraded() const { return upgraded_.load(); }

  // One text frame. 1 when it was written (from the connecting thread itself, e.g. a handler
  // answering: when it was queued in order); 0 when the connection ends first, at whatever
  // point of the write, so a sender waits at most as long as the connection lasts.
  int SendText(const std::string& utf8);
  int SendJson(const Json::Value& value);
  int SendWssRequest(const std::string& action, const std::string& target, const Json::Value& data);
  int SendWssResponse(const std::string& action, const std::string& target, bool ok,
                      const Json::Value& data) override;

  // Whether the VNC relay socket is open (it survives reconnects of the channel).
  bool VncRelayOpen() const;

 private:
  class Session;
  friend class Session;

  // Frame handling of one received message; false ends the connection.
  bool HandleMessage(Session& session, std::string_view payload);
  void HandleVnc(Session& session, const Json::Value& data);
  bool VncAllowed();

  mutable std::mutex mu_;
  std::string url_;                        // guarded by mu_
  int ovela_id_ = 0;                       // guarded by mu_
  int t_ = 0;                              // guarded by mu_
  std::string sid_;                        // guarded by mu_
  int ping_interval_ = 30;                 // guarded by mu_
  int ping_timeout_ = 300;                 // guarded by mu_
  std::shared_ptr<Session> session_;       // guarded by mu_; set while Connect runs
  uint64_t generation_ = 0;                // guarded by mu_; counts ended sessions
  std::condition_variable session_ended_;  // with mu_
  std::function<bool()> vnc_allowed_;      // guarded by mu_
  uint16_t vnc_port_ = kVncRelayPort;      // guarded by mu_

  std::atomic<IWssClientHandler*> handler_{nullptr};
  std::atomic<bool> closing_{false};
  std::atomic<bool> logged_in_{false};
  std::atomic<bool> upgraded_{false};
  std::atomic<int64_t> last_receive_{0};

  // The VNC relay connection outlives sessions; used only by the connecting thread.
  std::unique_ptr<CWssVncRelay> vnc_;
};

}  // namespace corvane
