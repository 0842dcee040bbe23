// The internal tracker's memory: info_hash -> (peer key -> peer).
//
// The torrent key is whatever the caller files the torrent under (the announce files it under
// TorrentKey of its info_hash: the 20 decoded bytes, or the spelling when it does not decode to
// 20 bytes); the table compares keys as bytes and never decodes them. The peer key is
// "<dotted address>:<port>"; keys compare as bytes, which gives the reply its order.
//
// Bounds: a torrent holds at most kMaxPeersPerTorrent announced peers (the smallest key that is
// not a local seeder makes room); the table holds at most `max_torrents` info_hashes, and a new
// one first pushes out a torrent without peers, then the least recently announced one. Peers
// never expire otherwise.
//
// Local seeders are the game server's own entries, made in-process instead of announced over
// HTTP (the server is the one seeder every PC needs): they are listed like announced peers, but
// neither bound ever pushes them out, nor their torrent, and a "stopped" announce leaves them;
// only RemoveLocalSeeder does. A torrent holding one is never evicted, so the table may exceed
// `max_torrents` by as many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvane {

struct TrackerPeer {
  std::string ip;       // remote address of the announcing connection, dotted
  std::string peer_id;  // the peer_id query value as it arrived
  int port = 0;         // 1..65535

  std::string Key() const { return ip + ":" + std::to_string(port); }
};

// Whether `ip` is a dotted IPv4 address of 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& ip);

inline constexpr size_t kMaxPeersPerTorrent = 1000;
inline constexpr size_t kDefaultMaxTorrents = 10000;

class CTrackerTable {
 public:
  explicit CTrackerTable(size_t max_torrents = kDefaultMaxTorrents);

  // Records `peer` for `info_hash` and returns a copy of the torrent's peers in key order,
  // the announcing peer included.
  std::vector<TrackerPeer> Announce(const std::string& info_hash, const TrackerPeer& peer);
  // Records `peer` as Announce does and, still under the table's lock, hands the torrent's
  // peers in key order to `each` until it returns false: the reply is written straight from the
  // table instead of from a copy of every peer. `each` must not block or use the table.
  void AnnounceEach(const std::string& info_hash, const TrackerPeer& peer,
                    const std::function<bool(const TrackerPeer&)>& each);

  // Removes the peer from the torrent; an unknown info_hash gets an empty entry. A local
  // seeder under the same key stays.
  void Stopped(const std::string& info_hash, const std::string& peer_key);

  // Lists `peer` for `info_hash` as a local seeder (see above); the key is TorrentKey of the
  // info_hash, i.e. the 20 bytes of the hash. Adding it again replaces the record.
  void AddLocalSeeder(const std::string& info_hash, const TrackerPeer& peer);
  // Takes the local seeder `peer_key` ("<dotted address>:<port>") off the torrent; the torrent
  // stays, and is evicted as any other from then on. Nothing happens for an unknown one.
  void RemoveLocalSeeder(const std::string& info_hash, const std::string& peer_key);

  size_t TorrentCount() const;
  // Peers of one torrent in key order; empty when unknown.
  std::vector<TrackerPeer> Peers(const std::string& info_hash) const;
  bool HasTorrent(const std::string& info_hash) const;
  // Number of peers over all torrents.
  size_t PeerCount() const;

 private:
  struct Torrent {
    std::map<std::string, TrackerPeer> peers;  // announced peers and local seeders
    std::set<std::string> local;               // keys of `peers` that are local seeders
    uint64_t last_use = 0;                     // value of use_counter_ at the last announce
  };
  using TorrentMap = std::map<std::string, Torrent>;

  // Finds or creates the torrent and marks it as just announced. Needs mu_.
  Torrent& Use(const std::string& info_hash);
  // Moves the torrent into the recency index matching whether it has peers, or out of both
  // while it holds a local seeder. Needs mu_.
  void Reindex(const std::string& info_hash, Torrent& torrent, uint64_t old_use);
  void EvictOne();

  const size_t max_torrents_;
  mutable std::mutex mu_;
  TorrentMap torrents_;                         // guarded by mu_
  std::map<uint64_t, std::string> empty_lru_;   // guarded by mu_: last_use -> torrent without peers
  std::map<uint64_t, std::string> active_lru_;  // guarded by mu_: last_use -> torrent with peers
  uint64_t use_counter_ = 0;                    // guarded by mu_
};

}  // namespace corvane
