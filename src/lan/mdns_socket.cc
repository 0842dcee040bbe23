/*
 * Opens one mDNS socket per local IPv4 address, sends a datagram to the mDNS group and receives
 * one datagram at a time without blocking. OpenMdnsSocket looks up the address's interface index
 * with InterfaceIndexOf and uses it for both the group membership and the outgoing interface. The
 * caller then passes the same index to ReceiveMdnsDatagram, which drops datagrams that arrived on
 * other interfaces, because every socket is bound to the port on all addresses.
 */
#include "lan/mdns_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lan/mdns_packet.h"
#include "platform/net_interfaces.h"

namespace corvane {

// The address must match the interface list's text exactly, as dotted text.
unsigned InterfaceIndexOf(const std::string& address) {
  for (const Ipv4Interface& entry : LocalIpv4Interfaces()) {
    if (entry.text == address) return entry.index;
  }
  return 0;
}

int OpenMdnsSocket(const std::string& address) {
  in_addr local{};
  // The address is checked before the socket exists, so this failure leaks no descriptor.
  if (inet_pton(AF_INET, address.c_str(), &local) != 1) return -1;
  // With index 0 the membership and outgoing interface rest on the address alone.
  const unsigned ifindex = InterfaceIndexOf(address);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return -1;
  const int one = 1;
  const int zero = 0;
  const unsigned char ttl = 1;
  const unsigned char loop = 1;
  // Failures of these options are ignored; only bind and the group join make the open fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A system mDNS responder may hold the port already; it shares it the same way.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // TTL 1 keeps the datagrams on the local link.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // Own sends are also delivered to local listeners, among them the other sockets opened here.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  // Only the groups this socket joined, and the interface each datagram came in on.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);

  // A socket bound to a unicast address never sees datagrams sent to the group: bind the port
  // on every address and keep this interface's datagrams by their IP_PKTINFO.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kMdnsPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreqn group{};
  inet_pton(AF_INET, kMdnsGroup, &group.imr_multiaddr);
  group.imr_address = local;
  group.imr_ifindex = static_cast<int>(ifindex);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    // close may change errno, so the bind or join error is saved and put back for the caller.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  ip_mreqn out{};
  out.imr_address = local;
  out.imr_ifindex = static_cast<int>(ifindex);
  // The outgoing interface; its failure is ignored.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  return fd;
}

int SendMdnsQuery(int socket, std::span<const uint8_t> packet) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // The destination family follows the socket's own, so one function serves both kinds.
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  ssize_t sent = -1;
  if (local.ss_family == AF_INET6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kMdnsPort);
    inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
    sent = sendto(socket, packet.data(), packet.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
    sent = sendto(socket, packet.data(), packet.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // A partial send counts as a failure.
  return sent == static_cast<ssize_t>(packet.size()) ? 0 : -1;
}

MdnsReceiveOutcome ReceiveMdnsDatagram(int fd, unsigned ifindex, std::vector<uint8_t>& buffer,
                                       std::string& source) {
  // Full size so recvmsg has room; cut down to the datagram's length only on success.
  buffer.resize(kMdnsMaxDatagram);
  sockaddr_in from{};
  iovec iov{buffer.data(), buffer.size()};
  // Room for one in_pktinfo, aligned as cmsghdr needs.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) {
    // ICMP errors of earlier sends and wake-ups are not the socket failing.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED)
      return MdnsReceiveOutcome::kSkipped;
    return MdnsReceiveOutcome::kSocketError;
  }
  // A truncated datagram would hand the parser cut-off records.
  if ((msg.msg_flags & MSG_TRUNC) != 0) return MdnsReceiveOutcome::kSkipped;
  // A datagram without IP_PKTINFO is not filtered.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied out because the control data need not be aligned for in_pktinfo.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // The socket listens on every interface's port 5353: keep this monitor's own.
      if (ifindex != 0 && static_cast<unsigned>(info.ipi_ifindex) != ifindex)
        return MdnsReceiveOutcome::kSkipped;
    }
  }
  // `buffer` and `source` are meaningful only on kDatagram: on a skip the buffer keeps its full
  // size and `source` is not written.
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  source = text;
  buffer.resize(static_cast<size_t>(n));
  return MdnsReceiveOutcome::kDatagram;
}

}  // namespace corvane
