#include "host/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "host/service_basic.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

// Two connected TCP sockets on loopback.
struct TcpPair {
  int client = -1;
  int server = -1;
  TcpPair() {
    const testing::LoopbackListener listener = testing::ListenOnLoopback(1);
    EXPECT_GE(listener.fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port);
    client = CreateTcpSocket();
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server = accept(listener.fd, nullptr, nullptr);
    close(listener.fd);
  }
  ~TcpPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

// A pool that is never started: the services here only carry a running flag.
CWorkerPool& UnstartedPool() {
  static CWorkerPool pool;
  return pool;
}

// A service that only carries the running flag and the idle time-out.
class FlagService : public CServiceBasic {
 public:
  FlagService() : CServiceBasic(UnstartedPool()) { SetRunning(true); }
  void HandleJob(WorkerJob&) override {}
};

void Send(int socket, const std::string& bytes) {
  ASSERT_EQ(SendAll(socket, bytes.data(), bytes.size()), 1);
}

std::string ReadAvailable(int socket) {
  char buffer[256];
  int size = sizeof buffer;
  if (Receive(nullptr, socket, buffer, size, 0) != 1) return "";
  return std::string(buffer, static_cast<size_t>(size));
}

TEST(ReadLineTest, LineEndingsAreNormalisedToCrLf) {
  struct Case {
    const char* sent;
    const char* line;
    const char* left;  // what the next receive still finds
  } cases[] = {
      {"GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\n", ""},
      {"lone cr\rnext", "lone cr\r\n", "next"},
      {"lone lf\nnext", "lone lf\r\n", "next"},
      {"\r\n", "\r\n", ""},
      {"a\r\nb\r\n", "a\r\n", "b\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    TcpPair pair;
    Send(pair.client, c.sent);
    if (*c.left == '\0') shutdown(pair.client, SHUT_WR);
    char line[64];
    ASSERT_EQ(ReadLine(nullptr, pair.server, line, sizeof line), 1);
    EXPECT_STREQ(line, c.line);
    if (*c.left != '\0') {
      EXPECT_EQ(ReadAvailable(pair.server), c.left);
    }
  }
}

TEST(ReadLineTest, LineLongerThanTheBufferIsCutAndTheRestStaysUnread) {
  TcpPair pair;
  Send(pair.client, "0123456789ABCDEF\r\n");
  char line[10];
  ASSERT_EQ(ReadLine(nullptr, pair.server, line, sizeof line), 1);
  EXPECT_STREQ(line, "0123456");  // size - 3 bytes, no CR LF
  ASSERT_EQ(ReadLine(nullptr, pair.server, line, sizeof line), 1);
  EXPECT_STREQ(line, "789ABCD");
  ASSERT_EQ(ReadLine(nullptr, pair.server, line, sizeof line), 1);
  EXPECT_STREQ(line, "EF\r\n");
}

// A CR LF split by the end of the buffer: the CR stays unread, so the LF still ends the same
// line instead of coming back as an empty one.
TEST(ReadLineTest, CrLfAtTheEndOfTheBufferStillEndsTheLine) {
  TcpPair pair;
  Send(pair.client, "012345\r\nnext\r\n");
  char line[10];  // 7 bytes kept per read: "012345" and the CR would fill them
  ASSERT_EQ(ReadLine(nullptr, pair.server, line, sizeof line), 1);
  EXPECT_STREQ(line, "012345");
  ASSERT_EQ(ReadLine(nullptr, pair.server, line, sizeof line), 1);
  EXPECT_STREQ(line, "\r\n");
  ASSERT_EQ(ReadLine(nullptr, pair.server, line, sizeof line), 1);
  EXPECT_STREQ(line, "next\r\n");
}

TEST(ReadLineTest, EndErrorTinyBufferStoppedServiceAndIdleTimeOutGiveZero) {
  char line[64];
  {
    TcpPair pair;
    Send(pair.client, "no end");
    shutdown(pair.client, SHUT_WR);
    EXPECT_EQ(ReadLine(nullptr, pair.server, line, sizeof line), 0);
  }
  {
    TcpPair pair;
    Send(pair.client, "x\r\n");
    EXPECT_EQ(ReadLine(nullptr, pair.server, line, 2), 0);
  }
  {
    TcpPair pair;
    FlagService service;
    service.SetRunning(false);
    Send(pair.client, "x\r\n");
    EXPECT_EQ(ReadLine(&service, pair.server, line, sizeof line), 0);
  }
  {
    // Half a line, then silence: the idle time-out ends the wait.
    TcpPair pair;
    FlagService service;
    service.SetIdleTimeout(1);
    Send(pair.client, "half");
    EXPECT_EQ(ReadLine(&service, pair.server, line, sizeof line), 0);
  }
  {
    TcpPair pair;
    EXPECT_EQ(ReadLineWithin(nullptr, pair.server, line, sizeof line, 50), 0);
  }
}

TEST(ReceiveTest, WaitAllSingleReadEndAndError) {
  TcpPair pair;
  char buffer[16];
  Send(pair.client, "abc");
  int size = sizeof buffer;
  ASSERT_EQ(Receive(nullptr, pair.server, buffer, size, 0), 1);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(size, 3);

  std::thread writer([&] {
    Send(pair.client, "12");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Send(pair.client, "345678");
  });
  size = 8;
  EXPECT_EQ(Receive(nullptr, pair.server, buffer, size, MSG_WAITALL), 1);
  writer.join();
  EXPECT_EQ(std::string(buffer, 8), "12345678");

  Send(pair.client, "xy");
  shutdown(pair.client, SHUT_WR);
  size = 8;
  EXPECT_EQ(Receive(nullptr, pair.server, buffer, size, MSG_WAITALL), 0);
  EXPECT_EQ(size, 2);  // partial count at the end
  size = 8;
  EXPECT_EQ(Receive(nullptr, pair.server, buffer, size, 0), 0);
  EXPECT_EQ(size, 0);

  size = 8;
  EXPECT_EQ(Receive(nullptr, -1, buffer, size, 0), 0);
  EXPECT_EQ(size, -1);
}

TEST(SendTest, SendAllToAClosedPeerFailsWithoutSignal) {
  TcpPair pair;
  EXPECT_EQ(SendText(pair.client, "hello"), 1);
  EXPECT_EQ(ReadAvailable(pair.server), "hello");
  close(pair.server);
  pair.server = -1;
  // The first send may still be accepted; a later one meets the reset. No SIGPIPE either way.
  std::string big(1 << 16, 'x');
  int result = 1;
  for (int i = 0; i < 50 && result == 1; ++i) result = SendAll(pair.client, big.data(), big.size());
  EXPECT_EQ(result, 0);
}

TEST(ReadLineBytewiseTest, Cases) {
  char buffer[8];
  {
    TcpPair pair;
    Send(pair.client, "ab\ncd");
    EXPECT_EQ(ReadLineBytewise(pair.server, buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "ab\n");
    EXPECT_EQ(ReadAvailable(pair.server), "cd");  // nothing read past the LF
  }
  {
    TcpPair pair;
    Send(pair.client, "0123456789\n");
    EXPECT_EQ(ReadLineBytewise(pair.server, buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "0123456");
  }
  {
    TcpPair pair;
    shutdown(pair.client, SHUT_WR);
    EXPECT_EQ(ReadLineBytewise(pair.server, buffer, sizeof buffer), 0);
  }
  {
    TcpPair pair;
    Send(pair.client, "tail");
    shutdown(pair.client, SHUT_WR);
    EXPECT_EQ(ReadLineBytewise(pair.server, buffer, sizeof buffer), 4);
  }
  EXPECT_EQ(ReadLineBytewise(-1, buffer, sizeof buffer), -1);
  EXPECT_EQ(ReadLineBytewise(0, nullptr, 8), -1);
  EXPECT_EQ(ReadLineBytewise(0, buffer, 1), -1);
}

// The relay sits between a client connection (A) and an upstream server connection (B).
TEST(RelayTest, ClientClosingFirstStillGetsTheServersRemainingData) {
  TcpPair client_side;    // client <-> relay A
  TcpPair upstream_side;  // relay B <-> server
  const int client = client_side.client, a = client_side.server;
  const int b = upstream_side.client, server = upstream_side.server;

  WorkerJob job;
  job.state.store(kJobBusy);
  FlagService service;
  job.service = &service;
  int relay_result = -1;
  std::thread relay([&] { relay_result = Relay(job, a, b); });

  Send(client, "request");
  char buffer[64];
  int size = 7;
  ASSERT_EQ(Receive(nullptr, server, buffer, size, MSG_WAITALL), 1);
  EXPECT_EQ(std::string(buffer, 7), "request");

  shutdown(client, SHUT_WR);  // the client is done sending
  // The server sees the end of the request, but still answers.
  size = 1;
  EXPECT_EQ(Receive(nullptr, server, buffer, size, 0), 0);
  Send(server, "late answer");
  shutdown(server, SHUT_WR);

  relay.join();
  EXPECT_EQ(relay_result, 0);
  std::string got;
  for (;;) {
    size = sizeof buffer;
    if (Receive(nullptr, client, buffer, size, 0) != 1) break;
    got.append(buffer, static_cast<size_t>(size));
  }
  EXPECT_EQ(got, "late answer");
  EXPECT_EQ(size, 0);  // and then the end: the relay shut A's sending side
}

TEST(RelayTest, EndsWhenTheJobIsReleased) {
  TcpPair one, two;
  WorkerJob job;
  job.state.store(kJobBusy);
  int result = -1;
  std::thread relay([&] { result = Relay(job, one.server, two.client); });
  job.state.store(kJobFree);
  relay.join();
  EXPECT_EQ(result, 16);
}

TEST(SocketIoTest, DescriptorsAbove1024Work) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 2048) {
    rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    if (raised.rlim_cur < 2048) GTEST_SKIP() << "hard descriptor limit below 2048";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  TcpPair pair;
  const int high = 1500;
  ASSERT_EQ(dup2(pair.server, high), high);
  close(pair.server);
  pair.server = high;

  EXPECT_EQ(WaitReadableFor(high, 10), 0);
  Send(pair.client, "over the old limit\r\n");
  EXPECT_EQ(WaitReadable(high), 1);
  char line[64];
  ASSERT_EQ(ReadLine(nullptr, high, line, sizeof line), 1);
  EXPECT_STREQ(line, "over the old limit\r\n");
}

TEST(SocketIoTest, NewSocketsAreCloseOnExec) {
  int sock = CreateTcpSocket();
  ASSERT_GE(sock, 0);
  EXPECT_TRUE(fcntl(sock, F_GETFD) & FD_CLOEXEC);
  close(sock);
}

}  // namespace
}  // namespace corvane
