// The cloud cycle and the poll task with a real engine, real databases and a wall clock the
// test sets: against vaz-standin as the cloud, and against an in-process HTTPS server for the
// answers the stand-in never gives and for the maker's helper file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_settings.h"
#include "cloud/http_client.h"
#include "cycle_server_fixture.h"
#include "distribution/game_server.h"
#include "game_server_test_peer.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text_utils.h"
#include "platform/ini_file.h"
#include "platform/last_error.h"
#include "platform/registry_store.h"
#include "platform/system_info.h"
#include "standin/core/certificates.h"
#include "standin/core/https_server.h"
#include "support/recording_menu_builder.h"

extern char** environ;

namespace corvane {
namespace {

using testing::BinDir;
using testing::RecordingMenuBuilder;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

constexpr char kConnecting[] = "Connecting to the server";
constexpr char kNoAccount[] = "Please input license in options.";
constexpr char kConnectFailed[] = "Connected to the server failed";
constexpr char kRefusedText[] = "Invalid license or password";
constexpr char kGameListDownloaded[] = "Game list xml downloaded, ";
constexpr char kNotAllowed[] = "Current time not allowed to update game";

// The wall clock the server reads; every read is counted, so a test can tell that the poll task
// has looked at the time again since it changed something.
std::atomic<int64_t> g_now{0};
std::atomic<int64_t> g_now_reads{0};
int64_t FakeNow() {
  ++g_now_reads;
  return g_now.load();
}

// 23:05 local time on a day in November 2023.
int64_t LocalTime2305() {
  time_t base = 1700000000;
  struct tm local {};
  localtime_r(&base, &local);
  local.tm_hour = 23;
  local.tm_min = 5;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Keeps the activity lines (the lines the manager window shows), apart from the log file's other
// lines.
class ActivityRecorder : public IActivitySink {
 public:
  void OnActivityLine(const std::string& line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

// vaz-standin with a scenario of two cafés; SIGTERM at the end.
class Standin {
 public:
  Standin() {
    const std::filesystem::path scenario = dir_ / "scenario.json";
    WriteFile(scenario, R"({
      "cafes": [
        {"account": "cafe1", "password": "secret", "server_code": "s1", "ovela_id": 42,
         "t": 1700000000, "sid": "sid-one"},
        {"account": "cafe2", "password": "pw2", "server_code": "s2", "ovela_id": 43,
         "t": 1700000001, "sid": "sid-two",
         "configure": {"license_allow_update_time": "8:30-23:00",
                       "tracker_url": "http://a.test/announce;http://b.test/announce;;http://c.test/announce",
                       "max_extra_session": "2", "use_internal_tracker": "0",
                       "interval_query_gamelist_secs": "300"}}
      ],
      "classes": [], "games": []
    })");
    const std::string exe = (BinDir() / "vaz-standin").string();
    std::vector<std::string> args = {exe, "--data",     (dir_ / "data").string(), "--port",
                                     "0", "--scenario", scenario.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_ = out[0];
    ReadDescription();
  }
  ~Standin() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  bool ok() const { return port_ > 0 && !ca_.empty(); }
  // The [Cloud] settings that send this program's cloud requests to the stand-in.
  std::vector<testing::IniValue> CloudSettings() const {
    return {{"Cloud", "Domain", "vaz.test"},
            {"Cloud", "CaFile", ca_},
            {"Cloud", "ConnectTo", "127.0.0.1:" + std::to_string(port_)}};
  }
  // Switches the stand-in's failures (the test API; the program folder's [Cloud] must point
  // here).
  static void SetFailures(bool refuse_account, bool empty_answers) {
    const std::string body = std::string("{\"refuse_account\":") +
                             (refuse_account ? "true" : "false") +
                             ",\"empty_answers\":" + (empty_answers ? "true" : "false") + "}";
    const std::string answer = HttpPostJson("https://s1.vaz.test/standin/failures", body).body;
    ASSERT_NE(answer.find("refuse_account"), std::string::npos) << answer;
  }

 private:
  // The first line: {"port": ..., "ca": ..., ...}.
  void ReadDescription() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    line = line.substr(0, line.find('\n'));
    if (!reader->parse(line.data(), line.data() + line.size(), &root, nullptr)) return;
    port_ = root["port"].asInt();
    ca_ = root["ca"].asString();
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::string ca_;
};

class ServerCycleTest : public testing::CycleServerTest {
 protected:
  static void SetUpTestSuite() { standin_ = new Standin(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(standin_->ok()) << "vaz-standin did not start";
    CycleServerTest::SetUp();
    if (HasFatalFailure()) return;
    Standin::SetFailures(false, false);
    g_now.store(LocalTime2305());
    server_->SetClocksForTesting(nullptr, &FakeNow);
    SetActivitySink(&activity_);
  }

  void TearDown() override {
    if (standin_->ok()) Standin::SetFailures(false, false);
    CycleServerTest::TearDown();
    SetActivitySink(nullptr);
  }

  // How often `what` was written as an activity line so far.
  size_t Activity(const std::string& what) const { return Count(activity_.Text(), what); }

  std::vector<testing::IniValue> ExtraSettings() override { return standin_->CloudSettings(); }

  // Waits until the poll task has read the clock `reads` more times. A poll step reads it once
  // and a cycle at most three times more (its start, the update window, an early retry), so
  // three reads after a cycle's last line mean the poll task has decided again since.
  static void WaitForPollReads(int64_t reads = 3) {
    const int64_t target = g_now_reads.load() + reads;
    ASSERT_TRUE(WaitFor([&] { return g_now_reads.load() >= target; }, std::chrono::seconds(30)));
  }

  bool WaitForActivity(const std::string& what, size_t count = 1) {
    return WaitFor([&] { return Activity(what) >= count; }, std::chrono::seconds(60));
  }

  // Starts the server without an account: its first cycle returns 0 and the poll task then
  // waits for a refresh, so the test can run cycles itself.
  void StartParked() {
    ASSERT_EQ(server_->StartServer(), 1);
    ASSERT_TRUE(WaitForActivity(kNoAccount));
  }

  // A cycle on the test's thread, as the poll task would run it.
  int RunCycle() {
    WorkerJob job;
    job.state.store(kJobBusy);
    job.service = server_.get();
    job.task_code = kTaskPoll;
    return server_->cycle().RunCycle(job);
  }

  // Starts the server with the account and waits for its first cycle to have configured the
  // engines (a good cycle).
  void StartWithAccount(const std::string& user, const std::string& password) {
    SetAccount(user, password);
    ASSERT_EQ(server_->StartServer(), 1);
    ASSERT_TRUE(
        WaitFor([&] { return server_->Config().query_interval != 0; }, std::chrono::seconds(60)));
  }

  int64_t LastCycleTime() { return CGameServerTestPeer::LastCycleTime(*server_); }

  ActivityRecorder activity_;
  static Standin* standin_;
};

Standin* ServerCycleTest::standin_ = nullptr;

// The cycle's result for each kind of cloud answer, and what it leaves behind.
TEST_F(ServerCycleTest, ResultsOfTheCycle) {
  StartParked();
  EXPECT_EQ(Activity(kConnecting), 1u);
  EXPECT_FALSE(server_->Busy());

  // No account: nothing is asked.
  EXPECT_EQ(RunCycle(), 0);
  EXPECT_EQ(Activity(kNoAccount), 2u);

  SetAccount("cafe1", "secret");
  // The account refused: the server's text, and 0.
  Standin::SetFailures(true, false);
  EXPECT_EQ(RunCycle(), 0);
  EXPECT_EQ(Activity(kRefusedText), 1u);
  EXPECT_FALSE(server_->Identity().IsComplete());

  // No answer at all: -1, retry early.
  Standin::SetFailures(false, true);
  EXPECT_EQ(RunCycle(), -1);
  EXPECT_EQ(Activity(kConnectFailed), 1u);
  EXPECT_FALSE(server_->GameListReceived());

  // A good cycle.
  Standin::SetFailures(false, false);
  EXPECT_EQ(RunCycle(), 1);
  for (const char* line :
       {"Connected to the server successfully", "Try to connect to the VAZ server [cafe1]",
        "Connect to the VAZ server [cafe1]", "max_extra_session: 0"}) {
    EXPECT_EQ(Activity(line), 1u) << line;
  }
  EXPECT_EQ(Activity(kGameListDownloaded), 1u);
  EXPECT_EQ(Activity(kNotAllowed), 0u);  // the café's window is 0:0-23:59
  EXPECT_EQ(server_->Identity(), (CloudIdentity{"s1", 42, 1700000000, "sid-one"}));
  EXPECT_TRUE(server_->GameListReceived());
  EXPECT_EQ(GetPrivateProfileString(kSectionConfig, kKeyCenterServer, "", ZizaVirazeIniPath()),
            "s1");
  EXPECT_EQ(server_->Config().query_interval, 600);
  EXPECT_EQ(server_->Config().min_refresh_interval, 10);
  EXPECT_EQ(settings_.Get().game_drive, "E:");
  EXPECT_TRUE(server_->TrackerRunning());
  EXPECT_EQ(server_->ExtraInstanceCount(), 0);
  int listen_port = 0;
  CGameServerTestPeer::WithEngines(*server_, [&](CEngineInstance* main, auto& extras) {
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->IsOpen());
    EXPECT_TRUE(extras.empty());
    listen_port = main->ListenPort();
    // The café names no trackers: the table stays empty.
    EXPECT_EQ(main->Tracker(0), "");
  });
  EXPECT_NE(listen_port, 0);

  // Again: the engine stays open as it was.
  EXPECT_EQ(RunCycle(), 1);
  CGameServerTestPeer::WithEngines(
      *server_, [&](CEngineInstance* main, auto&) { EXPECT_EQ(main->ListenPort(), listen_port); });
}

// The second café's configuration: an update window closed at 23:05, a tracker list, two
// extra engine instances, no internal tracker.
TEST_F(ServerCycleTest, ConfigurationAppliedToTheEngines) {
  std::atomic<int> monitor_runs{0};
  server_->SetTaskBody(kTaskWssMonitor, [&](WorkerJob&) { ++monitor_runs; });
  StartParked();
  SetAccount("cafe2", "pw2");
  EXPECT_EQ(RunCycle(), 1);
  EXPECT_EQ(Activity(kNotAllowed), 1u);
  EXPECT_EQ(Activity("max_extra_session: 2"), 1u);
  EXPECT_EQ(server_->Identity(), (CloudIdentity{"s2", 43, 1700000001, "sid-two"}));
  EXPECT_EQ(GetPrivateProfileString(kSectionConfig, kKeyCenterServer, "", ZizaVirazeIniPath()),
            "s2");
  EXPECT_EQ(server_->Config().query_interval, 300);
  EXPECT_FALSE(server_->TrackerRunning());
  EXPECT_EQ(server_->ExtraInstanceCount(), 2);
  CGameServerTestPeer::WithEngines(*server_, [](CEngineInstance* main, auto& extras) {
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->IsOpen());
    EXPECT_EQ(main->Tracker(0), "http://a.test/announce");
    EXPECT_EQ(main->Tracker(1), "http://b.test/announce");
    EXPECT_EQ(main->Tracker(2), "");
    EXPECT_EQ(main->TorrentBaseUrl(), MakerTorrentBaseUrl());
    ASSERT_EQ(extras.size(), 2u);
    for (const auto& extra : extras) {
      EXPECT_TRUE(extra->IsOpen());
      EXPECT_NE(extra->ListenPort(), 0);
      EXPECT_EQ(extra->Tracker(0), "http://a.test/announce");
      EXPECT_EQ(extra->Tracker(1), "http://b.test/announce");
      EXPECT_EQ(extra->Tracker(2), "");
    }
  });

  // The monitor was started once; it is not started again while it runs (not idle).
  ASSERT_TRUE(WaitFor([&] { return monitor_runs.load() == 1; }));
  EXPECT_EQ(RunCycle(), 1);
  server_->SetMonitorIdle(true);
  EXPECT_EQ(RunCycle(), 1);
  ASSERT_TRUE(WaitFor([&] { return monitor_runs.load() >= 2; }));
  // Stopping waits for every task the server posted: none is left to run.
  server_->StopServer();
  EXPECT_EQ(monitor_runs.load(), 2);
}

// Without an account the poll task runs one cycle and then waits for a refresh.
TEST_F(ServerCycleTest, NoAccountWaitsForRefresh) {
  StartParked();
  WaitForPollReads();
  SetAccount("cafe1", "secret");
  WaitForPollReads();
  EXPECT_EQ(Activity(kConnecting), 1u);

  server_->RequestRefresh();
  ASSERT_TRUE(WaitForActivity(kGameListDownloaded));
  ASSERT_TRUE(WaitFor([&] { return server_->Config().query_interval == 600; }));
  EXPECT_TRUE(server_->Identity().IsComplete());
  EXPECT_EQ(Activity(kConnecting), 2u);
}

// A cycle without answers comes back 0 to 59 seconds before the regular interval is over.
TEST_F(ServerCycleTest, EmptyAnswersRetryEarly) {
  const int64_t start = g_now.load();
  StartWithAccount("cafe1", "secret");
  EXPECT_EQ(LastCycleTime(), start);
  WaitForPollReads();
  EXPECT_EQ(Activity(kConnecting), 1u);

  // A refresh inside the minimum refresh interval changes nothing.
  server_->RequestRefresh();
  EXPECT_EQ(Activity("Refresh too fast"), 1u);
  EXPECT_EQ(LastCycleTime(), start);

  Standin::SetFailures(false, true);
  g_now.store(start + 100);
  server_->RequestRefresh();
  ASSERT_TRUE(WaitForActivity(kConnectFailed));
  WaitForPollReads();
  const int64_t retry_base = LastCycleTime();
  EXPECT_LE(retry_base, start + 100);
  EXPECT_GE(retry_base, start + 100 - 59);

  // One second before the interval is over nothing runs; at the end of it the retry does.
  g_now.store(retry_base + 599);
  WaitForPollReads();
  EXPECT_EQ(Activity(kConnecting), 2u);
  g_now.store(retry_base + 600);
  ASSERT_TRUE(WaitForActivity(kConnectFailed, 2));
  EXPECT_EQ(Activity(kConnecting), 3u);
}

// A refused account stops the polling until a refresh request.
TEST_F(ServerCycleTest, RefusedAccountStopsPolling) {
  const int64_t start = g_now.load();
  StartWithAccount("cafe1", "secret");
  Standin::SetFailures(true, false);
  g_now.store(start + 600);
  ASSERT_TRUE(WaitForActivity(kRefusedText));
  EXPECT_EQ(Activity(kConnecting), 2u);

  // Long past the interval: still nothing.
  g_now.store(start + 100000);
  WaitForPollReads();
  EXPECT_EQ(Activity(kConnecting), 2u);

  Standin::SetFailures(false, false);
  server_->RequestRefresh();
  ASSERT_TRUE(WaitForActivity(kGameListDownloaded, 2));
  EXPECT_EQ(Activity(kConnecting), 3u);
  EXPECT_EQ(LastCycleTime(), start + 100000);
}

// The proxy and the menu script builder as the cycle sees them; every call recorded.
class RecordingProxy : public IProxyService {
 public:
  bool ProxyRunning() override { return running_.load(); }
  int StartProxy(int port) override {
    std::lock_guard lock(mu_);
    calls_.push_back("start " + std::to_string(port));
    if (start_result_.load() != 1) SetLastSystemError(start_errno_.load());
    return start_result_.load();
  }
  void StopProxy() override {}
  void SetWebLogSwitch(int value) override {
    std::lock_guard lock(mu_);
    calls_.push_back("switch " + std::to_string(value));
  }
  void ApplyWebLogRetention(int days) override {
    std::lock_guard lock(mu_);
    calls_.push_back("retention " + std::to_string(days));
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  std::atomic<bool> running_{false};
  std::atomic<int> start_result_{0};
  std::atomic<int> start_errno_{EADDRINUSE};

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// A cloud that answers what the test sets, for the answers the stand-in never gives.
class FakeCloudCycleTest : public testing::CycleServerTest {
 protected:
  void SetUp() override {
    std::string error;
    auto certs = standin::EnsureCertificates(dir_ / "certs", "vaz.test", &error);
    ASSERT_TRUE(certs) << error;
    ca_ = certs->ca_cert.string();
    cloud_ = std::make_unique<standin::CHttpsServer>(standin::HttpsServerOptions::Tls(*certs));
    cloud_->Handle("GET", "/api/gamecenter.php", [this](const standin::HttpRequest& request) {
      std::lock_guard lock(mu_);
      if (request.QueryParam("action") == "servercode") {
        return standin::HttpResponse::Xml(
            200,
            "<gamecenter-configure><license_server_code>s7</license_server_code>"
            "</gamecenter-configure>");
      }
      configuration_requests_.push_back(request);
      return standin::HttpResponse::Xml(200, configuration_);
    });
    cloud_->Handle("GET", "/api/gamelist.php", [this](const standin::HttpRequest& request) {
      std::lock_guard lock(mu_);
      game_list_requests_.push_back(request);
      return standin::HttpResponse::Xml(200, game_list_);
    });
    ASSERT_TRUE(cloud_->Start(&error)) << error;
    CycleServerTest::SetUp();
    if (HasFatalFailure()) return;
    SetActivitySink(&activity_);
    server_->SetProxyService(&proxy_);
    server_->SetMenuScriptBuilder(&menu_);
    // Parked: the first cycle finds no account, the test runs the cycles.
    ASSERT_EQ(server_->StartServer(), 1);
    ASSERT_TRUE(WaitFor([&] { return Count(activity_.Text(), kNoAccount) == 1; }));
    proxy_.TakeCalls();
    SetAccount("caf\xC3\xA9 7", "p:w");
  }
  void TearDown() override {
    CycleServerTest::TearDown();
    SetActivitySink(nullptr);
    cloud_.reset();
  }
  std::vector<testing::IniValue> ExtraSettings() override {
    return {{"Cloud", "Domain", "vaz.test"},
            {"Cloud", "CaFile", ca_},
            {"Cloud", "ConnectTo", "127.0.0.1:" + std::to_string(cloud_->port())}};
  }

  // The message of the last activity line ("HH:MM:SS <message>\r\n").
  std::string LastActivityLine() const {
    std::string text = activity_.Text();
    if (text.size() < 2) return "";
    text.resize(text.size() - 2);
    const size_t start = text.rfind("\r\n");
    const std::string line = start == std::string::npos ? text : text.substr(start + 2);
    return line.size() > 9 ? line.substr(9) : "";
  }

  void Answer(const std::string& configuration, const std::string& game_list) {
    std::lock_guard lock(mu_);
    configuration_ = configuration;
    game_list_ = game_list;
  }
  int RunCycle() {
    WorkerJob job;
    job.state.store(kJobBusy);
    job.service = server_.get();
    return server_->cycle().RunCycle(job);
  }

  std::string ca_;
  std::unique_ptr<standin::CHttpsServer> cloud_;
  ActivityRecorder activity_;
  RecordingProxy proxy_;
  RecordingMenuBuilder menu_;
  std::mutex mu_;
  std::string configuration_;                                 // guarded by mu_
  std::string game_list_;                                     // guarded by mu_
  std::vector<standin::HttpRequest> configuration_requests_;  // guarded by mu_
  std::vector<standin::HttpRequest> game_list_requests_;      // guarded by mu_
};

constexpr char kGoodConfiguration[] =
    "<gamecenter-configure><license_server_code>s8</license_server_code>"
    "<license_ovela_id>77</license_ovela_id><t>5</t><sid>x</sid></gamecenter-configure>";

TEST_F(FakeCloudCycleTest, AnswersThatDoNotParse) {
  struct Case {
    const char* name;
    std::string configuration;
    std::string game_list;
    int result;
    const char* activity;  // the line the cycle ends with
    bool game_list_received;
  };
  const std::vector<Case> cases = {
      {"configuration not XML", "<<<", "", 1, "Connected to the server failed", false},
      {"configuration without sid",
       "<gamecenter-configure><license_server_code>s8</license_server_code>"
       "<license_ovela_id>77</license_ovela_id><t>5</t></gamecenter-configure>",
       "", 1, "Connecting to the server", false},
      {"no game list", kGoodConfiguration, "", -1,
       "Connect to the VAZ server [caf\xC3\xA9 7] failed", false},
      {"game list not XML", kGoodConfiguration, "<Idc><configure>", 1,
       "Incomplete game list XML data", true},
      {"game list without configure", kGoodConfiguration, "<Idc><Packages/></Idc>", 1,
       "Incomplete game list XML data 2", true},
  };
  for (const Case& c : cases) {
    Answer(c.configuration, c.game_list);
    CGameServerTestPeer::SetGameListReceived(*server_, false);
    EXPECT_EQ(RunCycle(), c.result) << c.name;
    EXPECT_EQ(LastActivityLine(), c.activity) << c.name;
    EXPECT_EQ(server_->GameListReceived(), c.game_list_received) << c.name;
  }
  EXPECT_NE(LogText().find("Incomplete game config XML data, code: 3"), std::string::npos);
  // Nothing got as far as the configuration values.
  EXPECT_EQ(server_->Config().query_interval, 0);
  EXPECT_EQ(Count(activity_.Text(), "max_extra_session"), 0u);
}

// A configuration names its server code every time, and the values that start an action act in
// the cycle that carries them, not again in every later one.
TEST_F(FakeCloudCycleTest, ValuesActOnlyWhenTheConfigurationCarriesThem) {
  const std::string full_list =
      "<Idc><configure><game_drive>G:</game_drive><license_web_log_enable>1"
      "</license_web_log_enable><license_web_log_days>7</license_web_log_days>"
      "<use_internal_tracker>1</use_internal_tracker></configure></Idc>";
  Answer(kGoodConfiguration, full_list);
  ASSERT_EQ(RunCycle(), 1);
  EXPECT_EQ(settings_.Get().game_drive, "G:");
  EXPECT_EQ(proxy_.TakeCalls(), (std::vector<std::string>{"start 0", "switch 1", "retention 7"}));
  EXPECT_TRUE(server_->TrackerRunning());

  // Without a code (or with an empty one) the configuration is incomplete, even though an
  // earlier cycle brought one: the cycle ends there.
  for (const char* code : {"", "<license_server_code></license_server_code>"}) {
    Answer(std::string("<gamecenter-configure>") + code +
               "<license_ovela_id>77</license_ovela_id><t>5</t><sid>x</sid>"
               "</gamecenter-configure>",
           full_list);
    EXPECT_EQ(RunCycle(), 1) << code;
    EXPECT_EQ(LastActivityLine(), "Connecting to the server") << code;
    EXPECT_EQ(Count(LogText(), "Incomplete game config XML data, code: 3"),
              code[0] == '\0' ? 1u : 2u);
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(game_list_requests_.size(), 1u);
  }

  // The operator's reload put another game drive in the account record.
  AccountSettings record = settings_.Get();
  record.game_drive = "H:";
  settings_.Set(record);
  proxy_.TakeCalls();
  Answer(kGoodConfiguration, "<Idc><configure><save_drive>F:</save_drive></configure></Idc>");
  ASSERT_EQ(RunCycle(), 1);
  EXPECT_EQ(settings_.Get().game_drive, "H:");
  EXPECT_EQ(proxy_.TakeCalls(), (std::vector<std::string>{"start 0"}));
}

// What the two requests carry, and where they go.
TEST_F(FakeCloudCycleTest, RequestsOfTheCycle) {
  Answer(kGoodConfiguration,
         "<Idc><configure><interval_query_gamelist_secs>60</interval_query_gamelist_secs>"
         "</configure></Idc>");
  EXPECT_EQ(RunCycle(), 1);
  std::lock_guard lock(mu_);
  ASSERT_EQ(configuration_requests_.size(), 1u);
  ASSERT_EQ(game_list_requests_.size(), 1u);
  const standin::HttpRequest& configuration = configuration_requests_[0];
  const standin::HttpRequest& game_list = game_list_requests_[0];
  // The configuration from the looked-up code's host, the list from the configured code's.
  EXPECT_EQ(configuration.host, "s7.vaz.test");
  EXPECT_EQ(game_list.host, "s8.vaz.test");
  EXPECT_EQ(configuration.query, "machineid=" + UrlEncode(MachineId()) +
                                     "&build=" + UrlEncode(BuildStamp()) + "&product=corvane");
  EXPECT_EQ(game_list.query,
            "type=get-gamelist&lastidcupdatedate=-1&machineid=" + UrlEncode(MachineId()) +
                "&lastclassupdatedate=0&v=2&local_data=1&build=" + UrlEncode(BuildStamp()));
  for (const standin::HttpRequest* request : {&configuration, &game_list}) {
    EXPECT_EQ(request->Header("Authorization"), "Basic " + MakeBasicAuth("caf\xC3\xA9 7", "p:w"));
  }
  EXPECT_EQ(server_->Config().query_interval, 60);
  EXPECT_EQ(GetPrivateProfileString(kSectionConfig, kKeyCenterServer, "", ZizaVirazeIniPath()),
            "s7");
}

// The proxy is started when it does not run, and takes the web log settings; the menu script
// is rebuilt by force after every game list.
TEST_F(FakeCloudCycleTest, ProxyAndMenuScript) {
  // The parked first cycle tried to start the proxy too.
  const size_t failed = Count(activity_.Text(), "Proxy service start failed");
  EXPECT_EQ(failed, 1u);
  Answer(kGoodConfiguration,
         "<Idc><configure><license_web_log_enable>1</license_web_log_enable>"
         "<license_web_log_days>14</license_web_log_days></configure></Idc>");
  EXPECT_EQ(RunCycle(), 1);
  EXPECT_EQ(proxy_.TakeCalls(), (std::vector<std::string>{"start 0", "switch 1", "retention 14"}));
  EXPECT_EQ(Count(activity_.Text(), "Proxy service start failed"), failed + 1);
  EXPECT_EQ(menu_.Count(true), 1);

  // Running now; a list without the web log values leaves the proxy as it is: no switch, no
  // retention pass.
  proxy_.running_.store(true);
  Answer(kGoodConfiguration, "<Idc><configure/></Idc>");
  EXPECT_EQ(RunCycle(), 1);
  EXPECT_EQ(proxy_.TakeCalls(), std::vector<std::string>{});
  EXPECT_EQ(Count(activity_.Text(), "Proxy service start failed"), failed + 1);
  EXPECT_EQ(menu_.Count(true), 2);

  // No game list: no menu script either.
  Answer(kGoodConfiguration, "");
  EXPECT_EQ(RunCycle(), -1);
  EXPECT_EQ(menu_.Count(true), 2);
  EXPECT_EQ(menu_.Count(false), 0);
}

// A proxy that cannot start: the activity line of every cycle, and its reason in the log once,
// again only when the reason changes or after it ran meanwhile.
TEST_F(FakeCloudCycleTest, ProxyStartFailureTellsItsReasonOncePerChange) {
  Answer(kGoodConfiguration, "<Idc><configure/></Idc>");
  const std::string kLine = "Proxy service cannot listen on port 0 reason: ";
  auto reasons = [&] { return Count(LogText(), kLine); };
  // The parked first cycle failed with the reason already.
  EXPECT_EQ(reasons(), 1u);
  EXPECT_NE(LogText().find(kLine + "0x62 Address already in use"), std::string::npos) << LogText();
  EXPECT_EQ(RunCycle(), 1);
  EXPECT_EQ(RunCycle(), 1);
  EXPECT_EQ(Count(activity_.Text(), "Proxy service start failed"), 3u);
  EXPECT_EQ(reasons(), 1u);
  proxy_.start_errno_.store(EACCES);
  EXPECT_EQ(RunCycle(), 1);
  EXPECT_EQ(reasons(), 2u);
  EXPECT_NE(LogText().find(kLine + "0xd Permission denied"), std::string::npos) << LogText();
  proxy_.start_result_.store(1);
  EXPECT_EQ(RunCycle(), 1);
  proxy_.start_result_.store(0);
  EXPECT_EQ(RunCycle(), 1);
  EXPECT_EQ(reasons(), 3u);
}

// The Conquer helper file is fetched from the maker's update host into the folder the registry
// names, before the first cycle; a folder that cannot be mapped is left alone.
struct ConquerCase {
  const char* name;
  std::string registry_path;  // "<games>" stands for the mapped drive's host folder
  bool fetched;
};

class ConquerHelperTest : public testing::CycleServerTest,
                          public ::testing::WithParamInterface<ConquerCase> {};

TEST_P(ConquerHelperTest, FetchedIntoTheConquerFolder) {
  const ConquerCase& c = GetParam();
  std::string error;
  auto certs = standin::EnsureCertificates(dir_ / "certs", "maker.test", &error);
  ASSERT_TRUE(certs) << error;
  const std::string dll = "MZ word filter bytes";
  std::atomic<int> requests{0};
  standin::CHttpsServer maker(standin::HttpsServerOptions::Tls(*certs));
  maker.Handle("GET", "/corvane/update/WordsCheck.dll", [&](const standin::HttpRequest&) {
    ++requests;
    return standin::HttpResponse::Text(200, dll, "application/octet-stream");
  });
  ASSERT_TRUE(maker.Start(&error)) << error;

  const std::filesystem::path games = dir_ / "games";
  std::filesystem::create_directories(games / "Conquer");
  const std::filesystem::path ini = ZizaVirazeIniPath();
  WritePrivateProfileString("DriveMap", "E", games.string(), ini);
  WritePrivateProfileString("Cloud", "CaFile", certs->ca_cert.string(), ini);
  WritePrivateProfileString("Maker", "Domain", "maker.test", ini);
  WritePrivateProfileString("Maker", "ConnectTo", "127.0.0.1:" + std::to_string(maker.port()), ini);
  std::string path = c.registry_path;
  if (path.rfind("<games>", 0) == 0) path = games.string() + path.substr(7);
  ASSERT_TRUE(RegistrySetString(RegistryRoot::kLocalMachine,
                                "SOFTWARE\\Wow6432Node\\Conquer Online\\Conquer", "Path", path));

  ASSERT_EQ(server_->StartServer(), 1);
  // The first cycle comes after the download.
  ASSERT_TRUE(WaitFor([&] { return LogText().find(kNoAccount) != std::string::npos; },
                      std::chrono::seconds(60)));
  const std::filesystem::path file = games / "Conquer" / "WordsCheck.dll";
  if (c.fetched) {
    EXPECT_EQ(requests.load(), 1);
    EXPECT_EQ(testing::ReadFile(file), dll);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  } else {
    EXPECT_EQ(requests.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_NE(LogText().find("WordsCheck.dll not fetched"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ConquerHelperTest,
                         ::testing::Values(ConquerCase{"logical", "E:\\Conquer", true},
                                           ConquerCase{"host", "<games>/Conquer", true},
                                           ConquerCase{"unmapped", "Q:\\Conquer", false}),
                         [](const ::testing::TestParamInfo<ConquerCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace corvane
