/*
 * Keeps each torrent's peers in a map guarded by one mutex, with two recency indexes keyed by a
 * counter that grows on every Use, so the smallest key is the least recently touched torrent. Each
 * mutating method reads the torrent's previous last_use before Use bumps it, then Reindex moves
 * the torrent from that slot to the index matching its new state. Eviction happens only when Use
 * creates a torrent at capacity; reads copy peers out under the lock.
 */
#include "distribution/tracker_table.h"

#include <arpa/inet.h>

namespace corvane {

bool IsLoopbackAddress(const std::string& ip) {
  in_addr address{};
  return inet_pton(AF_INET, ip.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

CTrackerTable::CTrackerTable(size_t max_torrents)
    : max_torrents_(max_torrents ? max_torrents : 1) {}

void CTrackerTable::EvictOne() {
  // Torrents without peers go first; a torrent holding a local seeder sits in neither index, so
  // with both empty nothing is evicted and the map grows past the limit.
  auto& index = !empty_lru_.empty() ? empty_lru_ : active_lru_;
  if (index.empty()) return;
  auto oldest = index.begin();
  torrents_.erase(oldest->second);
  index.erase(oldest);
}

void CTrackerTable::Reindex(const std::string& info_hash, Torrent& torrent, uint64_t old_use) {
  // 0 marks a torrent this call created, which no index holds yet; callers must read old_use
  // before Use overwrites last_use.
  if (old_use != 0) {
    empty_lru_.erase(old_use);
    active_lru_.erase(old_use);
  }
  if (!torrent.local.empty()) return;
  (torrent.peers.empty() ? empty_lru_ : active_lru_)[torrent.last_use] = info_hash;
}

CTrackerTable::Torrent& CTrackerTable::Use(const std::string& info_hash) {
  auto it = torrents_.find(info_hash);
  if (it == torrents_.end()) {
    if (torrents_.size() >= max_torrents_) EvictOne();
    it = torrents_.emplace(info_hash, Torrent{}).first;
  }
  // The pre-increment starts counts at 1, leaving 0 free as the new-torrent mark Reindex checks.
  it->second.last_use = ++use_counter_;
  return it->second;
}

void CTrackerTable::AnnounceEach(const std::string& info_hash, const TrackerPeer& peer,
                                 const std::function<bool(const TrackerPeer&)>& each) {
  std::lock_guard lock(mu_);
  auto existing = torrents_.find(info_hash);
  const uint64_t old_use = existing == torrents_.end() ? 0 : existing->second.last_use;
  Torrent& torrent = Use(info_hash);
  // A full torrent loses its smallest key even when the announcing peer is already listed; a
  // local seeder is passed over and does not count.
  if (torrent.peers.size() - torrent.local.size() >= kMaxPeersPerTorrent) {
    auto victim = torrent.peers.begin();
    while (torrent.local.count(victim->first) != 0) ++victim;
    torrent.peers.erase(victim);
  }
  torrent.peers.insert_or_assign(peer.Key(), peer);
  Reindex(info_hash, torrent, old_use);
  for (const auto& [key, p] : torrent.peers) {
    if (!each(p)) break;
  }
}

std::vector<TrackerPeer> CTrackerTable::Announce(const std::string& info_hash,
                                                 const TrackerPeer& peer) {
  std::vector<TrackerPeer> copy;
  AnnounceEach(info_hash, peer, [&copy](const TrackerPeer& p) {
    copy.push_back(p);
    return true;
  });
  return copy;
}

void CTrackerTable::Stopped(const std::string& info_hash, const std::string& peer_key) {
  std::lock_guard lock(mu_);
  auto existing = torrents_.find(info_hash);
  const uint64_t old_use = existing == torrents_.end() ? 0 : existing->second.last_use;
  Torrent& torrent = Use(info_hash);
  if (torrent.local.count(peer_key) == 0) torrent.peers.erase(peer_key);
  Reindex(info_hash, torrent, old_use);
}

void CTrackerTable::AddLocalSeeder(const std::string& info_hash, const TrackerPeer& peer) {
  std::lock_guard lock(mu_);
  auto existing = torrents_.find(info_hash);
  const uint64_t old_use = existing == torrents_.end() ? 0 : existing->second.last_use;
  Torrent& torrent = Use(info_hash);
  torrent.peers.insert_or_assign(peer.Key(), peer);
  torrent.local.insert(peer.Key());
  Reindex(info_hash, torrent, old_use);
}

void CTrackerTable::RemoveLocalSeeder(const std::string& info_hash, const std::string& peer_key) {
  std::lock_guard lock(mu_);
  auto it = torrents_.find(info_hash);
  if (it == torrents_.end() || it->second.local.erase(peer_key) == 0) return;
  Torrent& torrent = it->second;
  torrent.peers.erase(peer_key);
  // No Use call, so recency stays; last_use is the torrent's index key once no local seeder
  // remains.
  Reindex(info_hash, torrent, torrent.last_use);
}

size_t CTrackerTable::TorrentCount() const {
  std::lock_guard lock(mu_);
  return torrents_.size();
}

std::vector<TrackerPeer> CTrackerTable::Peers(const std::string& info_hash) const {
  std::lock_guard lock(mu_);
  std::vector<TrackerPeer> copy;
  auto it = torrents_.find(info_hash);
  if (it == torrents_.end()) return copy;
  for (const auto& [key, p] : it->second.peers) copy.push_back(p);
  return copy;
}

bool CTrackerTable::HasTorrent(const std::string& info_hash) const {
  std::lock_guard lock(mu_);
  return torrents_.count(info_hash) != 0;
}

size_t CTrackerTable::PeerCount() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [hash, t] : torrents_) n += t.peers.size();
  return n;
}

}  // namespace corvane
