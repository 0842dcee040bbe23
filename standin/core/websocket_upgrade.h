// The hand-over of an upgraded connection from the server's connection thread to a WebSocket
// session on its io thread. Only the server includes this; it brings in Boost.Beast.
//
// The caller has read the upgrade request and checked the route (404, 403 are its answers).
// StartWebSocketSession takes the stream, queues the handshake answer on `io` and returns at
// once; everything after runs on the thread that runs `io`. `on_finish` is called there once,
// when the connection ended (after on_close), so the owner can forget the session.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "standin/core/http_message.h"
#include "standin/core/websocket_session.h"

namespace corvane::standin {

using WebSocketFinishFn = std::function<void(const std::shared_ptr<WebSocketConnection>&)>;
using WebSocketUpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct WebSocketSessionStart {
  boost::asio::io_context* io = nullptr;
  WebSocketUpgradeRequest upgrade;  // as parsed, answered by the handshake
  HttpRequest request;              // the same, as routes see it
  std::shared_ptr<const WebSocketHandler> handler;
  uint64_t id = 0;
  WebSocketFinishFn on_finish;
};

std::shared_ptr<WebSocketConnection> StartWebSocketSession(boost::asio::ip::tcp::socket stream,
                                                           WebSocketSessionStart start);
std::shared_ptr<WebSocketConnection> StartWebSocketSession(
    boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream, WebSocketSessionStart start);

}  // namespace corvane::standin
