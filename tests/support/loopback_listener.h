// Sockets on ports the system picks, for tests that play a server of their own (a relay hop, a
// cloud that never answers, a VNC server, an HTTP origin) and for tests that need a port nothing
// answers on. Every socket is the caller's to close.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::testing {

struct LoopbackListener {
  int fd = -1;        // the socket (close-on-exec); -1 when it could not be made
  uint16_t port = 0;  // the port it is bound to
};

// Listens on 127.0.0.1. `receive_buffer` above 0 sets SO_RCVBUF before listening (accepted
// sockets inherit it).
LoopbackListener ListenOnLoopback(int backlog, int receive_buffer = 0);

// Listens on `address`, an IPv4 address of this host (another loopback address, a test
// namespace's LAN address).
LoopbackListener ListenOnAddress(const std::string& address, int backlog);

// Bound to a port of 127.0.0.1 and never listening: while the socket stays open nobody else
// takes the port, and a connection to it is refused.
LoopbackListener BindClosedLoopbackPort();

// A port of 127.0.0.1 that nothing is bound to at the moment of asking (0 when none was found).
// Someone else may take it before the caller does; for a port that must refuse connections,
// BindClosedLoopbackPort holds it.
uint16_t FreeLoopbackPort();

// The first of `count` consecutive ports of 127.0.0.1 that nothing is bound to now, from the
// ephemeral range the kernel hands out; 0 when none was found.
int FreeLoopbackPortBlock(int count);

}  // namespace corvane::testing
