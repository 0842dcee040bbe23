/*
 * End-to-end tests of the HTTP proxy service on a worker pool, driven through loopback sockets
 * against local origin and echo servers. The fixture points the program folder at a temporary
 * directory, so web-log files land there, and starts the pool before each test. Teardown releases
 * the proxy before stopping the pool. The tests cover forwarding in origin form with upstream
 * reuse, logging by switch, the header line limit, requests refused without answer, body framing,
 * streaming, idle limits, CONNECT tunnels, loopback refusal and log retention.
 */
#include "lan/service_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "distribution/loopback_socket.h"
#include "lan/local_servers.h"
#include "platform/program_folder.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::EchoServer;
using testing::LoopbackSocket;
using testing::OriginServer;
using testing::TempDir;

using namespace std::chrono_literals;

// Builds the exact answer expected from the origin. For example, "/a.png" gives the body "ok
// /a.png" and "Content-Length: 9".
std::string Ok(const std::string& target) {
  const std::string body = "ok " + target;
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ServiceHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(dir_.path());
    pool_.StartPool();
  }
  void TearDown() override {
    // The proxy was built with a reference to pool_, so it is released before the pool stops.
    proxy_.reset();
    pool_.StopPool();
  }

  // The proxy as tests need it: origins on 127.0.0.1 are allowed.
  void StartProxy(ProxyOptions options = {}, bool allow_loopback = true) {
    options.upstream.allow_loopback_for_tests = allow_loopback;
    proxy_ = std::make_unique<CServiceHttp>(pool_, options);
    ASSERT_EQ(proxy_->Start(0, "127.0.0.1"), 1);
  }

  std::string Url(const OriginServer& origin, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(origin.port()) + path;
  }

  std::string Get(const OriginServer& origin, const std::string& path,
                  const std::string& headers = "") {
    // Absolute-form request as sent to a proxy; extra header lines go before the closing blank
    // line.
    return "GET " + Url(origin, path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  }

  // Sends `request` and expects the connection to end without a byte of answer.
  void ExpectRefused(const std::string& request, const char* what) {
    // Each refusal uses a fresh connection. Reading to npos waits until the peer closes or 10s
    // pass, and `ended` tells which happened.
    LoopbackSocket client(proxy_->Port());
    client.Send(request);
    bool ended = false;
    EXPECT_EQ(client.Read(10s, std::string::npos, &ended), "") << what;
    EXPECT_TRUE(ended) << what;
  }

  std::string WebLogText() { return testing::ReadLogFiles(dir_.path(), "iplog-"); }

  TempDir dir_;
  CWorkerPool pool_;
  std::unique_ptr<CServiceHttp> proxy_;
};

// Three requests share one client connection. The two to `origin` must share one upstream
// connection, and the query carrying a full URL checks that only the leading prefix is stripped.
TEST_F(ServiceHttpTest, ForwardsInOriginFormReusesUpstreamAndLogsFilteredRequests) {
  OriginServer origin;
  OriginServer other;
  StartProxy();
  proxy_->SetWebLogSwitch(1);

  LoopbackSocket client(proxy_->Port());
  client.Send(Get(origin, "/a.png"));
  EXPECT_EQ(client.ReadUntil("ok /a.png"), Ok("/a.png"));
  client.Send(Get(origin, "/app.jsp?next=" + Url(origin, "/x")));
  const std::string second = "/app.jsp?next=" + Url(origin, "/x");
  EXPECT_EQ(client.ReadUntil("ok " + second), Ok(second));
  client.Send(Get(other, "/page"));
  EXPECT_EQ(client.ReadUntil("ok /page"), Ok("/page"));

  // One connection per origin shows the second request reused the first upstream.
  EXPECT_EQ(origin.connections(), 1);
  EXPECT_EQ(other.connections(), 1);
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "GET /a.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(seen[1].substr(0, seen[1].find("\r\n")), "GET " + second + " HTTP/1.1");

  // Only the two non-picture requests are logged, under one header line.
  const std::string log = WebLogText();
  const std::string port = std::to_string(origin.port());
  // The header line appears once, at offset 0. Header plus two entries gives three newlines, and
  // the picture request is absent.
  EXPECT_EQ(log.rfind(kWebLogHeader, 0), 0u) << log;
  EXPECT_EQ(log.find(kWebLogHeader, 1), std::string::npos);
  EXPECT_EQ(log.find("a.png"), std::string::npos);
  EXPECT_NE(log.find("];127.0.0.1;127.0.0.1;" + port + ";GET;HTTP/1.1;" + second + ";\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(";GET;HTTP/1.1;/page;\r\n"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
}

TEST_F(ServiceHttpTest, NothingIsLoggedWhileTheSwitchIsOff) {
  OriginServer origin;
  StartProxy();
  LoopbackSocket client(proxy_->Port());
  client.Send(Get(origin, "/app.jsp"));
  EXPECT_EQ(client.ReadUntil("ok /app.jsp"), Ok("/app.jsp"));
  // With the switch never set, no iplog content exists at all.
  EXPECT_EQ(WebLogText(), "");
}

TEST_F(ServiceHttpTest, ProxyConnectionArrivesAsConnection) {
  OriginServer origin;
  StartProxy();
  LoopbackSocket client(proxy_->Port());
  // Proxy-Connection is renamed in place, so it stays between Host and Accept.
  client.Send(Get(origin, "/", "Proxy-Connection: keep-alive\r\nAccept: */*\r\n"));
  EXPECT_EQ(client.ReadUntil("ok /"), Ok("/"));
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0],
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n");
}

TEST_F(ServiceHttpTest, HeaderOfMoreThanHundredLinesIsRefused) {
  OriginServer origin;
  StartProxy();
  std::string headers;
  // The request line, Host and 98 more lines make exactly 100 lines, the largest header still
  // served.
  for (int i = 0; i < 98; ++i) headers += "X-" + std::to_string(i) + ": v\r\n";
  // Request line, Host and 98 more: 100 lines are served.
  LoopbackSocket client(proxy_->Port());
  client.Send(Get(origin, "/hundred", headers));
  EXPECT_EQ(client.ReadUntil("ok /hundred"), Ok("/hundred"));
  // One more line is one too many.
  ExpectRefused(Get(origin, "/more", headers + "X-last: v\r\n"), "101 lines");
  // The 101-line request never reached the origin.
  EXPECT_EQ(origin.requests().size(), 1u);
}

TEST_F(ServiceHttpTest, UnusableRequestsEndTheConnectionWithoutAnswer) {
  OriginServer origin;
  StartProxy();
  const std::string port = std::to_string(origin.port());
  struct Case {
    const char* what;
    std::string request;
  };
  // Every case ends its connection silently. The framing cases are an invalid length, length plus
  // chunked, two lengths and a coding other than chunked. "no upstream" aims at loopback port 1.
  const std::vector<Case> cases = {
      {"origin form", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"no method", "\r\nGET\r\n\r\n"},
      {"no protocol", "GET " + Url(origin, "/x") + "\r\n\r\n"},
      {"port abc", "GET http://127.0.0.1:abc/ HTTP/1.1\r\n\r\n"},
      {"port 0", "GET http://127.0.0.1:0/ HTTP/1.1\r\n\r\n"},
      {"port 70000", "GET http://127.0.0.1:70000/ HTTP/1.1\r\n\r\n"},
      {"bad length", Get(origin, "/x", "Content-Length: abc\r\n")},
      {"two framings",
       Get(origin, "/x", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n"},
      {"two lengths", Get(origin, "/x", "Content-Length: 1\r\nContent-Length: 2\r\n") + "ab"},
      {"unknown coding", Get(origin, "/x", "Transfer-Encoding: gzip\r\n") + "abc"},
      {"no upstream", "GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) ExpectRefused(c.request, c.what);
  // None of the refused requests reached the origin, and the proxy keeps serving new connections.
  EXPECT_TRUE(origin.requests().empty());
  // Everyone else is still served.
  LoopbackSocket client(proxy_->Port());
  client.Send(Get(origin, "/after"));
  EXPECT_EQ(client.ReadUntil("ok /after"), Ok("/after"));
}

TEST_F(ServiceHttpTest, RequestBodiesKeepTheirFraming) {
  OriginServer origin;
  StartProxy();
  LoopbackSocket client(proxy_->Port());
  // A 200000-byte body checks that Content-Length framing is followed to the last byte.
  const std::string big(200000, 'x');
  client.Send("POST " + Url(origin, "/form") +
              " HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_EQ(client.ReadUntil("ok /form"), Ok("/form"));
  // The chunked body holds a chunk extension, a one-space chunk and a trailer. It must reach the
  // origin byte for byte, and its end must be found after the trailer's blank line.
  const std::string chunked =
      "5\r\nhello\r\n1;ext=1\r\n \r\n6\r\nworld!\r\n0\r\nTrailer: t\r\n\r\n";
  client.Send("POST " + Url(origin, "/chunks") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
              chunked);
  EXPECT_EQ(client.ReadUntil("ok /chunks"), Ok("/chunks"));
  // The request after the chunked body is read as a request, not as body or header.
  client.Send(Get(origin, "/next"));
  EXPECT_EQ(client.ReadUntil("ok /next"), Ok("/next"));

  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The body after the header's blank line is as long as the one sent. All three requests used a
  // single upstream connection.
  EXPECT_EQ(seen[0].size() - seen[0].find("\r\n\r\n") - 4, big.size());
  EXPECT_EQ(seen[1].substr(seen[1].find("\r\n\r\n") + 4), chunked);
  EXPECT_EQ(origin.connections(), 1);
}

TEST_F(ServiceHttpTest, LargeAnswersStreamAndClosingUpstreamEndsTheClient) {
  OriginServer origin;
  StartProxy();
  LoopbackSocket client(proxy_->Port());
  client.Send(Get(origin, "/big=3000000"));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n";
  // Waits for the full header plus 3000000 body bytes, then checks the size and the header.
  std::string got = client.Read(10s, head.size() + 3000000);
  EXPECT_EQ(got.size(), head.size() + 3000000);
  EXPECT_EQ(got.substr(0, head.size()), head);

  // After the "/close" answer arrives, the client's connection must end too.
  client.Send(Get(origin, "/close"));
  bool ended = false;
  std::string last = client.Read(10s, std::string::npos, &ended);
  EXPECT_TRUE(ended);
  EXPECT_NE(last.find("ok /close"), std::string::npos);
}

TEST_F(ServiceHttpTest, SilentUpstreamAndSilentClientAreDropped) {
  OriginServer origin;
  ProxyOptions options;
  // 300 ms bounds the wait for the origin's answer, and SetIdleTimeout(1) bounds the client that
  // never finishes its header. Both connections must end with no bytes.
  options.response_idle_ms = 300;
  StartProxy(options);
  proxy_->SetIdleTimeout(1);

  LoopbackSocket waiting(proxy_->Port());
  waiting.Send(Get(origin, "/silent"));
  LoopbackSocket half(proxy_->Port());
  half.Send(Get(origin, "/x").substr(0, 20));  // never sends the empty line
  for (LoopbackSocket* s : {&waiting, &half}) {
    bool ended = false;
    EXPECT_EQ(s->Read(10s, std::string::npos, &ended), "");
    EXPECT_TRUE(ended);
  }
  LoopbackSocket client(proxy_->Port());
  client.Send(Get(origin, "/fine"));
  EXPECT_EQ(client.ReadUntil("ok /fine"), Ok("/fine"));
}

TEST_F(ServiceHttpTest, ConnectAnswersAfterASecondOfQuietThenRelays) {
  EchoServer echo;
  StartProxy();
  proxy_->SetWebLogSwitch(1);
  LoopbackSocket client(proxy_->Port());
  const auto start = std::chrono::steady_clock::now();
  // The start time is taken before sending, and the bytes sent ahead of the tunnel are dropped.
  // The established answer may arrive only after at least one second.
  client.Send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  client.Send("early bytes are dropped");
  const std::string established =
      "HTTP/1.1 200 Connection established\r\nProxy-agent: Corvane\r\n"
      "Proxy-connection: keep-alive\r\n\r\n";
  EXPECT_EQ(client.Read(10s, established.size()), established);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

  client.Send("ping through the tunnel");
  // 23 is the length of the text, echoed back unchanged through the tunnel.
  EXPECT_EQ(client.Read(10s, 23), "ping through the tunnel");
  // Half-closing the client's write side must end the whole tunnel, and the CONNECT target is
  // logged.
  shutdown(client.fd(), SHUT_WR);
  bool ended = false;
  EXPECT_EQ(client.Read(10s, std::string::npos, &ended), "");
  EXPECT_TRUE(ended);
  EXPECT_NE(WebLogText().find(";CONNECT;HTTP/1.1;127.0.0.1:" + std::to_string(echo.port()) + ";"),
            std::string::npos);
}

TEST_F(ServiceHttpTest, LoopbackAndOwnAddressesAreRefusedInProduction) {
  EchoServer echo;
  OriginServer origin;
  StartProxy({}, /*allow_loopback=*/false);
  ExpectRefused("CONNECT 127.0.0.1:8001 HTTP/1.1\r\n\r\n", "control channel");
  ExpectRefused("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n", "echo");
  ExpectRefused("CONNECT localhost:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n", "name");
  ExpectRefused(Get(origin, "/"), "origin");
  for (in_addr_t own : OwnIpv4Addresses()) {
    char text[INET_ADDRSTRLEN];
    in_addr a{own};
    inet_ntop(AF_INET, &a, text, sizeof text);
    ExpectRefused("CONNECT " + std::string(text) + ":1337 HTTP/1.1\r\n\r\n", text);
  }
  EXPECT_EQ(echo.connections(), 0);
  EXPECT_EQ(origin.connections(), 0);
}

TEST_F(ServiceHttpTest, RetentionRemovesOldWebLogsBesideTheProgram) {
  // The dated file is backdated 48 hours, and retention 1 removes only it; the return value counts
  // removed files.
  testing::WriteFile(dir_ / "Log" / "iplog-20200101.csv", "old");
  testing::WriteFile(dir_ / "Log" / "iplog-new.csv", "new");
  std::filesystem::last_write_time(dir_ / "Log" / "iplog-20200101.csv",
                                   std::filesystem::file_time_type::clock::now() - 48h);
  EXPECT_EQ(CServiceHttp::ApplyWebLogRetention(1), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Log" / "iplog-20200101.csv"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Log" / "iplog-new.csv"));
}

}  // namespace
}  // namespace corvane
