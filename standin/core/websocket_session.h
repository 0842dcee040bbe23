// What a WebSocket route of the stand-in's server sees: the connection it can send on from any
// thread, and the callbacks it registers for a path (CHttpsServer::HandleWebSocket).
//
// Each accepted connection is served asynchronously on the server's one WebSocket thread (the
// session itself is in websocket_session.cc, started through websocket_upgrade.h). Every
// message goes out as one unfragmented frame; pings from the peer are answered by the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "standin/core/http_message.h"

namespace corvane::standin {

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

}  // namespace corvane::standin
