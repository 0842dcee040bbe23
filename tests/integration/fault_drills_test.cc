// Fault drills on the game server as real processes (the installed program copy against the
// cloud stand-in, loopback only): hard kills at the worst moments (a list import, a download, an
// upload), a game drive that fills up, and a cloud that answers nothing, answers with a wrong
// digest, shows a certificate of another CA or drops its relay. After each the databases must be
// sound and the service must go on by itself.
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstring>
#include <optional>

#include "host/control_commands.h"
#include "integration/game_server_fixture.h"
#include "platform/ini_file.h"
#include "standin/core/certificates.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

constexpr int kBigGame = 10090;
constexpr int kListOnlyFirst = 30001;
constexpr auto kDeadline = std::chrono::seconds(300);
constexpr char kRelayLogin[] = "Wss client login succeed";

class FaultDrillTest : public testing::GameServerProcessTest {
 protected:
  void TearDown() override {
    GameServerProcessTest::TearDown();
    // Lazily, so that a file still open cannot keep the test's own mount behind.
    if (mounted_) umount2(games_.c_str(), MNT_DETACH);
  }

  // "ok" when SQLite finds the copy's database sound, else what it found.
  std::string IntegrityCheck(const char* file) {
    sqlite3* db = nullptr;
    std::string result = "<cannot open>";
    if (sqlite3_open_v2((dir_ / "Data" / file).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
        SQLITE_OK) {
      // The service may be writing when the check runs (the import is a long transaction under
      // the sanitizers): wait for its lock, and show any error beside the result.
      sqlite3_busy_timeout(db, 30'000);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
        result.clear();
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
          if (!result.empty()) result += "; ";
          result += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        if (rc != SQLITE_DONE) result += std::string("<") + sqlite3_errmsg(db) + ">";
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
  }

  void KillService() {
    PowerOff();
    // The next service is reached on a connection of its own.
    if (control_) control_->Stop();
    control_.reset();
  }

  bool IsCurrent(int id) {
    const Json::Value game = standin_.Game(id);
    const auto catalogue = databases_.Catalogue();
    auto it = catalogue.find(id);
    return !game.isNull() && it != catalogue.end() &&
           it->second.local_version == game["version"].asInt();
  }

  std::optional<testing::QueueRow> QueueEntry(int id) {
    const auto queue = databases_.Queue();
    auto it = queue.find(id);
    if (it == queue.end()) return std::nullopt;
    return it->second;
  }

  // The relay connection the café's server is logged in on (0: none).
  uint64_t ServerConnection() {
    const Json::Value state = standin_.Api("/standin/state");
    for (const Json::Value& peer : state["relay"]) {
      if (peer["role"].asString() == "server") return peer["id"].asUInt64();
    }
    return 0;
  }
  bool RelayConnected() { return ServerConnection() != 0; }

  // The channel starts on the first cycle that finds the client menu installed: once the menu
  // is in, a refresh runs that cycle at once.
  void StartChannel() {
    ASSERT_TRUE(WaitForLog("[10001][Lumora] Quick Update success", 1, kDeadline)) << Log();
    ASSERT_TRUE(Refresh());
    ASSERT_TRUE(WaitForLog(kRelayLogin, 1, std::chrono::seconds(180))) << Log();
    ASSERT_TRUE(WaitFor([&] { return RelayConnected(); }, std::chrono::seconds(60)));
  }

  bool Refresh() { return Control() != nullptr && Control()->Request(kCmdRefresh) == 1; }

  // A console command through the relay; the answers the stand-in saw.
  Json::Value ConsoleCommand(const std::string& action, const std::string& data) {
    return standin_.Api("/standin/command", R"({"action":")" + action + R"(","data":)" + data +
                                                R"(,"answers":1,"timeout_ms":20000})");
  }

  bool SetFailure(const std::string& name, bool on) {
    const Json::Value answer =
        standin_.Api("/standin/failures", "{\"" + name + "\": " + (on ? "true" : "false") + "}");
    return answer[name].asBool() == on;
  }

  bool mounted_ = false;
};

TEST_F(FaultDrillTest, HardKillsDuringTheListImportAndADownloadLeaveSoundDatabasesAndResume) {
  // A list of 5000 packages beside the games makes the import long enough to land a kill in;
  // one big game from a seeder held at 3 MiB/s makes the download long enough.
  StartStandin({"--big-game", "48", "--seed-kb", "3072", "--list-only", "5000"});
  PointCopyAtStandin();
  Install();

  // The import starts right after this line.
  ASSERT_TRUE(WaitForLog("Game list xml downloaded")) << Log();
  KillService();
  EXPECT_EQ(IntegrityCheck("PackageCloud.db"), "ok");
  EXPECT_EQ(IntegrityCheck("UpdateCloud.db"), "ok");

  Install();
  testing::QueueRow at_kill;
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto row = QueueEntry(kBigGame);
        if (!row || row->status != 1 || row->total_k <= 0) return false;
        at_kill = *row;
        return at_kill.transferred_k * 4 >= at_kill.total_k;
      },
      kDeadline))
      << Log();
  ASSERT_LT(at_kill.transferred_k, at_kill.total_k) << "the download ended before the kill";
  KillService();
  EXPECT_EQ(IntegrityCheck("PackageCloud.db"), "ok");
  EXPECT_EQ(IntegrityCheck("UpdateCloud.db"), "ok");
  // Left Downloading by the kill; the start makes every surviving entry Wait again.
  ASSERT_TRUE(QueueEntry(kBigGame));
  EXPECT_EQ(QueueEntry(kBigGame)->status, 1);

  const int64_t total = standin_.Game(kBigGame)["size_k"].asInt64() * 1024;
  const int64_t missing = total - at_kill.transferred_k * 1024;
  const size_t before_restart = Log().size();
  Install();
  ASSERT_TRUE(WaitFor([&] { return IsCurrent(kBigGame); }, kDeadline)) << Log();
  // Completed pieces are not fetched again: the engine reports what it downloaded after the
  // restart, at most the bytes missing at the kill (the queue's figure lags the disk a little).
  ASSERT_TRUE(WaitFor([&] { return FinishedBytes(kBigGame, before_restart) >= 0; })) << Log();
  EXPECT_LE(FinishedBytes(kBigGame, before_restart), missing + missing / 10);

  // The import the first kill cut short was done again in full.
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto catalogue = databases_.Catalogue();
        return catalogue.count(kListOnlyFirst) == 1 && catalogue.count(kListOnlyFirst + 4999) == 1;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(IntegrityCheck("PackageCloud.db"), "ok");
  EXPECT_EQ(IntegrityCheck("UpdateCloud.db"), "ok");
}

TEST_F(FaultDrillTest, AFullGameDriveFailsOnlyTheGameThatDoesNotFitUntilSpaceReturns) {
  fs::create_directories(games_);
  if (mount("tmpfs", games_.c_str(), "tmpfs", 0, "size=24m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs as the game drive (needs root): "
                 << std::strerror(errno);
  }
  mounted_ = true;
  // The seeder held at 3 MiB/s: the small games are in long before the big one fills the drive.
  StartStandin({"--big-game", "48", "--seed-kb", "3072"});
  PointCopyAtStandin();
  Install();

  std::vector<int> others;
  const Json::Value state = standin_.Api("/standin/state");
  for (const Json::Value& g : state["games"]) {
    if (g["id"].asInt() != kBigGame) others.push_back(g["id"].asInt());
  }
  ASSERT_FALSE(others.empty());
  // The big game fails with the error of its download; the small ones complete beside it.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto row = QueueEntry(kBigGame);
        return row && row->status == 3;
      },
      kDeadline))
      << Log();
  EXPECT_FALSE(QueueEntry(kBigGame)->error.empty());
  for (int id : others) EXPECT_TRUE(WaitFor([&] { return IsCurrent(id); }, kDeadline)) << id;
  EXPECT_FALSE(IsCurrent(kBigGame));

  // Space returns; the console starts the game again, and it completes.
  ASSERT_EQ(mount("tmpfs", games_.c_str(), "tmpfs", MS_REMOUNT, "size=256m"), 0)
      << std::strerror(errno);
  StartChannel();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(ConsoleCommand("update_start", "{\"pkg_id\":[10090]}")["complete"].asBool());
  EXPECT_TRUE(WaitFor([&] { return IsCurrent(kBigGame); }, kDeadline)) << Log();
  for (int id : others) EXPECT_TRUE(IsCurrent(id)) << id;
}

TEST_F(FaultDrillTest, AHardKillDuringAnUploadLeavesSteamappsForTheNextStartToPutBack) {
  StartStandin();
  PointCopyAtStandin();
  Install();
  // Added once the first list is in (an import drops what the cloud's list does not name).
  ASSERT_TRUE(WaitForLog("[10001][Lumora] Quick Update success", 1, kDeadline)) << Log();

  // A game of the café's own with Steam's folder in it, added as the manager adds one. Its
  // operator's script runs while steamapps is parked for the torrent; it marks that moment and
  // waits, so the kill lands there.
  const fs::path game = games_ / "Local" / "MyGame";
  const fs::path marker = dir_ / "parked";
  WriteFile(game / "game.exe", std::string(5000, 'g'));
  WriteFile(game / "steamapps" / "appmanifest_1.acf", std::string(100000, 's'));
  WriteFile(game / "PreUpdate.sh", "touch '" + marker.string() + "'\nexec sleep 20\n");
  CServiceControlClient* control = Control();
  ASSERT_NE(control, nullptr);
  std::string ignored;
  ASSERT_EQ(control->RequestText(
                kKindTextIn, kCmdInsertPackage, 0,
                "7\tMyGame\t100\tE:\\Local\\MyGame\tgame.exe\t\tLocal\t\t\t0\t\t1\t3", &ignored),
            1);
  ASSERT_EQ(control->Request(kCmdQueueUpload, 0, 7), 1);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); }, kDeadline)) << Log();
  ASSERT_TRUE(fs::exists(game / "__QX_TORRENT__" / "steamapps" / "appmanifest_1.acf"));
  ASSERT_FALSE(fs::exists(game / "steamapps"));
  KillService();
  EXPECT_EQ(IntegrityCheck("PackageCloud.db"), "ok");
  EXPECT_EQ(IntegrityCheck("UpdateCloud.db"), "ok");
  fs::remove(game / "PreUpdate.sh");

  // The next start puts the folder back before anything else, and the queue starts empty.
  Install();
  EXPECT_TRUE(WaitForLog("was left parked by an upload that did not end")) << Log();
  EXPECT_EQ(fs::file_size(game / "steamapps" / "appmanifest_1.acf"), 100000u);
  EXPECT_FALSE(fs::exists(game / "__QX_TORRENT__" / "steamapps"));
  ASSERT_NE(Control(), nullptr);
  EXPECT_EQ(Control()->Request(kCmdIsQueuedForUpload, 0, 7), 0);
  EXPECT_EQ(IntegrityCheck("PackageCloud.db"), "ok");
  EXPECT_EQ(IntegrityCheck("UpdateCloud.db"), "ok");
}

TEST_F(FaultDrillTest, ACloudThatAnswersBadlyOrDropsItsRelayIsOutlived) {
  StartStandin();
  PointCopyAtStandin();
  Install();
  StartChannel();
  ASSERT_FALSE(HasFatalFailure());
  // From here on the service polls every 2 s by itself, once a list has carried the interval.
  Configure({{"interval_query_gamelist_secs", "2"}});
  const size_t first_lists = Count("Game list xml downloaded");
  ASSERT_TRUE(Refresh());
  ASSERT_TRUE(WaitForLog("Game list xml downloaded", first_lists + 1, std::chrono::seconds(90)))
      << Log();
  const int pid = ServicePid();

  // Answers without a body and answers whose digest does not match: the cycle fails and is
  // tried again, and the next good answer is taken.
  for (const char* failure : {"empty_answers", "wrong_md5"}) {
    SCOPED_TRACE(failure);
    const size_t failed = Count("Connected to the server failed");
    ASSERT_TRUE(SetFailure(failure, true));
    EXPECT_TRUE(WaitForLog("Connected to the server failed", failed + 1, std::chrono::seconds(90)))
        << Log();
    ASSERT_TRUE(SetFailure(failure, false));
    const size_t lists = Count("Game list xml downloaded");
    EXPECT_TRUE(WaitForLog("Game list xml downloaded", lists + 1, std::chrono::seconds(90)))
        << Log();
  }

  // The relay cut mid-command and then refused altogether: the service logs in again once it
  // is back, and answers the console.
  for (const char* failure : {"drop_mid_command", "drop_relay"}) {
    SCOPED_TRACE(failure);
    const uint64_t before = ServerConnection();
    const size_t logins = Count(kRelayLogin);
    ASSERT_TRUE(SetFailure(failure, true));
    ConsoleCommand("update_status", "{}");
    EXPECT_TRUE(WaitFor([&] { return ServerConnection() != before; }, std::chrono::seconds(30)));
    ASSERT_TRUE(SetFailure(failure, false));
    // A new login on a new connection.
    EXPECT_TRUE(WaitForLog(kRelayLogin, logins + 1, std::chrono::seconds(120))) << Log();
    uint64_t after = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          after = ServerConnection();
          return after != 0 && after != before;
        },
        std::chrono::seconds(60)));
    const Json::Value answer = ConsoleCommand("update_status", "{}");
    EXPECT_TRUE(answer["complete"].asBool()) << standin::JsonText(answer);
  }
  // A cloud whose certificate another CA signed: every new connection is refused (the cycle
  // stops with its text, the relay cannot log in again) until the right CA is trusted again.
  {
    SCOPED_TRACE("certificate of another CA");
    TempDir other_ca;
    std::string error;
    const auto other = standin::EnsureCertificates(other_ca.path(), standin_.domain(), &error);
    ASSERT_TRUE(other) << error;
    const fs::path ini = dir_ / "ZizaViraze.ini";
    const std::string trusted = GetPrivateProfileString("Cloud", "CaFile", "", ini);
    ASSERT_FALSE(trusted.empty());
    // What the cycle says when the cloud's TLS fails.
    constexpr char kNoSecureChannel[] =
        "Cannot connect to the server, please check if TLS 1.2 is enabled at local.";
    const size_t failed = Count(kNoSecureChannel);
    const size_t refused = Count("Wss TLS handshake failed");
    const size_t logins = Count(kRelayLogin);
    ASSERT_TRUE(WritePrivateProfileString("Cloud", "CaFile", other->ca_cert.string(), ini));
    // The logged-in relay connection is cut so that the channel has to connect anew.
    const uint64_t before = ServerConnection();
    ASSERT_TRUE(SetFailure("drop_mid_command", true));
    ConsoleCommand("update_status", "{}");
    EXPECT_TRUE(WaitFor([&] { return ServerConnection() != before; }, std::chrono::seconds(30)));
    ASSERT_TRUE(SetFailure("drop_mid_command", false));
    EXPECT_TRUE(WaitForLog(kNoSecureChannel, failed + 1, std::chrono::seconds(90))) << Log();
    EXPECT_TRUE(WaitForLog("Wss TLS handshake failed", refused + 1, std::chrono::seconds(180)))
        << Log();
    EXPECT_EQ(Count(kRelayLogin), logins);

    // The relay comes back by itself; the cycle, like after a refused account, waits for the
    // operator's refresh once the secure channel failed (the text tells what to check).
    ASSERT_TRUE(WritePrivateProfileString("Cloud", "CaFile", trusted, ini));
    const size_t lists = Count("Game list xml downloaded");
    ASSERT_TRUE(Refresh());
    EXPECT_TRUE(WaitForLog("Game list xml downloaded", lists + 1, std::chrono::seconds(90)))
        << Log();
    EXPECT_TRUE(WaitForLog(kRelayLogin, logins + 1, std::chrono::seconds(180))) << Log();
    EXPECT_TRUE(WaitFor([&] { return RelayConnected(); }, std::chrono::seconds(60)));
  }

  EXPECT_EQ(ServicePid(), pid);
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(IntegrityCheck("PackageCloud.db"), "ok");
  EXPECT_EQ(IntegrityCheck("UpdateCloud.db"), "ok");
}

}  // namespace
}  // namespace corvane
