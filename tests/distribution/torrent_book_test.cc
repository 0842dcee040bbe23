// The torrent book on real engine instances: the three steps of an add against removals that come
// in between, the stopped set taken with the removal, and instances closed only once nobody else
// holds them.
#include "distribution/torrent_book.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "seeding_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class TorrentBookTest : public testing::SeedingFixture {
 protected:
  // Adds game `id` to instance `index` as ResumeSeeding does, with `between` run after the
  // engine took the torrent and before its handle goes into the book.
  bool AddSeeding(int index, int id, const std::function<void()>& between, int32_t* handle_out) {
    CTorrentBook& book = server_->book();
    TorrentEntry entry;
    entry.local_path = "E:\\MOBA\\Game" + std::to_string(id);
    const EngineRef engine = book.Reserve(index, id, entry);
    if (engine == nullptr) return false;
    const fs::path folder = games() / "MOBA" / ("Game" + std::to_string(id));
    const int32_t handle =
        engine->Download("", folder / kInstalledTorrentFile, nullptr, folder, id, true);
    EXPECT_GE(handle, 0);
    if (between) between();
    *handle_out = handle;
    if (!book.Commit(index, engine, id, handle)) {
      engine->Remove(handle, LUMORA_BT_REMOVE_KEEP_NOTHING);
      return false;
    }
    return true;
  }
};

TEST_F(TorrentBookTest, AReservedEntryIsFoundBeforeTheHandleAndARemovalInBetweenWins) {
  OpenEngines(1);
  MakeGame(10001);
  CTorrentBook& book = server_->book();

  // While the engine adds the torrent, its entry is there (the first report must find it)
  // without a handle, which no removal can act on.
  int32_t handle = -1;
  ASSERT_TRUE(AddSeeding(
      0, 10001,
      [&] {
        const auto reserved = book.Find(0, 10001);
        ASSERT_TRUE(reserved.has_value());
        EXPECT_EQ(reserved->handle, -1);
        EXPECT_EQ(reserved->local_path, "E:\\MOBA\\Game10001");
      },
      &handle));
  EXPECT_EQ(book.Find(0, 10001)->handle, handle);
  // A second add of a game the instance holds is refused: nothing is replaced unseen.
  EXPECT_EQ(book.Reserve(0, 10001, TorrentEntry{}), nullptr);
  EXPECT_EQ(book.IndexesHolding(10001), std::vector<int>{0});

  // Taken out while the engine adds it: the commit fails and the adder drops the torrent.
  std::vector<HeldTorrent> taken;
  EXPECT_FALSE(AddSeeding(
      1, 10001, [&] { taken = book.Take(10001); }, &handle));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].entry.handle, -1);  // the reserved one: nothing for RemoveHeld to do
  RemoveHeld(taken, LUMORA_BT_REMOVE_KEEP_NOTHING, LUMORA_BT_REMOVE_KEEP_NOTHING);
  taken.clear();
  EXPECT_FALSE(book.Holds(10001));
  BtTorrentStatus status;
  for (const EngineRef& engine : book.Instances()) {
    EXPECT_EQ(engine->GetTorrentStatus(handle, status), 0) << "the engine still has it";
  }

  // A refused add leaves nothing behind.
  const EngineRef engine = book.Reserve(0, 10002, TorrentEntry{});
  ASSERT_NE(engine, nullptr);
  book.Abandon(0, engine, 10002);
  EXPECT_FALSE(book.Holds(10002));
}

TEST_F(TorrentBookTest, AStoppedGameIsNotTakenForAnUpdate) {
  OpenEngines(0);
  MakeGame(10003);
  Import({testing::CloudGame(10003, 1, 1)});
  server_->ResumeSeeding(10003);
  CTorrentBook& book = server_->book();
  ASSERT_TRUE(book.Holds(10003));

  book.AddStopped(10003);
  EXPECT_FALSE(book.TakeUnlessStopped(10003).has_value());
  EXPECT_TRUE(book.Holds(10003));
  book.EraseStopped(10003);
  const auto taken = book.TakeUnlessStopped(10003);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->size(), 1u);
  EXPECT_FALSE(book.Holds(10003));
  RemoveHeld(*taken, LUMORA_BT_REMOVE_KEEP_NOTHING, LUMORA_BT_REMOVE_KEEP_NOTHING);
}

TEST_F(TorrentBookTest, InstancesCloseOnlyOnceNobodyElseHoldsThem) {
  OpenEngines(2);
  CTorrentBook& book = server_->book();
  EXPECT_TRUE(book.ResizeExtras(2).empty());  // the same count keeps them

  // A status query under way on another thread keeps its instance; the close waits for it.
  std::vector<RetiredEngine> retired = book.ResizeExtras(1);
  ASSERT_EQ(retired.size(), 2u);
  EXPECT_EQ(book.ExtraCount(), 1);
  std::atomic<bool> released{false};
  std::thread holder([engine = retired[0].engine, &released]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    float down = 0, up = 0;
    int32_t connected = 0, known = 0;
    engine->GetTotals(down, up, connected, known);
    released.store(true);
    engine.reset();
  });
  CloseInstances(retired);
  EXPECT_TRUE(released.load()) << "closed while a call was under way";
  holder.join();
  EXPECT_TRUE(retired.empty());
  // The new extra instance is there, not yet open.
  EXPECT_EQ(book.InstancePorts().size(), 2u);
  EXPECT_EQ(book.InstancePorts()[1], (std::pair<int, int>{0, 0}));
}

}  // namespace
}  // namespace corvane
