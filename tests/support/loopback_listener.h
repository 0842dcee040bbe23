// A listening TCP socket on 127.0.0.1 at a port the system picks, for tests that play a server
// of their own (a relay hop, a cloud that never answers, a VNC server).
#pragma once

#include <cstdint>

namespace corvane::testing {

struct LoopbackListener {
  int fd = -1;        // the listening socket (close-on-exec); -1 when it could not be made
  uint16_t port = 0;  // the port it listens on
};

// `receive_buffer` above 0 sets SO_RCVBUF before listening (accepted sockets inherit it).
LoopbackListener ListenOnLoopback(int backlog, int receive_buffer = 0);

}  // namespace corvane::testing
