// The relay's byte stream as the channel reads it: the input follows a valid upgrade answer and
// is read frame by frame by the WebSocket layer (limits of the real client: 1 MiB messages);
// every message then goes through the JSON reader, the envelope rules and the package ids.
// Properties: nothing crashes or throws, and the answer built for an accepted message is
// JSON again and carries the request's data unchanged.
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/remote_commands.h"
#include "cloud/wss_client.h"
#include "fuzz_support.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr int kMaxMessagesPerInput = 64;

std::string UpgradeAnswerFor(const std::string& request) {
  const std::string field = "Sec-WebSocket-Key: ";
  size_t start = request.find(field);
  corvane::fuzz::Check(start != std::string::npos);
  start += field.size();
  size_t end = request.find("\r\n", start);
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, request.substr(start, end - start));
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(accept.data(), accept.size()) + "\r\n\r\n";
}

void Dispatch(const std::string& payload) {
  std::optional<Json::Value> message = corvane::ParseJsonMessage(payload);
  if (!message) return;
  std::optional<corvane::CloudEnvelope> envelope = corvane::AcceptCloudEnvelope(*message);
  if (!envelope) return;
  std::optional<std::vector<int>> ids = corvane::ParsePackageIds(envelope->data);
  // Ids come only out of an object's pkg_id.
  if (ids && !envelope->data.isObject()) corvane::fuzz::Check(ids->empty());
  const bool empty =
      envelope->data.isNull() ||
      ((envelope->data.isObject() || envelope->data.isArray()) && envelope->data.empty());
  std::string answer =
      corvane::WssResponseText(envelope->action, envelope->from, true, envelope->data);
  corvane::fuzz::Check(!answer.empty() && answer.back() == '\n');
  std::optional<Json::Value> reread = corvane::ParseJsonMessage(answer);
  corvane::fuzz::Check(reread.has_value());
  if (!empty) corvane::fuzz::Check((*reread)["data"] == envelope->data);
  corvane::fuzz::Check((*reread)["target"].asString() ==
                       (envelope->from.empty() ? "wss-server" : envelope->from));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)corvane::fuzz::ScratchProgramFolder();
  boost::asio::io_context io;
  beast::test::stream client(io);
  beast::test::stream relay(io);
  client.connect(relay);
  websocket::stream<beast::test::stream&> ws(client);
  ws.read_message_max(corvane::kWssMaxMessage);

  websocket::response_type response;
  bool upgraded = false;
  ws.async_handshake(response, "s1.vaz.test:443", "/wss",
                     [&](beast::error_code ec) { upgraded = !ec; });
  io.poll();
  const beast::string_view request = relay.str();
  client.append(UpgradeAnswerFor(std::string(request.data(), request.size())));
  client.append(beast::string_view(reinterpret_cast<const char*>(data), size));
  relay.close();  // the client reads the input, then the end of the stream
  io.restart();
  io.poll();
  corvane::fuzz::Check(upgraded);

  for (int i = 0; i < kMaxMessagesPerInput; ++i) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) break;
    Dispatch(beast::buffers_to_string(buffer.data()));
  }
  return 0;
}
