// The host's own IPv4 addresses, from the interface list (never from a host-name lookup, which
// may answer the loopback address or nothing at all on a café server without DNS).
#pragma once

#include <string>
#include <vector>

namespace corvane {

// Dotted texts of the IPv4 addresses of every interface that is up, loopback excluded, in the
// order the kernel lists them; each address once.
std::vector<std::string> LocalIpv4Addresses();

}  // namespace corvane
