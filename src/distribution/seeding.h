// CSeeding: every game present and current on the server seeds in each engine instance. It
// starts, stops and drops those torrents across the instances of the torrent book, releases a
// game drive before a torrent is built of it, and answers the status queries of the control
// channel and the cloud (instance 0 is the main instance, k + 1 extra instance k).
//
// The texts of the status queries are free functions, so that their arithmetic and formats can
// be checked with any figures: the engine's real rates on loopback cannot be forced.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "distribution/torrent_book.h"
#include "lumora_bt.h"
#include "store/package_database.h"

namespace corvane {

class CLocalSeeders;
class CLumoraBtLibrary;
class CServerState;
class CUpdateDatabase;

inline constexpr char kSeedingStoppedText[] = "Seeding Stopped";
inline constexpr char kHashErrorText[] = "hash_error";
// A game launcher's own "-shutdown" is waited for this long; one that does not return by then
// is killed (the launcher itself never is), so that releasing a drive always ends.
inline constexpr std::chrono::milliseconds kLauncherShutdownLimit{15'000};
inline constexpr char kEmptyPeerLine[] = " | | | | | |";
inline constexpr char kNoTransferText[] = "D:0.0KB/U:0.0KB";
// An update of a game whose seeding was stopped fails: the reason stored in the queue and the
// operator's text of the activity line "Download [%d][%s] failed: %s".
inline constexpr char kReasonSeedingStopped[] = "the game is in updating";
inline constexpr char kTextSeedingStopped[] = "Game is in uploading";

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

class CSeeding {
 public:
  // Everything passed must outlive the object.
  CSeeding(CTorrentBook& book, CPackageDatabase& packages, CUpdateDatabase& updates,
           const CServerState& state, CLocalSeeders& local_seeders, const CLumoraBtLibrary& engine);
  CSeeding(const CSeeding&) = delete;
  CSeeding& operator=(const CSeeding&) = delete;

  // Seeds the game in every instance (a pkg_match_only game: nothing). Its old torrents go
  // first, and it leaves the stopped set. "Seeding has been resumed" is written only when an
  // engine took the torrent. A finished update whose new torrent was never renamed (the process
  // ended in between) is repaired first. 1.
  int ResumeSeeding(int package_id);
  // Puts the game into the stopped set and drops its torrents. A download of it under way ends
  // there: its queue entry fails as an update of a stopped game does. 1.
  int StopSeeding(int package_id);
  // Drops the games' torrents: `flag` in the main instance, nothing kept in the extras. 1.
  int RemoveTorrents(const std::vector<int>& package_ids, int flag);
  // As RemoveTorrents, resume data saved in the main instance and the first extra. 1.
  int PurgeTorrents(const std::vector<int>& package_ids);
  // Asks the trackers of every instance holding each game for peers now. 1.
  int AnnounceTorrents(const std::vector<int>& package_ids);
  // Ends the processes that run from the drive (never C:, the system root or the program's
  // own drive); a game launcher is shut down through its own switch. 1 when released.
  int ReleaseDrive(char drive_letter);

  // The status queries; empty (or their blank forms) while the server is busy.
  std::string SeedingStatusText(int package_id);
  int InstanceCount();
  int PeerCount(int package_id, int instance);
  std::string PeerLine(int package_id, int peer_index, int instance);
  std::string EngineTotalsText();
  bool IsSeedingStopped(int package_id);

  // Removes torrents taken out of the book from their engines (RemoveHeld), and the main
  // instance's games from the server's own tracker listing.
  void Drop(const std::vector<HeldTorrent>& held, int main_flag, int first_extra_flag);
  // The main instance's torrent of the game now seeds from `torrent`: the entry becomes a
  // seeding one (seed start `seed_start`) and the game is listed in the server's own tracker.
  // False when the main instance no longer holds the game.
  bool SwitchToSeeding(int package_id, const std::filesystem::path& torrent, int64_t seed_start);

  // How long a launcher's own "-shutdown" may take before it is killed (kLauncherShutdownLimit).
  void SetShutdownLimitForTesting(std::chrono::milliseconds limit) { shutdown_limit_ = limit; }

 private:
  // The 20 bytes of the torrent's info-hash; empty when the engine cannot read it.
  std::string InfoHashOf(const std::filesystem::path& torrent) const;

  // "QxPkgNew.torrent" of a finished update installed as "QxPkg.torrent"; its host path.
  std::optional<std::filesystem::path> RepairFinishedTorrent(int package_id,
                                                             const PackageRecord& record);

  CTorrentBook& book_;
  CPackageDatabase& packages_;
  CUpdateDatabase& updates_;
  const CServerState& state_;
  CLocalSeeders& local_seeders_;
  const CLumoraBtLibrary& engine_;
  std::chrono::milliseconds shutdown_limit_ = kLauncherShutdownLimit;  // set before use
};

}  // namespace corvane
