// The WebSocket relay at /wss. A connection logs in first, as the café's server ("from":
// "server") or as a console ("from": "web"), with the café's ovela_id, t and sid. Afterwards:
//   console → relay → café server: every message as it is;
//   café server → relay: answers ("type": "response") are kept for the test API and passed to
//   the café's consoles; the server's own requests are kept as notifications and passed on, and
//   those meant for a "client" are answered "client_not_online".
//
// Failure switches of the relay (POST /standin/failures) for the café server's tests:
//   drop_relay         upgrades refused and every open connection cut
//   refuse_upgrade     upgrades answered 403, open connections kept
//   fragment_commands  test API commands sent as a text frame without FIN plus its continuation
//   oversized_frame    a 2 MiB text frame right after each test API command
//   drop_mid_command   the connection cut (no close frame) right after each test API command
#include "standin/standin.h"
#include "standin/text_util.h"

namespace corvane::standin {
namespace {

constexpr size_t kMaxRelayMessage = 1024 * 1024;
constexpr size_t kOversizedFrame = 2 * 1024 * 1024;

// One unmasked frame as a relay writes it:
//   byte 0: FIN (0x80) | opcode; byte 1: length code (< 126, 126 + 16 bits, 127 + 64 bits,
//   big-endian); then the payload.
std::string RawFrame(uint8_t opcode, bool fin, const std::string& payload) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  const uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  return frame + payload;
}

Json::Value Envelope(const std::string& action, const std::string& target) {
  Json::Value m;
  m["action"] = action;
  m["version"] = 2;
  m["from"] = "wss-server";
  m["target"] = target;
  m["type"] = "response";
  return m;
}

std::string Text(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isIntegral()) return std::to_string(v.asInt64());
  return "";
}

// The first label of a host inside `domain` ("s1" of "s1.vaz.test"); "" otherwise.
std::string ServerCodeOf(const std::string& host, const std::string& domain) {
  std::string suffix = "." + domain;
  if (host.size() <= suffix.size() ||
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  std::string label = host.substr(0, host.size() - suffix.size());
  return label.find('.') == std::string::npos ? label : "";
}

}  // namespace

void CStandin::RegisterRelay() {
  WebSocketHandler handler;
  handler.accept = [this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    return !failures_.drop_relay && !failures_.refuse_upgrade;
  };
  handler.on_open = [this](const std::shared_ptr<WebSocketConnection>& c) {
    std::lock_guard lock(mu_);
    relay_[c->id()] = RelayPeer{c, false, 0};
  };
  handler.on_message = [this](const std::shared_ptr<WebSocketConnection>& c, const std::string& m) {
    OnRelayMessage(c, m);
  };
  handler.on_close = [this](const std::shared_ptr<WebSocketConnection>& c) { OnRelayClose(c); };
  handler.on_control = [this](const std::shared_ptr<WebSocketConnection>& c,
                              const std::string& kind, const std::string&) {
    std::lock_guard lock(mu_);
    auto it = relay_.find(c->id());
    if (it != relay_.end() && kind == "pong") ++it->second.pongs;
  };
  handler.max_message_size = kMaxRelayMessage;
  server_->HandleWebSocket("/wss", handler);
}

std::shared_ptr<WebSocketConnection> CStandin::ServerConnection(int32_t ovela_id) {
  std::shared_ptr<WebSocketConnection> newest;
  for (auto& [id, peer] : relay_) {
    if (peer.is_server && peer.ovela_id == ovela_id && peer.connection->IsOpen())
      newest = peer.connection;
  }
  return newest;
}

void CStandin::SendRelayCommand(WebSocketConnection& server, const std::string& text) {
  if (failures_.fragment_commands && text.size() >= 2) {
    const size_t half = text.size() / 2;
    server.SendRaw(RawFrame(0x1, false, text.substr(0, half)) +
                   RawFrame(0x0, true, text.substr(half)));
  } else {
    server.Send(text);
  }
  if (failures_.oversized_frame) {
    std::string big = R"({"action":"oversized","data":")";
    big.append(kOversizedFrame, 'x');
    big += "\"}";
    server.SendRaw(RawFrame(0x1, true, big));
  }
  if (failures_.drop_mid_command) server.Drop();
}

void CStandin::OnRelayClose(const std::shared_ptr<WebSocketConnection>& connection) {
  std::lock_guard lock(mu_);
  relay_.erase(connection->id());
}

void CStandin::OnRelayMessage(const std::shared_ptr<WebSocketConnection>& connection,
                              const std::string& text) {
  auto parsed = ParseJson(text);
  std::lock_guard lock(mu_);
  auto self = relay_.find(connection->id());
  if (self == relay_.end()) return;
  RelayPeer& peer = self->second;
  if (!parsed || !parsed->isObject()) {
    if (peer.ovela_id == 0) connection->Close();  // nothing but a login is expected first
    return;
  }
  const Json::Value& message = *parsed;
  std::string action = Text(message["action"]);
  std::string from = Text(message["from"]);

  if (peer.ovela_id == 0) {
    if (action != "login" || (from != "server" && from != "web")) {
      connection->Close();
      return;
    }
    const Json::Value& data = message["data"];
    std::string target = from == "server" ? "server" : "web";
    Json::Value answer = Envelope("login", target);
    const Cafe* cafe = nullptr;
    for (const Cafe& c : cafes_) {
      if (Text(data["ovela_id"]) == std::to_string(c.record.ovela_id)) cafe = &c;
    }
    bool ok = cafe != nullptr && Text(data["sid"]) == cafe->record.sid &&
              (from == "web" || Text(data["t"]) == std::to_string(cafe->record.t));
    std::string code = ServerCodeOf(connection->request().host, options_.domain);
    if (ok && from == "server" && !code.empty() && code != cafe->record.server_code) {
      // The café reached another node: tell it where it belongs.
      answer["status"] = "error";
      answer["data"]["message"] = "wss server changed";
      answer["data"]["license_server_code"] = cafe->record.server_code;
      connection->Send(JsonText(answer));
      connection->Close();
      return;
    }
    if (!ok) {
      answer["status"] = "error";
      answer["data"]["message"] = "Invalid login";
      connection->Send(JsonText(answer));
      connection->Close();
      return;
    }
    peer.ovela_id = cafe->record.ovela_id;
    peer.is_server = from == "server";
    answer["status"] = "success";
    answer["data"] = Json::Value(Json::objectValue);
    connection->Send(JsonText(answer));
    return;
  }

  if (!peer.is_server) {
    // A console: its commands go to the café's server as they are.
    auto server = ServerConnection(peer.ovela_id);
    if (server) {
      server->Send(text);
    } else {
      Json::Value answer = Envelope(action, "web");
      answer["status"] = "error";
      answer["data"]["message"] = "server_not_online";
      connection->Send(JsonText(answer));
    }
    return;
  }

  // From the café's server.
  Json::Value record = message;
  record["ovela_id"] = peer.ovela_id;
  if (Text(message["type"]) == "response") {
    answers_[peer.ovela_id].push_back(record);
    answers_cv_.notify_all();
  } else {
    notifications_.push_back(record);
    if (Text(message["target"]) == "client") {
      Json::Value answer = Envelope(action, "server");
      answer["status"] = "error";
      answer["data"]["message"] = "client_not_online";
      connection->Send(JsonText(answer));
    }
  }
  for (auto& [id, other] : relay_) {
    if (!other.is_server && other.ovela_id == peer.ovela_id) other.connection->Send(text);
  }
}

}  // namespace corvane::standin
