#include "distribution/tracker_table.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TrackerPeer Peer(int n, int port = 6881) {
  // Addresses 10.0.x.y give keys whose byte order differs from the numeric order.
  return {"10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1),
          "id" + std::to_string(n), port};
}

TEST(TrackerTableTest, The1001stPeerPushesOutTheSmallestKey) {
  CTrackerTable table;
  for (int i = 0; i < 1000; ++i) table.Announce("H", Peer(i));
  ASSERT_EQ(table.Peers("H").size(), 1000u);
  const std::string smallest = table.Peers("H").front().Key();
  const std::string second = table.Peers("H")[1].Key();

  auto reply = table.Announce("H", Peer(1000));
  EXPECT_EQ(reply.size(), 1000u);
  EXPECT_NE(reply.front().Key(), smallest);
  EXPECT_EQ(reply.front().Key(), second);
  bool has_new = false;
  for (auto& p : reply) has_new |= p.Key() == Peer(1000).Key();
  EXPECT_TRUE(has_new);
}

TEST(TrackerTableTest, FullTorrentDropsSmallestKeyEvenWhenAnnouncerIsListed) {
  CTrackerTable table;
  for (int i = 0; i < 1000; ++i) table.Announce("H", Peer(i));
  auto before = table.Peers("H");
  const TrackerPeer listed = before[500];
  auto reply = table.Announce("H", listed);
  EXPECT_EQ(reply.size(), 999u);
  EXPECT_EQ(reply.front().Key(), before[1].Key());
}

TEST(TrackerTableTest, TableBoundEvictsEmptyTorrentsFirstThenLeastRecentlyAnnounced) {
  CTrackerTable table(3);
  table.Announce("A", Peer(1));
  table.Stopped("E", "nobody:1");  // empty torrent, more recent than A
  table.Announce("B", Peer(2));
  table.Announce("C", Peer(3));  // table full: E goes although it is newer than A
  EXPECT_FALSE(table.HasTorrent("E"));
  EXPECT_TRUE(table.HasTorrent("A"));

  table.Announce("A", Peer(4));  // A is now the most recent
  table.Announce("D", Peer(5));  // B is the least recently announced
  EXPECT_FALSE(table.HasTorrent("B"));
  EXPECT_TRUE(table.HasTorrent("A"));
  EXPECT_TRUE(table.HasTorrent("C"));
  EXPECT_TRUE(table.HasTorrent("D"));
  EXPECT_EQ(table.TorrentCount(), 3u);

  // A torrent emptied by stopped counts as empty again.
  table.Stopped("C", Peer(3).Key());
  table.Announce("F", Peer(6));
  EXPECT_FALSE(table.HasTorrent("C"));
  EXPECT_EQ(table.PeerCount(), 4u);
}

TEST(TrackerTableTest, LoopbackIsTheWholeOf127Slash8) {
  const struct {
    const char* ip;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},   {"127.255.255.254", true},
      {"127.0.0.0", true},   {"126.255.255.255", false},
      {"128.0.0.1", false},  {"10.0.0.1", false},
      {"172.16.0.1", false}, {"127.0.0", false},
      {"", false},           {"::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.ip), c.loopback) << c.ip;
}

// The server's own entry: listed like a peer, but neither bound pushes it out and a stop
// announced under its key leaves it.
TEST(TrackerTableTest, LocalSeederOutlivesThePeerBoundAndStoppedUntilRemoved) {
  CTrackerTable table;
  const TrackerPeer server{"1.0.0.1", "SERVER", 6881};  // the smallest key of the torrent
  table.AddLocalSeeder("H", server);
  // An announce under the server's key updates the record; it stays the server's.
  table.Announce("H", {"1.0.0.1", "ENGINE", 6881});
  table.Stopped("H", server.Key());
  ASSERT_EQ(table.Peers("H").size(), 1u);
  EXPECT_EQ(table.Peers("H").front().peer_id, "ENGINE");

  for (int i = 0; i < 1000; ++i) table.Announce("H", Peer(i));
  EXPECT_EQ(table.Peers("H").size(), 1001u);
  const std::string smallest_announced = table.Peers("H")[1].Key();
  auto reply = table.Announce("H", Peer(1000));
  EXPECT_EQ(reply.size(), 1001u);
  EXPECT_EQ(reply.front().Key(), server.Key());
  EXPECT_NE(reply[1].Key(), smallest_announced);

  table.RemoveLocalSeeder("H", server.Key());
  EXPECT_EQ(table.Peers("H").size(), 1000u);
  EXPECT_NE(table.Peers("H").front().Key(), server.Key());
  table.RemoveLocalSeeder("H", Peer(5).Key());  // an announced peer is no local seeder
  table.RemoveLocalSeeder("unknown", server.Key());
  EXPECT_EQ(table.Peers("H").size(), 1000u);
  EXPECT_FALSE(table.HasTorrent("unknown"));
}

TEST(TrackerTableTest, TorrentWithALocalSeederIsNeverEvicted) {
  CTrackerTable table(2);
  table.AddLocalSeeder("L", Peer(1));
  table.Announce("A", Peer(2));
  table.Announce("B", Peer(3));  // L is the least recent, yet A goes
  EXPECT_TRUE(table.HasTorrent("L"));
  EXPECT_FALSE(table.HasTorrent("A"));
  EXPECT_TRUE(table.HasTorrent("B"));

  // Only torrents with local seeders left: the table grows past its bound instead.
  CTrackerTable pinned(1);
  pinned.AddLocalSeeder("L1", Peer(1));
  pinned.AddLocalSeeder("L2", Peer(2));
  pinned.Announce("A", Peer(3));
  EXPECT_EQ(pinned.TorrentCount(), 3u);

  // Without its local seeder the torrent is an empty one, the first to go.
  table.RemoveLocalSeeder("L", Peer(1).Key());
  table.Announce("C", Peer(4));
  EXPECT_FALSE(table.HasTorrent("L"));
  EXPECT_TRUE(table.HasTorrent("B"));
  EXPECT_TRUE(table.HasTorrent("C"));
}

}  // namespace
}  // namespace corvane
