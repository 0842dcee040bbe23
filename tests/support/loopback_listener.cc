/*
 * Every socket comes from one helper, Bind, which optionally sizes the receive buffer, binds,
 * optionally listens, and reads back the bound port. The public functions differ only in address,
 * port and whether listen is called. The free-port functions bind briefly and then close again.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace corvane::testing {
namespace {

// Binds a new socket to address:port (port 0: one the system picks) and, with `backlog` of 0
// or more, listens on it.
LoopbackListener Bind(in_addr address, uint16_t port, int backlog, int receive_buffer) {
  LoopbackListener bound;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return bound;
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_addr = address;
  socket_address.sin_port = htons(port);
  // getsockname reports the port the kernel picked when port was 0. length must start as the
  // buffer size.
  socklen_t length = sizeof socket_address;
  // If any step fails, the socket is closed and the default result is returned: fd -1, port 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&socket_address), sizeof socket_address) != 0 ||
      (backlog >= 0 && listen(fd, backlog) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&socket_address), &length) != 0) {
    close(fd);
    return bound;
  }
  bound.fd = fd;
  bound.port = ntohs(socket_address.sin_port);
  return bound;
}

in_addr Loopback() { return in_addr{htonl(INADDR_LOOPBACK)}; }

// A negative backlog makes Bind skip listen, which leaves a bound socket that refuses connections.
constexpr int kNoListen = -1;

}  // namespace

LoopbackListener ListenOnLoopback(int backlog, int receive_buffer) {
  return Bind(Loopback(), 0, backlog, receive_buffer);
}

LoopbackListener ListenOnAddress(const std::string& address, int backlog) {
  in_addr parsed{};
  // inet_pton returns 1 only for a valid IPv4 text address. Anything else yields the default
  // listener with fd -1.
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return {};
  return Bind(parsed, 0, backlog, 0);
}

LoopbackListener BindClosedLoopbackPort() { return Bind(Loopback(), 0, kNoListen, 0); }

uint16_t FreeLoopbackPort() {
  const LoopbackListener probe = BindClosedLoopbackPort();
  // Closing the socket releases the port, so it is free when returned but not reserved.
  if (probe.fd >= 0) close(probe.fd);
  return probe.port;
}

int FreeLoopbackPortBlock(int count) {
  // Up to 50 attempts, each starting from a new port the kernel picks.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The first port held while the others are tried, so that no one takes it meanwhile.
    std::vector<int> held;
    const LoopbackListener first = BindClosedLoopbackPort();
    if (first.fd < 0) continue;
    held.push_back(first.fd);
    // Example: count 3 from port 65534 would need ports up to 65536, and 65537 > 65536, so this
    // attempt holds only the first port and is retried.
    if (first.port + count <= 65536) {
      for (int i = 1; i < count; ++i) {
        const LoopbackListener next =
            Bind(Loopback(), static_cast<uint16_t>(first.port + i), kNoListen, 0);
        if (next.fd < 0) break;
        held.push_back(next.fd);
      }
    }
    // All held ports are closed before returning, so the block is only known to have been free
    // while it was probed.
    const bool whole = static_cast<int>(held.size()) == count;
    for (int fd : held) close(fd);
    if (whole) return first.port;
  }
  return 0;
}

}  // namespace corvane::testing
