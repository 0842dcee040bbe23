// What the WebSocket monitor reads from the client menu's script, and how long it waits before
// a reconnect.
//
// The menu script ("ovela.js", built by the menu layer) may carry the channel's settings:
//
//   ... var theSettings = {"wss_ping_interval": 60, "wss_connect_interval": 10,
//                          "wss_ping_timeout": 600, ...}; ...
//
// Without "var theSettings" (or when the object after it does not parse) every value is 60,
// except the ping timeout (600). Inside a parsed object a missing or non-integer value takes
// its default (60, 10, 600). A connect interval below 1 would make the reconnect wait divide by
// zero or go negative: it is 10. A ping timeout below 1 is 600.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane {

struct WssMonitorSettings {
  int ping_interval = 60;
  int connect_interval = 60;
  int ping_timeout = 600;
};

WssMonitorSettings WssSettingsFromMenuScript(std::string_view script);

// Seconds to wait before the next connection: `random` modulo the connect interval (the
// interval itself is taken as 10 when below 1).
int WssReconnectWaitSeconds(int connect_interval, uint32_t random);

}  // namespace corvane
