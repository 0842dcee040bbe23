#include "distribution/upload_worker.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/cloud_settings.h"
#include "cloud/generic_http_client.h"
#include "cloud/http_client.h"
#include "cloud/status_reports.h"
#include "distribution/game_server_fixture.h"
#include "distribution/game_server_test_peer.h"
#include "distribution/report_commands.h"
#include "host/control_commands.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "standin/core/https_server.h"
#include "standin/standin.h"
#include "store/cpp_sqlite3.h"
#include "support/log_reader.h"
#include "support/package_rows.h"
#include "support/recording_cloud_channel.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using standin::HttpRequest;
using standin::HttpResponse;
using testing::GameServerTest;
using testing::InsertPackageRows;
using testing::kOldPackageTableSchema;
using testing::kOldUpdateTableSchema;
using testing::PackageRow;
using testing::ReadFile;
using testing::ReadLogFiles;
using testing::RecordingCloudChannel;
using testing::TempDir;
using testing::WriteFile;

// Local package id of the fixture's game; the unmappable-folder test uses ids above 100 so they
// never collide with it.
constexpr int kLocalId = 7;
// Windows-style path stored in the record; Game() is the host folder it resolves to in this
// fixture.
constexpr char kLocalPath[] = "E:\\Local\\MyGame";

// Waits for `done` with a deadline; true when it came true.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::seconds limit = std::chrono::seconds(30)) {
  // Polls every 20 ms; `done` is checked before the deadline, so a condition already true returns
  // true at once, and one that never comes true costs the full limit (30 s by default).
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Each case is run through ParseUploadAnswer, and all three fields are checked. Together the cases
// show that success needs an <Idc> root, a <result> that is missing or "Ok" in any case, and a
// nonzero Package ID. The result text is kept only when the result is not Ok. Truncated,
// foreign-root, HTML and empty bodies all fail with empty text.
TEST(ParseUploadAnswerTest, Cases) {
  struct Case {
    const char* body;
    bool succeeded;
    int cloud_id;
    const char* result_text;
  } cases[] = {
      {"<Idc><result>Ok</result><Packages><Package ID=\"10500\"/></Packages></Idc>", true, 10500,
       ""},
      {"<Idc><result>ok</result><Packages><Package ID=\"10501\"/></Packages></Idc>", true, 10501,
       ""},
      {"<?xml version=\"1.0\"?>\n<Idc><Packages><Package ID=\"7\" Name=\"x\"/></Packages></Idc>",
       true, 7, ""},
      {"<Idc><result>No such account</result></Idc>", false, 0, "No such account"},
      {"<Idc><result>Oops</result><Packages><Package ID=\"10500\"/></Packages></Idc>", false, 0,
       "Oops"},
      {"<Idc><result>Ok</result><Packages><Package ID=\"0\"/></Packages></Idc>", false, 0, ""},
      {"<Idc><result>Ok</result><Packages><Package Name=\"x\"/></Packages></Idc>", false, 0, ""},
      {"<Idc><result>Ok</result><Packages/></Idc>", false, 0, ""},
      {"<Idc><result>Ok</result></Idc>", false, 0, ""},
      {"<Other><Packages><Package ID=\"5\"/></Packages></Other>", false, 0, ""},
      {"<html><body>Bad gateway</body></html>", false, 0, ""},
      {"<Idc><result>Ok</result><Packages><Package ID=\"105", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    const UploadAnswer answer = ParseUploadAnswer(c.body);
    EXPECT_EQ(answer.succeeded, c.succeeded) << c.body;
    EXPECT_EQ(answer.cloud_id, c.cloud_id) << c.body;
    EXPECT_EQ(answer.result_text, c.result_text) << c.body;
  }
}

// ---- steamapps parking ----

struct Layout {
  // Label shown through SCOPED_TRACE so a failing layout can be told apart.
  const char* what;
  std::vector<std::string> dirs;  // created below the game folder
  const char* parked_name;        // expected in __QX_TORRENT__ while parked; null: none
};

// Parking is scoped: the constructor moves a steamapps folder of any letter case into
// __QX_TORRENT__, and leaving the block puts it back under the same name. The last layout has a
// lower-case parking folder already present, and steamapps is still parked and restored.
TEST(SteamappsParkingTest, ParksWhileAliveAndPutsBackInItsOwnCase) {
  const Layout layouts[] = {
      {"no steamapps", {"bin"}, nullptr},
      {"steamapps", {"steamapps/common"}, "steamapps"},
      {"other case", {"SteamApps/common"}, "SteamApps"},
      {"parking folder in another case exists", {"steamapps", "__qx_torrent__"}, "steamapps"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    TempDir tmp;
    const fs::path game = tmp / "game";
    for (const std::string& dir : layout.dirs) fs::create_directories(game / dir);
    WriteFile(game / "game.exe", "x");
    // The manifest makes the folder non-empty, so the restore check after the block can compare
    // its contents.
    if (layout.parked_name != nullptr) WriteFile(game / layout.parked_name / "app.acf", "acf");
    {
      CSteamappsParking parking(game);
      EXPECT_EQ(parking.parked(), layout.parked_name != nullptr);
      if (layout.parked_name != nullptr) {
        EXPECT_FALSE(fs::exists(game / layout.parked_name));
        // Only game.exe's single byte is counted while parked, so neither the parked folder nor
        // the parking folder adds to the size.
        EXPECT_EQ(FolderBytes(game), 1u);  // what the torrent and the size see
      }
    }
    if (layout.parked_name != nullptr) {
      EXPECT_EQ(ReadFile(game / layout.parked_name / "app.acf"), "acf");
    }
    // After a scoped parking ends, there is nothing for the start-up restore to find, so it
    // reports false.
    EXPECT_FALSE(RestoreParkedSteamapps(game));  // nothing left behind
  }
}

// A symlink named steamapps stays a symlink in place, and the file it points to keeps its content.
TEST(SteamappsParkingTest, LinkNamedSteamappsIsNeitherParkedNorFollowed) {
  TempDir tmp;
  WriteFile(tmp / "elsewhere" / "app.acf", "acf");
  fs::create_directories(tmp / "game");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "game" / "steamapps");
  {
    CSteamappsParking parking(tmp / "game");
    EXPECT_FALSE(parking.parked());
  }
  EXPECT_TRUE(fs::is_symlink(tmp / "game" / "steamapps"));
  EXPECT_EQ(ReadFile(tmp / "elsewhere" / "app.acf"), "acf");
}

// A process ended while "steamapps" was parked leaves it there; the next start puts it back.
TEST(SteamappsParkingTest, LeftParkedByAnEndedProcessComesBack) {
  TempDir tmp;
  const fs::path game = tmp / "game";
  WriteFile(game / "steamapps" / "app.acf", "acf");
  // Forking lets the parking outlive its owner: the child parks and ends without running any
  // destructor.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    new CSteamappsParking(game);  // never destroyed: the process ends mid-upload
    // _exit skips destructors and the test framework's exit handling in the child, so the parked
    // state is exactly what an ended upload leaves.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(fs::exists(game / "steamapps"));
  ASSERT_TRUE(fs::exists(game / "__QX_TORRENT__" / "steamapps" / "app.acf"));

  // The restore reports true only when it moved a parked folder back.
  EXPECT_TRUE(RestoreParkedSteamapps(game));
  EXPECT_EQ(ReadFile(game / "steamapps" / "app.acf"), "acf");
  EXPECT_FALSE(fs::exists(game / "__QX_TORRENT__" / "steamapps"));

  // A folder that has a "steamapps" again keeps both as they are.
  WriteFile(game / "__QX_TORRENT__" / "steamapps" / "old.acf", "old");
  // With steamapps present again, the restore moves nothing and returns false, so the leftover
  // parked copy keeps its file.
  EXPECT_FALSE(RestoreParkedSteamapps(game));
  EXPECT_EQ(ReadFile(game / "__QX_TORRENT__" / "steamapps" / "old.acf"), "old");
}

// ---- the upload against the stand-in ----

class UploadWorkerTest : public GameServerTest {
 protected:
  void SetUp() override {
    GameServerTest::SetUp();
    standin::StandinOptions options;
    options.data = dir_ / "standin";
    options.port = 0;
    options.engine_library = dir_ / "no-engine.so";  // no seeder: nothing but the REST API
    standin_ = std::make_unique<standin::CStandin>(options);
    std::string error;
    ASSERT_TRUE(standin_->Start(&error)) << error;
    WritePrivateProfileString(kSectionCloud, kKeyCloudDomain, std::string("vaz.test"),
                              ZizaVirazeIniPath());
    WritePrivateProfileString(kSectionCloud, kKeyCloudCaFile,
                              standin_->certificates().ca_cert.string(), ZizaVirazeIniPath());
    PointCloudAt(standin_->port());
    // The same account name and password are sent by the raw form test below.
    AccountSettings account = settings_.Get();
    account.user_name = "cafe1";
    account.password = "secret";
    settings_.Set(account);

    CServiceZizaViraze& server = MakeServer();
    // The server code "s1" matches the host name every request in these tests uses.
    server.identity().SetServerCode("s1");
    server.SetCloudChannel(&channel_);
    // The server is started without its cycle, so uploads run only when a test calls ProcessUpload
    // or Run itself.
    CGameServerTestPeer::StartWithoutCycle(server);
    CGameServerTestPeer::OpenEngines(server, CycleConfig{});

    PackageEdit game;
    game.id = kLocalId;
    game.name = "MyGame";
    game.class_name = "Local";
    game.local_path = kLocalPath;
    game.run_exe = "game.exe";
    game.favorite = 1;
    // AddLocalPackage returns 1 when the record was added.
    ASSERT_EQ(packages_.AddLocalPackage(game), 1);
    // The sizes are chosen so each test can work out the sums: 5000 + 3000 = 8000 bytes of game,
    // plus 100000 bytes under steamapps.
    WriteFile(Game() / "game.exe", std::string(5000, 'g'));
    WriteFile(Game() / "data" / "level.bin", std::string(3000, 'l'));
    WriteFile(Game() / "steamapps" / "appmanifest_1.acf", std::string(100000, 's'));
    // Sentinel file outside the game folder; ExpectFolderRestored and the unmappable test check
    // that it is unchanged.
    WriteFile(dir_ / "outside.txt", "untouched");
  }

  void TearDown() override {
    // The raw peer is made only by AnswerUploadsWith, so it may be null here.
    if (raw_cloud_) raw_cloud_->Stop();
    GameServerTest::TearDown();
    standin_->Stop();
  }

  static void PointCloudAt(int port) {
    WritePrivateProfileString(kSectionCloud, kKeyCloudConnectTo,
                              "127.0.0.1:" + std::to_string(port), ZizaVirazeIniPath());
  }

  // A plain HTTPS peer under the stand-in's certificate whose upload answer a test chooses.
  void AnswerUploadsWith(const HttpResponse& answer) {
    // The peer is started once per test and reused, and later calls only swap the answer.
    if (!raw_cloud_) {
      raw_cloud_ = std::make_unique<standin::CHttpsServer>(
          standin::HttpsServerOptions::Tls(standin_->certificates()));
      raw_cloud_->Handle("POST", "/api/gamelist.php", [this](const HttpRequest&) {
        // The handler runs on the server's thread, so it copies the answer under the lock while
        // the test thread may replace it.
        std::lock_guard lock(answer_mu_);
        return raw_answer_;
      });
      std::string error;
      ASSERT_TRUE(raw_cloud_->Start(&error)) << error;
    }
    {
      std::lock_guard lock(answer_mu_);
      raw_answer_ = answer;
    }
    PointCloudAt(raw_cloud_->port());
  }

  fs::path Game() const { return dir_ / "games" / "Local" / "MyGame"; }
  CServiceZizaViraze& server() { return *server_; }

  Json::Value TestApi(const std::string& path) {
    PointCloudAt(standin_->port());
    const std::string text = HttpGetText("https://s1.vaz.test" + path).body;
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
  }

  // What an upload must leave in every case: steamapps back, nothing outside touched, the
  // queue's front gone.
  void ExpectFolderRestored() {
    // The manifest's full 100000 bytes show steamapps came back whole.
    EXPECT_EQ(fs::file_size(Game() / "steamapps" / "appmanifest_1.acf"), 100000u);
    EXPECT_FALSE(fs::exists(Game() / "__QX_TORRENT__" / "steamapps"));
    EXPECT_EQ(ReadFile(dir_ / "outside.txt"), "untouched");
  }

  std::unique_ptr<standin::CStandin> standin_;
  std::unique_ptr<standin::CHttpsServer> raw_cloud_;
  std::mutex answer_mu_;
  // Replaced by AnswerUploadsWith and read by the peer's handler.
  HttpResponse raw_answer_;  // guarded by answer_mu_
  RecordingCloudChannel channel_;
};

TEST_F(UploadWorkerTest, LocalGamePublishedRoundTrip) {
  // Queuing sets a "queued" status with an empty second text and writes an activity line.
  server().QueueUpload(kLocalId);
  EXPECT_TRUE(server().IsQueuedForUpload(kLocalId));
  EXPECT_EQ(CGameServerTestPeer::UploadStatus(server())[kLocalId],
            (std::pair<std::string, std::string>{kUploadQueuedText, ""}));
  EXPECT_NE(ReadLogFiles(dir_.path()).find("[7][MyGame] added to the upload queue!"),
            std::string::npos);

  // ProcessUpload returns 1 when the cloud accepted the torrent.
  ASSERT_EQ(server().upload_worker().ProcessUpload(kLocalId), 1);

  // The torrent went up byte for byte, under the game folder's logical name, with its hash.
  const Json::Value uploads = TestApi("/standin/uploads");
  ASSERT_EQ(uploads.size(), 1u) << uploads;
  const Json::Value& up = uploads[0];
  const int cloud_id = up["cloud_id"].asInt();
  EXPECT_GE(cloud_id, 10000);
  EXPECT_EQ(up["local_id"].asInt(), kLocalId);
  EXPECT_EQ(up["file_name"].asString(), "E:\\Local\\MyGame\\QxPkg.torrent");
  EXPECT_EQ(up["local_path"].asString(), kLocalPath);
  const std::string torrent = ReadFile(Game() / "QxPkg.torrent");
  EXPECT_EQ(ReadFile(dir_ / "standin" / "uploads" / (std::to_string(cloud_id) + ".torrent")),
            torrent);
  // The zeroed buffer is sized for the engine's hash text, and GetTorrentHash fills it from the
  // torrent file.
  char hash[LUMORA_BT_HASH_TEXT_BYTES] = {};
  ASSERT_EQ(server().EngineLibrary().GetTorrentHash((Game() / "QxPkg.torrent").c_str(), hash), 1);
  EXPECT_EQ(up["sha1"].asString(), hash);
  // 8000 bytes of game: steamapps was parked while the folder was measured and hashed.
  EXPECT_EQ(up["size_k"].asInt(), 7);
  ExpectFolderRestored();

  // Stored under its cloud id, current, with the operator's favourite; the local record keeps
  // the measured size.
  PackageRecord cloud;
  ASSERT_EQ(packages_.GetPackage(cloud_id, cloud), 1);
  EXPECT_EQ(cloud.local_path, kLocalPath);
  // An equal local and cloud version marks the new cloud record as up to date.
  EXPECT_EQ(cloud.local_version, cloud.idc_version);
  EXPECT_GT(cloud.local_version, 0);
  EXPECT_EQ(cloud.favorite, 1);
  PackageRecord local;
  ASSERT_EQ(packages_.GetPackage(kLocalId, local), 1);
  EXPECT_EQ(local.size_k, 7);
  EXPECT_EQ(local.favorite, 1);

  // The channel saw exactly one success, pairing the local id with the new cloud id.
  EXPECT_EQ(channel_.succeeded(), (std::vector<std::pair<int, int>>{{kLocalId, cloud_id}}));
  EXPECT_TRUE(server().upload_worker().UploadQueue().empty());
  // On success the status entry is removed rather than set to a text.
  EXPECT_EQ(CGameServerTestPeer::UploadStatus(server()).count(kLocalId), 0u);
  // Seeding under the new id.
  const TorrentMap seeding = CGameServerTestPeer::Torrents(server(), 0);
  ASSERT_EQ(seeding.count(cloud_id), 1u);
  EXPECT_EQ(seeding.at(cloud_id).mode, kTorrentSeeding);
}

// Each case answers the upload differently, and every one must return 0, restore the folder, empty
// the queue, set the failure text and seed the game again under its local id.
TEST_F(UploadWorkerTest, FailedAnswersLeaveTheFailureTextAndReseedTheQueuedId) {
  struct Case {
    const char* what;
    HttpResponse answer;
    const char* activity;  // expected activity line, or null
  } cases[] = {
      {"html page",
       HttpResponse::Text(200, "<html><body>Service unavailable</body></html>", "text/html"),
       nullptr},
      {"refused", HttpResponse::Xml(200, "<Idc><result>Upload refused</result></Idc>"),
       "Update [7][MyGame] to idc failed: Upload refused"},
      {"id 0",
       HttpResponse::Xml(200,
                         "<Idc><result>Ok</result><Packages><Package ID=\"0\"/>"
                         "</Packages></Idc>"),
       nullptr},
      {"server error", HttpResponse::Text(500, "Internal error"), nullptr},
      {"cut mid-body",
       [] {
         // This answer alone carries a valid Ok with ID 30001, but the connection is cut after 30
         // body bytes, so the worker gets a truncated body.
         HttpResponse cut = HttpResponse::Xml(
             200,
             "<Idc><result>Ok</result><Packages><Package ID=\"30001\" Name=\"MyGame\"/>"
             "</Packages></Idc>");
         cut.abort_after_body_bytes = 30;
         return cut;
       }(),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same raw peer serves every case; only its answer changes.
    AnswerUploadsWith(c.answer);
    server().QueueUpload(kLocalId);
    EXPECT_EQ(server().upload_worker().ProcessUpload(kLocalId), 0);
    ExpectFolderRestored();
    EXPECT_TRUE(server().upload_worker().UploadQueue().empty());
    EXPECT_EQ(CGameServerTestPeer::UploadStatus(server())[kLocalId],
              (std::pair<std::string, std::string>{"", kUploadFailedText}));
    // Only the refused case has a result text, and the activity line quotes it.
    if (c.activity != nullptr) {
      EXPECT_NE(ReadLogFiles(dir_.path()).find(c.activity), std::string::npos);
    }
    // Seeded again under its own id from the torrent just made.
    EXPECT_EQ(CGameServerTestPeer::Torrents(server(), 0).count(kLocalId), 1u);
  }
  EXPECT_TRUE(channel_.succeeded().empty());
  PackageRecord none;
  // The cut answer's id never became a package record.
  EXPECT_EQ(packages_.GetPackage(30001, none), 0);
}

TEST_F(UploadWorkerTest, RefusedAccountFailsTheUploadAtTheStandin) {
  Json::Value switches;
  switches["refuse_account"] = true;
  PointCloudAt(standin_->port());
  // The failure switches are set through the test API like a test operator would.
  ASSERT_FALSE(HttpPostJson("https://s1.vaz.test/standin/failures",
                            Json::writeString(Json::StreamWriterBuilder(), switches))
                   .body.empty());
  server().QueueUpload(kLocalId);
  EXPECT_EQ(server().upload_worker().ProcessUpload(kLocalId), 0);
  ExpectFolderRestored();
  EXPECT_EQ(CGameServerTestPeer::UploadStatus(server())[kLocalId].second, kUploadFailedText);
  EXPECT_EQ(TestApi("/standin/uploads").size(), 0u);
}

// The worker waits for the first game list, puts back what a stopped upload left parked, and
// builds and uploads a game queued twice twice.
TEST_F(UploadWorkerTest, WorkerTakesTheQueueInOrderOnceAGameListArrived) {
  // Moves steamapps into the parking folder by hand, as an upload that was stopped part-way would
  // leave it.
  fs::create_directories(Game() / "__QX_TORRENT__");
  fs::rename(Game() / "steamapps", Game() / "__QX_TORRENT__" / "steamapps");
  WorkerJob job;
  // Run keeps working while the job is busy; storing kJobFree below is what lets it return so the
  // join can finish.
  job.state.store(kJobBusy);
  std::thread worker([&] { server().upload_worker().Run(job); });

  // The worker restores steamapps on start, before any queue entry and before any game list.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(Game() / "steamapps"); }));
  server().QueueUpload(kLocalId);
  server().QueueUpload(kLocalId);
  // Nothing is processed until the game list has arrived, so both queue entries are still waiting
  // here.
  CGameServerTestPeer::SetGameListReceived(server(), true);
  EXPECT_TRUE(WaitFor([&] { return server().upload_worker().UploadQueue().empty(); }));
  job.state.store(kJobFree);
  worker.join();

  const Json::Value uploads = TestApi("/standin/uploads");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["local_id"].asInt(), kLocalId);
  EXPECT_EQ(uploads[1]["local_id"].asInt(), kLocalId);
  // The two uploads of the same game get two different cloud ids.
  EXPECT_NE(uploads[0]["cloud_id"].asInt(), uploads[1]["cloud_id"].asInt());
  EXPECT_EQ(channel_.succeeded().size(), 2u);
  ExpectFolderRestored();
}

// The operator's script runs in the game folder before the folder is measured; once a torrent
// of the folder lists it (the first upload made one), it came with the content and is left
// alone. A torrent that cannot be read runs nothing either.
TEST_F(UploadWorkerTest, PreUpdateScriptRunsOnlyWhenNoTorrentListsIt) {
  // The script appends to ran.txt, so each run can be detected.
  WriteFile(Game() / "PreUpdate.sh", "echo ran >> ran.txt\n");
  server().QueueUpload(kLocalId);
  // The first upload has no torrent of the folder yet, so the script runs.
  ASSERT_EQ(server().upload_worker().ProcessUpload(kLocalId), 1);
  EXPECT_EQ(ReadFile(Game() / "ran.txt"), "ran\n");

  fs::remove(Game() / "ran.txt");
  // QxPkg.torrent from the first upload lists PreUpdate.sh, so the script is skipped and logged as
  // part of the game.
  server().QueueUpload(kLocalId);
  ASSERT_EQ(server().upload_worker().ProcessUpload(kLocalId), 1);
  EXPECT_FALSE(fs::exists(Game() / "ran.txt"));
  EXPECT_NE(ReadLogFiles(dir_.path()).find("PreUpdate.sh comes with the game in E:\\Local\\MyGame"),
            std::string::npos);

  // A torrent listing other files only: the script is the operator's.
  fs::remove(Game() / "QxPkg.torrent");
  // This torrent lists game.exe only, so PreUpdate.sh counts as the operator's and runs.
  WriteFile(Game() / "QxPkgNew.torrent",
            "d4:infod5:filesld6:lengthi1e4:pathl8:game.exeeee4:name6:MyGameee");
  server().QueueUpload(kLocalId);
  ASSERT_EQ(server().upload_worker().ProcessUpload(kLocalId), 1);
  EXPECT_EQ(ReadFile(Game() / "ran.txt"), "ran\n");

  fs::remove(Game() / "ran.txt");
  // The previous upload wrote QxPkg.torrent again, and it is removed so that only the unreadable
  // torrent remains.
  fs::remove(Game() / "QxPkg.torrent");
  WriteFile(Game() / "QxPkgNew.torrent", "not a torrent");
  server().QueueUpload(kLocalId);
  // The upload still succeeds; only the script is held back.
  ASSERT_EQ(server().upload_worker().ProcessUpload(kLocalId), 1);
  EXPECT_FALSE(fs::exists(Game() / "ran.txt"));
}

// A folder that does not map to the host is never built or sent; nothing outside is touched.
TEST_F(UploadWorkerTest, UnmappableFoldersFailWithoutTouchingAnything) {
  // A dot-dot escape, an unmapped drive, a network share and an empty path: none of them resolves
  // to a folder under a mapped drive.
  const char* paths[] = {"E:\\Local\\..\\..\\outside", "Q:\\Unmapped\\Game", "\\\\nas\\share\\Game",
                         ""};
  int id = 100;
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    PackageEdit game;
    // Ids start at 101, above the fixture's game.
    game.id = ++id;
    game.name = "Bad";
    game.local_path = path;
    ASSERT_EQ(packages_.AddLocalPackage(game), 1);
    server().QueueUpload(id);
    // Each upload returns 0, leaves the queue empty and sets the failure text, with no request
    // sent.
    EXPECT_EQ(server().upload_worker().ProcessUpload(id), 0);
    EXPECT_TRUE(server().upload_worker().UploadQueue().empty());
    EXPECT_EQ(CGameServerTestPeer::UploadStatus(server())[id].second, kUploadFailedText);
  }
  EXPECT_EQ(TestApi("/standin/uploads").size(), 0u);
  EXPECT_EQ(ReadFile(dir_ / "outside.txt"), "untouched");
  // dot-dot path would resolve here if it were followed, so nothing may be created at this path.
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
}

// A program started from the game's drive is ended before the torrent is built, unless the
// drive is C:, which is never released.
TEST_F(UploadWorkerTest, ProgramsOnTheGamesDriveEndUnlessItIsDriveC) {
  // Drive C is mapped to dir_/cdrive for the second case.
  WritePrivateProfileString(kSectionDriveMap, "C", (dir_ / "cdrive").string(), ZizaVirazeIniPath());
  // The drive E case first: the drive C case moves the game to C for the rest of the test.
  struct Case {
    const char* drive_folder;  // below dir_
    const char* game_path;
    bool ended;
  } cases[] = {
      {"games", kLocalPath, true},
      {"cdrive", "C:\\Local\\MyGame", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game_path);
    const fs::path drive = dir_ / c.drive_folder;
    // Only the C case moves the game: it copies the folder and edits the record's path to
    // C:\Local\MyGame.
    if (c.drive_folder != std::string("games")) {
      fs::create_directories(drive / "Local");
      fs::copy(Game(), drive / "Local" / "MyGame", fs::copy_options::recursive);
      PackageRecord record;
      ASSERT_EQ(packages_.GetPackage(kLocalId, record), 1);
      PackageEdit edit;
      edit.id = kLocalId;
      edit.name = record.name;
      edit.class_name = record.class_name;
      edit.local_path = c.game_path;
      edit.run_exe = record.run_exe;
      edit.favorite = record.favorite;
      ASSERT_EQ(packages_.EditPackage(edit), 1);
    }
    fs::create_directories(drive / "Tools");
    // Copying the sleep binary into the drive folder makes a process whose executable lives on
    // that drive.
    fs::copy_file("/bin/sleep", drive / "Tools" / "sleeper", fs::copy_options::overwrite_existing);
    const SpawnResult sleeper = SpawnArgv({(drive / "Tools" / "sleeper").string(), "60"}, {});
    ASSERT_TRUE(sleeper.started);

    server().QueueUpload(kLocalId);
    EXPECT_EQ(server().upload_worker().ProcessUpload(kLocalId), 1);
    int status = 0;
    if (c.ended) {
      // The ended process must become reapable without blocking within WaitFor's limit.
      EXPECT_TRUE(WaitFor([&] { return waitpid(sleeper.pid, &status, WNOHANG) == sleeper.pid; }));
    } else {
      // A WNOHANG result of 0 means the process is still running.
      EXPECT_EQ(waitpid(sleeper.pid, &status, WNOHANG), 0);  // still running
      // Killed and reaped here, so no sleeper outlives the test.
      kill(sleeper.pid, SIGKILL);
      waitpid(sleeper.pid, &status, 0);
    }
  }
}

// The stand-in takes only the café's own form: the same torrent in another form is refused.
TEST_F(UploadWorkerTest, StandinRefusesFormsThatAreNotTheCafes) {
  WriteFile(dir_ / "t.torrent", "d4:infod4:name1:x6:lengthi1eee");
  struct Case {
    const char* what;
    // In each case, only one thing differs from the worker's own form: user agent, field order,
    // SizeK format, or BtFile sent as text.
    std::vector<std::pair<std::string, std::string>> fields;  // "@" value: a file
    const char* user_agent;
  } cases[] = {
      {"other user agent",
       {{"SizeK", "1"}, {"Sha1Hash", "a"}, {"Submit", "Submit"}, {"BtFile", "@"}},
       "curl/7.88"},
      {"parts out of order",
       {{"Sha1Hash", "a"}, {"SizeK", "1"}, {"Submit", "Submit"}, {"BtFile", "@"}},
       kUploadUserAgent},
      {"size not decimal",
       {{"SizeK", "1k"}, {"Sha1Hash", "a"}, {"Submit", "Submit"}, {"BtFile", "@"}},
       kUploadUserAgent},
      {"file as text",
       {{"SizeK", "1"}, {"Sha1Hash", "a"}, {"Submit", "Submit"}, {"BtFile", "x"}},
       kUploadUserAgent},
  };
  PointCloudAt(standin_->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GenericHTTPClient client(0);
    for (const auto& [name, value] : c.fields) {
      if (value == "@") {
        // The third argument sends the field as a file part.
        client.AddFormField(name, (dir_ / "t.torrent").string(), true);
      } else {
        client.AddFormField(name, value);
      }
    }
    // Send returns 1 because the transport worked; the refusal is in the body.
    ASSERT_EQ(client.Send(nullptr, "https://s1.vaz.test/api/gamelist.php?type=upload-bt&id=7",
                          "cafe1", "secret", kHttpRequestPostMultipart, c.user_agent),
              1);
    const UploadAnswer answer = ParseUploadAnswer(client.ResponseBody());
    EXPECT_FALSE(answer.succeeded);
    // rfind at position 0 is a prefix test: the result text must begin with "Malformed upload".
    EXPECT_EQ(answer.result_text.rfind("Malformed upload", 0), 0u) << answer.result_text;
  }
}

// ---- the control commands and the changed-game report ----

TEST_F(UploadWorkerTest, ControlCommandsQueueAskAndStartTheFullReport) {
  // The report tasks must be installed before command 6 can run them.
  CServerReports reports(server());
  reports.InstallTaskBodies();
  CControlCommands commands;
  RegisterReportCommands(commands, server());

  // The query command returns 1 only for a queued id, and the queue command returns 1 on queuing.
  EXPECT_EQ(commands.Handle(kCmdIsQueuedForUpload, 0, kLocalId), 0);
  EXPECT_EQ(commands.Handle(kCmdQueueUpload, 0, kLocalId), 1);
  EXPECT_EQ(commands.Handle(kCmdIsQueuedForUpload, 0, kLocalId), 1);
  EXPECT_EQ(commands.Handle(kCmdIsQueuedForUpload, 0, kLocalId + 1), 0);
  // The queue holds exactly the one queued id.
  EXPECT_EQ(server().upload_worker().UploadQueue(), std::vector<int>{kLocalId});

  // Command 6 runs the report as task 106; without the older databases it ends at once.
  EXPECT_EQ(commands.Handle(kCmdReportAllLocalData), 1);
  // The report runs on its own task, so the test polls the log for its outcome.
  EXPECT_TRUE(WaitFor([&] {
    return ReadLogFiles(dir_.path()).find("[report cloud failed] data\\package.db not found") !=
           std::string::npos;
  }));
  UnregisterReportCommands(commands);
  // After unregistering, the queue command is no longer known.
  EXPECT_FALSE(commands.IsRegistered(kCmdQueueUpload));
}

// Command 6 with the older installation's files: every game reaches the stand-in, which takes
// only compact bodies with one game in the right list.
TEST_F(UploadWorkerTest, FullReportThroughCommandSixIsTakenByTheStandin) {
  {
    // The older databases are written and closed inside this block before the report reads them.
    CppSQLite3DB db;
    db.Open((dir_ / "Data" / kOldUpdateDbFile).string());
    db.Execute(kOldUpdateTableSchema);
    // One update row for game 10002, so that game appears in the report as downloaded.
    db.Execute("INSERT INTO table_update VALUES (10002, 1, 2, 2, 0, 0, 1, NULL, 5, 9, NULL)");
    db.Close();
    db.Open((dir_ / "Data" / kOldPackageDbFile).string());
    db.Execute(kOldPackageTableSchema);
    InsertPackageRows(db, {PackageRow(7, "MyGame")
                               .Class("Local")
                               .SizeK(8)
                               .RunExe("game.exe")
                               .LocalVersion(1)
                               .LocalUpdateDate(5)
                               .LocalPath("E:\\Local\\MyGame")
                               .AutoUpdate(0)
                               .MatchOnly(0)
                               .Favorite(1),
                           PackageRow(10002, "Doom")
                               .Class("Shooter")
                               .SizeK(0)
                               .RunExe("doom.exe")
                               .LocalVersion(0)
                               .LocalUpdateDate(0)
                               .LocalPath("E:\\Shooter\\Doom")
                               .AutoUpdate(1)
                               .MatchOnly(0)
                               .Favorite(0)});
  }
  // This file becomes the local game's icon in the report, sent as a base64 data URI of its bytes.
  WriteFile(Game() / "MenuLoader.png", "PNG");
  CServerReports reports(server());
  reports.InstallTaskBodies();
  CControlCommands commands;
  RegisterReportCommands(commands, server());
  EXPECT_EQ(commands.Handle(kCmdReportAllLocalData), 1);
  EXPECT_TRUE(WaitFor([&] {
    return ReadLogFiles(dir_.path()).find("[report cloud] update all local data to cloud") !=
           std::string::npos;
  }));
  UnregisterReportCommands(commands);

  const Json::Value received = TestApi("/standin/reports");
  // One report per game: the first in the local list, the second in the downloaded list.
  ASSERT_EQ(received.size(), 2u) << received;
  EXPECT_EQ(received[0]["body"]["local"][0]["pkg_icon"].asString(), "data:image/png;base64,UE5H");
  EXPECT_EQ(received[1]["body"]["downloaded"][0]["pkg_id"].asInt(), 10002);
  // The downloaded game is also queued for update, and one notification went out.
  EXPECT_TRUE(updates_.IsQueued(10002));
  EXPECT_EQ(channel_.notifications(), 1);
  const std::string log = ReadLogFiles(dir_.path());
  EXPECT_NE(log.find("[report cloud succeed][7][MyGame] update local data to cloud"),
            std::string::npos);
  EXPECT_NE(log.find("[report cloud succeed][10002][Doom] update local data to cloud"),
            std::string::npos);
}

TEST_F(UploadWorkerTest, MarkUpdatedReportsTheGameToTheCloud) {
  CServerReports reports(server());
  // Installs the report as the changed-game hook for this call only.
  packages_.SetChangedGameReport(&reports);
  ASSERT_EQ(packages_.MarkUpdated(kLocalId), 1);
  // reports is a local destroyed at the end of the test, and packages_ lives longer, so the hook
  // is cleared first.
  packages_.SetChangedGameReport(nullptr);

  const Json::Value received = TestApi("/standin/reports");
  ASSERT_EQ(received.size(), 1u) << received;
  const Json::Value& body = received[0]["body"];
  EXPECT_EQ(body["type"].asString(), "game_info_changed");
  ASSERT_EQ(body["games"].size(), 1u);
  EXPECT_EQ(body["games"][0]["pkg_id"].asInt(), kLocalId);
  // 5000 + 3000 + 100000 = 108000 bytes; 108000 / 1024 = 105.5, stored as 105, because outside an
  // upload steamapps is not parked.
  EXPECT_EQ(body["games"][0]["pkg_size_k"].asInt(), 105);  // steamapps is part of the folder
  EXPECT_EQ(channel_.notifications(), 1);
}

}  // namespace
}  // namespace corvane
