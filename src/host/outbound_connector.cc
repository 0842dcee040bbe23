/*
 * Connects a socket over IPv4 to a host given as a dotted address or as a name resolved to its
 * first IPv4 address. `ConnectOutbound` connects only when no proxy is given. `ConnectDirect` also
 * tunes the socket after a successful connect. Both return 1 on success and 0 on failure.
 */
#include "host/outbound_connector.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "host/socket_io.h"
#include "platform/last_error.h"

namespace corvane {

namespace {

// A dotted address without a lookup, else the first IPv4 address the resolver gives.
bool ResolveIpv4(const std::string& host, in_addr* address) {
  if (host.empty()) return false;
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  bool found = false;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    // Only the first IPv4 entry is taken, and the list is freed once getaddrinfo has succeeded.
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      *address = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
      found = true;
      break;
    }
  }
  freeaddrinfo(result);
  return found;
}

int ConnectTo(int socket, const std::string& host, int port) {
  // A negative socket or a port outside 1..65535 fails before any lookup. Only a failed connect
  // records errno as the last error.
  if (socket < 0 || port <= 0 || port > 65535) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (!ResolveIpv4(host, &address.sin_addr)) return 0;
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    SetLastSystemError(errno);
    return 0;
  }
  return 1;
}

}  // namespace

int ConnectOutbound(int socket, const std::string& host, int port, const std::string& proxy) {
  // Any non-empty proxy makes the call return 0 without connecting.
  if (!proxy.empty()) return 0;
  return ConnectTo(socket, host, port);
}

int ConnectDirect(int socket, const std::string& host, int port) {
  if (ConnectTo(socket, host, port) != 1) return 0;
  TuneConnectedSocket(socket);
  return 1;
}

}  // namespace corvane
