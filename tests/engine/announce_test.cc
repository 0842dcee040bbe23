// Which of an engine's listen addresses announce to which tracker, and what the torrent's
// tracker text says when some of them cannot reach it.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "mini_tracker.h"
#include "support/veth_pair.h"

namespace corvane::engine_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::TempDir;
using testing::WaitFor;

// Runs `f` on a thread of its own that entered the namespace `ns`; the engine threads it starts
// and the sockets it opens stay there.
void RunIn(int ns, const std::function<void()>& f) {
  std::thread t([&] {
    ASSERT_TRUE(testing::VethPair::Enter(ns));
    f();
  });
  t.join();
}

// Seeds a small game in `seeder` and returns its handle.
int SeedSmallGame(Instance& seeder, const fs::path& game, int package_id) {
  WriteGame(game);
  EXPECT_TRUE(MakeTorrent(game));
  return seeder.Add(game / "QxPkg.torrent", game, package_id, /*seed_only=*/true);
}

// True once the engine logged the outcome of an announce to `url` from `from` ("ip:port").
bool AnnounceEnded(const std::string& url, const std::string& from) {
  return !Recorder::Get().LogWith("tracker " + url + " from " + from + ":").empty();
}

TEST(AnnounceTest, SeederAnnouncingToALoopbackTrackerReportsOk) {
  TempDir dir;
  MiniTracker tracker;
  Instance seeder({tracker.url()});
  const int handle = SeedSmallGame(seeder, dir / "Game", 401);
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(
      WaitFor([&] { return std::string(seeder.Status(handle).tracker) == "OK"; }, seconds(30)));
  EXPECT_EQ(std::set<std::string>{"127.0.0.1"}, tracker.sources());
}

// The server's machine in small: one LAN address (10.213.9.1/24, no gateway) and loopback, a
// tracker on each. libtorrent tries every tracker from every listen address; the loopback one
// must never reach the LAN tracker (which would hand PCs a 127.0.0.1 peer), and the failure of
// the LAN address towards 127.0.0.1 must not hide that the loopback announce got through.
TEST(AnnounceTest, EachTrackerHearsOnlyTheAddressesOfItsOwnSide) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  testing::VethPair link("cvbt", "10.213.9");
  if (!link.error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << link.error();
  TempDir dir;
  RunIn(link.a(), [&] {
    MiniTracker loopback;
    MiniTracker lan("10.213.9.1");
    Instance seeder({loopback.url(), lan.url()});
    __atomic_store_n(&seeder.block()->detail_log, 1, __ATOMIC_RELAXED);
    const int handle = SeedSmallGame(seeder, dir / "Game", 402);
    ASSERT_GE(handle, 0);
    const std::string port = std::to_string(seeder.block()->listen_port);
    // Every listen address has tried every tracker: both crossed attempts have ended.
    ASSERT_TRUE(WaitFor(
        [&] {
          return AnnounceEnded(lan.url(), "10.213.9.1:" + port) &&
                 AnnounceEnded(lan.url(), "127.0.0.1:" + port) &&
                 AnnounceEnded(loopback.url(), "127.0.0.1:" + port) &&
                 AnnounceEnded(loopback.url(), "10.213.9.1:" + port);
        },
        seconds(60)));
    EXPECT_EQ(std::set<std::string>{"10.213.9.1"}, lan.sources());
    EXPECT_EQ(std::set<std::string>{"127.0.0.1"}, loopback.sources());
    EXPECT_STREQ("OK", seeder.Status(handle).tracker);
  });
}

}  // namespace
}  // namespace corvane::engine_test
