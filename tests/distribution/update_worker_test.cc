// The update worker and the progress callback against real parts: the vaz-standin process as the
// cloud (its games seeded by its own engine), the server's engine instance on loopback, and the
// catalogue and queue as SQLite files in a temporary program folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_settings.h"
#include "cloud/http_client.h"
#include "distribution/game_server.h"
#include "distribution/game_server_test_peer.h"
#include "distribution/remote_game_commands.h"
#include "distribution/torrent_files.h"
#include "host/settings.h"
#include "host/worker_pool.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/session_user.h"
#include "platform/system_info.h"
#include "store/package_database.h"
#include "store/update_database.h"
#include "support/fake_session.h"
#include "support/log_reader.h"
#include "support/recording_cloud_channel.h"
#include "support/recording_menu_builder.h"
#include "support/recording_responder.h"
#include "support/standin_process.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeSession;
using testing::ReadFile;
using testing::ReadLogFiles;
using testing::RecordingCloudChannel;
using testing::RecordingMenuBuilder;
using testing::StandinProcess;
using testing::TempDir;
using testing::UniqueSessionName;
using testing::WaitFor;
using testing::WriteFile;

constexpr char kAccount[] = "cafe1";
constexpr char kPassword[] = "secret";
constexpr char kDomain[] = "vaz.test";
constexpr int kRacer = 10002;    // a game with content in sub-folders
constexpr int kScripts = 10005;  // its content carries a PreDownload.sh
constexpr int kMenu = 10001;     // the client menu program
constexpr int kBare = 10100;     // games without content: ids 10100..10110
constexpr int kBareCount = 11;
constexpr auto kDownloadDeadline = std::chrono::seconds(90);

std::string BinDir() {
  const char* dir = std::getenv("CORVANE_BIN_DIR");
  if (dir != nullptr) return dir;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

std::string Bytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

class RecordingManager : public IManagerEvents {
 public:
  void RunAsOperator(const std::string& command_line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(command_line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The server's tick clock in seconds, moved by the tests.
std::atomic<int64_t> g_tick{777};
int64_t FixedTick() { return g_tick.load(); }

class UpdateWorkerTest : public ::testing::Test {
 protected:
  // One stand-in for the suite: it makes the games' torrents and seeds them.
  static void SetUpTestSuite() {
    suite_dir_ = new TempDir();
    const fs::path content = *suite_dir_ / "content";
    WriteFile(content / "racer/bin/racer.exe", Bytes(300 * 1024 + 17, 1));
    WriteFile(content / "racer/data/tracks/one.pak", Bytes(200 * 1024, 2));
    WriteFile(content / "racer/readme.txt", "Star Racer\r\n");
    WriteFile(content / "scripts/game.bin", Bytes(40 * 1024, 3));
    WriteFile(content / "scripts/PreDownload.sh", "echo came-with-the-game > pre-ran.txt\n");
    WriteFile(content / "menu/lumora.exe", Bytes(30 * 1024, 4));
    Json::Value scenario;
    Json::Value cafe;
    cafe["account"] = kAccount;
    cafe["password"] = kPassword;
    cafe["server_code"] = "s1";
    cafe["ovela_id"] = 42;
    cafe["t"] = 1700000000;
    cafe["sid"] = "sid abc";
    scenario["cafes"].append(cafe);
    Json::Value games_class;
    games_class["name"] = "Games";
    scenario["classes"].append(games_class);
    auto game = [&](int id, const std::string& name, const std::string& folder) {
      Json::Value g;
      g["id"] = id;
      g["name"] = name;
      g["class"] = "Games";
      g["version"] = 3;
      if (!folder.empty()) g["content"] = (content / folder).string();
      scenario["games"].append(g);
    };
    game(kRacer, "Star Racer", "racer");
    game(kScripts, "Script Game", "scripts");
    game(kMenu, "LUMORA", "menu");
    for (int i = 0; i < kBareCount; ++i) game(kBare + i, "Bare " + std::to_string(i), "");
    WriteFile(*suite_dir_ / "scenario.json",
              Json::writeString(Json::StreamWriterBuilder(), scenario));
    // With the scenario of these tests; a failed start leaves no description, which SetUp
    // reports.
    standin_ = new StandinProcess();
    std::string error;
    standin_->Start(fs::path(BinDir()) / "vaz-standin", *suite_dir_ / "standin",
                    {"--domain", kDomain, "--scenario", (*suite_dir_ / "scenario.json").string()},
                    &error);
  }
  static void TearDownTestSuite() {
    delete standin_;
    delete suite_dir_;
  }

  void SetUp() override {
    const Json::Value& d = standin_->describe();
    ASSERT_TRUE(d.isObject() && d["port"].asInt() > 0) << "the stand-in did not start";
    ASSERT_TRUE(d["seeding"].asBool()) << "the stand-in seeds nothing";

    SetProgramFolderForTesting(dir_.path());
    const fs::path ini = ZizaVirazeIniPath();
    WritePrivateProfileString(kSectionCloud, kKeyCloudDomain, kDomain, ini);
    WritePrivateProfileString(kSectionCloud, kKeyCloudCaFile, d["ca"].asString(), ini);
    WritePrivateProfileString(kSectionCloud, kKeyCloudConnectTo,
                              "127.0.0.1:" + std::to_string(d["port"].asInt()), ini);
    fs::create_directories(games_);
    WritePrivateProfileString("DriveMap", "E", games_.string(), ini);

    AccountSettings account;
    account.user_name = kAccount;
    account.password = kPassword;
    account.port = 0;  // every engine instance picks free ports
    account.game_drive = "E:";
    settings_.Set(account);
    ASSERT_EQ(packages_.OpenFile(dir_ / "Data" / kPackageDbFile, settings_, 0), 1);
    ASSERT_EQ(updates_.OpenFile(dir_ / "Data" / kUpdateDbFile, packages_, 1), 1);

    // The catalogue as a cycle leaves it: the cloud's whole game list imported.
    const HttpResult list_answer = InetGetText(
        "https://s1.vaz.test/api/gamelist.php?type=get-gamelist&lastidcupdatedate=-1&machineid=m"
        "&lastclassupdatedate=0&v=2&local_data=1&build=1",
        nullptr, kAccount, kPassword);
    const std::string& list = list_answer.body;
    std::vector<int> update_ids, installed_ids;
    ASSERT_EQ(packages_.ImportGameList(list, update_ids, installed_ids), 1) << list;

    pool_.StartPool();
    GameServerOptions options;
    options.client_port = 0;
    options.engine_library = BinDir() + "/libLumoraBt.so";
    options.poll_task = false;
    server_ = std::make_unique<CServiceZizaViraze>(pool_, settings_, packages_, updates_, options);
    server_->SetManagerEvents(&manager_);
    server_->SetClocksForTesting(&FixedTick, nullptr);
    g_tick.store(777);
    config_.bt.max_downloading_torrents = 10;
    const std::string peer = "127.0.0.1:" + std::to_string(d["seed_port"].asInt());
    std::strncpy(config_.bt.direct_peers, peer.c_str(), sizeof(config_.bt.direct_peers) - 1);
    server_->identity().Set({"s1", 42, 1700000000, "sid abc"});
    StartServer();
    job_.state.store(kJobBusy);
  }

  void TearDown() override {
    if (server_) server_->StopServer();
    server_.reset();
    pool_.StopPool();
  }

  void Queue(std::vector<int> ids, int method) {
    int count = 0;
    ASSERT_EQ(updates_.QueueUpdates(ids, 0, method, count), 1);
    ASSERT_EQ(count, static_cast<int>(ids.size()));
  }
  UpdateRecord Entry(int id) {
    UpdateRecord record;
    (void)updates_.GetUpdate(id, record);  // no entry reads as a blank record
    return record;
  }
  bool EntryEnded(int id) {
    const int status = Entry(id).status;
    return status == kUpdateComplete || status == kUpdateFailed;
  }
  // The download ended: failed, or finished through to seeding (its last step).
  bool Settled(int id) {
    if (Entry(id).status == kUpdateFailed) return true;
    const TorrentMap map = CGameServerTestPeer::Torrents(*server_, 0);
    auto it = map.find(id);
    return it != map.end() && it->second.mode == kTorrentSeeding;
  }
  void StartServer() {
    ASSERT_EQ(server_->StartServer(), 1);
    CGameServerTestPeer::SetConfig(*server_, config_);
    ASSERT_TRUE(CGameServerTestPeer::OpenEngines(*server_, config_));
    CGameServerTestPeer::SetGameListReceived(*server_, true);
  }
  std::string Activity() { return ReadLogFiles(dir_.path()); }
  fs::path Content(const std::string& folder) const { return *suite_dir_ / "content" / folder; }
  fs::path GameFolder(const std::string& name) const { return games_ / "Games" / name; }

  static TempDir* suite_dir_;
  static StandinProcess* standin_;

  TempDir dir_;
  fs::path games_ = dir_ / "games";
  CAccountSettings settings_;
  CPackageDatabase packages_;
  CUpdateDatabase updates_;
  CWorkerPool pool_;
  RecordingManager manager_;
  CycleConfig config_;
  std::unique_ptr<CServiceZizaViraze> server_;
  WorkerJob job_;
};

TempDir* UpdateWorkerTest::suite_dir_ = nullptr;
StandinProcess* UpdateWorkerTest::standin_ = nullptr;

// Every file of `expected` is in `actual` with the same bytes.
void ExpectSameFiles(const fs::path& expected, const fs::path& actual) {
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(expected)) {
    // The seeder keeps its resume data beside the content.
    if (!entry.is_regular_file() || entry.path().extension() == ".Qxresume") continue;
    const fs::path rel = fs::relative(entry.path(), expected);
    EXPECT_EQ(ReadFile(actual / rel), ReadFile(entry.path())) << rel;
    ++files;
  }
  EXPECT_GT(files, 0);
}

TEST(ProgressTextTest, EtaCountsDownTheMissingBytesAtTheDownloadRate) {
  struct Case {
    int64_t total, done;
    int32_t rate;
    const char* eta;
  };
  const Case cases[] = {
      {1'000'000 + 500, 500, 1000, "00:16:40"},
      {3661, 0, 1, "01:01:01"},
      {1'000'000'000, 0, 1, "99:46:40"},  // 277777 hours shown as 99
      {359'999, 0, 1, "99:59:59"},
      {5000, 5000, 100, "00:00:00"},
      {100, 5000, 100, "00:00:00"},  // more present than the torrent holds
      {1000, 0, 0, "-"},
      {1000, 0, -7, "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CUpdateWorker::EtaText(c.total, c.done, c.rate), c.eta)
        << c.total << " " << c.done << " " << c.rate;
  }
}

TEST(ProgressTextTest, TextCarriesRatesEtaPeersAndTracker) {
  BtTorrentStatus report{};
  report.download_rate = 1500;
  report.upload_rate = 25;
  report.total = 1'001'000;
  report.done = 1000;
  report.peers_known = 7;
  report.peers_connected = 3;
  std::strcpy(report.tracker, "OK \xC3\xA9");
  EXPECT_EQ(CUpdateWorker::ProgressText(report, LUMORA_BT_EVENT_STATUS),
            "down 1.5 KB/s up: 0.0 KB/s ETA: 00:11:06 Peers 3/7 Tracker OK \xC3\xA9");
  EXPECT_EQ(CUpdateWorker::ProgressText(report, LUMORA_BT_EVENT_CHECKING),
            "[T]down 1.5 KB/s up: 0.0 KB/s ETA: 00:11:06 Peers 3/7 Tracker OK \xC3\xA9");

  // A tracker text that fills its field without a terminator is read to the field's end.
  report.download_rate = 0;
  std::memset(report.tracker, 'x', sizeof(report.tracker));
  const std::string text = CUpdateWorker::ProgressText(report, LUMORA_BT_EVENT_CHANGED);
  EXPECT_EQ(text, "down 0.0 KB/s up: 0.0 KB/s ETA: - Peers 3/7 Tracker " +
                      std::string(sizeof(report.tracker), 'x'));
}

TEST_F(UpdateWorkerTest, DownloadsTheGameAndSwitchesItToSeeding) {
  const fs::path folder = GameFolder("Star Racer");
  // The operator's scripts, beside the game.
  WriteFile(folder / "PreDownload.sh", "pwd > pre-ran.txt\n");
  WriteFile(folder / "PostUpdate.sh", "echo post\n");
  WriteFile(folder / "PostUpdate", "#!/bin/sh\necho \"$DISPLAY\" > post-ran.txt\n");
  ASSERT_TRUE(FakeSession::Possible()) << "no desktop session of a regular user can be made here";
  // The session's user runs PostUpdate in the game's folder and writes there.
  fs::permissions(folder / "PostUpdate", fs::perms::owner_all | fs::perms::others_read |
                                             fs::perms::others_exec | fs::perms::group_read |
                                             fs::perms::group_exec);
  for (fs::path open = folder; open != dir_.path().parent_path(); open = open.parent_path()) {
    fs::permissions(open, open == folder ? fs::perms::all
                                         : fs::perms::owner_all | fs::perms::others_exec |
                                               fs::perms::group_exec);
  }
  const std::string session_name = UniqueSessionName("uwsess");
  FakeSession session(dir_.path(), session_name, {"DISPLAY=:55"});
  ASSERT_GT(session.pid(), 0);
  WritePrivateProfileString(kSectionSession, kKeySessionProcesses, session_name,
                            ProgramFile(ApplicationName() + ".ini"));
  Queue({kRacer}, kFullUpdate);
  ASSERT_GT(server_->PostTask(kTaskUpdateWorker), -1);

  ASSERT_TRUE(WaitFor([&] { return Settled(kRacer); }, kDownloadDeadline)) << Activity();
  const UpdateRecord entry = Entry(kRacer);
  ASSERT_EQ(entry.status, kUpdateComplete) << entry.error_text << "\n" << Activity();

  ExpectSameFiles(Content("racer"), folder);
  EXPECT_FALSE(fs::exists(folder / kNewTorrentFile));
  const auto listed = ReadTorrentFileListFrom(folder / kInstalledTorrentFile, nullptr);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(TorrentListsPath(*listed, "bin/racer.exe"));
  EXPECT_FALSE(ReadFile(folder / "MenuLoader.png").empty());
  EXPECT_FALSE(ReadFile(folder / "poster.png").empty());
  EXPECT_EQ(ReadFile(folder / "pre-ran.txt"), folder.string() + "\n");
  // Started in the desktop session and not waited for.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(folder / "post-ran.txt") == ":55\n"; }));
  EXPECT_EQ(manager_.lines(),
            std::vector<std::string>{"/bin/sh \"" + (folder / "PostUpdate.sh").string() + "\""});

  PackageRecord record;
  ASSERT_EQ(packages_.GetPackage(kRacer, record), 1);
  EXPECT_EQ(record.local_version, 3);
  EXPECT_EQ(record.local_path, "E:\\Games\\Star Racer");

  const TorrentMap map = CGameServerTestPeer::Torrents(*server_, 0);
  ASSERT_EQ(map.count(kRacer), 1u);
  EXPECT_EQ(map.at(kRacer).mode, kTorrentSeeding);
  EXPECT_EQ(map.at(kRacer).seed_start, FixedTick());

  const std::string activity = Activity();
  EXPECT_NE(activity.find("Update: [10002][Star Racer] Start download torrent file from VAZ"),
            std::string::npos);
  EXPECT_NE(activity.find("Update: [10002][Star Racer] Update info from VAZ succeed"),
            std::string::npos);
  EXPECT_NE(activity.find("Update: [10002][Star Racer]Start Full Update"), std::string::npos);
  EXPECT_NE(activity.find("Update: [10002][Star Racer] Full Update success"), std::string::npos);
}

TEST_F(UpdateWorkerTest, QuickUpdateTakesOverWhatTheInstalledVersionShares) {
  const fs::path folder = GameFolder("Script Game");
  // The game's own script lies in the folder already: it is content, not the operator's, and
  // never runs.
  WriteFile(folder / "PreDownload.sh", ReadFile(Content("scripts") / "PreDownload.sh"));
  Queue({kScripts}, kFullUpdate);
  ASSERT_GT(server_->PostTask(kTaskUpdateWorker), -1);
  ASSERT_TRUE(WaitFor([&] { return Settled(kScripts); }, kDownloadDeadline)) << Activity();
  ASSERT_EQ(Entry(kScripts).status, kUpdateComplete) << Activity();
  const std::string installed = ReadFile(folder / kInstalledTorrentFile);

  // A restart keeps the resume data; then the cloud publishes a new version.
  server_->StopServer();
  StartServer();
  const std::string published =
      HttpPostJson("https://s1.vaz.test/standin/publish", "{\"id\": 10005}").body;
  ASSERT_NE(published.find("\"version\""), std::string::npos) << published;
  // The finished entry leaves the queue (the poll task's purge would take it a little later).
  ASSERT_EQ(updates_.RemoveUpdates({kScripts}), 1);
  std::vector<int> update_ids, installed_ids;
  ASSERT_EQ(packages_.ImportGameList(InetGetText("https://s1.vaz.test/api/gamelist.php?type="
                                                 "get-gamelist&ids=10005&machineid=m&local_data=1",
                                                 nullptr, kAccount, kPassword)
                                         .body,
                                     update_ids, installed_ids),
            1);
  ASSERT_EQ(packages_.SetLocalPaths({{kScripts, "E:\\Games\\Script Game"}}), 1);
  Queue({kScripts}, kQuickUpdate);
  ASSERT_GT(server_->PostTask(kTaskUpdateWorker), -1);
  ASSERT_TRUE(WaitFor([&] { return Settled(kScripts); }, kDownloadDeadline)) << Activity();
  ASSERT_EQ(Entry(kScripts).status, kUpdateComplete) << Activity();

  ExpectSameFiles(Content("scripts"), folder);
  EXPECT_NE(ReadFile(folder / kInstalledTorrentFile), installed);
  EXPECT_FALSE(fs::exists(folder / "pre-ran.txt"));
  EXPECT_TRUE(manager_.lines().empty());
  const std::string activity = Activity();
  EXPECT_NE(activity.find("(quick update, "), std::string::npos) << activity;
  EXPECT_NE(activity.find("Update: [10005][Script Game] Quick Update success"), std::string::npos)
      << activity;
}

TEST_F(UpdateWorkerTest, ClientMenuUpdateClosesTheMenusFirstAndRebuildsTheScript) {
  server_->StopServer();
  RecordingCloudChannel channel;
  RecordingMenuBuilder builder;
  server_->SetCloudChannel(&channel);
  server_->SetMenuScriptBuilder(&builder);
  StartServer();
  Queue({kMenu}, kFullUpdate);
  ASSERT_GT(server_->PostTask(kTaskUpdateWorker), -1);

  ASSERT_TRUE(WaitFor([&] { return Settled(kMenu); }, kDownloadDeadline)) << Activity();
  ASSERT_EQ(Entry(kMenu).status, kUpdateComplete) << Activity();
  ExpectSameFiles(Content("menu"), GameFolder("LUMORA"));
  EXPECT_EQ(channel.quits(), std::vector<std::string>{ComputerName()});
  EXPECT_EQ(builder.Forces(), std::vector<bool>{false});
  server_->StopServer();
  server_->SetCloudChannel(nullptr);
  server_->SetMenuScriptBuilder(nullptr);
}

// Without an upload torrent limit a finished game seeds for max_seed_time seconds.
TEST_F(UpdateWorkerTest, FinishedDownloadSeedsForTheSeedTimeThenLeavesTheEngine) {
  config_.torrents_upload = 0;
  config_.max_seed_time = 3600;
  CGameServerTestPeer::SetConfig(*server_, config_);
  Queue({kRacer}, kFullUpdate);
  ASSERT_GT(server_->PostTask(kTaskUpdateWorker), -1);
  ASSERT_TRUE(WaitFor([&] { return Settled(kRacer); }, kDownloadDeadline)) << Activity();
  ASSERT_EQ(Entry(kRacer).status, kUpdateComplete) << Activity();
  EXPECT_EQ(CGameServerTestPeer::Torrents(*server_, 0).at(kRacer).seed_start, 777);

  BtTorrentStatus seeding{};
  seeding.finished = 1;
  seeding.total = seeding.done = 1024;
  g_tick.store(777 + 3599);
  EXPECT_EQ(server_->update_worker().OnTorrentProgress(seeding, kRacer, LUMORA_BT_EVENT_STATUS), 1);
  EXPECT_EQ(CGameServerTestPeer::Torrents(*server_, 0).count(kRacer), 1u);
  g_tick.store(777 + 3600);
  EXPECT_EQ(server_->update_worker().OnTorrentProgress(seeding, kRacer, LUMORA_BT_EVENT_STATUS), 0);
  EXPECT_EQ(CGameServerTestPeer::Torrents(*server_, 0).count(kRacer), 0u);
  // Removed with its resume data kept for the next start.
  EXPECT_TRUE(fs::exists(GameFolder("Star Racer") / "Star Racer.Qxresume"));
}

TEST_F(UpdateWorkerTest, WithoutSeedTimeAFinishedDownloadLeavesTheEngineAtOnce) {
  config_.torrents_upload = 0;
  config_.max_seed_time = 0;
  CGameServerTestPeer::SetConfig(*server_, config_);
  Queue({kRacer}, kFullUpdate);
  ASSERT_GT(server_->PostTask(kTaskUpdateWorker), -1);
  ASSERT_TRUE(WaitFor(
      [&] {
        return EntryEnded(kRacer) && CGameServerTestPeer::Torrents(*server_, 0).empty() &&
               Activity().find("Full Update success") != std::string::npos;
      },
      kDownloadDeadline))
      << Activity();
  EXPECT_EQ(Entry(kRacer).status, kUpdateComplete);
  ExpectSameFiles(Content("racer"), GameFolder("Star Racer"));
  EXPECT_TRUE(fs::exists(GameFolder("Star Racer") / kInstalledTorrentFile));
  EXPECT_TRUE(fs::exists(GameFolder("Star Racer") / "Star Racer.Qxresume"));
}

TEST_F(UpdateWorkerTest, NothingStartsWhileTheDownloadLimitIsReached) {
  std::vector<int> ids;
  for (int i = 0; i < kBareCount; ++i) ids.push_back(kBare + i);
  Queue(ids, kFullUpdate);
  // Ten entries downloading: the pass picks nothing, the eleventh waits.
  for (int i = 0; i < 10; ++i) {
    int id = 0, method = 0;
    ASSERT_EQ(updates_.PickNextUpdate(-1, id, method), 1);
  }
  ASSERT_EQ(updates_.CountDownloading(), 10);
  int waiting = 0;
  for (int id : ids) {
    if (Entry(id).status == kUpdateWait) waiting = id;
  }
  ASSERT_NE(waiting, 0);
  EXPECT_FALSE(CGameServerTestPeer::RunUpdatePass(*server_, job_));
  EXPECT_EQ(Entry(waiting).status, kUpdateWait);

  // One finishes: the next pass starts the waiting one.
  const int finished = waiting == ids[0] ? ids[1] : ids[0];
  ASSERT_EQ(updates_.FinishUpdate(finished, 0, 1, "x"), 1);
  EXPECT_TRUE(CGameServerTestPeer::RunUpdatePass(*server_, job_));
  EXPECT_NE(Entry(waiting).status, kUpdateWait);
}

// An operator's PreDownload.sh that never ends is killed at its limit; the download goes on.
TEST_F(UpdateWorkerTest, APreDownloadScriptThatNeverEndsIsStopped) {
  const fs::path folder = GameFolder("Star Racer");
  WriteFile(folder / "PreDownload.sh", "echo $$ > pre.pid\nexec sleep 600\n");
  server_->update_worker().SetScriptLimitForTesting(std::chrono::milliseconds(500));
  Queue({kRacer}, kFullUpdate);
  auto pass = std::async(std::launch::async,
                         [&] { return CGameServerTestPeer::RunUpdatePass(*server_, job_); });
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(folder / "pre.pid").empty(); }));
  const pid_t script = std::stoi(ReadFile(folder / "pre.pid"));
  const bool returned = pass.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) kill(script, SIGKILL);  // lets the hung pass end, so the failure is reported
  ASSERT_TRUE(returned) << "the update still waits for PreDownload.sh";
  EXPECT_TRUE(pass.get());
  EXPECT_NE(Entry(kRacer).status, kUpdateFailed) << Activity();
  EXPECT_EQ(kill(script, 0), -1);  // killed and reaped
  EXPECT_NE(Activity().find((folder / "PreDownload.sh").string() +
                            " did not end within 500 ms and was stopped"),
            std::string::npos);
}

// A download fails on the engine's disk or file error, and only on that: a tracker may answer
// with any text, "Error: ..." included, and the download goes on.
TEST_F(UpdateWorkerTest, DiskErrorFailsTheDownloadTrackerTextDoesNot) {
  // Without the seeder the download stays where it is while the reports below come in.
  ASSERT_NE(
      HttpPostJson("https://s1.vaz.test/standin/seeder", "{\"seeding\": false}").body.find("false"),
      std::string::npos);
  struct SeederBack {
    ~SeederBack() {
      (void)HttpPostJson("https://s1.vaz.test/standin/seeder", "{\"seeding\": true}");
    }
  } seeder_back;
  Queue({kRacer}, kFullUpdate);
  ASSERT_TRUE(CGameServerTestPeer::RunUpdatePass(*server_, job_)) << Activity();
  ASSERT_EQ(Entry(kRacer).status, kUpdateDownloading) << Activity();
  ASSERT_EQ(CGameServerTestPeer::Torrents(*server_, 0).at(kRacer).mode, kFullUpdate);

  BtTorrentStatus report{};
  report.total = 500 * 1024;
  std::strcpy(report.tracker, "Error: this tracker is closed for maintenance");
  EXPECT_EQ(server_->update_worker().OnTorrentProgress(report, kRacer, LUMORA_BT_EVENT_STATUS), 1);
  EXPECT_EQ(Entry(kRacer).status, kUpdateDownloading);
  EXPECT_EQ(CGameServerTestPeer::Torrents(*server_, 0).count(kRacer), 1u);

  const char kDiskError[] = "Error: No space left on device (Star Racer/bin/racer.exe)";
  std::strcpy(report.tracker, kDiskError);
  std::strcpy(report.disk_error, kDiskError);
  EXPECT_EQ(server_->update_worker().OnTorrentProgress(report, kRacer, LUMORA_BT_EVENT_STATUS), 0);
  const UpdateRecord failed = Entry(kRacer);
  EXPECT_EQ(failed.status, kUpdateFailed);
  EXPECT_EQ(failed.error_text, kDiskError);
  EXPECT_EQ(CGameServerTestPeer::Torrents(*server_, 0).count(kRacer), 0u);
}

TEST_F(UpdateWorkerTest, FailedTorrentDownloadFailsTheEntryAndKeepsTheOldTorrent) {
  // The cloud has no torrent for a game without content.
  const fs::path folder = GameFolder("Bare 0");
  WriteFile(folder / kInstalledTorrentFile, "d4:infod6:lengthi1e4:name1:xee");
  Queue({kBare}, kQuickUpdate);
  ASSERT_TRUE(CGameServerTestPeer::RunUpdatePass(*server_, job_));

  const UpdateRecord entry = Entry(kBare);
  EXPECT_EQ(entry.status, kUpdateFailed);
  EXPECT_EQ(entry.error_text, "");
  EXPECT_EQ(ReadFile(folder / kInstalledTorrentFile), "d4:infod6:lengthi1e4:name1:xee");
  EXPECT_FALSE(fs::exists(folder / kNewTorrentFile));
  EXPECT_NE(Activity().find("Download [10100][Bare 0] failed: \r\n"), std::string::npos);
  EXPECT_TRUE(CGameServerTestPeer::Torrents(*server_, 0).empty());
}

TEST_F(UpdateWorkerTest, StoppedGameIsNotUpdated) {
  Queue({kRacer}, kFullUpdate);
  int id = 0, method = 0;
  ASSERT_EQ(updates_.PickNextUpdate(10, id, method), 1);
  ASSERT_EQ(id, kRacer);
  CGameServerTestPeer::AddStopped(*server_, kRacer);

  EXPECT_EQ(server_->update_worker().UpdateGame(kRacer, kFullUpdate), 0);
  const UpdateRecord entry = Entry(kRacer);
  EXPECT_EQ(entry.status, kUpdateFailed);
  EXPECT_EQ(entry.error_text, "the game is in updating");
  EXPECT_NE(Activity().find("Download [10002][] failed: Game is in uploading"), std::string::npos);
  EXPECT_TRUE(CGameServerTestPeer::Torrents(*server_, 0).empty());
}

// A game the catalogue has no row for takes its folder from the cloud's record; a blank record
// is no package to make a default folder of.
TEST_F(UpdateWorkerTest, GameWithoutRowIsNotGivenAFolderOfABlankRecord) {
  constexpr int kNoRow = 10077;
  PackageRecord record;
  ASSERT_EQ(packages_.GetPackage(kNoRow, record), 0);

  EXPECT_EQ(server_->update_worker().UpdateGame(kNoRow, kFullUpdate), 0);
  const std::string activity = Activity();
  EXPECT_EQ(activity.find("Refused game folder for package"), std::string::npos) << activity;
  EXPECT_NE(activity.find("Download [10077]"), std::string::npos) << activity;
}

TEST_F(UpdateWorkerTest, PathThatDoesNotMapFailsTheEntryAndTouchesNothing) {
  struct Case {
    int id;
    const char* path;
  };
  const Case cases[] = {
      {kBare + 1, "..\\x"},            // no drive
      {kBare + 2, "E:\\..\\escaped"},  // climbs out of the drive's folder
      {kBare + 3, "Q:\\Games\\y"},     // a drive without a folder
  };
  for (const Case& c : cases) {
    ASSERT_EQ(packages_.SetLocalPaths({{c.id, c.path}}), 1);
    Queue({c.id}, kFullUpdate);
    ASSERT_TRUE(CGameServerTestPeer::RunUpdatePass(*server_, job_)) << c.path;
    const UpdateRecord entry = Entry(c.id);
    EXPECT_EQ(entry.status, kUpdateFailed) << c.path;
    EXPECT_EQ(entry.error_text, "create local path failed") << c.path;
    EXPECT_NE(Activity().find("Download [" + std::to_string(c.id) + "][Bare " +
                              std::to_string(c.id - kBare) + "] failed: Create local path error[" +
                              c.path + "]"),
              std::string::npos)
        << c.path;
  }
  // The unmapped drive is named with the setting that maps it; the others are no drive's fault.
  const std::string activity = Activity();
  EXPECT_NE(activity.find("Drive Q: is not mapped: map it with Q=<folder> under [DriveMap]"),
            std::string::npos)
      << activity;
  EXPECT_EQ(activity.find("Drive E: is not mapped"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  EXPECT_FALSE(fs::exists(dir_ / "drives"));
  EXPECT_TRUE(fs::is_empty(games_));
}

// What a cycle or a console command does while an update is at one of its steps: it runs on a
// thread of its own, as the poll task or the command channel would, and the update waits for it.
// A refresh only brings the next cycle forward: the import rows run what that cycle does.
enum class Meddle { kImport, kStopSeeding, kDelete };

struct InterleaveCase {
  UpdateStep step;
  Meddle meddle;
  // The end: the queue entry complete (else failed with `reason`; for a deleted game: gone), the
  // game seeding.
  bool complete;
  bool seeding;
  const char* reason;
};

std::string Name(const InterleaveCase& c) {
  static const char* steps[] = {"Picked", "TorrentFetched", "DownloadStarted", "Finishing",
                                "Renamed"};
  static const char* meddles[] = {"Import", "StopSeeding", "Delete"};
  return std::string(meddles[static_cast<int>(c.meddle)]) + "At" + steps[static_cast<int>(c.step)];
}

void PrintTo(const InterleaveCase& c, std::ostream* out) { *out << Name(c); }

class UpdateInterleaveTest : public UpdateWorkerTest,
                             public ::testing::WithParamInterface<InterleaveCase> {};

TEST_P(UpdateInterleaveTest, EndStateHoldsWhateverHappensAtTheStep) {
  const InterleaveCase c = GetParam();
  const fs::path folder = GameFolder("Star Racer");
  PackageRecord before;
  ASSERT_EQ(packages_.GetPackage(kRacer, before), 1);
  ASSERT_TRUE(before.local_path.empty()) << "the cloud names no folder for a new game";

  std::atomic<bool> done{false};
  std::atomic<bool> renamed{false};
  std::string list_path;  // LocalPath of the list the import read
  server_->update_worker().SetStepHookForTesting([&](UpdateStep step, int id) {
    if (id != kRacer) return;
    if (step == UpdateStep::kRenamed) renamed.store(true);
    if (step != c.step || done.exchange(true)) return;
    std::thread meddler([&] {
      if (c.meddle == Meddle::kImport) {
        // The cycle's whole synchronisation with the list as the cloud sends it now.
        const HttpResult list_answer = InetGetText(
            "https://s1.vaz.test/api/gamelist.php?type=get-gamelist&lastidcupdatedate=-1"
            "&machineid=m&lastclassupdatedate=0&v=2&local_data=1&build=1",
            nullptr, kAccount, kPassword);
        const std::string& list = list_answer.body;
        const size_t at = list.find("ID=\"10002\"");
        const size_t path = list.find("LocalPath=\"", at);
        if (at != std::string::npos && path != std::string::npos) {
          list_path = list.substr(path + 11, list.find('"', path + 11) - path - 11);
        }
        server_->catalogue_sync().SyncCatalogue(list, true);
      } else if (c.meddle == Meddle::kStopSeeding) {
        server_->StopSeeding(kRacer);
      } else {
        // The console's delete without the files.
        CRemoteGameCommands commands(*server_);
        RemoteCommand command;
        command.action = "game_delete";
        command.data["del_files"] = 0;
        command.packages.ids = {kRacer};
        testing::RecordingResponder answers;
        commands.RunGameCommand(command, answers);
      }
    });
    meddler.join();
  });
  Queue({kRacer}, kFullUpdate);
  ASSERT_GT(server_->PostTask(kTaskUpdateWorker), -1);

  if (c.meddle == Meddle::kDelete) {
    // The game leaves the catalogue, the queue and the engine, whatever step it was at, and
    // nothing of the update brings it back.
    ASSERT_TRUE(WaitFor([&] { return done.load(); }, kDownloadDeadline)) << Activity();
    if (c.step == UpdateStep::kFinishing) {
      // A download complete once its game is gone is not installed.
      ASSERT_TRUE(WaitFor([&] {
        return Activity().find("[10002] downloaded, but its update was ended meanwhile") !=
               std::string::npos;
      })) << Activity();
      EXPECT_TRUE(fs::exists(folder / kNewTorrentFile));
      EXPECT_FALSE(fs::exists(folder / kInstalledTorrentFile));
    }
    server_->Stop();  // the worker's pass is over
    PackageRecord gone;
    EXPECT_EQ(packages_.GetPackage(kRacer, gone), 0);
    EXPECT_FALSE(updates_.IsQueued(kRacer));
    EXPECT_FALSE(server_->book().Holds(kRacer));
    const std::string activity = Activity();
    EXPECT_EQ(activity.find("Create local path error"), std::string::npos);
    if (c.step != UpdateStep::kRenamed) {  // deleted after it was finished
      EXPECT_EQ(activity.find("Full Update success"), std::string::npos);
    }
    return;
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        if (!done.load() || !EntryEnded(kRacer)) return false;
        if (c.complete && !renamed.load()) return false;
        return !c.seeding || Settled(kRacer);
      },
      kDownloadDeadline))
      << Activity();
  if (c.meddle == Meddle::kImport) {
    EXPECT_EQ(list_path, "");  // the cloud still names no folder
  }

  const UpdateRecord entry = Entry(kRacer);
  const std::string activity = Activity();
  EXPECT_EQ(entry.status, c.complete ? kUpdateComplete : kUpdateFailed) << entry.error_text << "\n"
                                                                        << activity;
  if (!c.complete) {
    EXPECT_EQ(entry.error_text, c.reason);
  }

  PackageRecord after;
  ASSERT_EQ(packages_.GetPackage(kRacer, after), 1);
  EXPECT_EQ(after.local_path, "E:\\Games\\Star Racer");
  EXPECT_EQ(activity.find("Create local path error"), std::string::npos) << activity;
  if (c.complete) {
    ExpectSameFiles(Content("racer"), folder);
    EXPECT_TRUE(fs::exists(folder / kInstalledTorrentFile));
    EXPECT_FALSE(fs::exists(folder / kNewTorrentFile));
    EXPECT_NE(activity.find("Update: [10002][Star Racer] Full Update success"), std::string::npos);
  }
  const TorrentMap map = CGameServerTestPeer::Torrents(*server_, 0);
  EXPECT_EQ(map.count(kRacer) == 1 && map.at(kRacer).mode == kTorrentSeeding, c.seeding);
  if (c.seeding) {
    EXPECT_EQ(map.at(kRacer).local_path, "E:\\Games\\Star Racer");
  }
  EXPECT_EQ(server_->IsSeedingStopped(kRacer), c.meddle == Meddle::kStopSeeding);
}

constexpr char kRefusedStopped[] = "the game is in updating";

INSTANTIATE_TEST_SUITE_P(
    EveryStep, UpdateInterleaveTest,
    ::testing::Values(
        InterleaveCase{UpdateStep::kPicked, Meddle::kImport, true, true, ""},
        InterleaveCase{UpdateStep::kTorrentFetched, Meddle::kImport, true, true, ""},
        InterleaveCase{UpdateStep::kDownloadStarted, Meddle::kImport, true, true, ""},
        InterleaveCase{UpdateStep::kFinishing, Meddle::kImport, true, true, ""},
        InterleaveCase{UpdateStep::kRenamed, Meddle::kImport, true, true, ""},
        // Stopped seeding refuses the update before the engine has it and ends it while it
        // downloads or finishes; once the update finished, the game only stops seeding.
        InterleaveCase{UpdateStep::kPicked, Meddle::kStopSeeding, false, false, kRefusedStopped},
        InterleaveCase{UpdateStep::kTorrentFetched, Meddle::kStopSeeding, false, false,
                       kRefusedStopped},
        // A stop while the download runs ends it: the entry fails as a refused update does.
        InterleaveCase{UpdateStep::kDownloadStarted, Meddle::kStopSeeding, false, false,
                       kRefusedStopped},
        InterleaveCase{UpdateStep::kFinishing, Meddle::kStopSeeding, false, false, kRefusedStopped},
        InterleaveCase{UpdateStep::kRenamed, Meddle::kStopSeeding, true, false, ""},
        InterleaveCase{UpdateStep::kPicked, Meddle::kDelete, false, false, ""},
        InterleaveCase{UpdateStep::kTorrentFetched, Meddle::kDelete, false, false, ""},
        InterleaveCase{UpdateStep::kDownloadStarted, Meddle::kDelete, false, false, ""},
        InterleaveCase{UpdateStep::kFinishing, Meddle::kDelete, false, false, ""},
        InterleaveCase{UpdateStep::kRenamed, Meddle::kDelete, false, false, ""}),
    [](const ::testing::TestParamInfo<InterleaveCase>& info) { return Name(info.param); });

}  // namespace
}  // namespace corvane
