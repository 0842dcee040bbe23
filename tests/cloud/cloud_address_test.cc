/*
 * Tests the cloud address helpers. They cover parsing ConnectTo values into host and port, writing
 * them back, matching hosts against a domain, choosing a route per host family, and the URLs and
 * settings read from ZizaViraze.ini. The fixture gives each test its own temporary program folder,
 * so the settings file starts absent and is written through the same INI functions the program
 * uses.
 */
#include "cloud/cloud_address.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cloud/cloud_identity.h"
#include "cloud/cloud_settings.h"
#include "host/settings.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

// The port is optional and reads as 0, and it must be all digits within 1 to 65535. An IPv6 host
// must be bracketed; unbracketed IPv6 text is refused with or without a port.
TEST(ParseConnectAddressTest, Forms) {
  struct Case {
    const char* text;
    std::optional<ConnectRoute> route;
  } cases[] = {
      {"127.0.0.1:8443", ConnectRoute{"127.0.0.1", 8443}},
      {"relay.lan:443", ConnectRoute{"relay.lan", 443}},
      {"127.0.0.1", ConnectRoute{"127.0.0.1", 0}},
      {"[::1]:8443", ConnectRoute{"::1", 8443}},
      {"[fe80::1]", ConnectRoute{"fe80::1", 0}},
      {"h:65535", ConnectRoute{"h", 65535}},
      {"h:1", ConnectRoute{"h", 1}},
      {"", std::nullopt},
      {":8443", std::nullopt},
      {"[]:8443", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]8443", std::nullopt},
      {"::1", std::nullopt},
      {"::1:8443", std::nullopt},
      {"h:", std::nullopt},
      {"h:0", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:123456", std::nullopt},
      {"h:84a3", std::nullopt},
      {"h:-1", std::nullopt},
      {"h: 80", std::nullopt},
  };
  // The input text is streamed with a failure so the failing case is named.
  for (const Case& c : cases) EXPECT_EQ(ParseConnectAddress(c.text), c.route) << c.text;
}

// For these forms RouteText undoes parsing: IPv6 hosts regain their brackets and port 0 writes no
// port.
TEST(RouteTextTest, BracketsIpv6AndLeavesOutPortZero) {
  EXPECT_EQ(RouteText({"127.0.0.1", 8443}), "127.0.0.1:8443");
  EXPECT_EQ(RouteText({"::1", 8443}), "[::1]:8443");
  EXPECT_EQ(RouteText({"relay.lan", 0}), "relay.lan");
}

// The domain matches itself and names ending in '.' plus the domain, regardless of case. A bare
// suffix such as "evilvaz.test" does not match, and an empty domain matches nothing.
TEST(IsCloudHostTest, OnlyTheDomainAndNamesBelowIt) {
  struct Case {
    const char* host;
    bool match;
  } cases[] = {
      {"vaz.test", true},
      {"cp.vaz.test", true},
      {"CP2.VAZ.Test", true},
      {"evilvaz.test", false},
      {"vaz.test.evil", false},
      {"cp.vaz.tes", false},
      {"", false},
      {"a.b.vaz.test", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCloudHost(c.host, "vaz.test"), c.match) << c.host;
  EXPECT_FALSE(IsCloudHost("cp.vaz.test", ""));
}

// Cloud hosts take the cloud ConnectTo and maker hosts take the maker one. An empty or unparseable
// value, or a host under neither domain, yields no route, with no fallback to the other family's
// address.
TEST(ChooseRouteTest, EachHostFamilyTakesItsOwnAddress) {
  struct Case {
    const char* host;
    const char* cloud_connect_to;
    const char* maker_connect_to;
    std::optional<ConnectRoute> route;
  } cases[] = {
      {"cp.vaz.test", "127.0.0.1:8443", "10.0.0.9:443", ConnectRoute{"127.0.0.1", 8443}},
      {"VAZ.TEST", "127.0.0.1:8443", "", ConnectRoute{"127.0.0.1", 8443}},
      {"update.maker.test", "127.0.0.1:8443", "[::1]:9443", ConnectRoute{"::1", 9443}},
      {"update.maker.test", "127.0.0.1:8443", "", std::nullopt},
      {"cp.vaz.test", "", "10.0.0.9:443", std::nullopt},
      {"cp.vaz.test", "not a port:x", "", std::nullopt},
      {"example.org", "127.0.0.1:8443", "10.0.0.9:443", std::nullopt},
      {"evilvaz.test", "127.0.0.1:8443", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseRoute(c.host, "vaz.test", c.cloud_connect_to, "maker.test", c.maker_connect_to),
              c.route)
        << c.host << " " << c.cloud_connect_to << " " << c.maker_connect_to;
  }
  // A cloud domain below the maker's: its hosts follow the cloud's rule only.
  EXPECT_EQ(ChooseRoute("cp.vaz.maker.test", "vaz.maker.test", "", "maker.test", "10.0.0.9:443"),
            std::nullopt);
}

// A program folder of its own, whose ZizaViraze.ini the test writes through the INI module.
class CloudSettingsFileTest : public ::testing::Test {
 protected:
  // ZizaVirazeIniPath then resolves inside the fixture's temporary directory.
  void SetUp() override { SetProgramFolderForTesting(dir_.path()); }

  static void Write(const char* section, const char* key, const std::string& value) {
    // ASSERT_TRUE in a void helper ends only this helper on failure; the test itself goes on.
    ASSERT_TRUE(WritePrivateProfileString(section, key, value, ZizaVirazeIniPath()));
  }

  testing::TempDir dir_;
};

TEST_F(CloudSettingsFileTest, UrlsAreFormedFromTheCurrentDomains) {
  // Before any write, the default cloud domain is used.
  EXPECT_EQ(CloudUrl("cp", "/api/x?a=1"),
            std::string("https://cp.") + kDefaultCloudDomain + "/api/x?a=1");
  Write(kSectionCloud, kKeyCloudDomain, "vaz.test");
  Write(kSectionMaker, kKeyMakerDomain, "maker.test");
  const struct {
    std::string url;
    const char* expected;
  } cases[] = {
      {CloudUrl("s1", "/api/gamelist.php?type=get-gamelist"),
       "https://s1.vaz.test/api/gamelist.php?type=get-gamelist"},
      {CloudUrl("cp", ""), "https://cp.vaz.test"},
      {CloudWssUrl("s7", "/wss"), "wss://s7.vaz.test/wss"},
      {MakerUpdateUrl("/updatesystem/update.php"),
       "https://update.maker.test/updatesystem/update.php"},
      {CloudHost("s1"), "s1.vaz.test"},
  };
  // The URLs were built after both domains were written, so they show the settings in force at
  // that moment.
  for (const auto& c : cases) EXPECT_EQ(c.url, c.expected);
}

// The settings are read once and again whenever the file is replaced, also by a value of the
// same length written within the same clock tick.
TEST_F(CloudSettingsFileTest, ReadAgainOnlyWhenTheFileChanged) {
  EXPECT_EQ(CloudDomain(), kDefaultCloudDomain) << "no file: the defaults";
  EXPECT_EQ(CloudConnectTo(), "");

  Write(kSectionCloud, kKeyCloudDomain, "aa.test");
  // Comparing two results of CurrentCloudSettings checks that no new read took place in between.
  const auto first = CurrentCloudSettings();
  EXPECT_EQ(first->cloud_domain, "aa.test");
  EXPECT_EQ(CurrentCloudSettings(), first) << "an unchanged file is not read again";

  const char* same_length[] = {"bb.test", "cc.test", "dd.test"};
  // Each equal-length value must be seen right after its own write.
  for (const char* domain : same_length) {
    Write(kSectionCloud, kKeyCloudDomain, domain);
    EXPECT_EQ(CloudDomain(), domain);
  }

  Write(kSectionCloud, kKeyCloudConnectTo, "127.0.0.1:8443");
  EXPECT_EQ(ChooseRoute("cp.dd.test"), (ConnectRoute{"127.0.0.1", 8443}));
  Write(kSectionMaker, kKeyMakerConnectTo, "[::1]:9443");
  // This test writes no maker domain, so the host is matched against the default one.
  EXPECT_EQ(ChooseRoute("update.corvane.net"), (ConnectRoute{"::1", 9443}));

  std::filesystem::remove(ZizaVirazeIniPath());
  EXPECT_EQ(CloudDomain(), kDefaultCloudDomain) << "a removed file: the defaults again";
  // With the file gone, the ConnectTo value and the test domain go too, so the host no longer
  // routes.
  EXPECT_EQ(ChooseRoute("cp.dd.test"), std::nullopt);

  // Another program folder is another file.
  Write(kSectionCloud, kKeyCloudDomain, "here.test");
  testing::TempDir other;
  // Settings follow the program folder: a fresh folder has no file and gives the defaults, and
  // switching back reads the first file again.
  SetProgramFolderForTesting(other.path());
  EXPECT_EQ(CloudDomain(), kDefaultCloudDomain);
  SetProgramFolderForTesting(dir_.path());
  EXPECT_EQ(CloudDomain(), "here.test");
}

}  // namespace
}  // namespace corvane
