// The update worker and the progress callback (update_worker.h).
//
// Game folders are logical paths; every file is reached through GameFolderHostPath, so a path
// that does not map (an unmapped drive, "..") fails the entry before anything is touched.
//
// The operator's scripts in a game folder ("PreDownload.bat", "PostUpdate.bat" and the program
// "PostUpdate.exe" of the Windows build) are "PreDownload.sh" and "PostUpdate.sh", run with
// /bin/sh, and an executable "PostUpdate" or "PostUpdate.exe". They run only when the game's
// torrents do not list them: a file that came with the game's content was put there by whoever
// published the game, not by the café's operator.
#include "distribution/update_worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <system_error>
#include <thread>
#include <variant>

#include "cloud/cloud_address.h"
#include "cloud/http_client.h"
#include "distribution/seeding.h"
#include "distribution/server_state.h"
#include "distribution/torrent_files.h"
#include "host/language.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/string_table.h"
#include "host/text_utils.h"
#include "host/worker_pool.h"
#include "platform/ascii.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/session_user.h"
#include "platform/system_info.h"
#include "platform/text_format.h"
#include "platform/utf16.h"
#include "store/store_text.h"
#include "store/update_database.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Files of a game folder besides the two torrents (engine_bridge.h).
constexpr char kMatchOnlyFile[] = "pkg_match_only.dat";
constexpr char kIconFile[] = "MenuLoader.png";
constexpr char kPosterFile[] = "poster.png";
constexpr char kPreDownloadScript[] = "PreDownload.sh";
constexpr char kPostUpdateScript[] = "PostUpdate.sh";
constexpr const char* kPostUpdatePrograms[] = {"PostUpdate", "PostUpdate.exe"};

// The client menu is a package of the catalogue like any game.
constexpr int kClientQuitWaitSeconds = 10;

// Reasons stored in the queue, and the operator's texts of the activity lines.
constexpr char kReasonNoLocalRecord[] = "get game info from local db failed";
constexpr char kTextNoLocalRecord[] = "Get game info from database error";
constexpr char kReasonNoCloudRecord[] = "get game info from idc failed";
constexpr char kTextNoCloudRecord[] = "Get game info from VAZ - ";
constexpr char kReasonSamePath[] = "two games have the same path";
constexpr char kTextSamePath[] = "The path has been used.";
constexpr char kReasonCreatePath[] = "create local path failed";
constexpr char kTextCreatePath[] = "Create local path error";
constexpr char kReasonEngineRefused[] = "download torrent failed ";
constexpr char kTextEngineRefused[] = "Download torrent error";
constexpr char kCreatePathFailedLine[] = "Download [%d][%s] failed: %s[%s]";
constexpr char kStartTorrentDownloadLine[] =
    "Update: [%d][%s] Start download torrent file from VAZ";
constexpr char kEndedMeanwhileLine[] =
    "[%d] downloaded, but its update was ended meanwhile; it is not installed";
constexpr char kUpdateInfoLine[] = "Update: [%d][%s] Update info from VAZ %s";
// A cloud answer quoted in an activity line is cut to this many bytes.
constexpr size_t kQuotedAnswerMax = 1024;

// "Download [%d][%s] failed: %s"
void LogDownloadFailed(int id, const std::string& name, const std::string& reason) {
  LogActivityText(FillTranslated(LoadTranslatedString(kIdsDownloadFailed), {id, name, reason}));
}

// The host path of a file directly in the game folder (found without regard to case).
std::optional<fs::path> GameFile(const std::string& local_path, const char* name) {
  if (local_path.empty()) return std::nullopt;
  return GameFolderHostPath(local_path + "\\" + name);
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool IsExecutableFile(const fs::path& path) {
  return IsRegularFile(path) && access(path.c_str(), X_OK) == 0;
}

// True when `file_name` (directly in the game folder) is listed by neither of the folder's
// torrents. A torrent that exists but cannot be read answers false: nothing runs on a guess.
bool IsOperatorPlaced(const std::string& local_path, const char* file_name) {
  for (const char* torrent : {kNewTorrentFile, kInstalledTorrentFile}) {
    const std::optional<fs::path> file = GameFile(local_path, torrent);
    if (!file || !IsRegularFile(*file)) continue;
    std::string error;
    const auto paths = ReadTorrentFileListFrom(*file, &error);
    if (!paths) {
      WriteLog(0, "*** ERROR *** %s: %s; %s is not run", file->c_str(), error.c_str(), file_name);
      return false;
    }
    if (TorrentListsPath(*paths, file_name)) {
      WriteLog(0, "%s comes with the game in %s; it is not run", file_name, local_path.c_str());
      return false;
    }
  }
  return true;
}

std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// A URL of the café's cloud host (the bootstrap host while the configuration named none).
std::string CloudUrlOf(const CloudIdentity& identity, const std::string& path) {
  return CloudUrl(
      identity.server_code.empty() ? std::string(kBootstrapServerCode) : identity.server_code,
      path);
}

int ClampToInt(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// True while the game's queue entry can still be finished (FinishUpdate takes it).
bool IsFinishableStatus(int status) {
  return status == kUpdateDownloading || status == kUpdateStop || status == kUpdatePause ||
         status == kUpdateCancel;
}

// Beside the failure line: which setting maps the drive the game was to go to, when none does.
void LogUnmappedDrive(const std::string& local_path) {
  const std::string hint = UnmappedDriveText(local_path);
  if (!hint.empty()) LogActivityText(hint);
}

}  // namespace

bool CUpdateWorker::IsFinishable(int package_id) {
  UpdateRecord entry;
  return updates_.GetUpdate(package_id, entry) == 1 && IsFinishableStatus(entry.status);
}

std::string CUpdateWorker::EtaText(int64_t total, int64_t done, int32_t rate) {
  if (rate <= 0) return "-";
  const int64_t seconds = std::max<int64_t>(0, (total - done) / rate);
  const int64_t hours = std::min<int64_t>(seconds / 3600, 99);
  return Format("%02d:%02d:%02d", static_cast<int>(hours), static_cast<int>(seconds % 3600 / 60),
                static_cast<int>(seconds % 60));
}

std::string CUpdateWorker::ProgressText(const BtTorrentStatus& report, int event) {
  const std::string tracker(report.tracker, strnlen(report.tracker, sizeof(report.tracker)));
  std::string text = Format("down %.1f KB/s up: %.1f KB/s ETA: %s Peers %d/%d Tracker %s",
                            report.download_rate / 1000.0, report.upload_rate / 1000.0,
                            EtaText(report.total, report.done, report.download_rate).c_str(),
                            report.peers_connected, report.peers_known, tracker.c_str());
  return event == LUMORA_BT_EVENT_CHECKING ? "[T]" + text : text;
}

namespace {

// Waits up to `span` in steps that notice the server stopping or the job ending.
void PauseWhile(const std::function<bool()>& active, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (active() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        end - std::chrono::steady_clock::now(), std::chrono::milliseconds(250)));
  }
}

}  // namespace

CUpdateWorker::CUpdateWorker(CTorrentBook& book, CPackageDatabase& packages,
                             CUpdateDatabase& updates, CAccountSettings& settings,
                             CServerState& state, const GameServerSeams& seams, CSeeding& seeding)
    : book_(book),
      packages_(packages),
      updates_(updates),
      settings_(settings),
      state_(state),
      seams_(seams),
      seeding_(seeding) {}

void CUpdateWorker::Run(WorkerJob& job) {
  auto active = [&] { return state_.Running() && JobActive(job); };
  while (active()) {
    if (!state_.GameListReceived()) {
      PauseWhile(active, std::chrono::milliseconds(500));
      continue;
    }
    PauseWhile(active, std::chrono::seconds(1));
    if (active()) RunPass(job);
  }
}

bool CUpdateWorker::RunPass(WorkerJob& job) {
  auto active = [&] { return state_.Running() && JobActive(job); };
  int id = 0;
  int method = 0;
  if (!updates_.PickNextUpdate(state_.Config().bt.max_downloading_torrents, id, method))
    return false;

  PackageRecord record;
  if (!packages_.GetPackage(id, record)) {
    updates_.FinishUpdate(id, 0, 1, kReasonNoLocalRecord);
    LogDownloadFailed(id, "", kTextNoLocalRecord);
    return true;
  }
  if (TrimBlanks(record.local_path).empty()) {
    // The cloud learns a game's folder only once its download finished, so a list imported
    // while the first download of a game was under way (a restart in between) clears the folder
    // the queue gave it. Queuing gives such a game its default folder; so does the pick.
    const std::string path = packages_.DefaultLocalPath(record);
    if (!path.empty() && packages_.SetLocalPaths({{id, path}})) record.local_path = path;
  }
  const std::optional<fs::path> folder = GameFolderHostPath(record.local_path);
  Step(UpdateStep::kPicked, id);
  if (!folder) {
    // Nothing of a path that does not map is touched, the cloud not asked.
    updates_.FinishUpdate(id, 0, 1, kReasonCreatePath);
    LogActivity(kCreatePathFailedLine, id, record.name.c_str(), kTextCreatePath,
                record.local_path.c_str());
    LogUnmappedDrive(record.local_path);
    return true;
  }
  std::error_code ec;
  if (!fs::exists(*folder, ec)) fs::create_directories(*folder, ec);

  LogActivity(kStartTorrentDownloadLine, id, record.name.c_str());
  const AccountSettings account = settings_.Get();
  const std::string url =
      CloudUrlOf(state_.Identity(), Format("/api/gamelist.php?type=download-bt&id=%d&machineid=%s",
                                           id, UrlEncode(MachineId()).c_str()));
  const std::optional<fs::path> target = GameFile(record.local_path, kNewTorrentFile);
  const uint64_t bytes = target ? HttpDownloadFile(url, *target, nullptr, account.user_name,
                                                   account.password, &state_.RunningFlag())
                                      .bytes
                                : 0;
  Step(UpdateStep::kTorrentFetched, id);

  if (!updates_.IsDownloading(id)) return true;  // stopped or removed meanwhile
  if (bytes == 0) {
    updates_.FinishUpdate(id, 0, 1, "");
    LogDownloadFailed(id, record.name, "");
    return true;
  }
  if (EqualsIgnoreAsciiCase(record.name, kMenuPackageName)) {
    // The client menus on the café's PCs hold the menu's files open: they close first.
    if (seams_.cloud_channel != nullptr) {
      seams_.cloud_channel->SendClientQuit(ComputerName());
      PauseWhile(active, std::chrono::seconds(kClientQuitWaitSeconds));
      if (!active()) return true;
    } else {
      WriteLog(0, "No cloud channel: the client menus are not asked to quit before [%d] updates",
               id);
    }
  }
  UpdateGame(id, method, record.local_path);
  return true;
}

int CUpdateWorker::UpdateGame(int package_id, int method) {
  // A game without a row has no folder of its own yet: the cloud's record names it. A blank
  // record would make a default folder of nothing.
  PackageRecord record;
  std::string path;
  if (packages_.GetPackage(package_id, record)) {
    path = TrimBlanks(record.local_path);
    if (path.empty()) path = packages_.DefaultLocalPath(record);
  }
  return UpdateGame(package_id, method, path);
}

int CUpdateWorker::UpdateGame(int package_id, int method, const std::string& local_path) {
  const int id = package_id;
  // Seeding was stopped on request (an upload to the cloud, the manager): no update now. Else a
  // new version starts from nothing in the engine: the old torrent leaves every instance.
  const std::optional<std::vector<HeldTorrent>> old = book_.TakeUnlessStopped(id);
  if (old) {
    seeding_.Drop(*old, LUMORA_BT_REMOVE_KEEP_NOTHING, LUMORA_BT_REMOVE_KEEP_NOTHING);
  } else {
    updates_.FinishUpdate(id, 0, 1, kReasonSeedingStopped);
    LogDownloadFailed(id, "", kTextSeedingStopped);
    return 0;
  }

  PackageRecord record;
  // A game without a row yet takes its folder from the cloud's record below.
  (void)packages_.GetPackage(id, record);
  // The update works in the folder it was picked for from here to its seeding, whatever a game
  // list imported meanwhile writes into the row.
  const std::string queued_path = local_path.empty() ? record.local_path : local_path;
  const AccountSettings account = settings_.Get();
  const CloudIdentity identity = state_.Identity();

  // The game's record from the cloud; a refused account counts as a failed request. The text
  // of any other answer (an error page too) is imported, and quoted when that fails.
  const HttpResult record_answer =
      InetGetText(CloudUrlOf(identity, Format("/api/gamelist.php?type=get-gamelist&ids=%d"
                                              "&machineid=%s&local_data=0",
                                              id, UrlEncode(MachineId()).c_str())),
                  nullptr, account.user_name, account.password, &state_.RunningFlag());
  const std::string& answer = record_answer.Text();
  bool imported = false;
  if (!record_answer.Refused() && !answer.empty()) {
    std::vector<int> update_ids;
    std::vector<int> installed_ids;
    imported = packages_.ImportGameList(answer, update_ids, installed_ids) != 0;
    if (packages_.GetPackage(id, record) && record.local_path.empty() && !queued_path.empty()) {
      // An answer without a folder (the cloud has not heard of one yet) leaves the folder the
      // game was queued for: a game cannot be downloaded nowhere.
      packages_.SetLocalPaths({{id, queued_path}});
    }
    if (!queued_path.empty()) record.local_path = queued_path;
    if (const std::optional<fs::path> folder = GameFolderHostPath(record.local_path)) {
      std::error_code ec;
      if (!fs::exists(*folder, ec)) fs::create_directories(*folder, ec);
      const std::string query =
          Format("&id=%d&ovela_id=%d&pc_name=%s&t=%d&sid=%s", id, identity.ovela_id,
                 UrlEncode(ComputerName()).c_str(), identity.t, UrlEncode(identity.sid).c_str());
      // A missing icon or poster keeps the old one (or none); the update goes on.
      if (const auto icon = GameFile(record.local_path, kIconFile)) {
        (void)HttpDownloadFile(CloudUrlOf(identity, "/api/clientapi.php?type=icon" + query), *icon);
      }
      if (const auto poster = GameFile(record.local_path, kPosterFile)) {
        (void)HttpDownloadFile(CloudUrlOf(identity, "/api/clientapi.php?type=poster" + query),
                               *poster);
      }
    }
  }

  const bool found = packages_.GetPackage(id, record) != 0;
  if (found && record.local_path.empty() && !queued_path.empty()) {
    packages_.SetLocalPaths({{id, queued_path}});
  }
  if (!queued_path.empty()) record.local_path = queued_path;
  LogActivity(kUpdateInfoLine, id, record.name.c_str(),
              Translate(imported && found ? "succeed" : "error").c_str());
  if (!imported || !found) {
    updates_.FinishUpdate(id, 0, 1, kReasonNoCloudRecord);
    LogDownloadFailed(id, record.name, kTextNoCloudRecord + CutUtf8(answer, kQuotedAnswerMax));
    return 0;
  }

  std::vector<int> same_path;
  packages_.FindIdsByLocalPath(record.local_path, same_path);
  if (same_path.size() >= 2 && record.local_version == 0) {
    updates_.FinishUpdate(id, 0, 1, kReasonSamePath);
    LogDownloadFailed(id, record.name, kTextSamePath);
    return 0;
  }

  const std::optional<fs::path> folder = GameFolderHostPath(record.local_path);
  if (folder) {
    const std::optional<fs::path> script = GameFile(record.local_path, kPreDownloadScript);
    if (script && IsRegularFile(*script) &&
        IsOperatorPlaced(record.local_path, kPreDownloadScript)) {
      SpawnOptions options;
      options.working_folder = folder->string();
      options.wait = true;
      options.wait_limit = script_limit_;
      const SpawnResult run = SpawnArgv({"/bin/sh", script->string()}, options);
      if (!run.started) {
        WriteLog(0, "*** ERROR *** %s cannot be run", script->c_str());
      } else if (run.timed_out) {
        WriteLog(0, "*** ERROR *** %s did not end within %lld ms and was stopped", script->c_str(),
                 static_cast<long long>(script_limit_.count()));
      }
    }
  }

  std::error_code ec;
  if (!folder || (!fs::is_directory(*folder, ec) && !fs::create_directories(*folder, ec))) {
    updates_.FinishUpdate(id, 0, 1, kReasonCreatePath);
    LogActivity(kCreatePathFailedLine, id, record.name.c_str(), kTextCreatePath,
                record.local_path.c_str());
    LogUnmappedDrive(record.local_path);
    return 0;
  }

  if (record.match_only != 0) {
    const std::optional<fs::path> marker = GameFile(record.local_path, kMatchOnlyFile);
    if (marker && !fs::exists(*marker, ec)) {
      std::ofstream out(*marker, std::ios::binary | std::ios::trunc);
      out << id;
    }
  }

  const std::optional<fs::path> new_torrent = GameFile(record.local_path, kNewTorrentFile);
  const std::optional<fs::path> old_torrent = GameFile(record.local_path, kInstalledTorrentFile);
  // A quick update takes over the pieces the installed version shares with the new one.
  const fs::path* previous =
      method == kTorrentQuickUpdate && old_torrent && IsRegularFile(*old_torrent) ? &*old_torrent
                                                                                  : nullptr;
  // The entry is in the book before the engine has the torrent: the engine's first report may
  // come before Download returns and must find it.
  TorrentEntry entry;
  entry.mode = method;
  entry.local_path = record.local_path;
  const EngineRef engine = book_.Reserve(0, id, entry);
  if (engine == nullptr && !state_.Running()) return 0;  // stopped meanwhile
  const int32_t handle = engine != nullptr
                             ? engine->Download(record.hash, new_torrent.value_or(fs::path()),
                                                previous, *folder, id, false)
                             : -1;
  if (handle < 0) {
    if (engine != nullptr) book_.Abandon(0, engine, id);
  } else if (!book_.Commit(0, engine, id, handle)) {
    // Taken out while the engine added it: the server or the game's seeding stopped (or the
    // engine's first report already finished it and the seeding limit took it out).
    engine->Remove(handle, LUMORA_BT_REMOVE_KEEP_NOTHING);
    if (state_.Running() && updates_.FinishUpdate(id, 0, 1, kReasonSeedingStopped) == 1) {
      LogDownloadFailed(id, record.name, kTextSeedingStopped);
    }
    return 0;
  }
  if (!state_.Running()) return 0;
  if (handle < 0) {
    updates_.FinishUpdate(id, 0, 1, kReasonEngineRefused + record.hash);
    LogDownloadFailed(id, record.name, kTextEngineRefused);
    return 0;
  }
  LogActivityText(FillTranslated(LoadTranslatedString(kIdsUpdateStart),
                                 {id, record.name, updates_.MethodName(method)}));
  Step(UpdateStep::kDownloadStarted, id);
  return 1;
}

int CUpdateWorker::OnTorrentProgress(const BtTorrentStatus& report, int package_id, int event) {
  const int id = package_id;
  const std::optional<TorrentEntry> found = book_.Find(0, id);
  if (!found) return 0;
  const TorrentEntry entry = *found;

  PackageRecord record;
  if (!packages_.GetPackage(id, record)) {
    seeding_.RemoveTorrents({id}, LUMORA_BT_REMOVE_SAVE_RESUME);
    return 0;
  }
  if (id > 0) {
    updates_.SetProgress(id, ClampToInt(report.total / 1024), ClampToInt(report.done / 1024),
                         ProgressText(report, event));
  }
  // A disk or file error (a full game drive, a file that cannot be written) stops the torrent
  // for good: the download fails with the engine's text, keeps what it has in its resume data
  // and is picked again once the failed entry is back to Wait.
  // The engine's own error field, not the tracker text: a tracker may answer with any text.
  const std::string disk_error(report.disk_error,
                               strnlen(report.disk_error, sizeof(report.disk_error)));
  if (id > 0 && entry.mode != kTorrentSeeding && report.finished == 0 && !disk_error.empty()) {
    updates_.FinishUpdate(id, 0, 1, disk_error);
    LogDownloadFailed(id, record.name, disk_error);
    seeding_.RemoveTorrents({id}, LUMORA_BT_REMOVE_SAVE_RESUME);
    return 0;
  }
  if (report.finished == 0 || event == LUMORA_BT_EVENT_CHECKING) return 1;
  if (entry.mode == kTorrentSeeding) return ApplySeedingLimit(id, entry);

  // A download has finished, in the folder it was started in.
  Step(UpdateStep::kFinishing, id);
  if (!IsFinishable(id)) {
    // Its update was ended elsewhere meanwhile (the game's seeding stopped, the game deleted or
    // queued again for a newer version): nothing of it is finished, installed or seeded.
    WriteLog(0, kEndedMeanwhileLine, id);
    return 0;
  }
  if (!entry.local_path.empty()) record.local_path = entry.local_path;
  const std::optional<fs::path> folder = GameFolderHostPath(record.local_path);
  if (folder) {
    for (const char* name : kPostUpdatePrograms) {
      const std::optional<fs::path> program = GameFile(record.local_path, name);
      if (!program || !IsExecutableFile(*program)) continue;
      if (IsOperatorPlaced(record.local_path, name) &&
          RunAsExplorerUser(Quoted(*program), folder->string()) == 0) {
        WriteLog(0, "%s not started: no desktop session", program->c_str());
      }
      break;
    }
    const std::optional<fs::path> script = GameFile(record.local_path, kPostUpdateScript);
    if (script && IsRegularFile(*script) &&
        IsOperatorPlaced(record.local_path, kPostUpdateScript)) {
      if (seams_.manager_events != nullptr) {
        // The command line names the shell: the script needs no execute bit, as the Windows
        // batch file needed none.
        seams_.manager_events->RunAsOperator("/bin/sh " + Quoted(*script));
      } else {
        WriteLog(0, "No manager to run %s", script->c_str());
      }
    }
  }

  if (updates_.FinishUpdate(id, 1, 0, "") != 1) {
    WriteLog(0, kEndedMeanwhileLine, id);
    return 0;
  }
  if (EqualsIgnoreAsciiCase(record.name, kMenuPackageName)) {
    if (seams_.menu_builder != nullptr) {
      seams_.menu_builder->BuildMenuScript(false);
    } else {
      WriteLog(0, "No menu script builder: the menu script is not rebuilt after [%d]", id);
    }
  }
  if (folder) {
    const std::optional<fs::path> new_torrent = GameFile(record.local_path, kNewTorrentFile);
    const std::optional<fs::path> old_torrent = GameFile(record.local_path, kInstalledTorrentFile);
    std::error_code ec;
    if (new_torrent && old_torrent && IsRegularFile(*new_torrent)) {
      fs::rename(*new_torrent, *old_torrent, ec);
      if (ec) WriteLog(0, "*** ERROR *** %s: %s", new_torrent->c_str(), ec.message().c_str());
    }
  }
  LogActivityText(FillTranslated(LoadTranslatedString(kIdsUpdateSuccess),
                                 {id, record.name, updates_.MethodName(entry.mode)}));
  Step(UpdateStep::kRenamed, id);

  if (ApplySeedingLimit(id, entry) == 0) return 0;
  const std::optional<fs::path> installed = GameFile(record.local_path, kInstalledTorrentFile);
  return seeding_.SwitchToSeeding(id, installed.value_or(fs::path()), state_.TickSeconds()) ? 1 : 0;
}

int CUpdateWorker::ApplySeedingLimit(int package_id, const TorrentEntry& entry) {
  const CycleConfig config = state_.Config();
  // With an upload torrent limit the engine decides which torrents upload; no time limit.
  if (config.torrents_upload != 0) return 1;
  if (config.max_seed_time == 0) {
    seeding_.RemoveTorrents(std::vector<int>{package_id}, LUMORA_BT_REMOVE_SAVE_RESUME);
    return 0;
  }
  if (entry.seed_start == 0) return 1;  // not seeding yet: the finished download sets it
  if (state_.TickSeconds() < entry.seed_start + config.max_seed_time) return 1;
  seeding_.RemoveTorrents(std::vector<int>{package_id}, LUMORA_BT_REMOVE_SAVE_RESUME);
  return 0;
}

}  // namespace corvane
