#include "distribution/seeding.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "distribution/local_seeders.h"
#include "distribution/tracker_table.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "seeding_fixture.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testing::CloudGame;
using testing::SeedingFixture;
using testing::WaitFor;
using testing::WriteFile;

// A copy of this test program placed under a mapped drive plays the game launcher that must be
// shut down through its own switch: started with kLauncherEnv set it waits for a signal; run
// with "-shutdown" it ends every process started from its own file with SIGTERM and exits.
constexpr char kLauncherEnv[] = "CORVANE_TEST_PLAYS_LAUNCHER";
// Set as well: its "-shutdown" never returns.
constexpr char kLauncherHangsEnv[] = "CORVANE_TEST_LAUNCHER_HANGS";

[[maybe_unused]] const bool kPlaysLauncher = [] {
  if (std::getenv(kLauncherEnv) == nullptr) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (cmdline.find(std::string("\0-shutdown\0", 11)) == std::string::npos ||
      std::getenv(kLauncherHangsEnv) != nullptr) {
    for (;;) pause();
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const ProcessEntry& p : ListProcesses()) {
    if (p.executable == self && p.pid != getpid()) kill(p.pid, SIGTERM);
  }
  _exit(0);
}();

// ---- the texts, with figures the engine cannot be made to report ----

BtTorrentStatus Status(int32_t down, int32_t up, int connected, int known, const char* tracker = "",
                       int hash_error = 0) {
  BtTorrentStatus s{};
  s.download_rate = down;
  s.upload_rate = up;
  s.peers_connected = connected;
  s.peers_known = known;
  std::snprintf(s.tracker, sizeof(s.tracker), "%s", tracker);
  s.hash_error = hash_error;
  return s;
}

TEST(SeedingTextTest, StatusLineSumsInstances) {
  struct Case {
    std::vector<BtTorrentStatus> statuses;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{Status(0, 0, 0, 0)}, "down 0.0 KB/s up: 0.0 KB/s Peers 0/0 Tracker "},
      // Main instance and two extra instances at 100 and 300 KB/s: all three summed, rates in
      // units of 1000 bytes, connected peers before known peers, the main instance's tracker.
      {{Status(0, 5000, 1, 4, "OK"), Status(100000, 250, 2, 5, "extra"),
        Status(300000, 0, 3, 6, "other")},
       "down 400.0 KB/s up: 5.2 KB/s Peers 6/15 Tracker OK"},
      {{Status(1234, 0, 0, 0, "Error: disk full")},
       "down 1.2 KB/s up: 0.0 KB/s Peers 0/0 Tracker Error: disk full"},
      // A hash error in any instance replaces the whole text.
      {{Status(100000, 0, 1, 1), Status(0, 0, 0, 0, "", 1)}, "hash_error"},
      {{Status(0, 0, 0, 0, "", 1)}, "hash_error"},
  };
  for (const Case& c : cases) EXPECT_EQ(SeedingStatusLine(c.statuses), c.text);
}

TEST(SeedingTextTest, EngineTotalsSwitchToMegabytesAbove1024K) {
  struct Case {
    std::vector<EngineTotals> instances;
    std::string text;
  } cases[] = {
      {{{2048.0f * 1024, 0, 0, 0}}, "D:2.0M/U:0.0K Peers 0/0"},
      {{{1024.0f * 1024, 1025.0f * 1024, 1, 2}}, "D:1024.0K/U:1.0M Peers 1/2"},
      {{{100.0f * 1024, 512, 3, 7}, {300.0f * 1024, 512, 4, 8}}, "D:400.0K/U:1.0K Peers 7/15"},
      {{{700.0f * 1024, 0, 0, 0}, {700.0f * 1024, 0, 0, 0}}, "D:1.4M/U:0.0K Peers 0/0"},
      {{}, "D:0.0K/U:0.0K Peers 0/0"},
  };
  for (const Case& c : cases) EXPECT_EQ(EngineTotalsLine(c.instances), c.text);
}

TEST(SeedingTextTest, PeerLineFormat) {
  BtPeerRecord peer{};
  std::snprintf(peer.address, sizeof(peer.address), "10.0.0.5:6881");
  peer.download_rate = 2048;
  peer.upload_rate = 512;
  peer.progress = 0.5;
  peer.flags = 3;
  peer.total_downloaded = 10240;
  EXPECT_EQ(PeerLineText(2, peer), "[2]10.0.0.5:6881|2.0K|0.5K|50.0|3|10.0K");
}

// ---- the operations on real engine instances ----

class SeedingTest : public SeedingFixture {};

TEST_F(SeedingTest, ResumeSeedsEveryInstanceAndStopShowsStopped) {
  OpenEngines(2);
  MakeGame(10001);
  Import({CloudGame(10001, 1, 1)});

  EXPECT_EQ(server_->ResumeSeeding(10001), 1);
  EXPECT_EQ(InstancesHolding(10001), (std::vector<int>{0, 1, 2}));
  for (int i = 0; i <= 2; ++i) {
    const TorrentEntry entry = CGameServerTestPeer::Torrents(*server_, i).at(10001);
    EXPECT_GE(entry.handle, 0);
    EXPECT_EQ(entry.mode, kTorrentSeeding);
    EXPECT_EQ(entry.seed_start, 0);
    EXPECT_TRUE(entry.text.empty());
  }
  EXPECT_TRUE(WaitFor([&] {
    return server_->SeedingStatusText(10001).rfind("down 0.0 KB/s up: 0.0 KB/s Peers 0/0 Tracker ",
                                                   0) == 0;
  })) << server_->SeedingStatusText(10001);
  EXPECT_NE(LogText().find("Seeding has been resumed for [10001][Game10001]."), std::string::npos);

  EXPECT_EQ(server_->StopSeeding(10001), 1);
  EXPECT_TRUE(InstancesHolding(10001).empty());
  EXPECT_TRUE(server_->IsSeedingStopped(10001));
  EXPECT_EQ(server_->SeedingStatusText(10001), "Seeding Stopped");
  EXPECT_NE(LogText().find("Seeding has been stopped for [10001][Game10001]."), std::string::npos);

  // Removing torrents leaves the stopped set alone; resuming empties it.
  server_->RemoveTorrents({10001}, 0);
  EXPECT_TRUE(server_->IsSeedingStopped(10001));
  server_->ResumeSeeding(10001);
  EXPECT_FALSE(server_->IsSeedingStopped(10001));
  EXPECT_EQ(InstancesHolding(10001), (std::vector<int>{0, 1, 2}));
}

TEST_F(SeedingTest, ResumeWithoutTorrentFileLeavesNoEntryAndUnstops) {
  OpenEngines(1);
  MakeGame(10002, /*torrent=*/false);
  Import({CloudGame(10002, 1, 1)});
  server_->StopSeeding(10002);
  ASSERT_TRUE(server_->IsSeedingStopped(10002));

  EXPECT_EQ(server_->ResumeSeeding(10002), 1);
  EXPECT_TRUE(InstancesHolding(10002).empty());
  EXPECT_FALSE(server_->IsSeedingStopped(10002));
  EXPECT_EQ(server_->SeedingStatusText(10002), "");
  // The operator is not told it seeds.
  EXPECT_EQ(LogText().find("Seeding has been resumed for [10002]"), std::string::npos);
  EXPECT_NE(LogText().find("Seeding cannot be resumed for [10002][Game10002]"), std::string::npos);
}

// A finished update whose new torrent was never renamed (the process ended in between) is
// repaired when the game is seeded; a download under way or a game not yet current is not.
TEST_F(SeedingTest, ResumeInstallsTheNewTorrentOfAFinishedUpdate) {
  OpenEngines(0);
  struct Case {
    int id;
    int version, local_version;
    bool downloading;
    bool repaired;
  };
  const Case cases[] = {
      {10011, 2, 2, false, true},
      {10012, 2, 1, false, false},  // the update has not finished
      {10013, 2, 2, true, false},   // a new download of it runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path folder = MakeGame(c.id);
    fs::rename(folder / kInstalledTorrentFile, folder / kNewTorrentFile);
    Import({CloudGame(c.id, c.version, c.local_version)});
    if (c.downloading) {
      int count = 0;
      int id = 0, method = 0;
      ASSERT_EQ(updates_.QueueUpdates({c.id}, 0, 1, count), 1);
      ASSERT_EQ(updates_.PickNextUpdate(10, id, method), 1);
    }
    server_->ResumeSeeding(c.id);
    EXPECT_EQ(fs::exists(folder / kInstalledTorrentFile), c.repaired);
    EXPECT_EQ(fs::exists(folder / kNewTorrentFile), !c.repaired);
    EXPECT_EQ(InstancesHolding(c.id).size(), c.repaired ? 1u : 0u);
    const std::string line = "[" + std::to_string(c.id) + "][Game" + std::to_string(c.id) +
                             "] The torrent of its finished update was not installed";
    EXPECT_EQ(LogText().find(line) != std::string::npos, c.repaired);
  }
}

TEST_F(SeedingTest, MatchOnlyPackageIsNeverSeeded) {
  OpenEngines(1);
  MakeGame(10003);
  auto game = CloudGame(10003, 1, 1);
  game["MatchOnly"] = "1";
  Import({game});
  server_->StopSeeding(10003);

  EXPECT_EQ(server_->ResumeSeeding(10003), 1);
  EXPECT_TRUE(InstancesHolding(10003).empty());
  EXPECT_TRUE(server_->IsSeedingStopped(10003));  // nothing at all was done
}

TEST_F(SeedingTest, HashErrorInTheFilesShowsHashError) {
  OpenEngines(2);
  const fs::path folder = MakeGame(10004);
  Import({CloudGame(10004, 1, 1)});
  WriteFile(folder / "data" / "readme.txt", "READ ME\r\n");  // same size, other bytes

  server_->ResumeSeeding(10004);
  ASSERT_EQ(InstancesHolding(10004).size(), 3u);
  EXPECT_TRUE(WaitFor([&] { return server_->SeedingStatusText(10004) == "hash_error"; }))
      << server_->SeedingStatusText(10004);
}

// Which removals keep the resume data: the main instance follows the flag, purging always
// saves it.
TEST_F(SeedingTest, RemoveAndPurgeDropEveryInstanceAndSaveResumeDataAsFlagged) {
  OpenEngines(2);
  const fs::path folder = MakeGame(10005);
  const fs::path resume = folder / "Game10005.Qxresume";
  Import({CloudGame(10005, 1, 1)});
  struct Case {
    const char* name;
    std::function<void()> drop;
    bool resume_saved;
  } cases[] = {
      {"remove flag 0", [&] { server_->RemoveTorrents({10005}, 0); }, false},
      {"remove flag 1", [&] { server_->RemoveTorrents({10005}, 1); }, true},
      {"purge", [&] { server_->PurgeTorrents({10005}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(resume);
    server_->ResumeSeeding(10005);
    ASSERT_EQ(InstancesHolding(10005).size(), 3u);
    // Every instance writes resume data once its check is done; let those writes settle first
    // and start the removal from none.
    ASSERT_TRUE(WaitFor([&] { return EveryInstanceFinished(10005) && fs::exists(resume); }));
    ASSERT_TRUE(WaitFor([&] {
      fs::remove(resume);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return !fs::exists(resume);
    }));
    c.drop();
    EXPECT_TRUE(InstancesHolding(10005).empty());
    EXPECT_EQ(fs::exists(resume), c.resume_saved);
    EXPECT_FALSE(server_->IsSeedingStopped(10005));
  }
}

TEST_F(SeedingTest, PeerQueriesOutsideTheInstancesAnswerBlank) {
  OpenEngines(2);
  MakeGame(10006);
  Import({CloudGame(10006, 1, 1)});
  server_->ResumeSeeding(10006);
  EXPECT_EQ(server_->InstanceCount(), 3);

  struct Case {
    int package_id, instance;
  } cases[] = {{10006, -1}, {10006, 3}, {10006, 100}, {99999, 0}, {99999, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(server_->PeerLine(c.package_id, 0, c.instance), " | | | | | |")
        << c.package_id << " " << c.instance;
    EXPECT_EQ(server_->PeerCount(c.package_id, c.instance), 0);
  }

  CGameServerTestPeer::SetBusy(*server_, true);
  EXPECT_EQ(server_->PeerLine(10006, 0, 0), " | | | | | |");
  EXPECT_EQ(server_->InstanceCount(), 0);
  EXPECT_EQ(server_->SeedingStatusText(10006), "");
  EXPECT_EQ(server_->EngineTotalsText(), "D:0.0KB/U:0.0KB");
}

// A real peer on loopback fetches the game from the main instance: its figures reach the
// peer count and the peer line of instance 0, and the totals.
TEST_F(SeedingTest, RealPeerShowsInPeerLineAndTotals) {
  OpenEngines(1);
  const fs::path folder = MakeGame(10007);
  Import({CloudGame(10007, 1, 1)});
  server_->ResumeSeeding(10007);
  int port = 0;
  CGameServerTestPeer::WithEngines(
      *server_, [&](CEngineInstance* main, auto&) { port = main->ListenPort(); });
  ASSERT_GT(port, 0);
  EXPECT_EQ(server_->EngineTotalsText(), "D:0.0K/U:0.0K Peers 0/0");

  // The client fetches slowly, so that the peer stays connected for seconds whatever the load
  // of the machine (at full speed the transfer can begin and end between two looks).
  BtSettings slow = engine_test::Instance::DefaultSettings();
  slow.max_download_speed_kb = 256;
  engine_test::Instance client({}, "127.0.0.1:" + std::to_string(port), slow);
  const fs::path copy = tmp_ / "client" / "Game10007";
  fs::create_directories(copy);
  ASSERT_GE(client.Add(folder / "QxPkg.torrent", copy, 10007, false), 0);

  // Once the game is complete on both sides the seeds part: take the line while the peer is
  // connected.
  std::string line, totals;
  ASSERT_TRUE(WaitFor([&] {
    line = server_->PeerCount(10007, 0) >= 1 ? server_->PeerLine(10007, 0, 0) : "";
    totals = server_->EngineTotalsText();
    return line.rfind("[0]127.0.0.1:", 0) == 0 && totals.find(" Peers 0/") == std::string::npos;
  })) << line
      << " / " << totals;
  EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 5) << line;
  EXPECT_EQ(server_->PeerCount(10007, 1), 0);  // the extra instance has no peer
  EXPECT_EQ(totals.rfind("D:", 0), 0u) << totals;
}

TEST_F(SeedingTest, TotalsFallbackWhileNotRunning) {
  EXPECT_EQ(server_->EngineTotalsText(), "D:0.0KB/U:0.0KB");
  EXPECT_EQ(server_->InstanceCount(), 0);  // busy until the first cycle
}

TEST_F(SeedingTest, UploadStatusText) {
  OpenEngines(0);
  server_->upload_worker().SetUploadStatus(10008, "50%", "");
  server_->upload_worker().SetUploadStatus(10009, "", "torrent failed");
  EXPECT_EQ(server_->UploadStatusText(10008), "50%|");
  EXPECT_EQ(server_->UploadStatusText(10009), "|torrent failed");
  EXPECT_EQ(server_->UploadStatusText(10010), "");
  CGameServerTestPeer::SetBusy(*server_, true);
  EXPECT_EQ(server_->UploadStatusText(10008), "");
}

int64_t g_tick = 0;
int64_t TestTick() { return g_tick; }

TEST_F(SeedingTest, SeedingLimitOfAFinishedTorrent) {
  OpenEngines(1);
  const fs::path folder = MakeGame(10011);
  const fs::path resume = folder / "Game10011.Qxresume";
  Import({CloudGame(10011, 1, 1)});
  server_->SetClocksForTesting(&TestTick, nullptr);
  struct Case {
    int upload_limit, max_seed_time;
    int64_t seed_start, now;
    int kept;
  } cases[] = {
      {20, 0, 0, 100, 1},        // an upload torrent limit: no time limit at all
      {20, 60, 1000, 99999, 1},  //
      {0, 0, 0, 100, 0},         // no seed time: removed at once
      {0, 0, 1000, 1001, 0},     //
      {0, 3600, 1000, 4599, 1},  // within the hour
      {0, 3600, 1000, 4600, 0},  // the hour is over
      {0, 3600, 0, 999999, 1},   // not seeding yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.upload_limit << " " << c.max_seed_time << " "
                                      << c.seed_start << " " << c.now);
    CycleConfig config = config_;
    config.torrents_upload = c.upload_limit;
    config.max_seed_time = c.max_seed_time;
    SetConfig(config);
    g_tick = c.now;
    fs::remove(resume);
    server_->ResumeSeeding(10011);
    TorrentEntry entry = CGameServerTestPeer::Torrents(*server_, 0).at(10011);
    entry.seed_start = c.seed_start;
    ASSERT_TRUE(WaitFor([&] { return fs::exists(resume); }));
    fs::remove(resume);

    EXPECT_EQ(CGameServerTestPeer::ApplySeedingLimit(*server_, 10011, entry), c.kept);
    EXPECT_EQ(InstancesHolding(10011).empty(), c.kept == 0);
    // A removal keeps the resume data of the main instance (a kept torrent may write its own
    // at any time, so only the removal is checked).
    if (c.kept == 0) {
      EXPECT_TRUE(fs::exists(resume));
    }
  }
  server_->SetClocksForTesting(nullptr, nullptr);
}

// ---- ReleaseDrive with real processes ----
// The server lists its own seeding games in its tracker at once, under its LAN addresses and the
// main instance's port (never under loopback), and takes them off when they stop seeding.
TEST_F(SeedingTest, SeededGamesAreListedInTheServersOwnTrackerAtOnce) {
  server_->local_seeders().SetAddresses({"10.9.8.7", "127.0.0.1"});
  OpenEngines(1);
  int port = 0;
  CGameServerTestPeer::WithEngines(
      *server_, [&](CEngineInstance* main, auto&) { port = main->ListenPort(); });
  ASSERT_GT(port, 0);
  const fs::path folder = MakeGame(10021);
  Import({CloudGame(10021, 1, 1)});
  char hex[LUMORA_BT_HASH_TEXT_BYTES] = {};
  ASSERT_EQ(server_->EngineLibrary().GetTorrentHash((folder / kInstalledTorrentFile).c_str(), hex),
            1);
  const std::string key = InfoHashBytes(hex);
  ASSERT_EQ(key.size(), 20u);
  auto listed = [&] {
    std::vector<std::string> peers;
    for (const TrackerPeer& p : server_->tracker_table().Peers(key)) peers.push_back(p.Key());
    return peers;
  };

  server_->ResumeSeeding(10021);
  EXPECT_EQ(listed(), std::vector<std::string>{"10.9.8.7:" + std::to_string(port)});
  server_->StopSeeding(10021);
  EXPECT_TRUE(listed().empty());
  server_->ResumeSeeding(10021);
  ASSERT_EQ(listed().size(), 1u);
  // A new address moves the listing.
  server_->local_seeders().SetAddresses({"10.9.8.6"});
  EXPECT_EQ(listed(), std::vector<std::string>{"10.9.8.6:" + std::to_string(port)});
  server_->RemoveTorrents({10021}, 0);
  EXPECT_TRUE(listed().empty());
  server_->ResumeSeeding(10021);
  server_->StopServer();
  EXPECT_TRUE(listed().empty());
}

// A stop asks every torrent's resume data at once and closes the instances once it is written.
TEST_F(SeedingTest, StopWritesTheResumeFileOfEverySeededGame) {
  OpenEngines(1);
  std::vector<testing::PackageAttributes> listed;
  for (int id = 10030; id < 10050; ++id) {
    MakeGame(id);
    listed.push_back(CloudGame(id, 1, 1));
  }
  Import(listed);
  for (int id = 10030; id < 10050; ++id) server_->ResumeSeeding(id);
  for (int id = 10030; id < 10050; ++id) {
    ASSERT_TRUE(WaitFor([&] { return EveryInstanceFinished(id); })) << id;
  }
  for (int id = 10030; id < 10050; ++id) {
    const std::string name = "Game" + std::to_string(id);
    fs::remove((games() / "MOBA" / ("Game" + std::to_string(id))) / (name + ".Qxresume"));
  }
  server_->StopServer();
  for (int id = 10030; id < 10050; ++id) {
    const std::string name = "Game" + std::to_string(id);
    EXPECT_TRUE(
        fs::exists((games() / "MOBA" / ("Game" + std::to_string(id))) / (name + ".Qxresume")))
        << id;
  }
  EXPECT_EQ(LogText().find("not saved in time"), std::string::npos);
}

class ReleaseDriveTest : public SeedingFixture {
 protected:
  void SetUp() override {
    extra_drive_map_ = "D=" + (tmp_ / "ddrive").string() + "\r\nC=" + (tmp_ / "cdrive").string() +
                       "\r\nP=" + tmp_.path().string() + "\r\n";
    SeedingFixture::SetUp();
  }
  void TearDown() override {
    for (int pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unsetenv(kLauncherEnv);
    SeedingFixture::TearDown();
  }

  // Starts a copy of `program` placed at `file`; returns its pid.
  int StartCopy(const fs::path& program, const fs::path& file, std::vector<std::string> args) {
    fs::create_directories(file.parent_path());
    fs::copy_file(program, file, fs::copy_options::overwrite_existing);
    fs::permissions(file, fs::perms::owner_all);
    args.insert(args.begin(), file.string());
    const SpawnResult child = SpawnArgv(args, SpawnOptions{});
    EXPECT_TRUE(child.started) << file;
    children_.push_back(child.pid);
    EXPECT_TRUE(WaitFor([&] { return ProcessRunningFrom(file); })) << file;
    return child.pid;
  }
  int StartSleeper(const fs::path& file) { return StartCopy("/bin/sleep", file, {"300"}); }

  // The signal that ended `pid` (waited for), 0 when it exited.
  int EndingSignal(int pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    std::erase(children_, pid);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  bool StillRuns(int pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

  std::vector<int> children_;
};

TEST_F(ReleaseDriveTest, EndsGamesButSparesClientMenuAndShutsLauncherDown) {
  const int game = StartSleeper(tmp_ / "ddrive" / "Games" / "Dota" / "dota.exe");
  const int menu = StartSleeper(tmp_ / "ddrive" / "Lumora" / "LUMORA.EXE");
  const int menu_linux = StartSleeper(tmp_ / "ddrive" / "Lumora" / "lumora");
  const int elsewhere = StartSleeper(tmp_ / "other" / "dota.exe");
  setenv(kLauncherEnv, "1", 1);
  const fs::path launcher_file = tmp_ / "ddrive" / "Steam" / "steam";
  const int launcher = StartCopy("/proc/self/exe", launcher_file, {});

  EXPECT_EQ(server_->ReleaseDrive('d'), 1);

  EXPECT_EQ(EndingSignal(game), SIGKILL);
  EXPECT_EQ(EndingSignal(launcher), SIGTERM);  // through its own "-shutdown"
  EXPECT_TRUE(StillRuns(menu));
  EXPECT_TRUE(StillRuns(menu_linux));
  EXPECT_TRUE(StillRuns(elsewhere));
  EXPECT_NE(LogText().find("\"" + launcher_file.string() + "\" -shutdown"), std::string::npos);
}

// A launcher whose "-shutdown" never returns does not hold the release: the switch's process is
// killed at its limit, the launcher itself is left running.
TEST_F(ReleaseDriveTest, ALauncherShutdownThatNeverReturnsIsStopped) {
  setenv(kLauncherEnv, "1", 1);
  setenv(kLauncherHangsEnv, "1", 1);
  const fs::path launcher_file = tmp_ / "ddrive" / "Steam" / "steam";
  const int launcher = StartCopy("/proc/self/exe", launcher_file, {});
  server_->seeding().SetShutdownLimitForTesting(std::chrono::milliseconds(300));

  auto release = std::async(std::launch::async, [&] { return server_->ReleaseDrive('d'); });
  const bool returned = release.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  unsetenv(kLauncherHangsEnv);
  ASSERT_TRUE(returned) << "ReleaseDrive still waits for the launcher's -shutdown";
  EXPECT_EQ(release.get(), 1);
  EXPECT_NE(LogText().find("\"" + launcher_file.string() +
                           "\" -shutdown did not return within 300 ms and was stopped"),
            std::string::npos)
      << LogText();
  EXPECT_TRUE(StillRuns(launcher));
  // Only the launcher itself is left of its file: the "-shutdown" run is gone.
  int running = 0;
  for (const ProcessEntry& p : ListProcesses()) running += p.executable == launcher_file ? 1 : 0;
  EXPECT_EQ(running, 1);
}

TEST_F(ReleaseDriveTest, RefusesSystemDriveAndDrivesHoldingTheProgram) {
  const int on_c = StartSleeper(tmp_ / "cdrive" / "Games" / "x.exe");
  const int below_program = StartSleeper(tmp_ / "games" / "x.exe");
  for (char letter : {'C', 'c', '0', 'P', '?'}) {
    EXPECT_EQ(server_->ReleaseDrive(letter), 0) << letter;
  }
  EXPECT_TRUE(StillRuns(on_c));
  EXPECT_TRUE(StillRuns(below_program));
}

}  // namespace
}  // namespace corvane
