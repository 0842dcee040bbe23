// The monitor's settings from the client menu's script and the reconnect wait.
#include "cloud/wss_monitor.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Each case pairs a script with the three settings expected from it: a settings object that is
// present lowers the default connect interval from 60 to 10, while a missing, unparsable or
// non-object one keeps 60.
TEST(WssMonitorSettingsTest, ReadFromTheMenuScript) {
  struct Case {
    const char* script;
    // Zero, negative, quoted-string or out-of-range values in the script give the defaults
    // instead, as the rows below expect.
    int ping_interval, connect_interval, ping_timeout;
  } cases[] = {
      {"var theCafe = {};", 60, 60, 600},  // no settings object
      {"var theSettings = {\"x\": 1};", 60, 10, 600},
      {"var theSettings = {\"wss_ping_interval\": 5, \"wss_connect_interval\": 7, "
       "\"wss_ping_timeout\": 90};\r\nvar more = {};",
       5, 7, 90},
      {"var theSettings = {\"wss_connect_interval\": 0};", 60, 10, 600},
      {"var theSettings = {\"wss_connect_interval\": -5, \"wss_ping_timeout\": 0};", 60, 10, 600},
      {"var theSettings = {\"wss_connect_interval\": \"30\"};", 60, 10, 600},
      {"var theSettings = {\"wss_connect_interval\": 99999999999};", 60, 10, 600},
      {"var theSettings = {broken", 60, 60, 600},
      {"var theSettings = 5;", 60, 60, 600},
      {"var theSettings = ", 60, 60, 600},
  };
  for (const Case& c : cases) {
    // All cases share the same three checks, so the script is attached to any failure to show
    // which row failed.
    SCOPED_TRACE(c.script);
    WssMonitorSettings s = WssSettingsFromMenuScript(c.script);
    EXPECT_EQ(s.ping_interval, c.ping_interval);
    EXPECT_EQ(s.connect_interval, c.connect_interval);
    EXPECT_EQ(s.ping_timeout, c.ping_timeout);
  }
}

// For every r the wait must lie in [0, interval), so an interval of 1 leaves only 0.
TEST(WssMonitorSettingsTest, ReconnectWaitStaysBelowTheInterval) {
  // The values of r cover 0, one below the interval, the interval itself and the largest uint32_t.
  for (uint32_t r : {0u, 1u, 9u, 10u, 4294967295u}) {
    EXPECT_LT(WssReconnectWaitSeconds(10, r), 10);
    EXPECT_GE(WssReconnectWaitSeconds(10, r), 0);
    EXPECT_EQ(WssReconnectWaitSeconds(1, r), 0);
    // Below 1 the interval is 10: no division by zero, no negative wait.
    EXPECT_EQ(WssReconnectWaitSeconds(0, r), static_cast<int>(r % 10));
    EXPECT_EQ(WssReconnectWaitSeconds(-3, r), static_cast<int>(r % 10));
  }
}

}  // namespace
}  // namespace corvane
