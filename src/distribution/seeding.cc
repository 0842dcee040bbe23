// Seeding control and the transfer status texts.
//
// Locking: the torrent book's lock is taken for the lookups and the engine calls that return at
// once (status, peers, totals, announce); adding a torrent and removals run on what was taken
// out of the book, after its lock is released.
#include "distribution/seeding.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "distribution/local_seeders.h"
#include "distribution/server_state.h"
#include "distribution/torrent_files.h"
#include "host/language.h"
#include "host/log.h"
#include "host/string_table.h"
#include "host/text_utils.h"
#include "lumora_bt_library.h"
#include "platform/ascii.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/program_folder.h"
#include "platform/text_format.h"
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

CSeeding::CSeeding(CTorrentBook& book, CPackageDatabase& packages, CUpdateDatabase& updates,
                   const CServerState& state, CLocalSeeders& local_seeders,
                   const CLumoraBtLibrary& engine)
    : book_(book),
      packages_(packages),
      updates_(updates),
      state_(state),
      local_seeders_(local_seeders),
      engine_(engine) {}

std::string CSeeding::InfoHashOf(const fs::path& torrent) const {
  char hex[LUMORA_BT_HASH_TEXT_BYTES] = {};
  if (engine_.GetTorrentHash == nullptr || engine_.GetTorrentHash(torrent.c_str(), hex) != 1) {
    return {};
  }
  return InfoHashBytes(std::string(hex, strnlen(hex, sizeof(hex))));
}

void CSeeding::Drop(const std::vector<HeldTorrent>& held, int main_flag, int first_extra_flag) {
  for (const HeldTorrent& t : held) {
    if (t.index == 0 && !t.entry.info_hash.empty()) local_seeders_.Remove(t.entry.info_hash);
  }
  RemoveHeld(held, main_flag, first_extra_flag);
}

bool CSeeding::SwitchToSeeding(int package_id, const fs::path& torrent, int64_t seed_start) {
  const std::string info_hash = InfoHashOf(torrent);
  // Listed under the book's lock, so that a removal that takes the entry out after this
  // finds the hash in it and takes the listing away again.
  return book_.ModifyMain(package_id, [&](TorrentEntry& entry) {
    entry.mode = kTorrentSeeding;
    entry.seed_start = seed_start;
    entry.info_hash = info_hash;
    local_seeders_.Add(info_hash);
  });
}

int CSeeding::ResumeSeeding(int package_id) {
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
    std::error_code ec;
    if (!torrent || !fs::exists(*torrent, ec)) {
      if (auto repaired = RepairFinishedTorrent(package_id, record)) torrent = std::move(repaired);
    }
  }
  book_.EraseStopped(package_id);
  Drop(book_.Take(package_id), LUMORA_BT_REMOVE_KEEP_NOTHING, LUMORA_BT_REMOVE_KEEP_NOTHING);

  int taken = 0;
  if (folder && torrent) {
    TorrentEntry entry;
    entry.mode = kTorrentSeeding;
    entry.local_path = record.local_path;
    const std::string info_hash = InfoHashOf(*torrent);
    for (int index = 0; index <= book_.ExtraCount(); ++index) {
      const EngineRef engine = book_.Reserve(index, package_id, entry);
      if (engine == nullptr) continue;
      const int32_t handle = engine->Download("", *torrent, nullptr, *folder, package_id, true);
      if (handle == -1) {
        book_.Abandon(index, engine, package_id);
        continue;
      }
      if (!book_.Commit(index, engine, package_id, handle)) {
        // Taken out while the engine added it (a stop, a removal): it goes again.
        engine->Remove(handle, LUMORA_BT_REMOVE_KEEP_NOTHING);
        continue;
      }
      if (index == 0) {
        // Listed under the book's lock (see SwitchToSeeding).
        book_.ModifyMain(package_id, [&](TorrentEntry& e) {
          if (e.handle != handle) return;
          e.info_hash = info_hash;
          local_seeders_.Add(info_hash);
        });
      }
      ++taken;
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

std::optional<fs::path> CSeeding::RepairFinishedTorrent(int package_id,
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

int CSeeding::StopSeeding(int package_id) {
  PackageRecord record;
  (void)packages_.GetPackage(package_id, record);  // the name of the log lines; empty if none
  book_.AddStopped(package_id);
  const std::vector<HeldTorrent> held = book_.Take(package_id);
  Drop(held, LUMORA_BT_REMOVE_KEEP_NOTHING, LUMORA_BT_REMOVE_KEEP_NOTHING);
  LogActivity(kSeedingStopped, package_id, record.name.c_str());
  // Its torrent gone, a download would never report again and its entry would count as
  // downloading for good.
  const bool downloading = std::any_of(held.begin(), held.end(), [](const HeldTorrent& t) {
    return t.index == 0 && t.entry.mode != kTorrentSeeding;
  });
  if (downloading && updates_.FinishUpdate(package_id, 0, 1, kReasonSeedingStopped) == 1) {
    LogActivityText(FillTranslated(LoadTranslatedString(kIdsDownloadFailed),
                                   {package_id, record.name, kTextSeedingStopped}));
  }
  return 1;
}

int CSeeding::RemoveTorrents(const std::vector<int>& package_ids, int flag) {
  for (int id : package_ids) Drop(book_.Take(id), flag, LUMORA_BT_REMOVE_KEEP_NOTHING);
  return 1;
}

int CSeeding::PurgeTorrents(const std::vector<int>& package_ids) {
  // The first extra instance keeps resume data as well; the later ones share its folder.
  for (int id : package_ids) {
    Drop(book_.Take(id), LUMORA_BT_REMOVE_SAVE_RESUME, LUMORA_BT_REMOVE_SAVE_RESUME);
  }
  return 1;
}

int CSeeding::AnnounceTorrents(const std::vector<int>& package_ids) {
  for (int id : package_ids) {
    for (int index : book_.IndexesHolding(id)) {
      book_.WithTorrent(index, id, [](CEngineInstance& engine, const TorrentEntry& entry) {
        if (entry.handle >= 0) engine.Announce(entry.handle);
      });
    }
  }
  return 1;
}

int CSeeding::ReleaseDrive(char drive_letter) {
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
    options.wait_limit = shutdown_limit_;
    const SpawnResult run =
        SpawnArgv({process.executable.string(), kLauncherShutdownSwitch}, options);
    WriteLogText(0, command);
    if (run.timed_out) {
      WriteLog(0, "*** ERROR *** %s did not return within %lld ms and was stopped", command.c_str(),
               static_cast<long long>(shutdown_limit_.count()));
    }
    for (int check = 0; check < kLauncherShutdownChecks; ++check) {
      if (!ProcessRunningFrom(process.executable) || !state_.Running()) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  return 1;
}

std::string CSeeding::SeedingStatusText(int package_id) {
  if (state_.Busy()) return {};
  if (book_.IsStopped(package_id)) return kSeedingStoppedText;
  std::vector<BtTorrentStatus> statuses;
  for (int index : book_.IndexesHolding(package_id)) {
    // The main instance's status comes first (its tracker text is the one shown); a game the
    // main instance does not hold shows nothing.
    if (statuses.empty() && index != 0) return {};
    book_.WithTorrent(index, package_id, [&](CEngineInstance& engine, const TorrentEntry& entry) {
      statuses.emplace_back();
      engine.GetTorrentStatus(entry.handle, statuses.back());
    });
  }
  return SeedingStatusLine(statuses);
}

int CSeeding::InstanceCount() {
  if (state_.Busy()) return 0;
  return book_.ExtraCount() + 1;
}

int CSeeding::PeerCount(int package_id, int instance) {
  int peers = 0;
  book_.WithTorrent(instance, package_id, [&](CEngineInstance& engine, const TorrentEntry& entry) {
    BtTorrentStatus status;
    engine.GetTorrentStatus(entry.handle, status);
    peers = status.peers_connected;
  });
  return peers;
}

std::string CSeeding::PeerLine(int package_id, int peer_index, int instance) {
  if (state_.Busy()) return kEmptyPeerLine;
  std::string line = kEmptyPeerLine;
  book_.WithTorrent(instance, package_id, [&](CEngineInstance& engine, const TorrentEntry& entry) {
    BtPeerRecord peer;
    engine.GetPeerStatus(entry.handle, peer_index, peer);
    line = PeerLineText(instance, peer);
  });
  return line;
}

std::string CSeeding::EngineTotalsText() {
  if (!state_.Running() || state_.Busy()) return kNoTransferText;
  std::vector<EngineTotals> totals;
  bool main_open = false;
  book_.ForEachInstance([&](int index, CEngineInstance& engine) {
    if (index == 0) main_open = engine.IsOpen();
    EngineTotals& t = totals.emplace_back();
    engine.GetTotals(t.download_rate, t.upload_rate, t.peers_connected, t.peers_known);
  });
  if (!main_open) return kNoTransferText;
  return EngineTotalsLine(totals);
}

bool CSeeding::IsSeedingStopped(int package_id) { return book_.IsStopped(package_id); }

}  // namespace corvane
