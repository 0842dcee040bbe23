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

}  // namespace
}  // namespace corvane
