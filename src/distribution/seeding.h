// The texts of the seeding and transfer status queries (seeding.cc), kept apart from the server
// object so that their arithmetic and formats can be checked with any figures: the engine's
// real rates on loopback cannot be forced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lumora_bt.h"

namespace corvane {

inline constexpr char kSeedingStoppedText[] = "Seeding Stopped";
inline constexpr char kHashErrorText[] = "hash_error";
inline constexpr char kEmptyPeerLine[] = " | | | | | |";
inline constexpr char kNoTransferText[] = "D:0.0KB/U:0.0KB";

// One game's torrent status over the instances that hold it, the main instance first: "down %.1f
// KB/s up: %.1f KB/s Peers %d/%d Tracker %s" with the summed rates / 1000, the summed connected
// and known peers and the main instance's tracker text; "hash_error" when any instance reports a
// hash error. Empty for no status.
std::string SeedingStatusLine(const std::vector<BtTorrentStatus>& statuses);

// One peer of a torrent: "[%d]%s|%.1fK|%.1fK|%.1f|%d|%.1fK" (instance, address, rates / 1024,
// progress in percent, flags, bytes received / 1024).
std::string PeerLineText(int instance, const BtPeerRecord& peer);

// The totals one engine instance reports.
struct EngineTotals {
  float download_rate = 0;  // bytes per second
  float upload_rate = 0;
  int32_t peers_connected = 0;
  int32_t peers_known = 0;
};

// "D:%.1f%s/U:%.1f%s Peers %d/%d" over all instances: each rate summed in KB/s (1024 bytes),
// shown in "M" (KB / 1024) above 1024 KB/s, else "K"; the connected and known peers summed.
std::string EngineTotalsLine(const std::vector<EngineTotals>& instances);

}  // namespace corvane
