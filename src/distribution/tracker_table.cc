#include "distribution/tracker_table.h"

namespace corvane {

CTrackerTable::CTrackerTable(size_t max_torrents)
    : max_torrents_(max_torrents ? max_torrents : 1) {}

void CTrackerTable::EvictOne() {
  auto& index = !empty_lru_.empty() ? empty_lru_ : active_lru_;
  if (index.empty()) return;
  auto oldest = index.begin();
  torrents_.erase(oldest->second);
  index.erase(oldest);
}

void CTrackerTable::Reindex(const std::string& info_hash, Torrent& torrent, uint64_t old_use) {
  if (old_use != 0) {
    empty_lru_.erase(old_use);
    active_lru_.erase(old_use);
  }
  (torrent.peers.empty() ? empty_lru_ : active_lru_)[torrent.last_use] = info_hash;
}

CTrackerTable::Torrent& CTrackerTable::Use(const std::string& info_hash) {
  auto it = torrents_.find(info_hash);
  if (it == torrents_.end()) {
    if (torrents_.size() >= max_torrents_) EvictOne();
    it = torrents_.emplace(info_hash, Torrent{}).first;
  }
  it->second.last_use = ++use_counter_;
  return it->second;
}

void CTrackerTable::AnnounceEach(const std::string& info_hash, const TrackerPeer& peer,
                                 const std::function<bool(const TrackerPeer&)>& each) {
  std::lock_guard lock(mu_);
  auto existing = torrents_.find(info_hash);
  const uint64_t old_use = existing == torrents_.end() ? 0 : existing->second.last_use;
  Torrent& torrent = Use(info_hash);
  // A full torrent loses its smallest key even when the announcing peer is already listed.
  if (torrent.peers.size() >= kMaxPeersPerTorrent) torrent.peers.erase(torrent.peers.begin());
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
  torrent.peers.erase(peer_key);
  Reindex(info_hash, torrent, old_use);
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
