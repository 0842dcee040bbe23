// CWssClient against a real TLS WebSocket peer (the stand-in's server core) on loopback:
// upgrade and login, the login and kick_out rules, frames the relay sends, the VNC relay, and
// the refusals that end a connection (bad upgrade, untrusted certificate, oversized or
// unparsable messages, idle timeout, Close from another thread); the idle clock around a long
// command, the connection's keep-alive probes, and senders caught mid-write when the
// connection ends (through a TCP hop that stops reading).
#include "cloud/wss_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cloud_test_env.h"
#include "host/text_utils.h"
#include "support/loopback_listener.h"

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
        s->sequence.push_back("text:" + text);
      }
      if (text.rfind("{\"action\":\"login\"", 0) == 0 && !s->login_answer.empty())
        c->Send(s->login_answer);
    };
    handler.on_control = [s = s_](const std::shared_ptr<WebSocketConnection>&,
                                  const std::string& kind, const std::string& payload) {
      std::lock_guard lock(s->mu);
      s->controls.push_back(kind + ":" + payload);
      s->sequence.push_back("control:" + kind);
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
  // Texts ("text:<message>") and control frames ("control:<kind>") in the order they arrived.
  std::vector<std::string> sequence() {
    std::lock_guard lock(s_->mu);
    return s_->sequence;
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
    std::vector<std::string> sequence;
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

TEST_F(WssClientTest, ALongCommandIsNotSilenceFromTheRelay) {
  Relay relay(env_);
  env_.Start();
  handler_.on_message = [this](const Json::Value& m) {
    const std::string action = m["action"].asString();
    // A command that runs past the ping timeout (a game deleted with its files).
    if (action == "slow") std::this_thread::sleep_for(std::chrono::seconds(4));
    if (action == "slow" || action == "marker") client_.SendWssResponse(action, "web", true, {});
  };
  StartConnect(/*ping_timeout=*/2);
  ASSERT_TRUE(WaitFor([&] { return client_.IsLoggedIn(); }));
  std::shared_ptr<WebSocketConnection> peer = relay.connection();
  ASSERT_TRUE(peer);
  peer->Send(R"({"action":"slow","data":{}})");
  const auto answered = [&](const std::string& action) {
    for (const std::string& m : relay.sequence()) {
      if (m.rfind("text:{\"action\":\"" + action + "\"", 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return answered("slow"); }));

  // The idle clock starts after the command: the next command is still read and answered,
  // and no close frame comes before its answer.
  peer->Send(R"({"action":"marker","data":{}})");
  ASSERT_TRUE(WaitFor([&] {
    std::vector<std::string> seen = relay.sequence();
    return answered("marker") || std::find(seen.begin(), seen.end(), "control:close") != seen.end();
  }));
  std::vector<std::string> seen = relay.sequence();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "control:close"), 0);
  EXPECT_TRUE(answered("marker"));
  EXPECT_FALSE(handler_.Has("disconnected", ""));
}

// The descriptor of this process's TCP connection to 127.0.0.1:`port` (its own end, not one
// the server accepted), or -1.
int ConnectionTo(uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in peer{}, local{};
    socklen_t n = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 ||
        peer.sin_family != AF_INET) {
      continue;
    }
    n = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
    if (ntohs(peer.sin_port) == port && ntohs(local.sin_port) != port) return fd;
  }
  return -1;
}

TEST_F(WssClientTest, ConnectionProbesTheRelayAfterFiveIdleSeconds) {
  Relay relay(env_);
  env_.Start();
  StartConnect();
  ASSERT_TRUE(WaitFor([&] { return client_.IsLoggedIn(); }));
  const int fd = ConnectionTo(env_.server().port());
  ASSERT_GE(fd, 0);
  struct Option {
    const char* name;
    int level, option, value;
  } options[] = {
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 5},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 5},
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
  };
  for (const Option& o : options) {
    SCOPED_TRACE(o.name);
    int value = -1;
    socklen_t n = sizeof value;
    ASSERT_EQ(getsockopt(fd, o.level, o.option, &value, &n), 0);
    EXPECT_EQ(value != 0, o.value != 0);
    if (o.value > 1) {
      EXPECT_EQ(value, o.value);
    }
  }
}

// A TCP hop between the client and the relay ([Cloud] ConnectTo points at it). It forwards
// both ways until told to stop taking the client's bytes, and then ends the connection the way
// a failing relay or network does. Its small receive window lets the client's send buffer fill
// soon. Every descriptor is used by the hop's own thread only.
class StallingHop {
 public:
  explicit StallingHop(uint16_t relay_port) : relay_port_(relay_port) {
    const testing::LoopbackListener listener = testing::ListenOnLoopback(1, 16 * 1024);
    listen_ = listener.fd;
    port_ = listener.port;
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }
  ~StallingHop() {
    Tell(kQuit);
    thread_.join();
    for (int fd : {listen_, client_, relay_, wake_[0], wake_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  StallingHop(const StallingHop&) = delete;
  StallingHop& operator=(const StallingHop&) = delete;

  uint16_t port() const { return port_; }
  // Stops reading what the client sends.
  void Stall() { Tell(kStall); }
  // Cuts the client's connection with a reset.
  void Reset() { Tell(kReset); }
  // Ends the client's connection in order (FIN), still without reading from it.
  void Fin() { Tell(kFin); }
  // Bytes from the client waiting unread in the hop.
  int Waiting() const { return waiting_.load(); }

 private:
  enum Command { kNone, kStall, kReset, kFin, kQuit };

  void Tell(Command c) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(c);
    }
    const char b = 1;
    (void)!write(wake_[1], &b, 1);
  }

  static bool SendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void Run() {
    bool stalled = false, client_open = true, relay_open = true;
    for (;;) {
      pollfd p[3] = {{wake_[0], POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
      if (client_ < 0) {
        p[1].fd = listen_;
      } else {
        if (!stalled && client_open) p[1].fd = client_;
        if (relay_open) p[2].fd = relay_;
      }
      if (poll(p, 3, 20) < 0 && errno != EINTR) return;
      if (p[0].revents & POLLIN) {
        char b[16];
        (void)!read(wake_[0], b, sizeof b);
        std::deque<Command> commands;
        {
          std::lock_guard lock(mu_);
          commands.swap(commands_);
        }
        for (Command c : commands) {
          if (c == kQuit) return;
          if (c == kStall) stalled = true;
          if (c == kReset && client_ >= 0) {
            const linger now{1, 0};
            setsockopt(client_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            close(client_);
            close(relay_);
            client_ = relay_ = -1;
            client_open = relay_open = false;
            waiting_.store(0);
          }
          if (c == kFin && client_ >= 0) shutdown(client_, SHUT_WR);
        }
      }
      if (client_ < 0 && client_open && (p[1].revents & POLLIN)) {
        client_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        relay_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(relay_port_);
        if (connect(relay_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        continue;
      }
      char buf[16384];
      if (client_ >= 0 && p[1].fd == client_ && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t r = read(client_, buf, sizeof buf);
        if (r <= 0 || !SendAll(relay_, buf, static_cast<size_t>(r))) {
          client_open = false;
          shutdown(relay_, SHUT_WR);
        }
      }
      if (relay_ >= 0 && p[2].fd == relay_ && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t r = read(relay_, buf, sizeof buf);
        if (r <= 0 || !SendAll(client_, buf, static_cast<size_t>(r))) {
          relay_open = false;
          shutdown(client_, SHUT_WR);
        }
      }
      int waiting = 0;
      if (client_ >= 0 && ioctl(client_, FIONREAD, &waiting) == 0) waiting_.store(waiting);
    }
  }

  const uint16_t relay_port_;
  uint16_t port_ = 0;
  int listen_ = -1;
  int client_ = -1;  // hop thread only
  int relay_ = -1;   // hop thread only
  int wake_[2] = {-1, -1};
  std::atomic<int> waiting_{0};
  std::mutex mu_;
  std::deque<Command> commands_;  // guarded by mu_
  std::thread thread_;
};

// A close frame (code 1000) from the relay, written raw: the relay's own side starts no
// closing handshake of its own, so only the client's handling is tried.
void SendCloseFrame(Relay& relay) {
  std::shared_ptr<WebSocketConnection> peer = relay.connection();
  if (peer) peer->SendRaw(std::string("\x88\x02\x03\xe8", 4));
}

// Whatever the moment the connection ends, a thread whose frame is being written returns with
// the failure, and Connect returns. The relay here has stopped reading, so the client's send
// buffer is full and a large frame stays half-written.
TEST_F(WssClientTest, SendersAndConnectReturnWhenTheConnectionEndsMidWrite) {
  struct Case {
    const char* name;
    int ping_timeout;
    std::function<void(StallingHop&, Relay&, CWssClient&)> end;
  } cases[] = {
      {"relay resets", 600, [](StallingHop& hop, Relay&, CWssClient&) { hop.Reset(); }},
      {"relay closes TCP in order", 600, [](StallingHop& hop, Relay&, CWssClient&) { hop.Fin(); }},
      {"close frame, connection kept", 600,
       [](StallingHop&, Relay& relay, CWssClient&) { SendCloseFrame(relay); }},
      {"close frame, then reset", 600,
       [](StallingHop& hop, Relay& relay, CWssClient&) {
         SendCloseFrame(relay);
         hop.Reset();
       }},
      {"close frame, then FIN", 600,
       [](StallingHop& hop, Relay& relay, CWssClient&) {
         SendCloseFrame(relay);
         hop.Fin();
       }},
      {"server shutdown closes", 600,
       [](StallingHop&, Relay&, CWssClient& client) { client.Close(false); }},
      {"idle limit", 2, [](StallingHop&, Relay&, CWssClient&) {}},
  };
  // What a hung thread may still touch; left to leak when it hangs, so that the failure is
  // reported instead of the test blocking for ever.
  struct Rig {
    RecordingHandler handler;
    CWssClient client;
    std::atomic<int> connected{-1};
    std::atomic<int> sent{-1};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudTestEnv env;
    Relay relay(env);
    env.Start();
    StallingHop hop(env.server().port());
    CloudTestEnv::WriteCloudSetting(kKeyCloudConnectTo, "127.0.0.1:" + std::to_string(hop.port()));
    auto rig = std::make_unique<Rig>();
    rig->client.Configure("wss://s1.vaz.test/wss", 42, 7, "sid", &rig->handler, 60, c.ping_timeout);
    std::thread connect([r = rig.get()] { r->connected = r->client.Connect(); });
    ASSERT_TRUE(WaitFor([&] { return rig->client.IsLoggedIn(); }));

    hop.Stall();
    std::thread sender(
        [r = rig.get()] { r->sent = r->client.SendText(std::string(16 << 20, 'x')); });
    // Part of the frame waits in the hop: the write has begun and cannot finish.
    ASSERT_TRUE(WaitFor([&] { return hop.Waiting() >= 8192; }));
    EXPECT_EQ(rig->sent.load(), -1);

    c.end(hop, relay, rig->client);
    const bool returned =
        WaitFor([&] { return rig->sent.load() >= 0 && rig->connected.load() >= 0; },
                std::chrono::seconds(30));
    EXPECT_TRUE(returned) << "sender " << rig->sent.load() << ", Connect " << rig->connected.load();
    if (!returned) {
      sender.detach();
      connect.detach();
      (void)rig.release();
      continue;
    }
    sender.join();
    connect.join();
    EXPECT_EQ(rig->sent.load(), 0);
    EXPECT_EQ(rig->connected.load(), 1);
    EXPECT_FALSE(rig->client.IsConnected());
    EXPECT_EQ(rig->client.SendText("late"), 0);
  }
}

// A local TCP listener standing in for the VNC server.
class VncServer {
 public:
  VncServer() {
    const testing::LoopbackListener listener = testing::ListenOnLoopback(4);
    fd_ = listener.fd;
    port_ = listener.port;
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
