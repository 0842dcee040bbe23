// The engine's own check of a game folder (pread and SHA-1 on every core) before libtorrent
// takes the torrent: which pieces it finds, what the torrent reports while and after it runs,
// and a torrent removed or an instance closed while its check runs.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace corvane::engine_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

constexpr std::int64_t kLargestPiece = 524288;

void FlipByte(const fs::path& file, std::int64_t offset) {
  std::string bytes = ReadFile(file);
  bytes[static_cast<std::size_t>(offset)] ^= 0x5a;
  WriteFile(file, bytes);
}

TEST(FolderCheckTest, SeedOnlyTorrentFindsExactlyTheGoodPieces) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    std::int64_t missing_at_least;  // bytes the check must find missing
    std::int64_t missing_at_most;
  };
  const std::vector<Case> cases = {
      {"intact folder", [](const fs::path&) {}, 0, 0},
      {"one byte changed in the middle of a file",
       [](const fs::path& g) { FlipByte(g / "data" / "pak0.dat", 1'300'000); }, 1, kLargestPiece},
      {"one byte changed in the last byte of the game",
       [](const fs::path& g) { FlipByte(g / "data" / "readme.txt", 8); }, 9, kLargestPiece},
      {"a file one byte short",
       [](const fs::path& g) { fs::resize_file(g / "data" / "pak0.dat", 2'499'999); }, 1,
       kLargestPiece},
      {"a file missing", [](const fs::path& g) { fs::remove(g / "bin" / "game.exe"); }, 1'200'000,
       1'200'000 + kLargestPiece},
  };
  int package_id = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path game = dir / "Game";
    WriteGame(game);
    ASSERT_TRUE(MakeTorrent(game));
    c.damage(game);
    Instance engine;
    const int id = ++package_id;
    const int handle = engine.Add(game / "QxPkg.torrent", game, id, /*seed_only=*/true);
    ASSERT_GE(handle, 0);
    ASSERT_TRUE(WaitFor([&] {
      const BtTorrentStatus s = engine.Status(handle);
      return s.finished != 0 || s.hash_error != 0;
    }));
    const BtTorrentStatus status = engine.Status(handle);
    EXPECT_EQ(kGameBytes, status.total);
    const std::int64_t missing = status.total - status.done;
    EXPECT_GE(missing, c.missing_at_least);
    EXPECT_LE(missing, c.missing_at_most);
    EXPECT_EQ(c.missing_at_least == 0 ? 1 : 0, status.finished);
    EXPECT_EQ(c.missing_at_least == 0 ? 0 : 1, status.hash_error);
    EXPECT_EQ(1u, Recorder::Get().LogWith("[" + std::to_string(id) + "] folder checked").size());
    // While it ran, the torrent was reported as being checked and never as finished.
    const std::vector<Event> events = Recorder::Get().Events(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(LUMORA_BT_EVENT_CHECKING, events.front().event);
    EXPECT_EQ(0, events.front().status.finished);
  }
}

// A PC that holds most of a game downloads only the pieces its folder lacks.
TEST(FolderCheckTest, DownloadIntoAPartlyPresentFolderMovesOnlyTheMissingPieces) {
  TempDir dir;
  const fs::path source = dir / "seed" / "Game";
  WriteGame(source);
  ASSERT_TRUE(MakeTorrent(source));
  Instance seeder;
  const int seeding = seeder.Add(source / "QxPkg.torrent", source, 420, true);
  ASSERT_GE(seeding, 0);
  ASSERT_TRUE(WaitFor([&] { return seeder.Status(seeding).finished != 0; }));

  const fs::path target = dir / "pc" / "Game";
  fs::create_directories(target / "data");
  fs::copy_file(source / "data" / "pak0.dat", target / "data" / "pak0.dat");
  FlipByte(target / "data" / "pak0.dat", 100);
  Instance client({}, seeder.address());
  const int handle = client.Add(source / "QxPkg.torrent", target, 421, false);
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(WaitFor([] { return Recorder::Get().Finished(421); }, seconds(30)));
  for (const char* f : {"bin/game.exe", "data/pak0.dat", "data/readme.txt"}) {
    EXPECT_TRUE(ReadFile(source / f) == ReadFile(target / f)) << f;
  }
  ASSERT_TRUE(WaitFor([] { return !Recorder::Get().LogWith("[421] finished").empty(); }));
  const std::string line = Recorder::Get().LogWith("[421] finished")[0];
  const long long moved = std::atoll(line.substr(line.find(", ") + 2).c_str());
  // game.exe, readme.txt and the one damaged piece of pak0.dat.
  EXPECT_GE(moved, 1'200'000 + 9 + 1);
  EXPECT_LE(moved, 1'200'000 + 9 + kLargestPiece) << line;
}

// A check long enough to be caught running: removing the torrent or closing the instance stops
// it, and the torrent can be added again at once.
TEST(FolderCheckTest, RemoveAndCloseDuringTheCheckStopIt) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteGame(game);
  WriteFile(game / "data" / "big.dat", RandomBytes(48'000'000, 7));
  ASSERT_TRUE(MakeTorrent(game));
  {
    Instance engine;
    const int first = engine.Add(game / "QxPkg.torrent", game, 430, true);
    ASSERT_GE(first, 0);
    // The same torrent twice is refused, whether or not its check is still running.
    EXPECT_EQ(-1, engine.Add(game / "QxPkg.torrent", game, 431, true));
    EXPECT_EQ(1, Bt().Remove(engine.block(), first, LUMORA_BT_REMOVE_SAVE_RESUME));
    // The resume file exists on return; one written before the check ended names no piece
    // and must not make the next add trust an empty folder state.
    EXPECT_TRUE(fs::exists(game / "Game.Qxresume"));
    BtTorrentStatus gone{};
    EXPECT_EQ(0, Bt().GetTorrentStatus(engine.block(), first, &gone));
    const int second = engine.Add(game / "QxPkg.torrent", game, 432, true);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(WaitFor([&] { return engine.Status(second).finished != 0; }, seconds(60)));
    EXPECT_EQ(0, engine.Status(second).hash_error);
    EXPECT_EQ(engine.Status(second).total, engine.Status(second).done);
  }
  // An instance closes with a check running (or just queued): it neither hangs nor leaks.
  const fs::path copy = dir / "Copy";
  fs::copy(game, copy, fs::copy_options::recursive);
  fs::remove(copy / "Game.Qxresume");
  {
    Instance engine;
    EXPECT_GE(engine.Add(game / "QxPkg.torrent", copy, 433, true), 0);
    EXPECT_EQ(-1, engine.Add(game / "QxPkg.torrent", game, 434, true));
  }
}

}  // namespace
}  // namespace corvane::engine_test
