// Which upstream addresses the proxy may connect to.
//
// The proxy listens on every interface for the café's PCs. Left open, "CONNECT 127.0.0.1:8001"
// would hand any PC the loopback-only control channel (and the tracker, the 3888 service, …)
// with the server's own address as the peer. So a target is resolved once, its address is
// checked, and the connection goes to exactly that address: loopback (127/8), "this host"
// (0/8), link-local (169.254/16) and every IPv4 address of the server's own interfaces are
// refused.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct UpstreamPolicy {
  // Only for tests that run their origin servers on 127.0.0.1. Never read from a setting: an
  // operator must not be able to reopen the control channel to the LAN by a flag.
  bool allow_loopback_for_tests = false;
};

// IPv4 addresses (network order) of the host's interfaces that are up, loopback included.
std::vector<in_addr_t> OwnIpv4Addresses();

// True when `address` (network order) must not be an upstream under `policy`.
bool IsRefusedUpstream(in_addr_t address, const UpstreamPolicy& policy,
                       const std::vector<in_addr_t>& own_addresses);

// Resolves `host` to its first IPv4 address (a dotted address stands for itself) and returns
// it as dotted text when it may be used; nothing when it cannot be resolved or is refused.
std::optional<std::string> ResolveAllowedUpstream(const std::string& host,
                                                  const UpstreamPolicy& policy);

}  // namespace corvane
