// The host's own IPv4 addresses, from the interface list (never from a host-name lookup, which
// may answer the loopback address or nothing at all on a café server without DNS).
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

namespace corvane {

// One IPv4 address of an interface that is up (loopback excluded).
struct Ipv4Interface {
  std::string name;     // the interface's name ("eth0")
  unsigned index = 0;   // its index (if_nametoindex)
  in_addr address{};    // the address
  in_addr broadcast{};  // the broadcast address of its network; 0.0.0.0 when it has none
  std::string text;     // the address in dotted form
};

// Every IPv4 address of the interfaces that are up, loopback excluded, in the order the kernel
// lists them; each address once.
std::vector<Ipv4Interface> LocalIpv4Interfaces();

// The dotted texts of LocalIpv4Interfaces().
std::vector<std::string> LocalIpv4Addresses();

}  // namespace corvane
