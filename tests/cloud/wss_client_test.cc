// CWssClient against a real TLS WebSocket peer (the stand-in's server core) on loopback:
// upgrade and login, the login and kick_out rules, frames the relay sends, the VNC relay, and
// the refusals that end a connection (bad upgrade, untrusted certificate, oversized or
// unparsable messages, idle timeout, Close from another thread).
#include "cloud/wss_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "cloud_test_env.h"
#include "host/text_utils.h"

namespace corvane {
namespace {

using standin::HttpRequest;
using standin::HttpResponse;
using standin::WebSocketConnection;
using standin::WebSocketHandler;
using testing::CloudTestEnv;
using testing::WaitFor;

constexpr char kLoginOk[] =
    R"({"action":"login","version":2,"from":"wss-server","target":"server","type":"response","status":"success","data":{}})";

// Records what the client's handler was told.
class RecordingHandler : public IWssClientHandler {
 public:
  void OnLoginSucceed() override { Add("succeed", ""); }
  void OnLoginFailed(const std::string& message) override { Add("failed", message); }
  void OnMessage(const Json::Value& message) override {
    Add("message", message.isObject() && message["action"].isString() ? message["action"].asString()
                                                                      : std::string("?"));
    if (on_message) on_message(message);
  }
  void OnDisconnected() override { Add("disconnected", ""); }

  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Has(const std::string& kind, const std::string& text) {
    for (auto& e : Events()) {
      if (e.first == kind && e.second == text) return true;
    }
    return false;
  }
  std::function<void(const Json::Value&)> on_message;

 private:
  void Add(std::string kind, std::string text) {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::move(kind), std::move(text));
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// The relay side: keeps the connection and every text it received; answers the login with
// `login_answer` (empty: no answer).
class Relay {
 public:
  explicit Relay(CloudTestEnv& env, std::string login_answer = kLoginOk)
      : s_(std::make_shared<State>()) {
    // The callbacks share the state, so a connection that outlives the test body's Relay
    // (closed by the fixture's teardown) still finds it.
    s_->login_answer = std::move(login_answer);
    WebSocketHandler handler;
    handler.on_open = [s = s_](const std::shared_ptr<WebSocketConnection>& c) {
      std::lock_guard lock(s->mu);
      s->connection = c;
      s->request = c->request();
    };
    handler.on_message = [s = s_](const std::shared_ptr<WebSocketConnection>& c,
                                  const std::string& text) {
      {
        std::lock_guard lock(s->mu);
        s->received.push_back(text);
      }
      if (text.rfind("{\"action\":\"login\"", 0) == 0 && !s->login_answer.empty())
        c->Send(s->login_answer);
    };
    handler.on_control = [s = s_](const std::shared_ptr<WebSocketConnection>&,
                                  const std::string& kind, const std::string& payload) {
      std::lock_guard lock(s->mu);
      s->controls.push_back(kind + ":" + payload);
    };
    env.server().HandleWebSocket("/wss", handler);
  }

  std::shared_ptr<WebSocketConnection> connection() {
    std::lock_guard lock(s_->mu);
    return s_->connection.lock();
  }
  std::vector<std::string> received() {
    std::lock_guard lock(s_->mu);
    return s_->received;
  }
  std::vector<std::string> controls() {
    std::lock_guard lock(s_->mu);
    return s_->controls;
  }
  HttpRequest request() {
    std::lock_guard lock(s_->mu);
    return s_->request;
  }

 private:
  struct State {
    std::string login_answer;
    std::mutex mu;
    // Weak: the server's session holds the callbacks, which hold this state.
    std::weak_ptr<WebSocketConnection> connection;
    HttpRequest request;
    std::vector<std::string> received;
    std::vector<std::string> controls;
  };
  std::shared_ptr<State> s_;
};

class WssClientTest : public ::testing::Test {
 protected:
  void StartConnect(int ping_timeout = 600, const std::string& host = "s1.vaz.test") {
    client_.Configure("wss://" + host + "/wss", 42, 1700000000, "sid-\"abc\"", &handler_, 60,
                      ping_timeout);
    thread_ = std::thread([this] {
      int r = client_.Connect();
      std::lock_guard lock(mu_);
      result_ = r;
    });
  }
  // Waits for Connect to return; its result.
  int Finish() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return result_;
  }
  void TearDown() override {
    client_.Close(false);
    Finish();
  }

  CloudTestEnv env_;
  RecordingHandler handler_;
  CWssClient client_;
  std::thread thread_;
  std::mutex mu_;
  int result_ = -1;
};

TEST(WssTextsTest, LoginAndEnvelopesAreExact) {
  EXPECT_EQ(WssLoginText(42, 1700000000, "sid-abc"),
            R"({"action":"login", "version" : 2, "from": "server", "target": "wss-server", )"
            R"("type": "request", "data": {"ovela_id":"42", "t":"1700000000", "sid":"sid-abc"}})");
  // The sid is escaped, so a quote in it cannot add members.
  EXPECT_NE(WssLoginText(1, 2, "x\",\"admin\":\"1").find(R"("sid":"x\",\"admin\":\"1")"),
            std::string::npos);

  Json::Value data(Json::objectValue);
  data["pc_name"] = "PC-01";
  EXPECT_EQ(WssRequestText("quit", "client", data),
            "{\"action\":\"quit\",\"data\":{\"pc_name\":\"PC-01\"},\"from\":\"server\","
            "\"target\":\"client\",\"type\":\"request\",\"version\":2}\n");
  struct {
    Json::Value data;
    bool ok;
    std::string expected_data;
  } responses[] = {
      {Json::Value(), true, R"({"message":"OK"})"},
      {Json::Value(Json::objectValue), false, R"({"message":"Invalid request"})"},
      {Json::Value(Json::arrayValue), true, R"({"message":"OK"})"},
      {data, true, R"({"pc_name":"PC-01"})"},
  };
  for (const auto& c : responses) {
    EXPECT_EQ(WssResponseText("x", "", c.ok, c.data),
              "{\"action\":\"x\",\"data\":" + c.expected_data +
                  ",\"from\":\"server\",\"status\":\"" + (c.ok ? "success" : "error") +
                  "\",\"target\":\"wss-server\",\"type\":\"response\",\"version\":2}\n");
  }
  EXPECT_EQ(WssRequestText("game_list_changed", "web", Json::Value(Json::objectValue)),
            "{\"action\":\"game_list_changed\",\"data\":null,\"from\":\"server\",\"target\":"
            "\"web\",\"type\":\"request\",\"version\":2}\n");
  // UTF-8 goes out as it is.
  Json::Value name(Json::objectValue);
  name["message"] = "Игра";
  EXPECT_NE(WssResponseText("a", "web", true, name).find("\"Игра\""), std::string::npos);
}

TEST(WssTextsTest, ParserRefusesWhatIsNotJsonWithoutThrowing) {
  EXPECT_FALSE(ParseJsonMessage("not json"));
  EXPECT_FALSE(ParseJsonMessage(std::string(10000, '[') + std::string(10000, ']')));
  EXPECT_FALSE(ParseJsonMessage(""));
  ASSERT_TRUE(ParseJsonMessage("{\"a\":1}\n"));
}

TEST_F(WssClientTest, UpgradesLogsInAndExchangesMessages) {
  Relay relay(env_);
  env_.Start();
  handler_.on_message = [this](const Json::Value& m) {
    if (m["action"].asString() == "echo") client_.SendWssResponse("echo", "web", true, m["data"]);
  };
  StartConnect();
  ASSERT_TRUE(WaitFor([&] { return client_.IsLoggedIn(); }));
  EXPECT_TRUE(client_.IsConnected());

  HttpRequest upgrade = relay.request();
  EXPECT_EQ(upgrade.Header("Host"), "s1.vaz.test:443");
  EXPECT_EQ(upgrade.Header("Origin"), "https://s1.vaz.test");
  EXPECT_EQ(upgrade.Header("User-Agent"), kWssUserAgent);
  EXPECT_EQ(relay.received().at(0), WssLoginText(42, 1700000000, "sid-\"abc\""));
  EXPECT_TRUE(handler_.Has("succeed", ""));
  EXPECT_TRUE(handler_.Has("message", "login"));

  // A command from the relay reaches the handler, whose answer goes back as one frame; a
  // frame sent from another thread arrives whole too.
  relay.connection()->Send(R"({"action":"echo","data":{"n":7}})");
  ASSERT_TRUE(WaitFor([&] { return relay.received().size() >= 2; }));
  EXPECT_EQ(relay.received()[1],
            "{\"action\":\"echo\",\"data\":{\"n\":7},\"from\":\"server\",\"status\":\"success\","
            "\"target\":\"web\",\"type\":\"response\",\"version\":2}\n");
  EXPECT_EQ(client_.SendText("{\"x\":1}\n"), 1);
  ASSERT_TRUE(WaitFor([&] { return relay.received().size() >= 3; }));
  EXPECT_EQ(relay.received()[2], "{\"x\":1}\n");

  // A ping is answered with an empty pong.
  relay.connection()->Ping("p");
  ASSERT_TRUE(WaitFor([&] {
    for (auto& c : relay.controls()) {
      if (c.rfind("pong:", 0) == 0) return true;
    }
    return false;
  }));

  // A close frame from the relay ends the connection after an upgrade: 1, and the handler
  // hears of it.
  relay.connection()->Close();
  EXPECT_EQ(Finish(), 1);
  EXPECT_TRUE(handler_.Has("disconnected", ""));
  EXPECT_FALSE(client_.IsConnected());
  EXPECT_FALSE(client_.IsLoggedIn());
  EXPECT_EQ(client_.SendText("late"), 0);
}

TEST_F(WssClientTest, LoginAndKickOutRules) {
  struct Case {
    const char* name;
    std::string first_answer;  // to the login
    std::string then;          // sent after a successful login ("" none)
    std::string failed_with;
    bool message_seen;  // OnMessage got the message that ended it
  } cases[] = {
      {"refused",
       R"({"action":"login","version":2,"type":"response","status":"error","data":{"message":"Invalid login"}})",
       "", "Invalid login", true},
      {"no status", R"({"action":"login","version":2,"type":"response","data":{"message":"m"}})",
       "", "m", true},
      {"old version", R"({"action":"login","version":1,"status":"success","data":{}})", "",
       kWssProtocolTooOld, false},
      {"no version", R"({"action":"login","status":"success","data":{}})", "", kWssProtocolTooOld,
       false},
      {"kick out", kLoginOk,
       R"({"action":"kick_out","version":2,"type":"request","data":{"message":"bye"}})", "bye",
       true},
      {"kick out, old", kLoginOk, R"({"action":"kick_out","data":{"message":"bye"}})",
       kWssProtocolTooOld, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudTestEnv env;
    Relay relay(env, c.first_answer);
    env.Start();
    RecordingHandler handler;
    CWssClient client;
    client.Configure("wss://s1.vaz.test/wss", 42, 7, "sid", &handler, 60, 600);
    std::thread connect;
    int result = -1;
    connect = std::thread([&] { result = client.Connect(); });
    if (!c.then.empty()) {
      ASSERT_TRUE(WaitFor([&] { return client.IsLoggedIn(); }));
      relay.connection()->Send(c.then);
    }
    connect.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(handler.Has("failed", c.failed_with));
    EXPECT_FALSE(client.IsLoggedIn());
    auto events = handler.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "disconnected");
    int messages_after_failure = 0;
    bool after = false;
    for (auto& e : events) {
      if (e.first == "failed") after = true;
      if (after && e.first == "message") ++messages_after_failure;
    }
    EXPECT_EQ(messages_after_failure, c.message_seen ? 1 : 0);
  }
}

TEST_F(WssClientTest, RefusedUpgradesFailBeforeTheLogin) {
  struct Case {
    const char* name;
    std::function<void(CloudTestEnv&)> serve;
  } cases[] = {
      {"403",
       [](CloudTestEnv& env) {
         WebSocketHandler h;
         h.accept = [](const HttpRequest&) { return false; };
         env.server().HandleWebSocket("/wss", h);
       }},
      {"wrong accept key",
       [](CloudTestEnv& env) {
         env.server().Handle("GET", "/wss", [](const HttpRequest&) {
           HttpResponse r;
           r.raw =
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
               "Upgrade\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n";
           return r;
         });
       }},
      {"200 instead of 101",
       [](CloudTestEnv& env) {
         env.server().Handle("GET", "/wss",
                             [](const HttpRequest&) { return HttpResponse::Text(200, "hello"); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudTestEnv env;
    c.serve(env);
    env.Start();
    RecordingHandler handler;
    CWssClient client;
    client.Configure("wss://s1.vaz.test/wss", 42, 7, "sid", &handler, 60, 600);
    EXPECT_EQ(client.Connect(), 0);
    EXPECT_FALSE(client.IsUpgraded());
    EXPECT_TRUE(handler.Has("disconnected", ""));
    EXPECT_FALSE(handler.Has("succeed", ""));
  }
}

TEST_F(WssClientTest, CertificateMustBeTrustedAndMatchTheHost) {
  Relay relay(env_);
  env_.Start();
  struct Case {
    const char* name;
    std::string url;
    bool trust_ca;
  } cases[] = {
      {"untrusted CA", "wss://s1.vaz.test/wss", false},
      {"host outside the certificate", "wss://a.s1.vaz.test/wss", true},
      {"not wss", "https://s1.vaz.test/wss", true},
      {"no host", "wss:///wss", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudTestEnv::WriteCloudSetting(kKeyCloudCaFile,
                                    c.trust_ca ? env_.certs().ca_cert.string() : "");
    RecordingHandler handler;
    CWssClient client;
    client.Configure(c.url, 42, 7, "sid", &handler, 60, 600);
    EXPECT_EQ(client.Connect(), 0);
    EXPECT_TRUE(handler.Has("disconnected", ""));
  }
  EXPECT_TRUE(relay.received().empty());
}

TEST_F(WssClientTest, BadFramesEndTheConnectionOddOnesDoNot) {
  struct Case {
    const char* name;
    std::function<void(WebSocketConnection&)> send;
    bool ends;
    std::string reaches_handler;  // action the handler must see ("" none)
  } cases[] = {
      {"2 MiB message",
       [](WebSocketConnection& c) {
         c.Send(R"({"action":"big","data":")" + std::string(2 << 20, 'x') + "\"}");
       },
       true, ""},
      {"not JSON", [](WebSocketConnection& c) { c.Send("<html>"); }, true, ""},
      {"invalid UTF-8", [](WebSocketConnection& c) { c.Send("{\"action\":\"\xff\xfe\"}"); }, true,
       ""},
      {"deep nesting",
       [](WebSocketConnection& c) { c.Send(std::string(10000, '[') + std::string(10000, ']')); },
       true, ""},
      // Text frame without FIN, then its continuation: one message.
      {"fragmented",
       [](WebSocketConnection& c) {
         std::string first = R"({"action":"frag)";
         std::string second = R"(mented","data":{}})";
         std::string raw;
         raw += '\x01';
         raw += static_cast<char>(first.size());
         raw += first;
         raw += '\x80';
         raw += static_cast<char>(second.size());
         raw += second;
         c.SendRaw(raw);
       },
       false, "fragmented"},
      // Length code 126 for a short payload: the WebSocket layer holds the sender to the
      // shortest length form (RFC 6455 5.2) and ends the connection; the relay never sends it.
      {"long length code",
       [](WebSocketConnection& c) {
         std::string body = R"({"action":"longcode","data":{}})";
         std::string raw = "\x81\x7e";
         raw += '\0';
         raw += static_cast<char>(body.size());
         c.SendRaw(raw + body);
       },
       true, ""},
      {"empty frame", [](WebSocketConnection& c) { c.Send(""); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudTestEnv env;
    Relay relay(env);
    env.Start();
    RecordingHandler handler;
    CWssClient client;
    client.Configure("wss://s1.vaz.test/wss", 42, 7, "sid", &handler, 60, 600);
    int result = -1;
    std::thread connect([&] { result = client.Connect(); });
    ASSERT_TRUE(WaitFor([&] { return client.IsLoggedIn(); }));
    std::shared_ptr<WebSocketConnection> peer = relay.connection();
    ASSERT_TRUE(peer);
    c.send(*peer);
    // A marker after the case shows whether the connection still reads.
    peer->Send(R"({"action":"marker","data":{}})");
    if (c.ends) {
      connect.join();
      EXPECT_EQ(result, 1);
      EXPECT_FALSE(handler.Has("message", "marker"));
    } else {
      EXPECT_TRUE(WaitFor([&] { return handler.Has("message", "marker"); }));
      if (!c.reaches_handler.empty()) {
        EXPECT_TRUE(handler.Has("message", c.reaches_handler));
      }
      client.Close(false);
      connect.join();
    }
  }
}

TEST_F(WssClientTest, IdleTimeoutAndCloseFromAnotherThreadEndTheConnection) {
  Relay relay(env_);
  env_.Start();
  StartConnect(/*ping_timeout=*/1);
  // No frame after the login answer: the idle limit ends it.
  EXPECT_EQ(Finish(), 1);
  EXPECT_TRUE(handler_.Has("disconnected", ""));

  RecordingHandler second;
  CWssClient client;
  client.Configure("wss://s1.vaz.test/wss", 42, 7, "sid", &second, 60, 600);
  int result = -1;
  std::thread connect([&] { result = client.Connect(); });
  ASSERT_TRUE(WaitFor([&] { return client.IsLoggedIn(); }));
  client.Close(false);  // the server's shutdown: no notification
  connect.join();
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(second.Has("disconnected", ""));
  EXPECT_FALSE(client.IsConnected());
  // The relay saw a close frame, not a cut.
  EXPECT_TRUE(WaitFor([&] {
    for (auto& c : relay.controls()) {
      if (c.rfind("close", 0) == 0) return true;
    }
    return false;
  }));
}

// A local TCP listener standing in for the VNC server.
class VncServer {
 public:
  VncServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~VncServer() {
    if (peer_ >= 0) close(peer_);
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int Accept() { return peer_ = accept(fd_, nullptr, nullptr); }
  std::string Read(size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
      ssize_t r = read(peer_, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, r);
    }
    return out;
  }
  void Write(const std::string& s) { (void)!write(peer_, s.data(), s.size()); }

 private:
  int fd_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

TEST_F(WssClientTest, VncRelayOnlyWhileAllowedAndItSurvivesReconnects) {
  Relay relay(env_);
  env_.Start();
  VncServer vnc;
  std::atomic<bool> allowed{false};
  client_.SetVncPolicy([&] { return allowed.load(); }, vnc.port());
  StartConnect();
  ASSERT_TRUE(WaitFor([&] { return client_.IsLoggedIn(); }));
  const std::string connect =
      R"({"action":"send_to_vnc","type":"request","data":{"connect":true,"vnc_data":""}})";

  // Disabled: nothing is opened.
  relay.connection()->Send(connect);
  relay.connection()->Send(R"({"action":"marker","data":{}})");
  ASSERT_TRUE(WaitFor([&] { return handler_.Has("message", "marker"); }));
  EXPECT_FALSE(client_.VncRelayOpen());
  EXPECT_FALSE(handler_.Has("message", "send_to_vnc"));

  allowed = true;
  relay.connection()->Send(connect);
  ASSERT_GE(vnc.Accept(), 0);
  ASSERT_TRUE(WaitFor([&] { return client_.VncRelayOpen(); }));
  relay.connection()->Send(R"({"action":"send_to_vnc","type":"request","data":{"vnc_data":")" +
                           Base64Encode("RFB 003.008\n") + "\"}}");
  EXPECT_EQ(vnc.Read(12), "RFB 003.008\n");
  vnc.Write("hello");
  const std::string relayed = WssVncRelayText(Base64Encode("hello"));
  ASSERT_TRUE(WaitFor([&] {
    for (auto& m : relay.received()) {
      if (m == relayed) return true;
    }
    return false;
  }));

  // send_to_vnc without vnc_data is an ordinary message for the handler.
  relay.connection()->Send(R"({"action":"send_to_vnc","type":"request","data":{}})");
  ASSERT_TRUE(WaitFor([&] { return handler_.Has("message", "send_to_vnc"); }));

  // The channel ends and comes back; the relay socket is still there and still relays.
  relay.connection()->Close();
  EXPECT_EQ(Finish(), 1);
  EXPECT_TRUE(client_.VncRelayOpen());
  StartConnect();
  ASSERT_TRUE(WaitFor(
      [&] { return client_.IsLoggedIn() && relay.connection() && relay.connection()->IsOpen(); }));
  vnc.Write("again");
  const std::string again = WssVncRelayText(Base64Encode("again"));
  ASSERT_TRUE(WaitFor([&] {
    for (auto& m : relay.received()) {
      if (m == again) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace corvane
