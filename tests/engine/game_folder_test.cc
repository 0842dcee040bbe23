// Torrent making, info-hash text and the folder-against-torrent comparison of the engine.
#include <filesystem>
#include <functional>
#include <string>

#include "engine_fixture.h"
#include "platform/ascii.h"

namespace corvane::engine_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

TEST(MakeTest, WritesTorrentWhoseHashIsStableAndLeavesOutSystemFiles) {
  TempDir dir;
  const fs::path game = dir / "Dota";
  WriteGame(game);
  ASSERT_TRUE(MakeTorrent(game));
  const std::string first = HashOf(game / "QxPkg.torrent");
  // The hash text must be exactly 40 lowercase hex characters; an uppercase letter fails the
  // digit-or-a..f check.
  ASSERT_EQ(40u, first.size());
  for (char c : first) EXPECT_TRUE(IsAsciiDigit(c) || (c >= 'a' && c <= 'f')) << first;

  // The files this system keeps beside the game never change the torrent.
  WriteFile(game / "QxPkgNew.torrent", "d4:infod4:name1:xee");
  WriteFile(game / "Dota.Qxresume", "resume");
  WriteFile(game / "__QX_TORRENT__" / "steamapps" / "libraryfolders.vdf", "steam");
  // On this second Make the folder already holds QxPkg.torrent from the first run, so the equal
  // hash also shows that the torrent file itself is left out.
  ASSERT_TRUE(MakeTorrent(game));
  EXPECT_EQ(first, HashOf(game / "QxPkg.torrent"));

  // A change of the game does.
  WriteFile(game / "data" / "readme.txt", "read me again\r\n");
  ASSERT_TRUE(MakeTorrent(game));
  EXPECT_NE(first, HashOf(game / "QxPkg.torrent"));
}

TEST(MakeTest, MatchOnlyTorrentHoldsTheMetadataFilesOnly) {
  TempDir dir;
  const fs::path game = dir / "PosterOnly";
  WriteGame(game);
  // The test treats pkg_match_only.dat and poster.png as the metadata files a match-only torrent
  // holds.
  WriteFile(game / "pkg_match_only.dat", "10042");
  WriteFile(game / "poster.png", RandomBytes(40'000, 7));
  ASSERT_TRUE(MakeTorrent(game, /*match_only=*/true));
  const std::string match_only = HashOf(game / "QxPkg.torrent");

  // Game data may change freely: the match-only torrent does not describe it.
  fs::remove_all(game / "data");
  ASSERT_TRUE(MakeTorrent(game, true));
  EXPECT_EQ(match_only, HashOf(game / "QxPkg.torrent"));
  // Passing 1 compares only what the match-only torrent holds, so the removed data folder counts
  // as no change.
  EXPECT_EQ(0, Bt().File_Changed(game.c_str(), 1));

  // A folder without any of the metadata files has nothing to publish.
  TempDir other;
  WriteGame(other / "Game");
  // Make returns 0 for a match-only torrent when the folder has none of the metadata files.
  EXPECT_EQ(0, Bt().Make(nullptr, (other / "Game").c_str(),
                         (other / "Game" / "QxPkg.torrent").c_str(), nullptr, 1, 524288, 262144));
}

TEST(MakeTest, RefusesFoldersItCannotUse) {
  TempDir dir;
  fs::create_directories(dir / "Empty");
  // An empty folder and a missing folder are both refused, and neither run leaves a torrent file
  // behind.
  EXPECT_EQ(0, Bt().Make(nullptr, (dir / "Empty").c_str(), (dir / "e.torrent").c_str(), nullptr, 0,
                         524288, 262144));
  EXPECT_EQ(0, Bt().Make(nullptr, (dir / "Missing").c_str(), (dir / "m.torrent").c_str(), nullptr,
                         0, 524288, 262144));
  EXPECT_FALSE(fs::exists(dir / "e.torrent"));
  EXPECT_FALSE(fs::exists(dir / "m.torrent"));
}

TEST(GetTorrentHashTest, RefusesFilesThatAreNotTorrents) {
  TempDir dir;
  const fs::path game = dir / "Game";
  WriteGame(game);
  ASSERT_TRUE(MakeTorrent(game));
  const std::string whole = testing::ReadFile(game / "QxPkg.torrent");
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"not bencoded", "this is not a torrent"},
      {"empty", ""},
      {"dictionary without info", "d8:announce3:urle"},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "bad.torrent", c.content);
    // The buffer is pre-filled, so the EXPECT_STREQ below proves that a failed call clears it.
    char hash[LUMORA_BT_HASH_TEXT_BYTES] = "unchanged";
    EXPECT_EQ(0, Bt().GetTorrentHash((dir / "bad.torrent").c_str(), hash)) << c.name;
    EXPECT_STREQ("", hash) << c.name;
  }
  char hash[LUMORA_BT_HASH_TEXT_BYTES];
  // A file that does not exist; only the return value is checked, so the buffer is left
  // uninitialized.
  EXPECT_EQ(0, Bt().GetTorrentHash((dir / "none.torrent").c_str(), hash));
}

TEST(FileChangedTest, ComparesNamesAndSizesWithTheTorrent) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    int match_only;
    bool changed;
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, 0, false},
      {"file grew",
       [](const fs::path& g) { WriteFile(g / "data" / "readme.txt", "longer text\r\n"); }, 0, true},
      {"file added", [](const fs::path& g) { WriteFile(g / "data" / "pak1.dat", "new"); }, 0, true},
      {"file removed", [](const fs::path& g) { fs::remove(g / "bin" / "game.exe"); }, 0, true},
      {"file moved",
       [](const fs::path& g) { fs::rename(g / "data" / "readme.txt", g / "bin" / "readme.txt"); },
       0, true},
      // Sizes and names only: a same-size edit is left to the hash check of a download.
      {"same size edit",
       [](const fs::path& g) { WriteFile(g / "data" / "readme.txt", "READ ME\r\n"); }, 0, false},
      {"resume and new torrent appear",
       [](const fs::path& g) {
         // The same companion files that Make leaves out are ignored by the comparison.
         WriteFile(g / "Game.Qxresume", "x");
         WriteFile(g / "QxPkgNew.torrent", "y");
       },
       0, false},
      {"torrent missing", [](const fs::path& g) { fs::remove(g / "QxPkg.torrent"); }, 0, true},
      {"torrent damaged", [](const fs::path& g) { WriteFile(g / "QxPkg.torrent", "d4:info"); }, 0,
       true},
      {"match only: game data changed",
       [](const fs::path& g) { WriteFile(g / "data" / "pak1.dat", "new"); }, 1, false},
      {"match only: poster changed",
       [](const fs::path& g) { WriteFile(g / "poster.png", "a different poster"); }, 1, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path game = dir / "Game";
    WriteGame(game);
    // Written before Make in every case, so a match-only torrent always has a metadata file to
    // describe.
    WriteFile(game / "poster.png", "poster");
    ASSERT_TRUE(MakeTorrent(game, c.match_only != 0)) << c.name;
    c.change(game);
    // A missing or damaged QxPkg.torrent must also count as changed, since there is then nothing
    // to compare against.
    EXPECT_EQ(c.changed, Bt().File_Changed(game.c_str(), c.match_only) != 0) << c.name;
  }
}

}  // namespace
}  // namespace corvane::engine_test
