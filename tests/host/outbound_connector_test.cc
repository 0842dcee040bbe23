/*
 * Checks the two outbound connect helpers against a loopback listener that each test gets fresh.
 * ConnectDirect must leave a connected socket with no-delay and keep-alive on and a 5 second idle
 * time and interval. ConnectOutbound must resolve a host name and leave those options off. On
 * every failure both must return 0 with the options still off. The fixture owns the listener and,
 * once ClosedPort is called, a bound port with no listener, and closes both in TearDown.
 */
#include "host/outbound_connector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/socket_io.h"
#include "support/loopback_listener.h"

namespace corvane {
namespace {

// Returns the option's int value; the -1 start value is what the caller sees if getsockopt writes
// nothing.
int Option(int sock, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(sock, level, name, &value, &len);
  return value;
}

class OutboundConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::LoopbackListener listener = testing::ListenOnLoopback(8);
    ASSERT_GE(listener.fd, 0);
    listener_ = listener.fd;
    port_ = listener.port;
  }
  void TearDown() override {
    close(listener_);
    if (closed_ >= 0) close(closed_);
  }

  // A port on which nothing listens: bound, never listening.
  int ClosedPort() {
    const testing::LoopbackListener closed = testing::BindClosedLoopbackPort();
    closed_ = closed.fd;
    return closed.port;
  }

  int listener_ = -1;
  // -1 means no closed port was made, so TearDown closes nothing for it.
  int closed_ = -1;
  int port_ = 0;
};

TEST_F(OutboundConnectorTest, ConnectDirectTunesTheSocket) {
  int sock = CreateTcpSocket();
  ASSERT_EQ(ConnectDirect(sock, "127.0.0.1", port_), 1);
  EXPECT_EQ(Option(sock, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(Option(sock, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(Option(sock, IPPROTO_TCP, TCP_KEEPIDLE), 5);
  EXPECT_EQ(Option(sock, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  close(sock);
}

TEST_F(OutboundConnectorTest, ConnectOutboundResolvesNamesAndLeavesOptionsAlone) {
  int sock = CreateTcpSocket();
  ASSERT_EQ(ConnectOutbound(sock, "localhost", port_), 1);
  EXPECT_EQ(Option(sock, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(Option(sock, SOL_SOCKET, SO_KEEPALIVE), 0);
  close(sock);
}

TEST_F(OutboundConnectorTest, FailuresGiveZeroAndKeepTheSocketUntouched) {
  struct Case {
    const char* host;
    int port;
    const char* proxy;
  } cases[] = {
      {"no-such-host.invalid", 0, ""}, {"", 0, ""},
      {"127.0.0.1", -1, ""},  // refused: replaced by a closed port below
      {"127.0.0.1", 0, "proxy:3128"},  {"127.0.0.1", 70000, ""},
  };
  const int closed = ClosedPort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Maps the placeholders: 0 becomes the live listener's port, -1 the closed port, and anything
    // else, such as 70000, is passed as it stands.
    const int port = c.port == 0 ? port_ : c.port == -1 ? closed : c.port;
    for (int direct = 0; direct < 2; ++direct) {
      if (direct && *c.proxy) continue;
      int sock = CreateTcpSocket();
      int result =
          direct ? ConnectDirect(sock, c.host, port) : ConnectOutbound(sock, c.host, port, c.proxy);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(Option(sock, IPPROTO_TCP, TCP_NODELAY), 0);
      EXPECT_EQ(Option(sock, SOL_SOCKET, SO_KEEPALIVE), 0);
      close(sock);
    }
  }
  close(closed_);
}

}  // namespace
}  // namespace corvane
