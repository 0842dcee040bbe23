// The multicast sockets of smart plug discovery: one UDP socket per local IPv4 address on port
// 5353, joined to 224.0.0.251 on that address's interface, and the sends and receives on it.
// The datagrams themselves are lan/mdns_packet.h's.
//
// Every socket binds the port on all addresses (a socket bound to a unicast address never sees
// the group's datagrams) and shares it with other mDNS listeners; a datagram is kept only when
// IP_PKTINFO says it came in on the socket's own interface.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvane {

// A UDP socket on port 5353 (any address, shared with other mDNS listeners) that receives
// 224.0.0.251 on the interface of `address` and sends there (TTL 1, looped back); non-blocking.
// -1 when it cannot be made.
int OpenMdnsSocket(const std::string& address);
// Sends `packet` to 224.0.0.251:5353 (ff02::fb:5353 on an IPv6 socket); 0 or -1.
int SendMdnsQuery(int socket, std::span<const uint8_t> packet);
// The interface index of a local IPv4 address; 0 when no interface has it.
unsigned InterfaceIndexOf(const std::string& address);

enum class MdnsReceiveOutcome { kDatagram, kSkipped, kSocketError };

// Receives one datagram from `fd` without waiting into `buffer`, its sender (dotted) into
// `source`. kSkipped for one that is truncated, arrived on an interface other than `ifindex`
// (0: any) or was not there after all; kSocketError when the socket failed.
MdnsReceiveOutcome ReceiveMdnsDatagram(int fd, unsigned ifindex, std::vector<uint8_t>& buffer,
                                       std::string& source);

}  // namespace corvane
