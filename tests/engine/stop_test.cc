// Removing many torrents at a stop: resume data asked for at once, written by the engine as it
// comes in, and awaited (bounded) by Close.
#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace corvane::engine_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

struct Game {
  fs::path folder;
  fs::path resume;
  int handle = -1;
};

// `count` one-file games seeded in `engine` (ids from `first_id`), each complete and with the
// resume file its completion wrote removed again, so that only a removal can bring it back.
std::vector<Game> SeedGames(Instance& engine, const fs::path& root, int count, int first_id) {
  std::vector<Game> games;
  for (int i = 0; i < count; ++i) {
    Game g;
    g.folder = root / ("Game" + std::to_string(i));
    g.resume = g.folder / ("Game" + std::to_string(i) + ".Qxresume");
    WriteFile(g.folder / "data.bin", RandomBytes(20'000 + static_cast<std::size_t>(i), i));
    EXPECT_TRUE(MakeTorrent(g.folder));
    g.handle = engine.Add(g.folder / "QxPkg.torrent", g.folder, first_id + i, true);
    EXPECT_GE(g.handle, 0);
    games.push_back(g);
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const Game& g : games) {
          if (!fs::exists(g.resume)) return false;
        }
        return true;
      },
      seconds(60)));
  for (const Game& g : games) fs::remove(g.resume);
  return games;
}

// Added again: from its resume data, complete, no piece hashed.
void ExpectAddedFromResumeData(Instance& engine, const Game& g, int package_id) {
  const int handle = engine.Add(g.folder / "QxPkg.torrent", g.folder, package_id, true);
  ASSERT_GE(handle, 0) << g.folder;
  const std::vector<std::string> added =
      Recorder::Get().LogWith("[" + std::to_string(package_id) + "] torrent");
  ASSERT_EQ(1u, added.size()) << g.folder;
  EXPECT_NE(std::string::npos, added[0].find("(resume data)")) << added[0];
  EXPECT_TRUE(WaitFor([&] { return engine.Status(handle).finished != 0; })) << g.folder;
  EXPECT_EQ(0, engine.Status(handle).hash_error) << g.folder;
}

TEST(StopTest, RemoveLaterForEveryGameThenCloseLeavesEveryResumeFile) {
  TempDir dir;
  constexpr int kGames = 50;
  std::vector<Game> games;
  {
    Instance engine;
    games = SeedGames(engine, dir.path(), kGames, 5000);
    for (const Game& g : games) {
      ASSERT_EQ(1, Bt().Remove(engine.block(), g.handle, LUMORA_BT_REMOVE_SAVE_RESUME_LATER));
      // Gone for the caller at once.
      BtTorrentStatus status{};
      EXPECT_EQ(0, Bt().GetTorrentStatus(engine.block(), g.handle, &status));
      EXPECT_EQ(0, Bt().Remove(engine.block(), g.handle, LUMORA_BT_REMOVE_SAVE_RESUME_LATER));
    }
  }  // Close
  for (const Game& g : games) EXPECT_TRUE(fs::exists(g.resume)) << g.resume;
  EXPECT_TRUE(Recorder::Get().LogWith("not saved in time").empty());

  Instance again;
  for (int i = 0; i < kGames; ++i) ExpectAddedFromResumeData(again, games[i], 5100 + i);
}

// A game removed with flag 2 and added again at once (an update, a restart of one game) finds
// its resume file written and the old torrent out of the session.
TEST(StopTest, AddingAGameAgainWaitsForItsPendingRemoval) {
  TempDir dir;
  Instance engine;
  std::vector<Game> games = SeedGames(engine, dir.path(), 1, 5200);
  ASSERT_EQ(1, Bt().Remove(engine.block(), games[0].handle, LUMORA_BT_REMOVE_SAVE_RESUME_LATER));
  ExpectAddedFromResumeData(engine, games[0], 5201);
  EXPECT_TRUE(fs::exists(games[0].resume));
}

}  // namespace
}  // namespace corvane::engine_test
