// The game commands of the cloud's console on a real game server with real catalogue
// databases: each command through the dispatcher, its exact answer, its log line and what it
// changed in the catalogue, the update queue and the upload queue.
#include "distribution/remote_game_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cloud/cloud_settings.h"
#include "cloud/wss_client.h"
#include "game_server_fixture.h"
#include "game_server_test_peer.h"
#include "platform/ini_file.h"
#include "support/log_reader.h"
#include "support/loopback_listener.h"
#include "support/recording_menu_builder.h"
#include "support/recording_responder.h"

namespace corvane {
namespace {

using testing::Answer;
using testing::GameServerTest;
using testing::ReadLogFiles;
using testing::RecordingMenuBuilder;
using testing::RecordingResponder;
using testing::WaitFor;
using testing::WriteFile;
namespace fs = std::filesystem;

// The fixed clock that this suite's server reads, set in SetUp.
int64_t FixedNow() { return 1700000000; }

// Cloud games 10001 (downloaded, in E:\MOBA\Dota) and 10002 (not downloaded, no local path),
// and the café's own game 5 (downloaded, in E:\Local\Mine).
constexpr char kCatalogue[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Idc><Packages>"
    "<Package ID=\"10001\" Name=\"Dota\" Class=\"MOBA\" Version=\"3\" LocalVersion=\"3\" "
    "SizeK=\"10\" LocalPath=\"E:\\MOBA\\Dota\"/>"
    "<Package ID=\"10002\" Name=\"Chess\" Class=\"Board\" Version=\"2\" SizeK=\"0\"/>"
    "<Package ID=\"5\" Name=\"Mine\" Class=\"Local\" Version=\"1\" LocalVersion=\"1\" "
    "SizeK=\"1\" LocalPath=\"E:\\Local\\Mine\"/>"
    "</Packages><configure x=\"1\"/></Idc>";

// The fixture adds a catalogue on a mapped game drive, real folders for the two downloaded games,
// a server on the fixed clock, and a dispatch context. That context ties together the server's
// identity, the package database, a recording responder and the game commands.
class RemoteGameCommandsTest : public GameServerTest {
 protected:
  void SetUp() override {
    GameServerTest::SetUp();
    settings_.SetGameDrive("E:");
    std::vector<int> update, installed;
    // The lists of ids to update and of installed ids are filled by the import but not checked
    // here.
    ASSERT_EQ(packages_.ImportGameList(kCatalogue, update, installed), 1);
    WriteFile(dir_ / "games" / "MOBA" / "Dota" / "dota.exe", "exe");
    WriteFile(dir_ / "games" / "Local" / "Mine" / "mine.exe", "exe");
    // MakeServer stores the owning pointer in the base fixture's server_. This class's server_ of
    // the same name only points at it, and the base TearDown stops it.
    server_ = &MakeServer();
    server_->SetClocksForTesting(nullptr, &FixedNow);
    // The commands are built on the server, so they are made after it.
    commands_ = std::make_unique<CRemoteGameCommands>(*server_);
    // The context holds raw pointers into the fixture; each target lives as long as the test.
    context_.identity = &server_->identity();
    context_.packages = &packages_;
    context_.responder = &responder_;
    context_.games = commands_.get();
  }

  // Sends `action` from "web" with `data`; the answers it produced.
  std::vector<Answer> Run(const std::string& action, const std::string& data = "{}") {
    // Builds a version-2 request from web to the server around the raw data text, so data may be
    // any JSON, including null or an array.
    auto message = ParseJsonMessage(R"({"action":")" + action +
                                    R"(","version":2,"from":"web","target":"server",)"
                                    R"("type":"request","data":)" +
                                    data + "}");
    EXPECT_TRUE(message);
    // Answers are cleared first, so each call returns only its own.
    responder_.answers.clear();
    DispatchCloudMessage(*message, context_);
    // Every answer must echo the action and go back to web.
    for (const Answer& a : responder_.answers) {
      EXPECT_EQ(a.action, action);
      EXPECT_EQ(a.target, "web");
    }
    return responder_.answers;
  }
  // The single answer's message ("" when not exactly one success message).
  std::string Message(const std::vector<Answer>& answers) {
    // Error answers, several answers or a non-string message all read as empty, so a comparison
    // with an expected text fails on them.
    if (answers.size() != 1 || !answers[0].ok || !answers[0].data["message"].isString()) return "";
    return answers[0].data["message"].asString();
  }
  PackageRecord Package(int id) {
    PackageRecord r;
    (void)packages_.GetPackage(id, r);  // a missing row reads as a blank record
    return r;
  }
  std::vector<int> Queue() {
    std::vector<int> ids;
    updates_.ListUpdateIds(ids);
    return ids;
  }
  std::string Log() { return ReadLogFiles(dir_.path()); }

  CServiceZizaViraze* server_ = nullptr;
  std::unique_ptr<CRemoteGameCommands> commands_;
  RecordingResponder responder_;
  CloudDispatchContext context_;
};

// Every case is refused with a single Invalid request answer.
TEST_F(RemoteGameCommandsTest, CommandsThatNeedIdsOrTypedValuesAnswerInvalidRequest) {
  struct Case {
    const char* action;
    const char* data;
  } cases[] = {
      {"game_download", R"({"pkg_id":[]})"},
      {"game_download", R"({"pkg_id":10002,"auto_update":1,"priority":1})"},  // no local_path
      {"game_download", R"({"pkg_id":10002,"local_path":"","auto_update":"1","priority":1})"},
      {"game_download", R"({"pkg_id":10002,"local_path":7,"auto_update":1,"priority":1})"},
      {"game_download",
       R"({"pkg_id":10002,"local_path":"E:\\..\\..\\etc","auto_update":1,"priority":1})"},
      {"game_download",
       R"({"pkg_id":10002,"local_path":"Q:\\Games\\x","auto_update":1,"priority":1})"},
      {"game_repair", R"({"pkg_id":10001})"},
      {"game_repair", R"({"pkg_id":10001,"repair_type":1})"},
      {"update_start", R"({})"},
      {"update_stop", R"({"pkg_id":[]})"},
      {"update_remove", R"(null)"},
      {"game_delete", R"({"pkg_id":[]})"},
      {"game_info_changed", R"({})"},
      {"clear_local_hot", R"({})"},
      {"check_update_idc", R"({})"},
      {"update_idc", R"({})"},
      {"seeding_status", R"([10001])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.data);
    std::vector<Answer> answers = Run(c.action, c.data);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].data["message"].asString(), "Invalid request");
  }
  // None of the refused requests may have queued an update, stored a path, changed a name or
  // queued an upload.
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(Package(10002).local_path, "");
  EXPECT_EQ(Package(10001).name, "Dota");
  EXPECT_TRUE(server_->upload_worker().UploadQueue().empty());
}

// The cloud request of game_info_changed ends with the server's stop: a cloud that accepts the
// connection and never answers does not hold the command (and so the stop) for its time-outs.
TEST_F(RemoteGameCommandsTest, GameInfoChangedEndsWithTheServersStop) {
  // The loopback listener accepts the connection but never replies, so the cloud request stays in
  // its handshake.
  const testing::LoopbackListener listener = testing::ListenOnLoopback(4);
  ASSERT_GE(listener.fd, 0);
  const fs::path ini = ZizaVirazeIniPath();
  // The cloud domain and the connect-to address go into ZizaViraze.ini, so the request reaches the
  // silent listener.
  WritePrivateProfileString(kSectionCloud, kKeyCloudDomain, std::string("vaz.test"), ini);
  WritePrivateProfileString(kSectionCloud, kKeyCloudConnectTo,
                            "127.0.0.1:" + std::to_string(listener.port), ini);
  server_->identity().Set({"s1", 42, 5, "sid"});
  // Marked running without a real start; clearing the flag later plays the part of the server's
  // stop.
  CGameServerTestPeer::SetRunning(*server_, true);

  std::atomic<bool> answered{false};
  std::thread command([&] {
    Run("game_info_changed", R"({"pkg_id":10002})");
    answered.store(true);
  });
  // The TLS handshake has begun and waits for the silent cloud.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // After 1.5 s the command must still be waiting on the cloud.
  EXPECT_FALSE(answered.load());
  // Clearing the running flag must let the waiting command finish within 15 s.
  CGameServerTestPeer::SetRunning(*server_, false);
  const bool ended = WaitFor([&] { return answered.load(); }, std::chrono::seconds(15));
  EXPECT_TRUE(ended) << "the command still waits for the cloud";
  command.join();
  close(listener.fd);
  ASSERT_EQ(responder_.answers.size(), 1u);
  // The cut-off request is answered as a failed save that names the game.
  EXPECT_EQ(responder_.answers[0].data["message"].asString(), "[10002] Chess game save failed");
}

TEST_F(RemoteGameCommandsTest, GameDownloadStoresThePathAndQueues) {
  // No path given and none stored: the default path, with backslashes.
  EXPECT_EQ(Message(Run("game_download",
                        R"({"pkg_id":10002,"local_path":"","auto_update":1,"priority":3})")),
            "[10002] Chess start download succeed");
  // With no stored path and an empty one given, the default is the game drive, then the game's
  // class, then its name: E:\Board\Chess.
  EXPECT_EQ(Package(10002).local_path, "E:\\Board\\Chess");
  EXPECT_EQ(Package(10002).auto_update, 1);
  // Only this game is queued for update.
  EXPECT_EQ(Queue(), std::vector<int>{10002});
  EXPECT_NE(Log().find("Wss: game_download, pkg_id=10002, succeed"), std::string::npos);

  // A given path has its slashes turned.
  EXPECT_EQ(Message(Run("game_download",
                        R"({"pkg_id":[10001],"local_path":"E:/Games/Dota2","auto_update":0,)"
                        R"("priority":1})")),
            "[10001] Dota start download succeed");
  // Forward slashes become backslashes before the path is stored.
  EXPECT_EQ(Package(10001).local_path, "E:\\Games\\Dota2");
}

TEST_F(RemoteGameCommandsTest, QueueCommandsAndStatusDocuments) {
  int count = 0;
  // Two queued updates, used below to check the status documents.
  ASSERT_EQ(updates_.QueueUpdates({10001, 10002}, 0, 2, count), 1);

  std::vector<Answer> status = Run("update_status");
  ASSERT_EQ(status.size(), 1u);
  ASSERT_TRUE(status[0].ok);
  const Json::Value& games = status[0].data["games"];
  ASSERT_EQ(games.size(), 2u);
  std::vector<UpdateRecord> records;
  updates_.ListUpdates(records);
  // Games are compared with ListUpdates by index, so both lists must come in the same order. Each
  // game has exactly these six members, sorted the way getMemberNames returns them.
  for (Json::ArrayIndex i = 0; i < games.size(); ++i) {
    EXPECT_EQ(games[i]["id"].asInt(), records[i].id);
    EXPECT_EQ(games[i]["status"].asString(), records[i].status_text);
    EXPECT_EQ(games[i]["method"].asString(), records[i].method_text);
    EXPECT_EQ(games[i].getMemberNames(),
              (std::vector<std::string>{"error", "id", "method", "progress", "speed", "status"}));
  }
  // A pkg_id narrows the status to that one game.
  EXPECT_EQ(Run("update_status", R"({"pkg_id":10002})")[0].data["games"].size(), 1u);

  std::vector<Answer> ids = Run("updating_ids");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].data["ids"].size(), 2u);

  EXPECT_EQ(Message(Run("update_stop", R"({"pkg_id":10001})")), "[10001] Dota stop update");
  UpdateRecord stopped;
  ASSERT_EQ(updates_.GetUpdate(10001, stopped), 1);
  // Stopping changes the status of 10001 from the value it had when listed.
  EXPECT_NE(stopped.status, records[0].status);

  EXPECT_EQ(Message(Run("update_start", R"({"pkg_id":10001})")), "[10001] Dota start update");
  // A pkg_id given as a numeric string is accepted here.
  EXPECT_EQ(Message(Run("update_remove", R"({"pkg_id":"10002"})")), "[10002] Chess remove update");
  // Removing 10002 leaves only 10001 in the queue.
  EXPECT_EQ(Queue(), std::vector<int>{10001});
  EXPECT_NE(Log().find("Wss: update_remove, pkg_id=10002"), std::string::npos);

  EXPECT_EQ(Message(Run("game_repair", R"({"pkg_id":10001,"repair_type":"FULL"})")),
            "[10001] Dota start FULL repair");
}

TEST_F(RemoteGameCommandsTest, GameDeleteRemovesRowsAndFoldersOnlyWhenAsked) {
  int count = 0;
  updates_.QueueUpdates({10001}, 0, 2, count);
  // Ids may be numbers or numeric strings; the ids and names are joined in the order given.
  EXPECT_EQ(Message(Run("game_delete", R"({"pkg_id":[10001,"5"],"del_files":"1"})")),
            "[10001,5] Dota,Mine deleted");
  // A deleted row reads back as a blank record with id 0.
  EXPECT_EQ(Package(10001).id, 0);
  EXPECT_EQ(Package(5).id, 0);
  // Deleting a game also drops its queued update.
  EXPECT_TRUE(Queue().empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "games" / "MOBA" / "Dota"));  // "1" is no integer
  EXPECT_NE(Log().find("Wss: game_delete, pkg_id=10001,5"), std::string::npos);

  std::vector<int> update, installed;
  // The catalogue is imported again to bring both games back for the second delete.
  packages_.ImportGameList(kCatalogue, update, installed);
  EXPECT_EQ(Message(Run("game_delete", R"({"pkg_id":10001,"del_files":1})")),
            "[10001] Dota deleted");
  // With del_files as the integer 1, the game's folder is removed, and only that game's folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "games" / "MOBA" / "Dota"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "games" / "Local" / "Mine"));
}

TEST_F(RemoteGameCommandsTest, SeedCommandsAnswerByIdsAndSeedingStatusSkipsLocalGames) {
  struct Case {
    const char* action;
    const char* data;
    const char* message;
    const char* log;
  } cases[] = {
      {"seed_start", "{}", "seed all started", "Wss: seed_start"},
      {"seed_stop_all", "{}", "seed all stopped", "Wss: seed_stop_all"},
      {"seed_start_all", R"({"pkg_id":10001})", "[10001] Dota seed started",
       "Wss: seed_start_all, pkg_id=10001"},
      {"SEED_STOP", R"({"pkg_id":[10001,5]})", "[10001,5] Dota,Mine seed stopped",
       "Wss: SEED_STOP, pkg_id=10001,5"},
  };
  // Each seed command answers its fixed text and leaves its log line. seed_start with no ids
  // answers for all games, and an upper-case action name is accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(Message(Run(c.action, c.data)), c.message);
    EXPECT_NE(Log().find(c.log), std::string::npos);
  }

  std::vector<Answer> status = Run("seeding_status", R"({"pkg_id":[10001,10002,5]})");
  ASSERT_EQ(status.size(), 1u);
  const Json::Value& seedings = status[0].data["seedings"];
  ASSERT_EQ(seedings.size(), 1u);  // 10002 is not downloaded, 5 is the café's own
  EXPECT_EQ(seedings[0]["id"].asInt(), 10001);
  EXPECT_TRUE(seedings[0]["status"].isString());

  int count = 0;
  updates_.QueueUpdates({10001}, 0, 2, count);
  // Once 10001 is queued for update, it drops out of the seeding status too.
  EXPECT_EQ(Run("seeding_status", R"({"pkg_id":10001})")[0].data["seedings"].size(), 0u);
}

// The menu script is fetched again at once; "gamefix" in any case also asks for its batch.
TEST_F(RemoteGameCommandsTest, MenuScriptUpdateForcesAFetchAndPassesTheGameFixWish) {
  // The recording builder replaces the menu script builder and is reset to nullptr before it goes
  // out of scope.
  RecordingMenuBuilder builder;
  server_->SetMenuScriptBuilder(&builder);
  struct Case {
    const char* data;
    bool game_fix;
  } cases[] = {{"{}", false},
               {R"({"update_type":"gamefix"})", true},
               {R"({"update_type":"GameFix"})", true},
               {R"({"update_type":"full"})", false},
               {R"({"update_type":1})", false}};
  // Every case must force exactly one fetch. Only the string gamefix, in any letter case, asks for
  // the game fix; a non-string update_type does not.
  for (const Case& c : cases) {
    builder.Clear();
    EXPECT_EQ(Message(Run("update_ovela_js", c.data)), "ovela.js updated") << c.data;
    const std::vector<RecordingMenuBuilder::Call> calls = builder.Calls();
    ASSERT_EQ(calls.size(), 1u) << c.data;
    EXPECT_TRUE(calls[0].force) << c.data;
    EXPECT_EQ(calls[0].run_game_fix, c.game_fix) << c.data;
  }
  server_->SetMenuScriptBuilder(nullptr);
}

TEST_F(RemoteGameCommandsTest, RefreshTooFastOrProcessed) {
  // The same throttle as RequestRefresh, seen through the answers of the refresh command.
  CycleConfig config;
  config.min_refresh_interval = 60;
  CGameServerTestPeer::SetConfig(*server_, config);
  CGameServerTestPeer::SetLastCycleTime(*server_, FixedNow() - 10);
  // Too soon: the answer says so and the last cycle time stays.
  EXPECT_EQ(Message(Run("refresh")), "Refresh too fast");
  EXPECT_EQ(CGameServerTestPeer::LastCycleTime(*server_), FixedNow() - 10);

  CGameServerTestPeer::SetLastCycleTime(*server_, FixedNow() - 61);
  // Sixty-one seconds later the refresh is processed and resets the last cycle time to 0.
  EXPECT_EQ(Message(Run("refresh")), "refresh processed");
  EXPECT_EQ(CGameServerTestPeer::LastCycleTime(*server_), 0);
}

TEST_F(RemoteGameCommandsTest, UploadCommandsQueueOnlyWhatCanBeUploaded) {
  // update_idc: folders that exist; 10002 has none.
  std::vector<Answer> answers = Run("update_idc", R"({"pkg_id":[5,10002,10001]})");
  // One answer per queued game, in request order; 10002 has no folder and gets none.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].data["message"].asString(),
            "[5] Mine is successfully added to the upload queue!");
  EXPECT_EQ(answers[1].data["message"].asString(),
            "[10001] Dota is successfully added to the upload queue!");
  EXPECT_EQ(server_->upload_worker().UploadQueue(), (std::vector<int>{5, 10001}));
  EXPECT_NE(Log().find("Wss: update_idc Mine, pkg_id=5"), std::string::npos);

  // check_update_idc: never a local game, never one already queued, never one without its
  // torrent file.
  EXPECT_TRUE(Run("check_update_idc", R"({"pkg_id":[5,10001,10002]})").empty());
  // The check leaves the upload queue as it was.
  EXPECT_EQ(server_->upload_worker().UploadQueue(), (std::vector<int>{5, 10001}));
}

// check_update_idc asks the engine whether a seeded cloud game's folder still matches its
// torrent: unchanged games stay, a changed one is queued for upload and answered.
TEST_F(RemoteGameCommandsTest, CheckUpdateIdcQueuesOnlyChangedGames) {
  // A library that does not load ends the process (as it ends the service): look first.
  ASSERT_TRUE(std::filesystem::exists(server_->options().engine_library))
      << server_->options().engine_library;
  // The server loads the engine before the check, and a second library object loads the same file
  // to build the torrent.
  ASSERT_TRUE(CGameServerTestPeer::LoadEngine(*server_));
  CLumoraBtLibrary engine;
  // This needs CORVANE_BIN_DIR to be set, as its value is used directly.
  ASSERT_TRUE(engine.Load(std::string(std::getenv("CORVANE_BIN_DIR")) + "/libLumoraBt.so"))
      << engine.error();
  const std::filesystem::path folder = dir_ / "games" / "MOBA" / "Dota";
  // A torrent of the game folder, written into it as QxPkg.torrent, gives the check something to
  // compare against; 1 means it was made.
  ASSERT_EQ(engine.Make(nullptr, folder.c_str(), (folder / "QxPkg.torrent").c_str(), nullptr, 0,
                        524288, 262144),
            1);

  // The folder matches its torrent, so nothing is answered or queued.
  EXPECT_TRUE(Run("check_update_idc", R"({"pkg_id":10001})").empty());
  EXPECT_TRUE(server_->upload_worker().UploadQueue().empty());

  // Changing a file's content and length makes the folder differ from its torrent.
  WriteFile(folder / "dota.exe", "a changed, longer program");
  EXPECT_EQ(Message(Run("check_update_idc", R"({"pkg_id":[10001,10001]})")),
            "[10001] Dota is successfully added to the upload queue!");  // the second is queued
  // The id given twice is queued only once.
  EXPECT_EQ(server_->upload_worker().UploadQueue(), std::vector<int>{10001});
  EXPECT_NE(Log().find("Wss: check_update_idc Dota, pkg_id=10001"), std::string::npos);
}

TEST_F(RemoteGameCommandsTest, ClearLocalHot) {
  // Ids and names are joined in request order; the log line names the games before the ids.
  EXPECT_EQ(Message(Run("clear_local_hot", R"({"pkg_id":[10001,10002]})")),
            "[10001,10002] Dota,Chess local hot cleared");
  EXPECT_NE(Log().find("Wss: clear_local_hot Dota,Chess, pkg_id=10001,10002"), std::string::npos);
}

}  // namespace
}  // namespace corvane
