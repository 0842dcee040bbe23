// The game server doing its main job on its own, as real processes: the service installed from a
// program copy fetches its configuration and game list from the cloud stand-in, downloads every
// game over BitTorrent from the stand-in's seeder into the mapped game drive, seeds it to the
// café's PCs, follows new versions, survives refusals, broken answers and a hard kill, and answers
// the manager's commands on the control channel.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "host/control_commands.h"
#include "integration/game_server_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::CatalogueRow;
using testing::QueueRow;
using testing::WaitFor;

constexpr auto kDownloadDeadline = std::chrono::seconds(300);

// Drops the file's pages from the page cache (after writing back what is dirty), so that the
// next read of it comes from the disk. Returns the pages still resident afterwards (-1: error).
long EvictFromPageCache(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  long resident = 0;
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size > 0) {
    void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      close(fd);
      return -1;
    }
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> pages(static_cast<size_t>((size + page - 1) / page));
    if (mincore(map, static_cast<size_t>(size), pages.data()) != 0) resident = -1;
    for (unsigned char p : pages) resident += resident >= 0 ? (p & 1) : 0;
    munmap(map, static_cast<size_t>(size));
  }
  close(fd);
  return resident;
}

// Bytes the process `pid` caused to be read from storage so far (/proc/<pid>/io read_bytes).
int64_t StorageReadBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "read_bytes:") return value;
  }
  return -1;
}

class GameServerEndToEndTest : public testing::GameServerProcessTest {
 protected:
  // Every game of the stand-in's catalogue (the sample offers each for automatic update).
  std::vector<Json::Value> Games() {
    std::vector<Json::Value> games;
    const Json::Value state = standin_.Api("/standin/state");
    for (const Json::Value& g : state["games"]) games.push_back(g);
    return games;
  }

  // The café's catalogue records `game` as downloaded at the stand-in's version (set when the
  // update finished; the files are compared separately).
  bool IsCurrent(const Json::Value& game) {
    const auto catalogue = databases_.Catalogue();
    auto it = catalogue.find(game["id"].asInt());
    return it != catalogue.end() && it->second.local_version == game["version"].asInt();
  }

  // The info-hash of a torrent file, as the client tool reads it.
  std::string HashOf(const fs::path& torrent) {
    std::string out;
    if (RunBtClient({"--hash-of", torrent.string()}, &out) != 0) return "<not a torrent>";
    return out.substr(0, out.find('\n'));
  }

  // The manager's seeding text of a game starts so while its torrent seeds in the engine.
  bool Seeding(int id) {
    return CommandText(kCmdSeedingStatusText, std::to_string(id)).rfind("down ", 0) == 0;
  }

  // Installs the copy against the stand-in and waits until every game is current and seeds.
  void InstallAndWaitForEveryGame() {
    Install();
    if (HasFatalFailure()) return;
    const std::vector<Json::Value> games = Games();
    ASSERT_FALSE(games.empty());
    for (const Json::Value& game : games) {
      EXPECT_TRUE(WaitFor([&] { return IsCurrent(game); }, kDownloadDeadline))
          << game["name"].asString() << "\n"
          << Log();
      EXPECT_EQ(DifferentFiles(game), std::vector<std::string>{}) << game["name"].asString();
    }
    for (const Json::Value& game : games) {
      EXPECT_TRUE(WaitFor([&] { return Seeding(game["id"].asInt()); }, std::chrono::seconds(60)))
          << game["name"].asString() << ": "
          << CommandText(kCmdSeedingStatusText, game["id"].asString());
    }
  }
};

TEST_F(GameServerEndToEndTest, EveryGameIsDownloadedSeededAndServedToACafePcThroughTheTracker) {
  StartStandin();
  PointCopyAtStandin();
  const std::vector<Json::Value> games = Games();
  ASSERT_GE(games.size(), 4u);

  Install();
  // Watch the queue while the games come: every entry must end Complete and then leave.
  std::map<int, std::set<int>> seen;  // id -> statuses seen
  auto all_done = [&] {
    const auto queue = databases_.Queue();
    for (const auto& [id, row] : queue) seen[id].insert(row.status);
    if (!queue.empty()) return false;
    for (const Json::Value& game : games) {
      if (!IsCurrent(game)) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor(all_done, kDownloadDeadline)) << Log();
  for (const Json::Value& game : games) {
    const int id = game["id"].asInt();
    SCOPED_TRACE(game["name"].asString());
    EXPECT_EQ(DifferentFiles(game), std::vector<std::string>{});
    EXPECT_EQ(seen[id].count(3), 0u) << "the entry failed on the way";
    EXPECT_EQ(seen[id].count(2), 1u) << "the entry was never seen Complete";
    // The torrent of the installed version stays beside the game.
    EXPECT_EQ(HashOf(GameFolder(game) / "QxPkg.torrent"), game["sha1"].asString());
    EXPECT_FALSE(fs::exists(GameFolder(game) / "QxPkgNew.torrent"));
    EXPECT_TRUE(WaitFor([&] { return Seeding(id); }, std::chrono::seconds(60)))
        << CommandText(kCmdSeedingStatusText, std::to_string(id));
  }
  // The next cycle finds every game current: nothing is queued again. (The cloud learns the
  // café's versions from the café's reports and sends them back in the list.)
  const size_t cycles = Count(" game has been updated");
  ASSERT_NE(Control(), nullptr);
  EXPECT_EQ(Control()->Request(kCmdRefresh), 1);
  ASSERT_TRUE(WaitForLog(" game has been updated", cycles + 1)) << Log();
  const std::string log = Log();
  static const std::regex kUpdatedLine(R"((\d+) game has been updated)");
  std::string updated;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kUpdatedLine);
       it != std::sregex_iterator(); ++it) {
    updated = (*it)[1];
  }
  EXPECT_EQ(updated, "0") << "games found out of date by the cycle after their download\n" << log;
  EXPECT_TRUE(databases_.Queue().empty());

  // Nothing was written outside the mapped drives' folders and the program folder.
  for (const auto& e : fs::directory_iterator(games_)) {
    EXPECT_TRUE(e.path().filename() == "Games" || e.path().filename() == "Tools") << e.path();
  }

  // A café PC downloads one game from the café server alone: the stand-in stops seeding, and
  // the PC knows nothing but the café's tracker.
  const Json::Value off = standin_.Api("/standin/seeder", R"({"seeding": false})");
  ASSERT_FALSE(off["seeding"].asBool()) << off;
  const Json::Value game = standin_.Game(10003);
  ASSERT_FALSE(game.isNull());
  const fs::path pc = dir_ / "pc1" / game["name"].asString();
  std::string out;
  const int code = RunBtClient(
      {"--torrent", (GameFolder(game) / "QxPkg.torrent").string(), "--folder", pc.string(),
       "--tracker", TrackerUrl(), "--hash", game["sha1"].asString(), "--timeout", "120"},
      &out);
  EXPECT_EQ(code, 0) << out << Log();
  EXPECT_EQ(DifferentFiles(game, pc), std::vector<std::string>{});
}

TEST_F(GameServerEndToEndTest, ANewVersionComesAsAQuickUpdateOfTheChangedBytesAndSeedsAgain) {
  StartStandin();
  PointCopyAtStandin();
  Configure({{"enable_quick_update", "1"}});
  InstallAndWaitForEveryGame();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(WaitFor([&] { return databases_.Queue().empty(); }, std::chrono::seconds(60)));

  const size_t before = Log().size();
  const std::string success = "Update: [10002][Star Racer] Quick Update success";
  const size_t successes = Count(success);
  const Json::Value published = standin_.Api("/standin/publish", R"({"id": 10002})");
  ASSERT_EQ(published["version"].asInt(), 2) << published;
  const int64_t changed = published["changed_bytes"].asInt64();
  ASSERT_GT(changed, 0);
  const Json::Value game = standin_.Game(10002);
  ASSERT_EQ(game["sha1"].asString(), published["sha1"].asString());
  ASSERT_NE(Control(), nullptr);
  EXPECT_EQ(Control()->Request(kCmdRefresh), 1);

  ASSERT_TRUE(WaitFor([&] { return IsCurrent(game); }, kDownloadDeadline)) << Log();
  EXPECT_EQ(DifferentFiles(game), std::vector<std::string>{});
  EXPECT_TRUE(WaitForLog(success, successes + 1)) << Log();
  // The engine moved the changed file and little else.
  ASSERT_TRUE(WaitFor([&] { return FinishedBytes(10002, before) >= 0; })) << Log();
  const int64_t moved = FinishedBytes(10002, before);
  RecordProperty("changed_bytes", std::to_string(changed));
  RecordProperty("moved_bytes", std::to_string(moved));
  EXPECT_GE(moved, changed);
  EXPECT_LE(moved, changed + changed / 10) << "changed " << changed;
  // The new torrent is the installed one, and the game seeds again.
  EXPECT_EQ(HashOf(GameFolder(game) / "QxPkg.torrent"), game["sha1"].asString());
  EXPECT_FALSE(fs::exists(GameFolder(game) / "QxPkgNew.torrent"));
  EXPECT_TRUE(WaitFor([&] { return Seeding(10002); }, std::chrono::seconds(60)))
      << CommandText(kCmdSeedingStatusText, "10002");
}

TEST_F(GameServerEndToEndTest, ARefusedAccountStopsPollingUntilTheManagerRefreshes) {
  StartStandin();
  ASSERT_TRUE(
      standin_.Api("/standin/failures", R"({"refuse_account": true})")["refuse_account"].asBool());
  PointCopyAtStandin(2);
  Install();
  // The server's own text, as the cloud sent it.
  ASSERT_TRUE(WaitForLog("Invalid license or password")) << Log();
  const size_t cycles = Count("Connecting to the server");
  EXPECT_EQ(cycles, 1u) << Log();

  // No cycle comes by itself within several poll intervals (a retry would come within one).
  EXPECT_FALSE(
      WaitFor([&] { return Count("Connecting to the server") > cycles; }, std::chrono::seconds(8)))
      << Log();
  EXPECT_EQ(Count("Connected to the server successfully"), 0u) << Log();

  // The account is fine again; the manager's refresh (command 0, sent by the -update switch)
  // runs the next cycle.
  standin_.Api("/standin/failures", R"({"refuse_account": false})");
  ASSERT_EQ(RunProgram("-update"), 0) << output_;
  EXPECT_TRUE(WaitForLog("Connecting to the server", cycles + 1)) << Log();
  EXPECT_TRUE(WaitForLog("Connected to the server successfully")) << Log();
  EXPECT_TRUE(WaitForLog("Game list xml downloaded")) << Log();
}

TEST_F(GameServerEndToEndTest, BrokenConfigurationOrGameListAnswersAreLoggedAndRetried) {
  StartStandin();
  PointCopyAtStandin(2);
  Install();
  ASSERT_TRUE(WaitForLog("Game list xml downloaded")) << Log();
  const int pid = ServicePid();

  struct Case {
    const char* failure;
    const char* line;
  };
  const Case cases[] = {
      {"config_not_xml", "Connected to the server failed"},
      {"config_no_configure", "Incomplete game config XML data, code: 3"},
      {"config_empty", "Connected to the server failed"},
      {"list_not_xml", "Incomplete game list XML data\r\n"},
      {"list_no_configure", "Incomplete game list XML data 2"},
      {"list_empty", "Connect to the VAZ server [cafe1] failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    const size_t lines = Count(c.line);
    ASSERT_TRUE(
        standin_.Api("/standin/failures", "{\"" + std::string(c.failure) + "\": true}")[c.failure]
            .asBool());
    EXPECT_TRUE(WaitForLog(c.line, lines + 1, std::chrono::seconds(90))) << Log();
    standin_.Api("/standin/failures", "{\"" + std::string(c.failure) + "\": false}");
    // The service goes on polling by itself and the next answer is taken again.
    const size_t lists = Count("Game list xml downloaded");
    EXPECT_TRUE(WaitForLog("Game list xml downloaded", lists + 1, std::chrono::seconds(90)))
        << Log();
  }
  EXPECT_EQ(ServicePid(), pid);
  EXPECT_EQ(kill(pid, 0), 0);
  ASSERT_NE(Control(), nullptr);
  EXPECT_EQ(Control()->Request(kCmdServerRunning), 1);
}

TEST_F(GameServerEndToEndTest, AHardKillDuringADownloadResumesWithTheBytesAlreadyThere) {
  // One big game from a seeder held at 3 MiB/s, so that the kill lands mid-download.
  StartStandin({"--big-game", "48", "--seed-kb", "3072"});
  PointCopyAtStandin();
  const Json::Value big = standin_.Game(10090);
  ASSERT_FALSE(big.isNull());
  Install();
  const int64_t total = big["size_k"].asInt64() * 1024;

  QueueRow at_kill;
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto queue = databases_.Queue();
        auto it = queue.find(10090);
        if (it == queue.end() || it->second.status != 1 || it->second.total_k <= 0) return false;
        at_kill = it->second;
        return at_kill.transferred_k * 4 >= at_kill.total_k;
      },
      kDownloadDeadline))
      << Log();
  ASSERT_LT(at_kill.transferred_k, at_kill.total_k) << "the download ended before the kill";
  PowerOff();
  // What the queue last showed is a lower bound of what was on disk, so this over-counts the
  // missing bytes a little, never under-counts them.
  const int64_t missing = total - at_kill.transferred_k * 1024;
  const size_t before_restart = Log().size();
  const size_t starts = Count("Update: [10090][Big Game] Start download torrent file from VAZ");

  Install();
  // The entry that was downloading is taken up again after the restart.
  EXPECT_TRUE(
      WaitForLog("Update: [10090][Big Game] Start download torrent file from VAZ", starts + 1))
      << Log();
  ASSERT_TRUE(WaitFor([&] { return IsCurrent(big); }, kDownloadDeadline)) << Log();
  EXPECT_EQ(DifferentFiles(big), std::vector<std::string>{});
  ASSERT_TRUE(WaitFor([&] { return FinishedBytes(10090, before_restart) >= 0; })) << Log();
  const int64_t after = FinishedBytes(10090, before_restart);
  RecordProperty("missing_bytes", std::to_string(missing));
  RecordProperty("downloaded_after_restart", std::to_string(after));
  EXPECT_LE(after, missing + missing / 10) << "missing " << missing << " of " << total;
  EXPECT_TRUE(WaitFor([&] { return Seeding(10090); }, std::chrono::seconds(60)));
}

TEST_F(GameServerEndToEndTest, SeedingFromResumeDataReadsAlmostNothingOfTheGames) {
  // Fifty small games and one of 200 MB beside the sample, all downloaded first. The big one
  // makes the games' size that of a real library: the process's storage reads also count the
  // pages of its own program and libraries that a fresh start faults in (several hundred KB
  // under the sanitizers), which would otherwise weigh against a tiny sample.
  StartStandin({"--games", "50", "--big-game", "200"});
  PointCopyAtStandin();
  InstallAndWaitForEveryGame();
  ASSERT_FALSE(HasFailure());
  const std::vector<Json::Value> games = Games();
  ASSERT_GE(games.size(), 54u);

  // Stopped, and every game file out of the page cache: whatever the next start reads of the
  // games comes from the disk and shows in the process's storage reads.
  ASSERT_EQ(RunProgram("-uninstall"), 0) << output_;
  installed_ = false;
  int64_t game_bytes = 0;
  for (const Json::Value& game : games) {
    for (const auto& rel : testing::GameFiles(game["content"].asString())) {
      const fs::path file = GameFolder(game) / rel;
      game_bytes += static_cast<int64_t>(fs::file_size(file));
      // Pages still under write-back stay until it ends.
      ASSERT_TRUE(WaitFor([&] { return EvictFromPageCache(file) == 0; }))
          << file << " stays in the page cache";
    }
  }
  ASSERT_GT(game_bytes, 0);

  const size_t before = Log().size();
  Install();
  const int pid = ServicePid();
  ASSERT_GT(pid, 0);
  for (const Json::Value& game : games) {
    EXPECT_TRUE(WaitFor([&] { return Seeding(game["id"].asInt()); }, std::chrono::seconds(180)))
        << game["name"].asString();
  }
  const int64_t read = StorageReadBytes(pid);
  RecordProperty("game_bytes", std::to_string(game_bytes));
  RecordProperty("read_bytes", std::to_string(read));
  ASSERT_GE(read, 0);
  EXPECT_LT(read * 100, game_bytes) << read << " of " << game_bytes << " bytes read";
  // The engine took every torrent from its resume data, none with a full check of its files.
  const std::string log = Log().substr(before);
  EXPECT_EQ(log.find("added (full check"), std::string::npos) << log;
}

TEST_F(GameServerEndToEndTest, ControlCommandsReachTheRunningGameServer) {
  StartStandin();
  PointCopyAtStandin();
  InstallAndWaitForEveryGame();
  ASSERT_FALSE(HasFailure());
  CServiceControlClient* control = Control();
  ASSERT_NE(control, nullptr);

  // Plain commands with a number for an answer.
  EXPECT_EQ(control->Request(kCmdTrackerStatus), 1);  // the internal tracker listens
  EXPECT_EQ(control->Request(kCmdInstanceCount), 1);  // the main instance, no extra ones
  EXPECT_EQ(control->Request(kCmdGameListChanged), 1);
  EXPECT_EQ(control->Request(kCmdPeerCount, 5, 10002), 0);  // no such instance
  EXPECT_EQ(control->Request(kCmdPeerCount, 0, 99999), 0);  // no such game
  EXPECT_GE(control->Request(kCmdPeerCount, 0, 10002), 0);

  // Commands with a text for an answer.
  EXPECT_TRUE(std::regex_match(CommandText(kCmdTransferSummary),
                               std::regex(R"(D:\d+\.\d[KM]/U:\d+\.\d[KM] Peers \d+/\d+)")))
      << CommandText(kCmdTransferSummary);
  EXPECT_EQ(CommandText(kCmdUpgradeUrl), "https://s1.vaz.test/api/upgrade.php");
  struct TextCase {
    uint32_t command;
    const char* text_in;
    const char* pattern;
  };
  const TextCase texts[] = {
      {kCmdSeedingStatusText, "10002",
       R"(down \d+\.\d KB/s up: \d+\.\d KB/s Peers \d+/\d+ Tracker [\s\S]*)"},
      {kCmdSeedingStatusText, "99999", ""},
      {kCmdPeerLine, "10002|0|9", R"( \| \| \| \| \| \|)"},
      {kCmdPeerLine, "not numbers", R"( \| \| \| \| \| \|)"},
      {kCmdPeerLine, "10002|0|0",
       R"(( \| \| \| \| \| \|)|(\[0\]([0-9.]+:\d+)?\|[0-9.]+K\|[0-9.]+K\|[0-9.]+\|-?\d+\|[0-9.]+K))"},
      {kCmdUploadStatusText, "10002", ""},  // nothing was uploaded
  };
  for (const TextCase& t : texts) {
    SCOPED_TRACE(std::to_string(t.command) + " " + t.text_in);
    const std::string answer = CommandText(t.command, t.text_in);
    EXPECT_TRUE(std::regex_match(answer, std::regex(t.pattern))) << "\"" << answer << "\"";
  }

  // Seeding stopped and resumed (command 11, value = the game).
  EXPECT_EQ(control->Request(kCmdSetSeeding, 0, 10002), 1);
  EXPECT_EQ(CommandText(kCmdSeedingStatusText, "10002"), "Seeding Stopped");
  EXPECT_TRUE(WaitForLog("Seeding has been stopped for [10002][Star Racer]."));
  EXPECT_EQ(control->Request(kCmdSetSeeding, 1, 10002), 1);
  EXPECT_TRUE(WaitFor([&] { return Seeding(10002); }, std::chrono::seconds(30)))
      << CommandText(kCmdSeedingStatusText, "10002");
  EXPECT_TRUE(WaitForLog("Seeding has been resumed for [10002][Star Racer]."));

  // Refresh (command 0) runs a cycle at once; with the minimum interval raised, a second one
  // right after is refused.
  Configure({{"interval_query_gamelist_secs_min", "600"}, {"max_extra_session", "1"}});
  const size_t cycles = Count("Connecting to the server");
  EXPECT_EQ(control->Request(kCmdRefresh), 1);
  ASSERT_TRUE(WaitForLog("Connecting to the server", cycles + 1)) << Log();
  // The cycle's configuration opened one extra engine instance.
  EXPECT_TRUE(
      WaitFor([&] { return control->Request(kCmdInstanceCount) == 2; }, std::chrono::seconds(60)))
      << Log();
  EXPECT_EQ(control->Request(kCmdRefresh), 1);
  EXPECT_TRUE(WaitForLog("Refresh too fast")) << Log();
}

}  // namespace
}  // namespace corvane
