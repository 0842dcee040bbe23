/*
 * Uploads games to the cloud one queue entry at a time. Run first moves back any "steamapps"
 * folder that a stopped upload left parked. Then, once the game list has arrived, it hands the
 * queue's front entry to ProcessUpload about once a second. ProcessUpload parks "steamapps" while
 * the operator's PreUpdate.sh runs and the engine makes the torrent, then UploadToCloud posts the
 * torrent and imports the cloud's answer. The queue and the per-game status texts are shared with
 * other threads under mu_; FinishUpload removes the entry, and Clear empties both.
 */
#include "distribution/upload_worker.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <pugixml.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "cloud/cloud_address.h"
#include "cloud/cloud_identity.h"
#include "cloud/generic_http_client.h"
#include "cloud/status_reports.h"
#include "distribution/seeding.h"
#include "distribution/server_state.h"
#include "distribution/torrent_files.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text_utils.h"
#include "host/worker_pool.h"
#include "lumora_bt_library.h"
#include "platform/ascii.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/system_info.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// UploadUrl appends the package id and the URL-encoded machine id to this.
constexpr char kUploadPath[] = "/api/gamelist.php?type=upload-bt&id=";
constexpr char kPreUpdateScript[] = "PreUpdate.sh";
constexpr char kMenuIconFile[] = "MenuLoader.ico";
constexpr char kUploadFailedLine[] = "Update [%d][%s] to idc failed: %s";
// Run polls at kGameListWait until the game list is received, then waits kPassWait before each
// pass.
constexpr auto kGameListWait = std::chrono::milliseconds(500);
constexpr auto kPassWait = std::chrono::seconds(1);

// The entry of `folder` named `name` without regard to ASCII case that is a real folder (not a
// link to one); the exact name is preferred.
std::optional<fs::path> ChildFolder(const fs::path& folder, const char* name) {
  // Errors are swallowed: a folder that cannot be read yields nullopt rather than throwing.
  std::error_code ec;
  const fs::path exact = folder / name;
  // symlink_status makes a link named like the folder count as no folder.
  if (fs::is_directory(fs::symlink_status(exact, ec))) return exact;
  // With no exact match, a differently cased entry such as "SteamApps" is taken; the first read
  // error ends the scan.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (EqualsIgnoreAsciiCase(it->path().filename().string(), name) &&
        fs::is_directory(it->symlink_status(type_ec))) {
      return it->path();
    }
  }
  return std::nullopt;
}

// On failure the source stays where it was and only a log line records it.
bool Rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    WriteLog(0, "*** ERROR *** move %s to %s: %s", from.c_str(), to.c_str(), ec.message().c_str());
  }
  return !ec;
}

// The drive letter of the program's own folder in logical form; 0 when it lies on no mapped
// drive.
char ProgramDriveLetter() {
  const std::optional<std::string> logical = LogicalPathOf(ProgramFolder());
  // A logical path such as "C:\Tools" gives 'C'; a path shorter than two characters or without ':'
  // second gives 0.
  if (!logical || logical->size() < 2 || (*logical)[1] != ':') return 0;
  return AsciiUpper((*logical)[0]);
}

// True for a logical folder on another drive than the program's ("E:\Games" while the program
// is on C:).
bool OnOtherDrive(const std::string& local_path) {
  // With the program on no mapped drive (letter 0), every path with a drive letter counts as
  // another drive.
  return local_path.size() >= 3 && local_path[1] == ':' &&
         AsciiUpper(local_path[0]) != ProgramDriveLetter();
}

// "PreUpdate.sh" in the game folder, run with /bin/sh and waited for, only when the operator
// placed it: a script that the folder's torrents list came with the game's content. A torrent
// that cannot be read lets nothing run on a guess.
void RunPreUpdateScript(const PackageRecord& record, const fs::path& folder) {
  // The script's path is built in logical form with a backslash, then mapped to the host.
  const std::optional<fs::path> script =
      GameFolderHostPath(record.local_path + "\\" + kPreUpdateScript);
  std::error_code ec;
  if (!script || !fs::is_regular_file(*script, ec)) return;
  // Both the installed and the new torrent are checked; if either lists the script among its
  // files, it belongs to the game and is not run.
  for (const char* torrent : {kInstalledTorrentFile, kNewTorrentFile}) {
    const std::optional<fs::path> file = GameFolderHostPath(record.local_path + "\\" + torrent);
    // A torrent that is absent is skipped, so with neither present the script runs.
    if (!file || !fs::is_regular_file(*file, ec)) continue;
    std::string error;
    const auto paths = ReadTorrentFileListFrom(*file, &error);
    if (!paths) {
      WriteLog(0, "*** ERROR *** %s: %s; %s is not run", file->c_str(), error.c_str(),
               kPreUpdateScript);
      return;
    }
    if (TorrentListsPath(*paths, kPreUpdateScript)) {
      WriteLog(0, "%s comes with the game in %s; it is not run", kPreUpdateScript,
               record.local_path.c_str());
      return;
    }
  }
  // The script runs in the game folder and is waited for, so the torrent made afterwards sees what
  // it changed.
  SpawnOptions options;
  options.working_folder = folder.string();
  options.wait = true;
  if (!SpawnArgv({"/bin/sh", script->string()}, options).started) {
    WriteLog(0, "*** ERROR *** %s cannot be run", script->c_str());
  }
}

std::string UploadUrl(const std::string& server_code, int package_id) {
  // An empty server code falls back to kBootstrapServerCode.
  const std::string code = server_code.empty() ? std::string(kBootstrapServerCode) : server_code;
  return CloudUrl(
      code, kUploadPath + std::to_string(package_id) + "&machineid=" + UrlEncode(MachineId()));
}

// Keeps the favourite the operator set on the game when it comes back under its cloud id.
void KeepFavourite(CPackageDatabase& packages, int cloud_id, int favorite) {
  PackageRecord cloud;
  // Nothing is written when the cloud record is missing or already has this favourite.
  if (!packages.GetPackage(cloud_id, cloud) || cloud.favorite == favorite) return;
  PackageEdit edit;
  edit.id = cloud.id;
  edit.name = cloud.name;
  edit.size_k = cloud.size_k;
  edit.local_path = cloud.local_path;
  edit.run_exe = cloud.run_exe;
  edit.cmd_param = cloud.cmd_param;
  edit.class_name = cloud.class_name;
  edit.save_data = cloud.save_data;
  edit.match_only = cloud.match_only;
  edit.match_files = cloud.match_files;
  edit.favorite = favorite;
  packages.EditPackage(edit);
}

}  // namespace

// Failure comes back for unparsable XML, a missing Idc or Packages node, a result other than "Ok"
// in any case (its text kept for the log), or an ID of zero or less. A missing result node counts
// as Ok. Example: <Idc><result>ok</result><Packages><Package ID="57"/></Packages></Idc> gives
// succeeded with cloud_id 57.
UploadAnswer ParseUploadAnswer(const std::string& body) {
  UploadAnswer answer;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return answer;
  const pugi::xml_node idc = doc.child("Idc");
  if (!idc) return answer;
  if (const pugi::xml_node result = idc.child("result")) {
    const std::string text = result.text().as_string();
    if (!EqualsIgnoreAsciiCase(text, "Ok")) {
      answer.result_text = text;
      return answer;
    }
  }
  const pugi::xml_node packages = idc.child("Packages");
  if (!packages) return answer;
  answer.cloud_id = packages.child("Package").attribute("ID").as_int(0);
  answer.succeeded = answer.cloud_id > 0;
  if (!answer.succeeded) answer.cloud_id = 0;
  return answer;
}

// Moves the game's "steamapps" folder, keeping its spelling, into the parking folder, and creates
// that folder when it is absent. parked_ is true only when the move succeeded; a failed create
// leaves "steamapps" where it was.
CSteamappsParking::CSteamappsParking(const fs::path& game_folder) : folder_(game_folder) {
  const std::optional<fs::path> steamapps = ChildFolder(folder_, kSteamappsFolder);
  if (!steamapps) return;
  name_ = steamapps->filename().string();
  std::optional<fs::path> parking = ChildFolder(folder_, kTorrentParkingFolder);
  if (!parking) {
    std::error_code ec;
    fs::create_directory(folder_ / kTorrentParkingFolder, ec);
    if (ec) {
      WriteLog(0, "*** ERROR *** create %s: %s", (folder_ / kTorrentParkingFolder).c_str(),
               ec.message().c_str());
      return;
    }
    parking = folder_ / kTorrentParkingFolder;
  }
  parked_ = Rename(*steamapps, *parking / name_);
}

void CSteamappsParking::Restore() {
  if (!parked_) return;
  // Cleared first, so a second Restore does nothing.
  parked_ = false;
  const std::optional<fs::path> parking = ChildFolder(folder_, kTorrentParkingFolder);
  std::error_code ec;
  // The move back happens only when the parked copy exists and nothing of that name has reappeared
  // in the game folder, so nothing is overwritten.
  if (parking && fs::exists(*parking / name_, ec) && !fs::exists(folder_ / name_, ec)) {
    Rename(*parking / name_, folder_ / name_);
  }
}

// Returns false, and leaves the parked copy in place, when there is no parking folder, nothing
// parked, or a "steamapps" already back in the game folder.
bool RestoreParkedSteamapps(const fs::path& game_folder) {
  const std::optional<fs::path> parking = ChildFolder(game_folder, kTorrentParkingFolder);
  if (!parking) return false;
  const std::optional<fs::path> parked = ChildFolder(*parking, kSteamappsFolder);
  if (!parked || ChildFolder(game_folder, kSteamappsFolder)) return false;
  if (!Rename(*parked, game_folder / parked->filename())) return false;
  WriteLog(0, "%s was left parked by an upload that did not end; it is back in %s",
           parked->filename().c_str(), game_folder.c_str());
  return true;
}

CUploadWorker::CUploadWorker(CPackageDatabase& packages, CAccountSettings& settings,
                             CServerState& state, const GameServerSeams& seams, CSeeding& seeding,
                             const CLumoraBtLibrary& engine)
    : packages_(packages),
      settings_(settings),
      state_(state),
      seams_(seams),
      seeding_(seeding),
      engine_(engine) {}

void CUploadWorker::Run(WorkerJob& job) {
  auto active = [&] { return state_.Running() && JobActive(job); };
  // A service stopped in the middle of an upload left "steamapps" parked.
  std::vector<PackageRecord> packages;
  // This recovery runs once, before any pass, for every catalogue game whose folder maps to the
  // host.
  packages_.ListPackages(packages);
  for (const PackageRecord& record : packages) {
    if (const auto folder = GameFolderHostPath(record.local_path)) RestoreParkedSteamapps(*folder);
  }

  while (active()) {
    if (!state_.GameListReceived()) {
      std::this_thread::sleep_for(kGameListWait);
      continue;
    }
    std::this_thread::sleep_for(kPassWait);
    if (!active()) break;
    // A copy is taken under the lock; each pass handles only the front entry.
    const std::vector<int> queue = UploadQueue();
    if (queue.empty()) continue;
    ProcessUpload(queue.front());
  }
}

// Returns 1 on success. On every path the entry is finished and seeding resumed: under the cloud
// id after success, otherwise under the old id.
int CUploadWorker::ProcessUpload(int package_id) {
  const int id = package_id;
  PackageRecord record;
  std::optional<fs::path> folder;
  if (packages_.GetPackage(id, record)) folder = GameFolderHostPath(record.local_path);
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) {
    // Nothing to build from: the game left the catalogue or its folder does not map.
    WriteLog(0, "*** ERROR *** [%d] cannot be updated to VAZ: no game folder for \"%s\"", id,
             record.local_path.c_str());
    seeding_.ResumeSeeding(id);
    FinishUpload(id, false);
    return 0;
  }

  SetUploadStatus(id, kUploadGeneratingText, "");
  // The game's drive is released only when the game lies on another drive than the program's.
  if (OnOtherDrive(record.local_path)) seeding_.ReleaseDrive(record.local_path[0]);

  int made = 0;
  {
    CSteamappsParking parking(*folder);
    RunPreUpdateScript(record, *folder);

    PackageEdit edit;
    edit.id = record.id;
    edit.name = record.name;
    // Bytes are truncated to KiB: 1,536,000 bytes gives 1500.
    edit.size_k = static_cast<int>(FolderBytes(*folder) / 1024);
    edit.local_path = record.local_path;
    edit.run_exe = record.run_exe;
    edit.cmd_param = record.cmd_param;
    edit.class_name = record.class_name;
    edit.save_data = record.save_data;
    edit.icon_file = record.local_path + "\\" + kMenuIconFile;
    edit.match_only = record.match_only;
    edit.match_files = record.match_files;
    edit.favorite = record.favorite;
    packages_.EditPackage(edit);

    const fs::path torrent = *folder / kInstalledTorrentFile;
    // An engine without Make leaves made at 0, and the upload takes the failure path.
    if (engine_.Make != nullptr) {
      made = engine_.Make(nullptr, folder->c_str(), torrent.c_str(), nullptr, record.match_only,
                          kTorrentPieceSize, kTorrentSmallestPieceSize);
    }
    if (made != 1) WriteLog(0, "*** ERROR *** no torrent could be made of %s", folder->c_str());
  }  // "steamapps" is back from here on

  SetUploadStatus(id, kUploadUpdatingText, "");
  // Without a torrent nothing is sent and the default outcome counts as failure.
  const UploadOutcome outcome = made == 1 ? UploadToCloud(id) : UploadOutcome{};
  if (outcome.result == 1) {
    // The game returns under its cloud id, so seeding resumes under that id.
    seeding_.ResumeSeeding(outcome.cloud_id);
    FinishUpload(id, true);
    return 1;
  }
  seeding_.ResumeSeeding(id);
  FinishUpload(id, false);
  return 0;
}

UploadOutcome CUploadWorker::UploadToCloud(int package_id) {
  const int id = package_id;
  CPackageDatabase& packages = packages_;
  PackageRecord record;
  if (!packages.GetPackage(id, record)) return {};
  const std::optional<fs::path> torrent =
      GameFolderHostPath(record.local_path + "\\" + kInstalledTorrentFile);
  if (!torrent) return {};

  char hash[LUMORA_BT_HASH_TEXT_BYTES] = {};
  // The hash field is sent empty when the engine lacks GetTorrentHash or it fails.
  if (engine_.GetTorrentHash == nullptr || engine_.GetTorrentHash(torrent->c_str(), hash) != 1) {
    hash[0] = '\0';
  }

  GenericHTTPClient client(0);
  // A negative size is sent as 0.
  client.AddFormField("SizeK", static_cast<unsigned int>(record.size_k < 0 ? 0 : record.size_k));
  client.AddFormField("Sha1Hash", hash);
  client.AddFormField("Submit", "Submit");
  client.AddFormField("BtFile", torrent->string(), true);
  const AccountSettings account = settings_.Get();
  client.Send(nullptr, UploadUrl(state_.identity().ServerCode(), id), account.user_name,
              account.password, kHttpRequestPostMultipart, kUploadUserAgent);

  const UploadAnswer answer = ParseUploadAnswer(client.ResponseBody());
  if (!answer.succeeded) {
    // Only answers that carry a result text are logged; other failures return silently.
    if (!answer.result_text.empty()) {
      LogActivity(kUploadFailedLine, id, record.name.c_str(), answer.result_text.c_str());
    }
    return {};
  }

  std::vector<int> update_ids, installed_ids;
  // The same answer body is imported as a game list, which writes the game under its cloud id.
  if (!packages.ImportGameList(client.ResponseBody(), update_ids, installed_ids)) {
    WriteLog(0, "*** ERROR *** [%d] the cloud's answer could not be imported as [%d]", id,
             answer.cloud_id);
    return {};
  }
  // Done after the import, whose cloud rows would otherwise carry their own favourite.
  KeepFavourite(packages, answer.cloud_id, record.favorite);
  if (ICloudChannel* channel = seams_.cloud_channel) {
    channel->SendUploadSucceeded(id, answer.cloud_id);
  }
  packages.MarkUpdated(answer.cloud_id);
  return {1, answer.cloud_id};
}

void CUploadWorker::QueueUpload(int package_id) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(package_id);
    // A fresh entry shows the queued text with no error.
    status_[package_id] = {kUploadQueuedText, ""};
  }
  PackageRecord record;
  (void)packages_.GetPackage(package_id, record);  // the name of the log line; empty if none
  LogActivity("[%d][%s] added to the upload queue!", package_id, record.name.c_str());
}

bool CUploadWorker::IsQueuedForUpload(int package_id) {
  std::lock_guard lock(mu_);
  return std::find(queue_.begin(), queue_.end(), package_id) != queue_.end();
}

std::vector<int> CUploadWorker::UploadQueue() {
  std::lock_guard lock(mu_);
  return queue_;
}

void CUploadWorker::SetUploadStatus(int package_id, const std::string& progress,
                                    const std::string& error) {
  std::lock_guard lock(mu_);
  status_[package_id] = {progress, error};
}

void CUploadWorker::FinishUpload(int package_id, bool succeeded) {
  std::lock_guard lock(mu_);
  // A stop empties the queue: only the entry this upload took is removed.
  if (!queue_.empty() && queue_.front() == package_id) queue_.erase(queue_.begin());
  if (succeeded) {
    status_.erase(package_id);
  } else {
    // A failed upload keeps a status row with the failed text; a successful one drops its row.
    status_[package_id] = {"", kUploadFailedText};
  }
}

std::string CUploadWorker::UploadStatusText(int package_id) {
  // Empty while the server is busy or the game has no status; otherwise "progress|error", for
  // example the queued text followed by "|".
  if (state_.Busy()) return {};
  std::lock_guard lock(mu_);
  auto it = status_.find(package_id);
  if (it == status_.end()) return {};
  return it->second.first + "|" + it->second.second;
}

std::map<int, std::pair<std::string, std::string>> CUploadWorker::UploadStatus() {
  std::lock_guard lock(mu_);
  return status_;
}

// Empties the queue and the statuses together under one lock.
void CUploadWorker::Clear() {
  std::lock_guard lock(mu_);
  queue_.clear();
  status_.clear();
}

}  // namespace corvane
