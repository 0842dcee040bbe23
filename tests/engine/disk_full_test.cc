// A disk that fills up during a download. The whole scenario runs in a forked child whose file
// size limit (RLIMIT_FSIZE, SIGXFSZ ignored) lies below the largest file of one game, so writes
// to that file fail with EFBIG while smaller files are written normally. The child is forked
// before this program starts any thread.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "engine_fixture.h"

namespace corvane::engine_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

constexpr rlim_t kFileLimit = 1'000'000;

bool StartsWith(const char* text, const std::string& prefix) {
  return std::string(text).rfind(prefix, 0) == 0;
}

// Runs in the child, with the file size limit in force.
void DiskFillsUp(const fs::path& dir) {
  // Seeder and downloader share the limit; the seeder only reads.
  const fs::path big = dir / "seed" / "Big";
  const fs::path small = dir / "seed" / "Small";
  const fs::path installed = dir / "pc" / "Installed";
  for (const fs::path& game : {big, small, installed}) ASSERT_TRUE(MakeTorrent(game));

  Instance seeder;
  for (const auto& [game, id] : {std::pair{big, 171}, std::pair{small, 172}}) {
    const int h = seeder.Add(game / "QxPkg.torrent", game, id, /*seed_only=*/true);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(WaitFor([&] { return seeder.Status(h).finished != 0; }, seconds(20)));
  }

  Instance client({}, seeder.address());
  const int kept = client.Add(installed / "QxPkg.torrent", installed, 173, /*seed_only=*/true);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(WaitFor([&] { return client.Status(kept).finished != 0; }, seconds(20)));

  const fs::path big_target = dir / "pc" / "Big";
  const int failing = client.Add(big / "QxPkg.torrent", big_target, 174, false);
  ASSERT_GE(failing, 0);
  ASSERT_TRUE(
      WaitFor([&] { return StartsWith(client.Status(failing).tracker, "Error: "); }, seconds(30)))
      << "tracker field: " << client.Status(failing).tracker;
  const BtTorrentStatus error = client.Status(failing);
  EXPECT_NE(std::string::npos, std::string(error.tracker).find("huge.pak")) << error.tracker;
  // The error has a field of its own, which no tracker text can fill.
  EXPECT_STREQ(error.tracker, error.disk_error);
  EXPECT_EQ(0, error.finished);
  EXPECT_LT(error.done, error.total);
  EXPECT_LE(fs::file_size(big_target / "huge.pak"), kFileLimit);
  // The server hears of it through the callback as well, not only when it asks.
  EXPECT_TRUE(WaitFor([] {
    const std::vector<Event> events = Recorder::Get().Events(174);
    return std::any_of(events.begin(), events.end(),
                       [](const Event& e) { return StartsWith(e.status.tracker, "Error: "); });
  }));

  // The instance goes on: another download in it completes, the installed game stays complete.
  const fs::path small_target = dir / "pc" / "Small";
  const int other = client.Add(small / "QxPkg.torrent", small_target, 175, false);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(WaitFor([] { return Recorder::Get().Finished(175); }, seconds(30)));
  for (const char* f : {"a.bin", "sub/b.bin"}) {
    EXPECT_TRUE(ReadFile(small / f) == ReadFile(small_target / f)) << f;
  }
  EXPECT_FALSE(StartsWith(client.Status(other).tracker, "Error: ")) << client.Status(other).tracker;
  EXPECT_STREQ("", client.Status(other).disk_error);
  EXPECT_EQ(RandomBytes(600'000, 31), ReadFile(installed / "game.bin"));
  EXPECT_EQ("config\r\n", ReadFile(installed / "game.cfg"));
  const BtTorrentStatus still = client.Status(kept);
  EXPECT_EQ(1, still.finished);
  EXPECT_EQ(0, still.hash_error);
  EXPECT_TRUE(StartsWith(client.Status(failing).tracker, "Error: "));

  // The failed torrent can still be removed with its resume data.
  ASSERT_EQ(1, Bt().Remove(client.block(), failing, LUMORA_BT_REMOVE_SAVE_RESUME));
  EXPECT_EQ(0, Bt().GetTorrentStatus(client.block(), failing, nullptr));
  EXPECT_TRUE(fs::exists(big_target / "Big.Qxresume"));
  EXPECT_EQ(1, client.Status(other).finished);
}

TEST(DiskFullTest, FailedWritesAreReportedAndTheInstanceGoesOn) {
  TempDir dir;
  WriteFile(dir / "seed" / "Big" / "small.txt", RandomBytes(200'000, 21));
  WriteFile(dir / "seed" / "Big" / "huge.pak", RandomBytes(3'000'000, 22));
  WriteFile(dir / "seed" / "Small" / "a.bin", RandomBytes(300'000, 23));
  WriteFile(dir / "seed" / "Small" / "sub" / "b.bin", RandomBytes(700'000, 24));
  WriteFile(dir / "pc" / "Installed" / "game.bin", RandomBytes(600'000, 31));
  WriteFile(dir / "pc" / "Installed" / "game.cfg", "config\r\n");

  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    const rlimit limit{kFileLimit, kFileLimit};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    DiskFillsUp(dir.path());
    const bool failed = ::testing::Test::HasFailure();
    std::fflush(nullptr);
    _exit(failed ? 1 : 0);  // the child's failures are printed above
  }
  int wstatus = 0;
  const bool ended =
      WaitFor([&] { return waitpid(child, &wstatus, WNOHANG) == child; }, seconds(150));
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &wstatus, 0);
  }
  ASSERT_TRUE(ended) << "the scenario did not end";
  ASSERT_TRUE(WIFEXITED(wstatus)) << "child ended by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(0, WEXITSTATUS(wstatus)) << "see the child's failures above";
}

}  // namespace
}  // namespace corvane::engine_test
