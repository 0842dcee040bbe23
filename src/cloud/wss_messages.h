// The texts of the WebSocket channel to the cloud's message relay: the login, the VNC relay
// message, and the request and response envelopes every other message travels in.
//
//   {"action": "...", "version": 2, "from": "server", "target": "wss-server",
//    "type": "request" | "response", ["status": "success" | "error",] "data": ...}
//
// The login and the VNC relay message are written exactly as the relay expects them (the
// relay compares the login's text); the envelopes are compact JSON plus "\n".
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr size_t kWssMaxMessage = 0x100000;  // 1 MiB
inline constexpr char kWssProtocolTooOld[] = "Protocol version is too old";
inline constexpr char kWssUserAgent[] = "websocket-client-dv";

// Parses one message; nullopt for anything that is not JSON (also for nesting deeper than the
// reader's limit). Never throws.
std::optional<Json::Value> ParseJsonMessage(std::string_view text);

// The login text, exactly as the relay expects it (values JSON-escaped).
std::string WssLoginText(int ovela_id, int t, const std::string& sid);
// The VNC relay message carrying `base64` as vnc_data.
std::string WssVncRelayText(const std::string& base64);
// The request and response envelopes (compact JSON plus "\n"); an empty target is
// "wss-server". Empty data (null, {} or []) is null in a request and {"message": "OK"} or
// {"message": "Invalid request"} in a response.
std::string WssRequestText(const std::string& action, const std::string& target,
                           const Json::Value& data);
std::string WssResponseText(const std::string& action, const std::string& target, bool ok,
                            const Json::Value& data);

// A member of a received message read as text: texts as they are, anything else "".
std::string WssTextOf(const Json::Value& object, const char* name);
// A member read as an integer; `missing` when absent or not a number.
int64_t WssIntOf(const Json::Value& object, const char* name, int64_t missing);

}  // namespace corvane
