/*
 * Drives certificate generation and the HTTP/HTTPS server from outside: libcurl acts as the client
 * for ordinary requests, while raw Boost.Asio sockets and a Beast WebSocket client check exact
 * bytes, interim responses, shutdown and WebSocket frames. The fixture creates a CA and server
 * certificate in a temporary directory and builds a TLS server without starting it, so each test
 * registers its handlers before calling StartServer. Requests are sent to names under kDomain and
 * redirected to loopback, so TLS verification and SNI see the real host name. Handlers run on the
 * server's threads, which is why tests that record a request guard it with a mutex.
 */
#include "standin/core/https_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <thread>

#include "standin/core/certificates.h"
#include "support/temp_dir.h"

namespace corvane::standin {
namespace {

using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using corvane::testing::WaitFor;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr char kDomain[] = "vaz.test";

// status stays 0 when no response arrived; error holds curl's text for a failed transfer.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
  std::string error;
};

// Used both as the body and the header callback; returning the full size*count tells libcurl that
// every byte was taken, and any other value would abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// connect_to uses libcurl's HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT form with the first two
// parts empty, so any host and port in the URL is dialed at loopback while the URL's name is still
// used for SNI, Host and certificate checks.
struct CurlRequest {
  std::string url;
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  std::string connect_to;  // "::127.0.0.1:<port>"
  std::string ca_file;
};

// Makes one easy handle per request and releases it along with both header lists before returning,
// so no curl state carries over between calls.
CurlResult Fetch(const CurlRequest& request) {
  CurlResult result;
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_slist* connect_to = nullptr;
  if (!request.connect_to.empty())
    connect_to = curl_slist_append(nullptr, request.connect_to.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // An explicit size is given so that a body with NUL bytes, such as "bin\0ary", is sent whole
  // instead of stopping at the first zero.
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  // Without a CA file libcurl uses its default trust store, which the untrusted case relies on to
  // show that verification fails.
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // A server that stalls makes the test fail after 20 seconds instead of hanging.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  result.code = curl_easy_perform(curl);
  // The status is read even after a failed transfer; it is 0 when no response line came back.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.error = error;
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(curl);
  return result;
}

// --- certificates ------------------------------------------------------------------------------

TEST(Certificates, MadeOnceThenReused) {
  // The CA key must not be readable by others, and a second call for the same domain must reuse
  // both certificates byte for byte instead of issuing new ones.
  TempDir dir;
  std::string error;
  auto first = EnsureCertificates(dir.path(), kDomain, &error);
  ASSERT_TRUE(first) << error;
  std::string ca = ReadFile(first->ca_cert);
  std::string server = ReadFile(first->server_cert);
  ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(
      std::filesystem::status(first->ca_key).permissions() & std::filesystem::perms::others_read,
      std::filesystem::perms::none);

  auto again = EnsureCertificates(dir.path(), kDomain, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(ReadFile(again->ca_cert), ca);
  EXPECT_EQ(ReadFile(again->server_cert), server);

  // Another domain keeps the CA (clients keep trusting it) but gets a new server certificate.
  auto other = EnsureCertificates(dir.path(), "other.test", &error);
  ASSERT_TRUE(other) << error;
  EXPECT_EQ(ReadFile(other->ca_cert), ca);
  EXPECT_NE(ReadFile(other->server_cert), server);
}

// When the CA key is damaged, the CA is made again, and the server certificate is reissued under
// the new CA, so it differs from the first one.
TEST(Certificates, DamagedCaIsMadeAgain) {
  TempDir dir;
  std::string error;
  auto first = EnsureCertificates(dir.path(), kDomain, &error);
  ASSERT_TRUE(first) << error;
  std::string server = ReadFile(first->server_cert);
  corvane::testing::WriteFile(first->ca_key, "not a key");
  auto again = EnsureCertificates(dir.path(), kDomain, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_NE(ReadFile(again->server_cert), server);
}

// Empty labels, hyphens at either end of a label, slashes, spaces, a trailing dot and wildcards
// are all refused with an error message, and no ca.pem is written for any of them.
TEST(Certificates, RejectsDomainsThatAreNotDnsNames) {
  TempDir dir;
  for (const char* bad :
       {"", "a..b", "-a.test", "a-.test", "a/b", "a b.test", "x.test.", "*.test"}) {
    std::string error;
    EXPECT_FALSE(EnsureCertificates(dir.path(), bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  EXPECT_TRUE(IsValidDomain("vaz-2.example.test"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ca.pem"));
}

// --- HTTPS server ------------------------------------------------------------------------------

class HttpsServerTest : public ::testing::Test {
 protected:
  // Certificates are made afresh in each test's own temporary directory, and the server is built
  // but not started so the test can add handlers first.
  void SetUp() override {
    std::string error;
    auto certs = EnsureCertificates(dir_.path(), kDomain, &error);
    ASSERT_TRUE(certs) << error;
    certs_ = *certs;
    server_ = std::make_unique<CHttpsServer>(HttpsServerOptions::Tls(certs_));
  }

  void StartServer() {
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  // The URL carries the virtual host name, which becomes the SNI and Host header, while the
  // connection goes to loopback on the server's port and trusts only the generated CA.
  CurlResult Get(const std::string& host, const std::string& target,
                 std::vector<std::string> headers = {}) {
    CurlRequest request;
    request.url = "https://" + host + ":" + std::to_string(server_->port()) + target;
    request.connect_to = "::127.0.0.1:" + std::to_string(server_->port());
    request.ca_file = certs_.ca_cert.string();
    request.headers = std::move(headers);
    return Fetch(request);
  }

  // Members are destroyed in reverse order, so the server goes first and the directory holding its
  // certificate files last.
  TempDir dir_;
  CertificatePaths certs_;
  std::unique_ptr<CHttpsServer> server_;
};

// The handler copies the request under the mutex because it runs on a server thread while the test
// reads it on its own thread.
TEST_F(HttpsServerTest, TlsVerifiesAgainstTheGeneratedCaForEveryHostOfTheDomain) {
  HttpRequest seen;
  std::mutex mu;
  server_->Handle("GET", "/who", [&](const HttpRequest& req) {
    std::lock_guard lock(mu);
    seen = req;
    return HttpResponse::Text(200, "ok");
  });
  StartServer();

  CurlResult ok = Get("abc123.vaz.test", "/who");
  ASSERT_EQ(ok.code, CURLE_OK) << ok.error;
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.sni, "abc123.vaz.test");
    EXPECT_EQ(seen.host, "abc123.vaz.test");
    EXPECT_EQ(seen.remote_address, "127.0.0.1");
  }

  // A name outside the certificate fails verification: the CA check is real.
  CurlResult wrong_host = Get("abc123.other.test", "/who");
  // The client still trusts the right CA here, so the failure comes only from the host name, which
  // proves the name is actually checked.
  EXPECT_EQ(wrong_host.code, CURLE_PEER_FAILED_VERIFICATION) << wrong_host.error;

  // Without the CA the system store does not know the stand-in.
  CurlRequest untrusted;
  untrusted.url = "https://abc.vaz.test:" + std::to_string(server_->port()) + "/who";
  untrusted.connect_to = "::127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(Fetch(untrusted).code, CURLE_PEER_FAILED_VERIFICATION);
}

// Among the routes that match a path, an exact route beats a prefix route and the longest prefix
// wins, a "*" method matches any method, and the query is ignored when matching. A path that
// matches only under another method gets 405 with a fixed body, and only a path that matches
// nothing falls through to HandleAny.
TEST_F(HttpsServerTest, RoutesByPathPrefixAndMethod) {
  auto named = [](std::string name) {
    return
        [name](const HttpRequest& req) { return HttpResponse::Text(200, name + " " + req.path); };
  };
  server_->Handle("GET", "/api/item", named("exact"));
  server_->Handle("POST", "/api/item", named("post"));
  server_->HandlePrefix("GET", "/api/", named("api"));
  server_->HandlePrefix("*", "/api/deep/", named("deep"));
  server_->HandlePrefix("PUT", "/only-put/", named("put"));
  server_->HandleAny(
      [](const HttpRequest& req) { return HttpResponse::Text(404, "any " + req.method); });
  StartServer();

  struct Case {
    std::string method, target;
    long status;
    std::string body;
  } cases[] = {
      {"GET", "/api/item", 200, "exact /api/item"},
      {"POST", "/api/item", 200, "post /api/item"},
      {"GET", "/api/item?x=1", 200, "exact /api/item"},
      {"GET", "/api/other", 200, "api /api/other"},
      {"DELETE", "/api/deep/x", 200, "deep /api/deep/x"},
      {"GET", "/api/deep/x", 200, "deep /api/deep/x"},  // longest prefix wins
      {"DELETE", "/api/item", 405, "method not allowed\n"},
      {"GET", "/only-put/a", 405, "method not allowed\n"},
      {"GET", "/elsewhere", 404, "any GET"},
  };
  for (const Case& c : cases) {
    CurlRequest request;
    request.url = server_->BaseUrl("x.vaz.test") + c.target;
    request.connect_to = "::127.0.0.1:" + std::to_string(server_->port());
    request.ca_file = certs_.ca_cert.string();
    request.method = c.method;
    CurlResult r = Fetch(request);
    ASSERT_EQ(r.code, CURLE_OK) << c.method << " " << c.target << ": " << r.error;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // Every request is counted, including those answered with 405 or by the fallback.
  EXPECT_EQ(server_->request_count(), std::size(cases));
}

// Query values arrive decoded, including a UTF-8 name with a plus sign for the space; "flag" and
// "empty=" are both present, header names match without regard to case, and the binary body keeps
// its NUL byte.
TEST_F(HttpsServerTest, HandlerSeesQueryHeadersAndBody) {
  HttpRequest seen;
  std::mutex mu;
  server_->Handle("POST", "/submit", [&](const HttpRequest& req) {
    std::lock_guard lock(mu);
    seen = req;
    return HttpResponse::Json(201, "{}").SetHeader("X-Extra", "1");
  });
  // An exception thrown by a handler becomes a 500 answer whose body carries the exception's
  // message, and the server keeps running.
  server_->Handle("GET", "/boom", [](const HttpRequest&) -> HttpResponse {
    throw std::runtime_error("bad state");
  });
  StartServer();

  CurlRequest request;
  request.url = server_->BaseUrl("a.vaz.test") + "/submit?name=J%C3%B6rg+K&flag&empty=";
  request.connect_to = "::127.0.0.1:" + std::to_string(server_->port());
  request.ca_file = certs_.ca_cert.string();
  request.method = "POST";
  request.body = std::string("bin\0ary", 7);
  request.headers = {"Authorization: Basic dTpw", "Content-Type: application/octet-stream"};
  CurlResult r = Fetch(request);
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 201);
  EXPECT_NE(r.headers.find("X-Extra: 1"), std::string::npos);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.QueryParam("name"), "J\xC3\xB6rg K");
    EXPECT_TRUE(seen.HasQueryParam("flag"));
    EXPECT_TRUE(seen.HasQueryParam("empty"));
    EXPECT_FALSE(seen.HasQueryParam("missing"));
    EXPECT_EQ(seen.Header("authorization"), "Basic dTpw");
    EXPECT_EQ(seen.body, std::string("bin\0ary", 7));
  }
  CurlResult boom = Get("a.vaz.test", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_NE(boom.body.find("bad state"), std::string::npos);
}

// The 100000-byte body is far larger than any one write, so each framing is tested across many
// writes. Chunked and until-close answers have no Content-Length, and the client still gets the
// whole body. A cut after 5000 bytes of a Content-Length answer makes curl report a partial file,
// and a cut chunked answer fails in some way, in both cases after exactly the first 5000 body
// bytes.
TEST_F(HttpsServerTest, AnswersWithEveryFraming) {
  std::string big(100000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server_->Handle("GET", "/chunked", [&](const HttpRequest&) {
    HttpResponse r = HttpResponse::Text(200, big);
    r.framing = HttpResponse::Framing::kChunked;
    r.chunk_size = 7000;
    return r;
  });
  server_->Handle("GET", "/until-close", [&](const HttpRequest&) {
    HttpResponse r = HttpResponse::Text(200, big);
    r.framing = HttpResponse::Framing::kUntilClose;
    return r;
  });
  server_->Handle("GET", "/cut", [&](const HttpRequest&) {
    HttpResponse r = HttpResponse::Text(200, big);
    r.abort_after_body_bytes = 5000;
    return r;
  });
  server_->Handle("GET", "/cut-chunked", [&](const HttpRequest&) {
    HttpResponse r = HttpResponse::Text(200, big);
    r.framing = HttpResponse::Framing::kChunked;
    r.abort_after_body_bytes = 5000;
    return r;
  });
  server_->Handle("GET", "/raw", [](const HttpRequest&) {
    HttpResponse r;
    r.raw = "HTTP/1.1 299 Odd\r\nContent-Length: 3\r\n\r\nabc";
    return r;
  });
  server_->Handle("GET", "/slow", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::Text(200, "late");
    r.delay = std::chrono::milliseconds(50);
    return r;
  });
  StartServer();

  CurlResult chunked = Get("a.vaz.test", "/chunked");
  ASSERT_EQ(chunked.code, CURLE_OK) << chunked.error;
  EXPECT_NE(chunked.headers.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(chunked.headers.find("Content-Length"), std::string::npos);
  EXPECT_EQ(chunked.body, big);

  CurlResult until_close = Get("a.vaz.test", "/until-close");
  ASSERT_EQ(until_close.code, CURLE_OK) << until_close.error;
  EXPECT_EQ(until_close.headers.find("Content-Length"), std::string::npos);
  EXPECT_EQ(until_close.body, big);

  CurlResult cut = Get("a.vaz.test", "/cut");
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE) << cut.error;
  EXPECT_EQ(cut.body, big.substr(0, 5000));

  CurlResult cut_chunked = Get("a.vaz.test", "/cut-chunked");
  EXPECT_NE(cut_chunked.code, CURLE_OK);
  EXPECT_EQ(cut_chunked.body, big.substr(0, 5000));

  // The raw answer is sent as given, so the client sees its own status and length.
  CurlResult raw = Get("a.vaz.test", "/raw");
  ASSERT_EQ(raw.code, CURLE_OK) << raw.error;
  EXPECT_EQ(raw.status, 299);
  EXPECT_EQ(raw.body, "abc");

  // A handler's delay holds back the answer without losing it.
  EXPECT_EQ(Get("a.vaz.test", "/slow").body, "late");
}

// Default options serve plain HTTP on loopback; a body over max_body_size gets 413, and the server
// goes on serving afterwards.
TEST(HttpServerPlain, ServesWithoutTlsAndRefusesOversizedBodies) {
  HttpsServerOptions options;
  options.max_body_size = 1000;
  CHttpsServer server(options);
  server.Handle("POST", "/echo",
                [](const HttpRequest& req) { return HttpResponse::Text(200, req.body); });
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  EXPECT_EQ(server.BaseUrl().rfind("http://127.0.0.1:", 0), 0u);

  CurlRequest request;
  request.url = server.BaseUrl() + "/echo";
  request.method = "POST";
  request.body = "hello";
  CurlResult r = Fetch(request);
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, "hello");

  request.body = std::string(2000, 'z');
  EXPECT_EQ(Fetch(request).status, 413);
  // A client that waits for "100 Continue" gets it instead of stalling until its own timeout.
  {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    net::write(socket,
               net::buffer(std::string("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
                                       "Expect: 100-continue\r\n\r\n")));
    std::string interim;
    net::read_until(socket, net::dynamic_buffer(interim), "\r\n\r\n");
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    net::write(socket, net::buffer(std::string("body")));
    std::string answer;
    beast::error_code ec;
    // Reads until the echoed body appears or the socket fails, since the answer may arrive in
    // several reads.
    while (answer.find("body") == std::string::npos && !ec) {
      char chunk[512];
      answer.append(chunk, socket.read_some(net::buffer(chunk), ec));
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  }
  // Still serving after the refusal.
  request.body = "again";
  EXPECT_EQ(Fetch(request).body, "again");
}

// One connection never sends a request and the other waits on a handler delayed by an hour; Stop
// must close both without waiting for the handler.
TEST(HttpServerPlain, StopEndsIdleAndWaitingConnections) {
  CHttpsServer server(HttpsServerOptions{});
  server.Handle("GET", "/forever", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::Text(200, "never");
    r.delay = std::chrono::hours(1);
    return r;
  });
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  net::io_context io;
  tcp::socket idle(io), waiting(io);
  idle.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  waiting.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  net::write(waiting, net::buffer(std::string("GET /forever HTTP/1.1\r\nHost: a\r\n\r\n")));
  // Waiting until the request is counted makes sure the handler has been reached before Stop, so
  // the test covers a connection that is waiting on a handler and not one still being read.
  ASSERT_TRUE(WaitFor([&] { return server.request_count() == 1; }));
  server.Stop();  // returns instead of waiting an hour
  char byte;
  beast::error_code ec;
  waiting.read_some(net::buffer(&byte, 1), ec);
  // Any error, an end of stream or a reset, shows that the server closed the waiting connection.
  EXPECT_TRUE(ec);
}

// --- WebSocket ---------------------------------------------------------------------------------

TEST_F(HttpsServerTest, WebSocketEchoesAndPushesFromOtherThreads) {
  std::mutex mu;
  std::shared_ptr<WebSocketConnection> connection;
  std::atomic<int> closed{0};
  // accept decides the upgrade from the request, so a wrong key, like a path with no WebSocket
  // route, makes the client handshake throw. on_open, on_message and on_close run on server
  // threads; on_open stores the connection so the test can push to it from another thread.
  WebSocketHandler handler;
  handler.accept = [](const HttpRequest& req) { return req.QueryParam("key") == "good"; };
  handler.on_open = [&](const std::shared_ptr<WebSocketConnection>& c) {
    std::lock_guard lock(mu);
    connection = c;
  };
  handler.on_message = [](const std::shared_ptr<WebSocketConnection>& c, const std::string& m) {
    c->Send("echo:" + m);
  };
  handler.on_close = [&](const std::shared_ptr<WebSocketConnection>&) { ++closed; };
  handler.max_message_size = 4096;
  server_->HandleWebSocket("/wss", handler);
  StartServer();

  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.load_verify_file(certs_.ca_cert.string());
  ctx.set_verify_mode(net::ssl::verify_peer);
  auto connect = [&](const std::string& target) {
    auto ws = std::make_unique<websocket::stream<beast::ssl_stream<tcp::socket>>>(io, ctx);
    beast::get_lowest_layer(*ws).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()));
    // The SNI name is set on the OpenSSL handle and the verify callback checks the certificate
    // against the same name, since the TCP connection goes to a bare address.
    SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "cafe.vaz.test");
    ws->next_layer().set_verify_callback(net::ssl::host_name_verification("cafe.vaz.test"));
    ws->next_layer().handshake(net::ssl::stream_base::client);
    ws->handshake("cafe.vaz.test", target);
    return ws;
  };

  EXPECT_THROW(connect("/wss?key=bad"), beast::system_error);
  EXPECT_THROW(connect("/nowhere"), beast::system_error);

  auto ws = connect("/wss?key=good");
  ws->write(net::buffer(std::string("hi")));
  beast::flat_buffer buffer;
  ws->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:hi");
  buffer.consume(buffer.size());

  // on_open runs on the server's side, so the test waits until the connection has been stored
  // before using it.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return connection != nullptr;
  }));
  EXPECT_EQ(connection->request().sni, "cafe.vaz.test");
  // Send is called from a thread that is neither the server's nor the reader's, and the message
  // must still arrive.
  std::thread pusher([&] { connection->Send("pushed"); });
  pusher.join();
  ws->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "pushed");
  buffer.consume(buffer.size());

  // A message above the limit ends the connection; the server keeps serving others.
  ws->write(net::buffer(std::string(5000, 'm')));
  beast::error_code ec;
  ws->read(buffer, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(WaitFor([&] { return closed == 1; }));
  EXPECT_FALSE(connection->Send("late"));

  // A new connection after the forced close still gets echoes.
  auto second = connect("/wss?key=good");
  second->write(net::buffer(std::string("again")));
  second->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:again");
}

// Clients that drop frames without FIN need each message in a single frame; pings and raw bytes
// go out in the order queued.
TEST(WebSocketFrames, LargeMessageIsOneFinalFrameThenPingAndRawBytes) {
  // Runs over plain TCP with a handshake written by hand, so the exact bytes of every frame can be
  // checked; on_open queues a large message, a ping and raw bytes in that order.
  CHttpsServer server(HttpsServerOptions{});
  std::mutex mu;
  std::vector<std::string> controls;
  WebSocketHandler handler;
  handler.on_open = [](const std::shared_ptr<WebSocketConnection>& c) {
    c->Send(std::string(70000, 'q'));
    c->Ping("p1");
    c->SendRaw(std::string("\x01\x02hi", 4));  // a text frame without FIN
  };
  handler.on_control = [&](const std::shared_ptr<WebSocketConnection>&, const std::string& kind,
                           const std::string& payload) {
    std::lock_guard lock(mu);
    controls.push_back(kind + ":" + payload);
  };
  server.HandleWebSocket("/wss", handler);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  net::write(socket, net::buffer(std::string(
                         "GET /wss HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n")));
  std::string data;
  net::read_until(socket, net::dynamic_buffer(data), "\r\n\r\n");
  size_t head_end = data.find("\r\n\r\n") + 4;
  ASSERT_EQ(data.rfind("HTTP/1.1 101", 0), 0u) << data;
  // The 70000-byte message needs the 64-bit length form, giving a 10-byte header (2 bytes plus 8
  // for the length) before the payload; after it come the 4-byte ping frame with its "p1" payload
  // and the 4 raw bytes.
  const size_t expected = head_end + 10 + 70000 + 4 + 4;
  while (data.size() < expected) {
    char chunk[4096];
    beast::error_code read_error;
    data.append(chunk, socket.read_some(net::buffer(chunk), read_error));
    // A read error before all expected bytes arrive would mean the server closed early, so the
    // test stops there.
    ASSERT_FALSE(read_error) << read_error.message() << " after " << data.size() - head_end;
  }
  auto frame = reinterpret_cast<const unsigned char*>(data.data() + head_end);
  EXPECT_EQ(frame[0], 0x81);  // FIN + text
  EXPECT_EQ(frame[1], 127);   // 64-bit length follows
  uint64_t length = 0;
  // The 8 length bytes are read most significant first.
  for (int i = 2; i < 10; ++i) length = length << 8 | frame[i];
  EXPECT_EQ(length, 70000u);
  // The ping frame and the raw bytes follow the message directly and in the order they were
  // queued, the raw bytes exactly as given.
  EXPECT_EQ(data.substr(head_end + 10 + 70000), std::string("\x89\x02p1\x01\x02hi", 8));

  // The client's pong (masked with a zero key) reaches on_control.
  net::write(socket, net::buffer(std::string("\x8a\x82\0\0\0\0p1", 8)));
  // The pong reaches on_control with "pong" as its kind and the payload unchanged.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return controls == std::vector<std::string>{"pong:p1"};
  }));
}

}  // namespace
}  // namespace corvane::standin
