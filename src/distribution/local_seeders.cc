/*
 * Mirrors the game server's seeding games into the in-process tracker table, one entry per game
 * for each LAN address at the current port. The object holds the set of info-hashes together with
 * the address list and port they are currently listed under, all guarded by mu_. A change of
 * addresses or port first unlists every game under the old values and then relists it under the
 * new ones, so the table's entries always follow these fields. The Locked helpers assume mu_ is
 * held.
 */
#include "distribution/local_seeders.h"

#include "distribution/tracker_table.h"
#include "platform/ascii.h"

namespace corvane {

void CLocalSeeders::SetAddresses(const std::vector<std::string>& addresses) {
  std::lock_guard lock(mu_);
  // Unlisting must come before addresses_ changes, because the keys to remove are built from the
  // old addresses and port; the reverse order would leave stale tracker entries.
  for (const std::string& game : games_) UnlistLocked(game);
  addresses_.clear();
  for (const std::string& address : addresses) {
    if (!IsLoopbackAddress(address)) addresses_.push_back(address);
  }
  for (const std::string& game : games_) ListLocked(game);
}

void CLocalSeeders::SetPort(int port) {
  std::lock_guard lock(mu_);
  // An unchanged port skips the unlist and relist of every game.
  if (port == port_) return;
  for (const std::string& game : games_) UnlistLocked(game);
  port_ = port;
  for (const std::string& game : games_) ListLocked(game);
}

void CLocalSeeders::Add(const std::string& info_hash) {
  if (info_hash.empty()) return;
  std::lock_guard lock(mu_);
  // A duplicate info-hash is not inserted again, so it is never listed twice.
  if (!games_.insert(info_hash).second) return;
  ListLocked(info_hash);
}

void CLocalSeeders::Remove(const std::string& info_hash) {
  std::lock_guard lock(mu_);
  if (games_.erase(info_hash) == 0) return;
  UnlistLocked(info_hash);
}

void CLocalSeeders::Clear() {
  std::lock_guard lock(mu_);
  for (const std::string& game : games_) UnlistLocked(game);
  games_.clear();
}

size_t CLocalSeeders::Count() const {
  std::lock_guard lock(mu_);
  return games_.size();
}

void CLocalSeeders::ListLocked(const std::string& info_hash) {
  // With no port yet nothing is listed; a later SetPort lists every game held so far. UnlistLocked
  // makes the same check, so it never removes entries that were not added.
  if (port_ <= 0) return;
  for (const std::string& address : addresses_) {
    table_.AddLocalSeeder(info_hash, TrackerPeer{address, "", port_});
  }
}

void CLocalSeeders::UnlistLocked(const std::string& info_hash) {
  if (port_ <= 0) return;
  for (const std::string& address : addresses_) {
    table_.RemoveLocalSeeder(info_hash, TrackerPeer{address, "", port_}.Key());
  }
}

std::string InfoHashBytes(const std::string& hex) {
  // Anything other than 40 characters, or any pair containing a non-hex character, gives an empty
  // result. Each pair becomes one byte, e.g. "a1" gives 10 * 16 + 1 = 161.
  if (hex.size() != 40) return {};
  std::string bytes;
  bytes.reserve(20);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = AsciiHexValue(hex[i]);
    const int low = AsciiHexValue(hex[i + 1]);
    if (high < 0 || low < 0) return {};
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace corvane
