/*
 * Decides whether an IPv4 upstream may be used. ResolveAllowedUpstream turns a host into one
 * address, and IsRefusedUpstream tests it against fixed ranges and against the interface addresses
 * from OwnIpv4Addresses. The address comes back as text, so the caller connects to exactly what
 * was checked.
 */
#include "lan/upstream_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace corvane {
namespace {

bool InNet(in_addr_t address, uint32_t net, int bits) {
  const uint32_t host_order = ntohl(address);
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (host_order & mask) == (net & mask);
}

}  // namespace

std::vector<in_addr_t> OwnIpv4Addresses() {
  std::vector<in_addr_t> out;
  ifaddrs* list = nullptr;
  // On failure the list stays empty, and only the fixed ranges are refused.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP)) continue;
    out.push_back(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  return out;
}

bool IsRefusedUpstream(in_addr_t address, const UpstreamPolicy& policy,
                       const std::vector<in_addr_t>& own_addresses) {
  if (InNet(address, 0x7F000000u, 8)) return !policy.allow_loopback_for_tests;
  if (InNet(address, 0x00000000u, 8)) return true;   // connects to this host
  if (InNet(address, 0xA9FE0000u, 16)) return true;  // link-local
  return std::find(own_addresses.begin(), own_addresses.end(), address) != own_addresses.end();
}

std::optional<std::string> ResolveAllowedUpstream(const std::string& host,
                                                  const UpstreamPolicy& policy) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) {
      if (result) freeaddrinfo(result);
      return std::nullopt;
    }
    address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
  }
  if (IsRefusedUpstream(address.s_addr, policy, OwnIpv4Addresses())) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return std::string(text);
}

}  // namespace corvane
