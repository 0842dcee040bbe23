// Seeding control and the transfer status texts of CServiceZizaViraze.
//
// Every game present and current on the server is seeded in the main engine instance and in
// every extra instance. The operations here start, stop and drop those torrents and answer the
// status queries of the control channel and the cloud. Instance 0 of the queries is the main
// instance, instance k + 1 extra instance k.
//
// Locking: map changes and the engine calls that change torrents happen under server_mu_. The
// status and announce calls are made under it too, though they would not need to be for the
// torrent (a stale handle gets the engine's answer for a stale handle): ConfigureEngines and
// StopServer close and free instances after releasing the lock, so an instance pointer is only
// good while the lock is held. None of these engine calls waits for the engine's callback
// thread, so holding the lock cannot deadlock against a progress callback that waits for it.
#include "distribution/seeding.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "distribution/game_server.h"
#include "distribution/torrent_files.h"
#include "host/log.h"
#include "platform/ascii.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/program_folder.h"
#include "store/store_text.h"
#include "store/update_database.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

constexpr char kSeedingResumed[] = "Seeding has been resumed for [%d][%s].";
constexpr char kSeedingStopped[] = "Seeding has been stopped for [%d][%s].";
constexpr char kSeedingNotResumed[] = "*** ERROR *** Seeding cannot be resumed for [%d][%s] in %s.";
constexpr char kTorrentRepaired[] =
    "[%d][%s] The torrent of its finished update was not installed; it is now.";

// The graceful shutdown of a game launcher that must not be killed (it would lose its
// library's state): its own "-shutdown" switch, then up to this many checks a second apart.
constexpr char kLauncherShutdownSwitch[] = "-shutdown";
constexpr int kLauncherShutdownChecks = 10;

std::string TrackerText(const BtTorrentStatus& status) {
  return std::string(status.tracker, strnlen(status.tracker, sizeof(status.tracker)));
}

// The client menu keeps running whatever drive it was started from.
bool IsClientMenu(const fs::path& executable) {
  const std::string name = executable.filename().string();
  return EqualsIgnoreAsciiCase(name, "lumora.exe") || EqualsIgnoreAsciiCase(name, "lumora");
}

// The game launcher is shut down through its own switch, never killed.
bool IsGameLauncher(const fs::path& executable) {
  const std::string name = executable.filename().string();
  return EqualsIgnoreAsciiCase(name, "steam") || EqualsIgnoreAsciiCase(name, "steam.sh") ||
         EqualsIgnoreAsciiCase(name, "steam.exe");
}

}  // namespace

std::string SeedingStatusLine(const std::vector<BtTorrentStatus>& statuses) {
  if (statuses.empty()) return {};
  int64_t down = 0, up = 0;
  int connected = 0, known = 0;
  bool hash_error = false;
  for (const BtTorrentStatus& s : statuses) {
    down += s.download_rate;
    up += s.upload_rate;
    connected += s.peers_connected;
    known += s.peers_known;
    hash_error = hash_error || s.hash_error != 0;
  }
  if (hash_error) return kHashErrorText;
  const std::string tracker = TrackerText(statuses.front());
  return Format("down %.1f KB/s up: %.1f KB/s Peers %d/%d Tracker %s",
                static_cast<double>(down) / 1000.0, static_cast<double>(up) / 1000.0, connected,
                known, tracker.c_str());
}

std::string PeerLineText(int instance, const BtPeerRecord& peer) {
  const std::string address(peer.address, strnlen(peer.address, sizeof(peer.address)));
  return Format("[%d]%s|%.1fK|%.1fK|%.1f|%d|%.1fK", instance, address.c_str(),
                peer.download_rate / 1024.0, peer.upload_rate / 1024.0, peer.progress * 100.0,
                peer.flags, static_cast<double>(peer.total_downloaded) / 1024.0);
}

std::string EngineTotalsLine(const std::vector<EngineTotals>& instances) {
  double down = 0, up = 0;
  int connected = 0, known = 0;
  for (const EngineTotals& t : instances) {
    down += t.download_rate / 1024.0;
    up += t.upload_rate / 1024.0;
    connected += t.peers_connected;
    known += t.peers_known;
  }
  const char* down_unit = "K";
  const char* up_unit = "K";
  if (down > 1024) {
    down /= 1024;
    down_unit = "M";
  }
  if (up > 1024) {
    up /= 1024;
    up_unit = "M";
  }
  return Format("D:%.1f%s/U:%.1f%s Peers %d/%d", down, down_unit, up, up_unit, connected, known);
}

CEngineInstance* CServiceZizaViraze::InstanceAt(int instance) {
  if (instance == 0) return main_.get();
  if (instance < 0 || instance > static_cast<int>(extras_.size())) return nullptr;
  return extras_[static_cast<size_t>(instance - 1)].get();
}

int CServiceZizaViraze::ResumeSeeding(int package_id) {
  PackageRecord record;
  const bool known = packages_.GetPackage(package_id, record) == 1;
  if (known && record.match_only != 0) return 1;

  // A package without a row or a folder on a mapped drive has no torrent the engine could take;
  // its old entries are dropped all the same, and it leaves the stopped set.
  const std::optional<fs::path> folder =
      known ? GameFolderHostPath(record.local_path) : std::nullopt;
  std::optional<fs::path> torrent;
  if (folder) {
    torrent = HostPath(record.local_path + "\\" + kInstalledTorrentFile);
    if (!torrent || !fs::exists(*torrent)) {
      if (const auto repaired = RepairFinishedTorrent(package_id, record)) torrent = repaired;
    }
  }
  int taken = 0;
  {
    std::lock_guard lock(server_mu_);
    stopped_.erase(package_id);
    std::vector<CEngineInstance*> instances;
    if (main_ != nullptr) instances.push_back(main_.get());
    for (auto& extra : extras_) instances.push_back(extra.get());
    for (CEngineInstance* instance : instances) {
      auto it = instance->torrents().find(package_id);
      if (it == instance->torrents().end()) continue;
      instance->Remove(it->second.handle, LUMORA_BT_REMOVE_KEEP_NOTHING);
      instance->torrents().erase(it);
    }
    if (folder && torrent) {
      for (CEngineInstance* instance : instances) {
        const int32_t handle = instance->Download("", *torrent, nullptr, *folder, package_id, true);
        if (handle == -1) continue;
        TorrentEntry entry;
        entry.handle = handle;
        entry.mode = kTorrentSeeding;
        entry.seed_start = 0;
        entry.local_path = record.local_path;
        instance->torrents()[package_id] = entry;
        ++taken;
      }
    }
  }
  if (taken > 0) {
    LogActivity(kSeedingResumed, package_id, record.name.c_str());
  } else {
    // The engine said why (its own error line); the operator must not read that it seeds.
    WriteLog(0, kSeedingNotResumed, package_id, record.name.c_str(), record.local_path.c_str());
  }
  return 1;
}

std::optional<fs::path> CServiceZizaViraze::RepairFinishedTorrent(int package_id,
                                                                  const PackageRecord& record) {
  // An update that finished (the catalogue holds the cloud's version) but whose new torrent was
  // never renamed (the process ended between the two) leaves the installed torrent missing.
  if (record.local_version <= 0 || record.local_version != record.idc_version) return std::nullopt;
  if (updates_.IsDownloading(package_id)) return std::nullopt;
  const std::optional<fs::path> fresh = HostPath(record.local_path + "\\" + kNewTorrentFile);
  const std::optional<fs::path> installed =
      HostPath(record.local_path + "\\" + kInstalledTorrentFile);
  if (!fresh || !installed) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*fresh, ec)) return std::nullopt;
  std::string error;
  if (!ReadTorrentFileListFrom(*fresh, &error)) {
    WriteLog(0, "*** ERROR *** [%d] %s is no torrent (%s); it is not installed", package_id,
             fresh->c_str(), error.c_str());
    return std::nullopt;
  }
  fs::rename(*fresh, *installed, ec);
  if (ec) {
    WriteLog(0, "*** ERROR *** [%d] %s: %s", package_id, fresh->c_str(), ec.message().c_str());
    return std::nullopt;
  }
  LogActivity(kTorrentRepaired, package_id, record.name.c_str());
  return installed;
}

int CServiceZizaViraze::StopSeeding(int package_id) {
  PackageRecord record;
  packages_.GetPackage(package_id, record);
  {
    std::lock_guard lock(server_mu_);
    stopped_.insert(package_id);
  }
  RemoveTorrents(std::vector<int>{package_id}, LUMORA_BT_REMOVE_KEEP_NOTHING);
  LogActivity(kSeedingStopped, package_id, record.name.c_str());
  return 1;
}

int CServiceZizaViraze::RemoveTorrents(const std::vector<int>& package_ids, int flag) {
  std::lock_guard lock(server_mu_);
  for (int id : package_ids) {
    if (main_ != nullptr) {
      auto it = main_->torrents().find(id);
      if (it != main_->torrents().end()) {
        main_->Remove(it->second.handle, flag);
        main_->torrents().erase(it);
      }
    }
    for (auto& extra : extras_) {
      auto it = extra->torrents().find(id);
      if (it == extra->torrents().end()) continue;
      extra->Remove(it->second.handle, LUMORA_BT_REMOVE_KEEP_NOTHING);
      extra->torrents().erase(it);
    }
  }
  return 1;
}

int CServiceZizaViraze::PurgeTorrents(const std::vector<int>& package_ids) {
  std::lock_guard lock(server_mu_);
  for (int id : package_ids) {
    if (main_ != nullptr) {
      auto it = main_->torrents().find(id);
      if (it != main_->torrents().end()) {
        main_->Remove(it->second.handle, LUMORA_BT_REMOVE_SAVE_RESUME);
        main_->torrents().erase(it);
      }
    }
    // The first extra instance keeps resume data as well; the later ones share its folder.
    for (size_t k = 0; k < extras_.size(); ++k) {
      auto it = extras_[k]->torrents().find(id);
      if (it == extras_[k]->torrents().end()) continue;
      extras_[k]->Remove(it->second.handle,
                         k == 0 ? LUMORA_BT_REMOVE_SAVE_RESUME : LUMORA_BT_REMOVE_KEEP_NOTHING);
      extras_[k]->torrents().erase(it);
    }
  }
  return 1;
}

int CServiceZizaViraze::AnnounceTorrents(const std::vector<int>& package_ids) {
  std::lock_guard lock(server_mu_);
  for (int id : package_ids) {
    for (int i = 0; i <= static_cast<int>(extras_.size()); ++i) {
      CEngineInstance* instance = InstanceAt(i);
      if (instance == nullptr) continue;
      auto it = instance->torrents().find(id);
      if (it != instance->torrents().end()) instance->Announce(it->second.handle);
    }
  }
  return 1;
}

int CServiceZizaViraze::ReleaseDrive(char drive_letter) {
  if (drive_letter == 'C' || drive_letter == 'c' || drive_letter == '0') return 0;
  if (!IsAsciiAlpha(drive_letter)) return 0;
  const std::string logical = std::string(1, drive_letter) + ":\\";
  const std::optional<fs::path> mapped = HostPath(logical);
  if (!mapped) return 0;
  // A drive mapped onto the system root or onto a folder that holds this program would end
  // the host's or our own processes.
  std::error_code ec;
  const fs::path root = fs::canonical(*mapped, ec);
  if (ec || root == root.root_path()) {
    WriteLog(0, "*** ERROR *** Drive %c: is not released: %s", drive_letter,
             mapped->string().c_str());
    return 0;
  }
  const fs::path program = fs::weakly_canonical(ProgramFolder(), ec);
  if (program == root || IsBelowFolder(program, root)) {
    WriteLog(0, "*** ERROR *** Drive %c: holds the program and is not released", drive_letter);
    return 0;
  }

  std::vector<fs::path> launchers_shut;
  for (const ProcessEntry& process : ListProcesses()) {
    if (!IsBelowFolder(process.executable, root) || IsClientMenu(process.executable)) continue;
    if (!IsGameLauncher(process.executable)) {
      TerminateProcessById(process.pid);
      continue;
    }
    bool done = false;
    for (const fs::path& p : launchers_shut) done = done || p == process.executable;
    if (done) continue;
    launchers_shut.push_back(process.executable);

    const std::string command =
        "\"" + process.executable.string() + "\" " + kLauncherShutdownSwitch;
    SpawnOptions options;
    options.wait = true;
    options.show = false;
    SpawnArgv({process.executable.string(), kLauncherShutdownSwitch}, options);
    WriteLogText(0, command);
    for (int check = 0; check < kLauncherShutdownChecks; ++check) {
      if (!ProcessRunningFrom(process.executable) || !Running()) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  return 1;
}

std::string CServiceZizaViraze::UploadStatusText(int package_id) {
  if (busy_.load()) return {};
  std::lock_guard lock(server_mu_);
  auto it = upload_status_.find(package_id);
  if (it == upload_status_.end()) return {};
  return it->second.first + "|" + it->second.second;
}

std::string CServiceZizaViraze::SeedingStatusText(int package_id) {
  if (busy_.load()) return {};
  std::lock_guard lock(server_mu_);
  if (stopped_.count(package_id) != 0) return kSeedingStoppedText;
  if (main_ == nullptr) return {};
  auto it = main_->torrents().find(package_id);
  if (it == main_->torrents().end()) return {};
  std::vector<BtTorrentStatus> statuses(1);
  main_->GetTorrentStatus(it->second.handle, statuses.front());
  for (auto& extra : extras_) {
    auto e = extra->torrents().find(package_id);
    if (e == extra->torrents().end()) continue;
    statuses.emplace_back();
    extra->GetTorrentStatus(e->second.handle, statuses.back());
  }
  return SeedingStatusLine(statuses);
}

int CServiceZizaViraze::InstanceCount() {
  if (busy_.load()) return 0;
  std::lock_guard lock(server_mu_);
  return static_cast<int>(extras_.size()) + 1;
}

int CServiceZizaViraze::PeerCount(int package_id, int instance) {
  std::lock_guard lock(server_mu_);
  CEngineInstance* engine = InstanceAt(instance);
  if (engine == nullptr) return 0;
  auto it = engine->torrents().find(package_id);
  if (it == engine->torrents().end()) return 0;
  BtTorrentStatus status;
  engine->GetTorrentStatus(it->second.handle, status);
  return status.peers_connected;
}

std::string CServiceZizaViraze::PeerLine(int package_id, int peer_index, int instance) {
  if (busy_.load()) return kEmptyPeerLine;
  std::lock_guard lock(server_mu_);
  CEngineInstance* engine = InstanceAt(instance);
  if (engine == nullptr) return kEmptyPeerLine;
  auto it = engine->torrents().find(package_id);
  if (it == engine->torrents().end()) return kEmptyPeerLine;
  BtPeerRecord peer;
  engine->GetPeerStatus(it->second.handle, peer_index, peer);
  return PeerLineText(instance, peer);
}

std::string CServiceZizaViraze::EngineTotalsText() {
  if (!Running() || busy_.load()) return kNoTransferText;
  std::lock_guard lock(server_mu_);
  if (main_ == nullptr || !main_->IsOpen()) return kNoTransferText;
  std::vector<EngineTotals> totals(1 + extras_.size());
  main_->GetTotals(totals[0].download_rate, totals[0].upload_rate, totals[0].peers_connected,
                   totals[0].peers_known);
  for (size_t k = 0; k < extras_.size(); ++k) {
    EngineTotals& t = totals[k + 1];
    extras_[k]->GetTotals(t.download_rate, t.upload_rate, t.peers_connected, t.peers_known);
  }
  return EngineTotalsLine(totals);
}

bool CServiceZizaViraze::IsSeedingStopped(int package_id) {
  std::lock_guard lock(server_mu_);
  return stopped_.count(package_id) != 0;
}

int CServiceZizaViraze::ApplySeedingLimit(int package_id, const TorrentEntry& entry) {
  const CycleConfig config = Config();
  // With an upload torrent limit the engine decides which torrents upload; no time limit.
  if (config.torrents_upload != 0) return 1;
  if (config.max_seed_time == 0) {
    RemoveTorrents(std::vector<int>{package_id}, LUMORA_BT_REMOVE_SAVE_RESUME);
    return 0;
  }
  if (entry.seed_start == 0) return 1;  // not seeding yet: the finished download sets it
  if (TickSeconds() < entry.seed_start + config.max_seed_time) return 1;
  RemoveTorrents(std::vector<int>{package_id}, LUMORA_BT_REMOVE_SAVE_RESUME);
  return 0;
}

}  // namespace corvane
