/*
 * Derives the WebSocket monitor's timing from the menu script and picks the reconnect wait.
 * WssSettingsFromMenuScript finds the settings object after its marker and parses it with
 * ParseJsonMessage. It reads three integer members, each with its own fallback, and then clamps
 * the two values that must be positive. WssReconnectWaitSeconds turns a caller-supplied random
 * number into a wait below the connect interval.
 */
#include "cloud/wss_monitor.h"

#include <json/value.h>

#include <optional>

#include "cloud/wss_client.h"

namespace corvane {
namespace {

constexpr char kSettingsMarker[] = "var theSettings";
constexpr int kDefaultConnectInterval = 10;
constexpr int kDefaultPingTimeout = 600;

// An integer member inside the int range; `fallback` for anything else.
int IntMember(const Json::Value& object, const char* name, int fallback) {
  const Json::Value& v = object[name];
  // Only JSON integers that fit an int are taken: 60.0 (a real), "60" (a string) or 4294967295 all
  // give the fallback.
  if ((v.type() == Json::intValue || v.type() == Json::uintValue) && v.isInt()) return v.asInt();
  return fallback;
}

}  // namespace

WssMonitorSettings WssSettingsFromMenuScript(std::string_view script) {
  WssMonitorSettings settings;
  size_t marker = script.find(kSettingsMarker);
  if (marker != std::string_view::npos) {
    // The first '{' after the marker starts the object, whatever text lies between them.
    size_t brace = script.find('{', marker);
    if (brace != std::string_view::npos) {
      // The reader stops after the object; the rest of the script does not matter.
      std::optional<Json::Value> object = ParseJsonMessage(script.substr(brace));
      if (object && object->isObject()) {
        settings.ping_interval = IntMember(*object, "wss_ping_interval", 60);
        settings.connect_interval = IntMember(*object, "wss_connect_interval", 10);
        settings.ping_timeout = IntMember(*object, "wss_ping_timeout", kDefaultPingTimeout);
      }
    }
  }
  // These clamps also apply when no object was parsed, though the struct defaults already pass
  // them.
  if (settings.connect_interval < 1) settings.connect_interval = kDefaultConnectInterval;
  if (settings.ping_timeout < 1) settings.ping_timeout = kDefaultPingTimeout;
  return settings;
}

int WssReconnectWaitSeconds(int connect_interval, uint32_t random) {
  if (connect_interval < 1) connect_interval = kDefaultConnectInterval;
  // The result lies from 0 to interval-1. Example: interval 10 and random 1234567 give 7. The
  // clamp above keeps the modulus from being zero or negative.
  return static_cast<int>(random % static_cast<uint32_t>(connect_interval));
}

}  // namespace corvane
