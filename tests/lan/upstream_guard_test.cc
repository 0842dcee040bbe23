#include "lan/upstream_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

in_addr_t Addr(const char* dotted) { return inet_addr(dotted); }

TEST(UpstreamGuardTest, RefusedAddresses) {
  const std::vector<in_addr_t> own = {Addr("192.168.1.2"), Addr("10.1.1.1")};
  const UpstreamPolicy production;
  UpstreamPolicy tests;
  tests.allow_loopback_for_tests = true;
  struct Case {
    const char* address;
    bool refused;
    bool refused_in_tests;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false},    {"127.255.0.9", true, false},    {"0.0.0.0", true, true},
      {"169.254.10.1", true, true},  {"192.168.1.2", true, true},     {"10.1.1.1", true, true},
      {"192.168.1.3", false, false}, {"93.184.216.34", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRefusedUpstream(Addr(c.address), production, own), c.refused) << c.address;
    EXPECT_EQ(IsRefusedUpstream(Addr(c.address), tests, own), c.refused_in_tests) << c.address;
  }
}

TEST(UpstreamGuardTest, ResolvesOnceAndChecksTheResult) {
  UpstreamPolicy tests;
  tests.allow_loopback_for_tests = true;
  EXPECT_FALSE(ResolveAllowedUpstream("127.0.0.1", UpstreamPolicy{}));
  EXPECT_FALSE(ResolveAllowedUpstream("localhost", UpstreamPolicy{}));
  EXPECT_FALSE(ResolveAllowedUpstream("127.1", UpstreamPolicy{}));
  EXPECT_EQ(ResolveAllowedUpstream("127.0.0.1", tests), "127.0.0.1");
  EXPECT_EQ(ResolveAllowedUpstream("localhost", tests), "127.0.0.1");
  for (in_addr_t own : OwnIpv4Addresses()) {
    char text[INET_ADDRSTRLEN];
    in_addr a{own};
    inet_ntop(AF_INET, &a, text, sizeof text);
    EXPECT_FALSE(ResolveAllowedUpstream(text, UpstreamPolicy{})) << text;
  }
}

}  // namespace
}  // namespace corvane
