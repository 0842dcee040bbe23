// The game server's command channel against the cloud stand-in, in-process on loopback: the
// monitor connects with the café's identity, commands from the stand-in's console round-trip
// through the dispatcher, and the relay's failures (a drop mid-command, a kick-out, a café sent
// to another node, oversized and fragmented frames) end or keep the connection as they must.
#include "distribution/wss_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloud/cloud_settings.h"
#include "cloud/http_client.h"
#include "game_server_fixture.h"
#include "game_server_test_peer.h"
#include "standin/standin.h"
#include "support/log_reader.h"

namespace corvane {
namespace {

using testing::GameServerTest;
using testing::ReadLogFiles;
using testing::WaitFor;
using testing::WriteFile;

// Fixed clock for the refresh rows: with now at 1700000000, a last cycle at now-10 is 10 s old,
// under the 60 s minimum set below, so the console gets "Refresh too fast"; at now-61 it is 61 s
// old, so the refresh runs.
int64_t FixedNowForChannel() { return 1700000000; }

// Four packages: 10002 has no local version or path, so game_download must give it one; 5 is the
// Local-class package that update_idc queues for upload; 10001 is the tool package whose html/js
// folder holds the script the monitor needs.
constexpr char kCatalogue[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Idc><Packages>"
    "<Package ID=\"10001\" Name=\"Lumora\" Class=\"Tools\" Version=\"1\" LocalVersion=\"1\" "
    "SizeK=\"10\" LocalPath=\"E:\\Tools\\Lumora\"/>"
    "<Package ID=\"10002\" Name=\"Star Racer\" Class=\"Games\" Version=\"1\" SizeK=\"0\"/>"
    "<Package ID=\"10003\" Name=\"Moon Base\" Class=\"Games\" Version=\"1\" LocalVersion=\"1\" "
    "SizeK=\"10\" LocalPath=\"E:\\Games\\Moon Base\"/>"
    "<Package ID=\"5\" Name=\"Mine\" Class=\"Local\" Version=\"1\" LocalVersion=\"1\" "
    "SizeK=\"1\" LocalPath=\"E:\\Local\\Mine\"/>"
    "</Packages><configure x=\"1\"/></Idc>";

class WssChannelTest : public GameServerTest {
 protected:
  void SetUp() override {
    GameServerTest::SetUp();
    standin::StandinOptions options;
    options.data = dir_ / "standin";
    options.port = 0;
    options.engine_library = dir_ / "no-engine.so";  // no seeding needed here
    standin_ = std::make_unique<standin::CStandin>(options);
    std::string error;
    ASSERT_TRUE(standin_->Start(&error)) << error;
    const auto ini = ZizaVirazeIniPath();
    WritePrivateProfileString(kSectionCloud, kKeyCloudDomain, std::string("vaz.test"), ini);
    WritePrivateProfileString(kSectionCloud, kKeyCloudCaFile,
                              standin_->certificates().ca_cert.string(), ini);
    WritePrivateProfileString(kSectionCloud, kKeyCloudConnectTo,
                              "127.0.0.1:" + std::to_string(standin_->port()), ini);
    // Same café user as the account settings below.
    WritePrivateProfileString("Authenicate", "UserName", std::string("cafe1"), ini);

    std::vector<int> update, installed;
    // Catalogue import must return 1 or the fixture stops here.
    ASSERT_EQ(packages_.ImportGameList(kCatalogue, update, installed), 1);
    // Executables exist only for Moon Base and Mine, the installed games whose folders game_delete
    // checks later.
    WriteFile(dir_ / "games" / "Games" / "Moon Base" / "moon.exe", "exe");
    WriteFile(dir_ / "games" / "Local" / "Mine" / "mine.exe", "exe");
    AccountSettings account = settings_.Get();
    account.user_name = "cafe1";
    account.password = "secret";
    settings_.Set(account);
    settings_.SetGameDrive("E:");
    // Menu script the monitor loads; MonitorNeedsTheMenuPackageAndItsScript deletes it to show
    // that the monitor then ends without connecting.
    WriteFile(dir_ / "games" / "Tools" / "Lumora" / "html" / "js" / "ovela.js",
              "var theCafe = {};\r\nvar theSettings = {\"wss_connect_interval\": 1, "
              "\"wss_ping_timeout\": 600};\r\n");

    server_ = &MakeServer();
    server_->SetRunning(true);
    CloudIdentity identity;
    identity.server_code = "s1";
    identity.ovela_id = 42;
    identity.t = 1700000000;
    identity.sid = "sid-abc";
    server_->identity().Set(identity);
    CGameServerTestPeer::SetGameListReceived(*server_, true);
    channel_ = std::make_unique<CWssChannel>(*server_);
    // Time sync always returns 0 here.
    channel_->SetTimeSync([] { return 0; });
  }

  void TearDown() override {
    StopMonitor();
    channel_.reset();
    if (server_) server_->SetRunning(false);
    standin_->Stop();
    GameServerTest::TearDown();
  }

  // Marks the monitor busy before the thread starts, so a monitor that ends by itself leaves the
  // server's idle flag set, which the tests check.
  void StartMonitor() {
    server_->SetMonitorIdle(false);
    job_.state.store(kJobBusy);
    monitor_ = std::thread([this] { channel_->RunMonitor(job_); });
  }
  // Does nothing when the test has already joined the thread; otherwise frees the job and stops
  // the channel so RunMonitor can return, then joins.
  void StopMonitor() {
    if (!monitor_.joinable()) return;
    job_.state.store(kJobFree);
    channel_->StopChannel();
    monitor_.join();
  }

  std::string Url(const std::string& path) { return "https://s1.vaz.test" + path; }
  // Returns a null value when the response body does not parse as JSON.
  Json::Value Post(const std::string& path, const std::string& body) {
    auto v = ParseJsonMessage(HttpPostJson(Url(path), body).body);
    return v ? *v : Json::Value();
  }
  // Relay connections of the café's server, by id.
  std::vector<uint64_t> ServerConnections() {
    std::vector<uint64_t> ids;
    auto state = ParseJsonMessage(HttpGetText(Url("/standin/state")).body);
    if (!state) return ids;
    for (const Json::Value& p : (*state)["relay"]) {
      if (p["role"].asString() == "server") ids.push_back(p["id"].asUInt64());
    }
    return ids;
  }
  // Requires exactly one server connection as well as a login, so an old connection still held by
  // the relay next to a new one does not count as logged in.
  bool LoggedIn() { return channel_->client().IsLoggedIn() && ServerConnections().size() == 1; }
  // One command from the console; its answers.
  Json::Value Command(const std::string& action, const std::string& data, int answers = 1) {
    return Post("/standin/command", R"({"action":")" + action + R"(","data":)" + data +
                                        R"(,"answers":)" + std::to_string(answers) +
                                        R"(,"timeout_ms":10000})")["answers"];
  }
  std::string Log() { return ReadLogFiles(dir_.path()); }

  std::unique_ptr<standin::CStandin> standin_;
  CServiceZizaViraze* server_ = nullptr;
  std::unique_ptr<CWssChannel> channel_;
  WorkerJob job_;
  std::thread monitor_;
};

TEST_F(WssChannelTest, CommandsRoundTripAndTheChannelSurvivesRelayFailures) {
  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return LoggedIn(); }));
  EXPECT_NE(Log().find("Wss client create wss://s1.vaz.test/wss"), std::string::npos);
  EXPECT_NE(Log().find("Wss client login succeed"), std::string::npos);

  Json::Value answers = Command("update_status", "{}");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["status"].asString(), "success");
  EXPECT_EQ(answers[0]["target"].asString(), "web");
  // No downloads are queued yet, so the status lists no games.
  EXPECT_EQ(answers[0]["data"]["games"].size(), 0u);

  answers = Command("game_delete", R"({"pkg_id":[]})");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["status"].asString(), "error");
  EXPECT_EQ(answers[0]["data"]["message"].asString(), "Invalid request");

  // A command in two frames (text without FIN, then its continuation) is one command.
  Post("/standin/failures", R"({"fragment_commands":true})");
  // Fragmenting is switched on only for this command and off again right after.
  answers = Command("refresh", "{}");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["data"]["message"].asString(), "refresh processed");
  Post("/standin/failures", R"({"fragment_commands":false})");

  // The relay drops the connection right after a command: the monitor reconnects.
  const uint64_t first = ServerConnections().at(0);
  Post("/standin/failures", R"({"drop_mid_command":true})");
  // No answer is awaited, since the relay drops the connection before one can arrive.
  Command("update_status", "{}", 0);
  Post("/standin/failures", R"({"drop_mid_command":false})");
  // Waits for a new connection id, not just a login, so the old connection being logged in does
  // not count.
  ASSERT_TRUE(WaitFor([&] { return LoggedIn() && ServerConnections().at(0) != first; }));
  EXPECT_NE(Log().find("Wss client connect failed"), std::string::npos);
  EXPECT_NE(Log().find("Wss reconnect in 0 s"), std::string::npos);
  answers = Command("updating_ids", "{}");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0]["data"]["ids"].isArray());

  // A 2 MiB frame after a command ends the connection; the command itself was answered.
  const uint64_t second = ServerConnections().at(0);
  // The answer comes first and the oversized frame after it, so this command still gets its one
  // answer.
  Post("/standin/failures", R"({"oversized_frame":true})");
  answers = Command("update_status", "{}");
  Post("/standin/failures", R"({"oversized_frame":false})");
  // EXPECT rather than ASSERT, so the reconnect below is still checked if the count is off.
  EXPECT_EQ(answers.size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return LoggedIn() && ServerConnections().at(0) != second; }));

  // A kick-out is a failed login; the monitor comes back.
  const uint64_t third = ServerConnections().at(0);
  // Kicks the café off with a message; the log must show it as the reason for the failed login.
  Post("/standin/kick", R"({"message":"bye now"})");
  ASSERT_TRUE(WaitFor([&] { return LoggedIn() && ServerConnections().at(0) != third; }));
  EXPECT_NE(Log().find("Wss client login failed: bye now"), std::string::npos);
  // Commands are answered again after the reconnect.
  EXPECT_EQ(Command("updating_ids", "{}").size(), 1u);
}

// Every game action from the console, in an order where each row sees the effect of the rows
// before it: the exact answer and the change in the catalogue, the queues or the folders.
TEST_F(WssChannelTest, EveryGameActionRoundTripsThroughTheConsole) {
  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return LoggedIn(); }));
  CycleConfig config;
  config.min_refresh_interval = 60;
  CGameServerTestPeer::SetConfig(*server_, config);
  // Download queue, read again at each call so a row sees the rows before it.
  auto queue = [&] {
    std::vector<int> ids;
    updates_.ListUpdateIds(ids);
    return ids;
  };
  // Deleted packages read back with id 0, which the delete rows rely on.
  auto package = [&](int id) {
    PackageRecord r;
    (void)packages_.GetPackage(id, r);  // a missing row reads as a blank record
    return r;
  };
  // before runs ahead of the command to set clocks or failures; an empty message leaves the
  // message unchecked; check may be null.
  struct Row {
    const char* action;
    const char* data;
    const char* message;  // "" when the answer is a document
    std::function<void(const Json::Value& answer)> check;
    std::function<void()> before = nullptr;
  } rows[] = {
      {"update_status", "{}", "",
       [&](const Json::Value& a) { EXPECT_EQ(a["data"]["games"].size(), 0u); }},
      {"game_download", R"({"pkg_id":10002,"local_path":"","auto_update":1,"priority":1})",
       "[10002] Star Racer start download succeed",
       [&](const Json::Value&) {
         // The download queues 10002 on its own.
         EXPECT_EQ(queue(), std::vector<int>{10002});
         // Local path built from the game drive, the class and the name.
         EXPECT_EQ(package(10002).local_path, "E:\\Games\\Star Racer");
       }},
      {"updating_ids", "{}", "",
       [&](const Json::Value& a) {
         ASSERT_EQ(a["data"]["ids"].size(), 1u);
         EXPECT_EQ(a["data"]["ids"][0].asInt(), 10002);
       }},
      {"update_status", R"({"pkg_id":10002})", "",
       [&](const Json::Value& a) {
         ASSERT_EQ(a["data"]["games"].size(), 1u);
         EXPECT_EQ(a["data"]["games"][0]["id"].asInt(), 10002);
       }},
      {"update_stop", R"({"pkg_id":10002})", "[10002] Star Racer stop update", nullptr},
      {"update_start", R"({"pkg_id":[10002]})", "[10002] Star Racer start update", nullptr},
      {"update_remove", R"({"pkg_id":"10002"})", "[10002] Star Racer remove update",
       [&](const Json::Value&) { EXPECT_TRUE(queue().empty()); }},
      {"seed_start", "{}", "seed all started", nullptr},
      {"seed_stop", R"({"pkg_id":10003})", "[10003] Moon Base seed stopped",
       [&](const Json::Value&) { EXPECT_TRUE(server_->IsSeedingStopped(10003)); }},
      {"seeding_status", R"({"pkg_id":[10003,5,10002]})", "",
       [&](const Json::Value& a) {
         ASSERT_EQ(a["data"]["seedings"].size(), 1u);
         EXPECT_EQ(a["data"]["seedings"][0]["id"].asInt(), 10003);
       }},
      {"refresh", "{}", "Refresh too fast", nullptr,
       [&] { CGameServerTestPeer::SetLastCycleTime(*server_, FixedNowForChannel() - 10); }},
      {"refresh", "{}", "refresh processed",
       [&](const Json::Value&) { EXPECT_EQ(CGameServerTestPeer::LastCycleTime(*server_), 0); },
       [&] { CGameServerTestPeer::SetLastCycleTime(*server_, FixedNowForChannel() - 61); }},
      {"game_info_changed", R"({"pkg_id":10002})", "[10002] Star Racer game save failed", nullptr,
       [&] { Post("/standin/failures", R"({"refuse_account":true})"); }},
      {"game_info_changed", R"({"pkg_id":10002})", "[10002] Star Racer game saved",
       [&](const Json::Value&) { EXPECT_GT(package(10002).size_k, 0); },  // the cloud's record
       [&] { Post("/standin/failures", R"({"refuse_account":false})"); }},
      {"clear_local_hot", R"({"pkg_id":10003})", "[10003] Moon Base local hot cleared", nullptr},
      {"update_idc", R"({"pkg_id":5})", "[5] Mine is successfully added to the upload queue!",
       [&](const Json::Value&) {
         // update_idc puts package 5 alone in the upload worker's queue.
         EXPECT_EQ(server_->upload_worker().UploadQueue(), std::vector<int>{5});
       }},
      {"check_update_idc", R"({"pkg_id":[5,10002]})", "", nullptr},  // no answer at all
      {"game_delete", R"({"pkg_id":10003})", "[10003] Moon Base deleted",
       [&](const Json::Value&) {
         // Delete without del_files removes the catalogue row but leaves the folder on disk.
         EXPECT_EQ(package(10003).id, 0);
         EXPECT_TRUE(std::filesystem::exists(dir_ / "games" / "Games" / "Moon Base"));
       }},
      {"game_delete", R"({"pkg_id":5,"del_files":1})", "[5] Mine deleted",
       [&](const Json::Value&) {
         // With del_files set, the folder goes too.
         EXPECT_EQ(package(5).id, 0);
         EXPECT_FALSE(std::filesystem::exists(dir_ / "games" / "Local" / "Mine"));
       }},
  };
  // Installs the fixed clock only for the time getter, leaving the other clock argument null,
  // before any refresh row runs.
  server_->SetClocksForTesting(nullptr, &FixedNowForChannel);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.action) + " " + row.data);
    if (row.before) row.before();
    // check_update_idc gets no answer, so zero answers are awaited and the row is skipped after
    // confirming none arrived.
    const bool answered = std::string(row.action) != "check_update_idc";
    Json::Value answers = Command(row.action, row.data, answered ? 1 : 0);
    if (!answered) {
      EXPECT_EQ(answers.size(), 0u);
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    const Json::Value& a = answers[0];
    EXPECT_EQ(a["status"].asString(), "success");
    EXPECT_EQ(a["target"].asString(), "web");
    EXPECT_EQ(a["from"].asString(), "server");
    // Empty message strings skip the message check.
    if (*row.message) {
      EXPECT_EQ(a["data"]["message"].asString(), row.message);
    }
    if (row.check) row.check(a);
  }
}

// Upgrades are refused until two connect failures appear in the log, which shows the monitor
// retries rather than giving up after one.
TEST_F(WssChannelTest, RelayRefusingTheUpgradeIsRetriedUntilItAccepts) {
  Post("/standin/failures", R"({"refuse_upgrade":true})");
  StartMonitor();
  ASSERT_TRUE(WaitFor([&] {
    const std::string log = Log();
    size_t first = log.find("Wss client connect failed");
    return first != std::string::npos &&
           log.find("Wss client connect failed", first + 1) != std::string::npos;
  }));
  // Still not logged in while upgrades are refused.
  EXPECT_FALSE(channel_->client().IsLoggedIn());
  Post("/standin/failures", R"({"refuse_upgrade":false})");
  // Once the relay accepts again, the same monitor thread logs in with no restart.
  ASSERT_TRUE(WaitFor([&] { return LoggedIn(); }));
}

// The relay serves the café from s1 while the identity says s2; with the lookup returning empty,
// the code is taken from the login package instead.
TEST_F(WssChannelTest, ServerChangedEndsTheMonitorAndMovesTheCafe) {
  // The café's identity names a node the relay does not serve it from; no lookup answer
  // moves it back.
  channel_->SetServerCodeLookup([] { return std::string(); });
  CloudIdentity identity = server_->Identity();
  identity.server_code = "s2";
  server_->identity().Set(identity);
  StartMonitor();
  // Joining without StopMonitor works only because the monitor ends itself after the server
  // change.
  monitor_.join();  // ends on its own
  EXPECT_TRUE(server_->MonitorIdle());
  // Identity is moved back to s1 by the login package.
  EXPECT_EQ(server_->identity().ServerCode(), "s1");
  const std::string log = Log();
  EXPECT_NE(log.find("Wss client login failed: wss server changed"), std::string::npos);
  EXPECT_NE(log.find("Change wss server from login package"), std::string::npos);
  EXPECT_NE(log.find("Wss Monitor Thread End"), std::string::npos);

  // The next start (the next configuration cycle) connects to the new node.
  StartMonitor();
  // Restarting the monitor reconnects to s1.
  ASSERT_TRUE(WaitFor([&] { return LoggedIn(); }));
}

// Sends one notification before connecting, then three while logged in; the relay must hold
// exactly three.
TEST_F(WssChannelTest, NotificationsGoOutOnlyWhileLoggedIn) {
  channel_->NotifyGameListChanged();  // not connected: nothing
  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return LoggedIn(); }));
  channel_->NotifyGameListChanged();
  channel_->SendClientQuit("PC-01");
  // Upload success is sent with local id 5 and cloud id 20001 and returns 1.
  EXPECT_EQ(channel_->SendUploadSucceeded(5, 20001), 1);
  Json::Value relay;
  // Waits for at least three relayed messages, then asserts exactly three, so the notification
  // sent before login was dropped, not held and sent later.
  ASSERT_TRUE(WaitFor([&] {
    auto v = ParseJsonMessage(HttpGetText(Url("/standin/relay")).body);
    if (v) relay = *v;
    return relay.size() >= 3;
  }));
  ASSERT_EQ(relay.size(), 3u);
  EXPECT_EQ(relay[0]["action"].asString(), "game_list_changed");
  EXPECT_EQ(relay[0]["target"].asString(), "web");
  EXPECT_TRUE(relay[0]["data"].isNull());
  EXPECT_EQ(relay[1]["action"].asString(), "quit");
  EXPECT_EQ(relay[1]["data"]["pc_name"].asString(), "PC-01");
  EXPECT_EQ(relay[2]["data"]["local_pkg_id"].asInt(), 5);
  EXPECT_EQ(relay[2]["data"]["idc_pkg_id"].asInt(), 20001);
  // The relay's "client_not_online" answer to the quit is not logged.
  EXPECT_EQ(Log().find("client_not_online"), std::string::npos);
}

// With the script gone the monitor ends by itself, sets the idle flag and never opens a relay
// connection.
TEST_F(WssChannelTest, MonitorNeedsTheMenuPackageAndItsScript) {
  std::filesystem::remove(dir_ / "games" / "Tools" / "Lumora" / "html" / "js" / "ovela.js");
  StartMonitor();
  monitor_.join();
  EXPECT_NE(Log().find("Load ovela.js failed"), std::string::npos);
  EXPECT_TRUE(server_->MonitorIdle());
  EXPECT_TRUE(ServerConnections().empty());
}

}  // namespace
}  // namespace corvane
