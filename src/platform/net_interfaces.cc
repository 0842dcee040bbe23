/*
 * Walks the getifaddrs list once, keeps the IPv4 entries of interfaces that are up and not
 * loopback, and drops repeated addresses, so an address listed on two interfaces is reported under
 * the first.
 */
#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>

namespace corvane {

std::vector<Ipv4Interface> LocalIpv4Interfaces() {
  std::vector<Ipv4Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Entries without an address have a null ifa_addr and are skipped.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    Ipv4Interface entry;
    entry.address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Ipv4Interface& o) {
      return o.address.s_addr == entry.address.s_addr;
    });
    if (seen) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &entry.address, text, sizeof(text)) == nullptr) continue;
    entry.text = text;
    entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.index = it->ifa_name != nullptr ? if_nametoindex(it->ifa_name) : 0;
    // The broadcast address is taken only with IFF_BROADCAST set; otherwise it stays 0.0.0.0.
    if ((it->ifa_flags & IFF_BROADCAST) != 0 && it->ifa_broadaddr != nullptr &&
        it->ifa_broadaddr->sa_family == AF_INET) {
      entry.broadcast = reinterpret_cast<const sockaddr_in*>(it->ifa_broadaddr)->sin_addr;
    }
    out.push_back(std::move(entry));
  }
  // freeifaddrs releases the names and addresses as well, which is why the name and text were
  // copied into strings.
  freeifaddrs(list);
  return out;
}

std::vector<std::string> LocalIpv4Addresses() {
  std::vector<std::string> out;
  for (const Ipv4Interface& entry : LocalIpv4Interfaces()) out.push_back(entry.text);
  return out;
}

}  // namespace corvane
