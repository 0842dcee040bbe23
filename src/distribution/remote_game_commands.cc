/*
 * Carries out game-related commands from the cloud, matching the command's action
 * case-insensitively against a table of member handlers. Each handler first checks the package ids
 * and JSON data it needs and answers invalid-request when they are missing. Otherwise it works on
 * server_'s package and update databases, its torrents and its seeding, then answers through the
 * IWssResponder with either a message or a JSON document. Most handlers also write an activity log
 * line. RunGameCommand returns false for an action it does not know, and sends no answer in that
 * case.
 */
#include "distribution/remote_game_commands.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include "cloud/cloud_address.h"
#include "cloud/cloud_identity.h"
#include "cloud/http_client.h"
#include "distribution/game_server.h"
#include "host/language.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/string_table.h"
#include "host/text_utils.h"
#include "platform/ascii.h"
#include "platform/host_path.h"
#include "platform/system_info.h"
#include "store/update_database.h"

namespace corvane {
namespace {

// Shared answer suffix for every package that CheckUpdateIdc or UpdateIdc queues for upload.
constexpr char kUploadQueuedAnswer[] = "is successfully added to the upload queue!";
// Appended to a package's local_path, which uses backslash separators.
constexpr char kTorrentFileName[] = "\\QxPkg.torrent";

// isInt rejects numbers outside the int range, such as an unsigned 4000000000. The type check
// rejects reals, booleans and strings such as "1".
bool IsIntegerValue(const Json::Value& v) {
  return (v.type() == Json::intValue || v.type() == Json::uintValue) && v.isInt();
}

// data.<name>, or null when data is not an object (a mistyped data never throws).
const Json::Value& Member(const Json::Value& data, const char* name) {
  // A static null is returned so the returned reference stays valid after the call.
  static const Json::Value kNull;
  return data.isObject() ? data[name] : kNull;
}

std::string Bracketed(const RemoteCommand& command) {
  return "[" + command.packages.id_text + "] " + command.packages.name_text;
}

void LogWithIds(const RemoteCommand& command) {
  LogActivity("Wss: %s, pkg_id=%s", command.action.c_str(), command.packages.id_text.c_str());
}

// Splits on backslashes only, so it must run after '/' has been turned into '\\'. "a\\..\\b" is
// true, while "a..b" is false. The <= bound also checks the part after the last separator.
bool HasDotDotComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool CRemoteGameCommands::RunGameCommand(const RemoteCommand& command, IWssResponder& out) {
  using Handler = void (CRemoteGameCommands::*)(const RemoteCommand&, IWssResponder&);
  // Names are compared ignoring ASCII case, and the first matching row wins.
  static const std::pair<const char*, Handler> kTable[] = {
      {"update_status", &CRemoteGameCommands::UpdateStatus},
      {"updating_ids", &CRemoteGameCommands::UpdatingIds},
      {"game_download", &CRemoteGameCommands::GameDownload},
      {"game_repair", &CRemoteGameCommands::GameRepair},
      {"update_start", &CRemoteGameCommands::UpdateStart},
      {"update_stop", &CRemoteGameCommands::UpdateStop},
      {"update_remove", &CRemoteGameCommands::UpdateRemove},
      {"game_delete", &CRemoteGameCommands::GameDelete},
      {"update_ovela_js", &CRemoteGameCommands::UpdateMenuScript},
      {"game_info_changed", &CRemoteGameCommands::GameInfoChanged},
      {"clear_local_hot", &CRemoteGameCommands::ClearLocalHot},
      {"check_update_idc", &CRemoteGameCommands::CheckUpdateIdc},
      {"update_idc", &CRemoteGameCommands::UpdateIdc},
      {"refresh", &CRemoteGameCommands::Refresh},
      {"seeding_status", &CRemoteGameCommands::SeedingStatus},
  };
  for (const auto& [name, handler] : kTable) {
    if (EqualsIgnoreAsciiCase(command.action, name)) {
      (this->*handler)(command, out);
      return true;
    }
  }
  // Whether all packages or only the listed ones are switched depends on the ids, not on the
  // "_all" name. Start versus stop comes from the prefix, so "seed_start_all" starts seeding.
  for (const char* name : {"seed_start", "seed_start_all", "seed_stop", "seed_stop_all"}) {
    if (EqualsIgnoreAsciiCase(command.action, name)) {
      Seed(command, out, StartsWithIgnoreAsciiCase(command.action, "seed_start"));
      return true;
    }
  }
  return false;
}

void CRemoteGameCommands::UpdateStatus(const RemoteCommand& command, IWssResponder& out) {
  std::vector<UpdateRecord> records;
  server_.Updates().ListUpdates(records);
  const std::vector<int>& ids = command.packages.ids;
  Json::Value games(Json::arrayValue);
  for (const UpdateRecord& r : records) {
    // An empty id list answers every update record.
    if (!ids.empty() && std::find(ids.begin(), ids.end(), r.id) == ids.end()) continue;
    Json::Value game(Json::objectValue);
    game["id"] = r.id;
    game["progress"] = r.progress_text;
    game["speed"] = r.speed_text;
    game["method"] = r.method_text;
    game["error"] = r.error_text;
    game["status"] = r.status_text;
    games.append(game);
  }
  Json::Value data(Json::objectValue);
  data["games"] = games;
  AnswerDocument(out, command, data);
}

void CRemoteGameCommands::UpdatingIds(const RemoteCommand& command, IWssResponder& out) {
  std::vector<int> ids;
  server_.Updates().ListUpdateIds(ids);
  Json::Value list(Json::arrayValue);
  for (int id : ids) list.append(id);
  Json::Value data(Json::objectValue);
  data["ids"] = list;
  AnswerDocument(out, command, data);
}

void CRemoteGameCommands::GameDownload(const RemoteCommand& command, IWssResponder& out) {
  const Json::Value& data = command.data;
  // Every field is validated before anything is changed, so a bad request leaves no package
  // half-configured.
  if (command.packages.ids.empty() || !Member(data, "local_path").isString() ||
      !IsIntegerValue(Member(data, "auto_update")) || !IsIntegerValue(Member(data, "priority"))) {
    AnswerInvalidRequest(out, command);
    return;
  }
  std::string given = data["local_path"].asString();
  // Slashes become backslashes before the ".." and HostPath checks, so "a/../b" is caught as well.
  std::replace(given.begin(), given.end(), '/', '\\');
  // A folder chosen by the cloud must stay inside a mapped game drive.
  if (!given.empty() && (HasDotDotComponent(given) || !HostPath(given))) {
    AnswerInvalidRequest(out, command);
    return;
  }
  const int auto_update = data["auto_update"].asInt();
  const int priority = data["priority"].asInt();
  CPackageDatabase& packages = server_.Packages();
  for (int id : command.packages.ids) {
    // Folder choice per package: the cloud's path, else the stored local_path, else the database
    // default.
    std::string path = given;
    if (path.empty()) {
      PackageRecord record;
      if (packages.GetPackage(id, record) == 1) path = record.local_path;
    }
    if (path.empty()) path = packages.DefaultLocalPathOf(id);
    std::replace(path.begin(), path.end(), '/', '\\');
    packages.SetUpdateOptions(id, auto_update, priority, path);
  }
  int count = 0;
  // Only a return of 1 counts as success; the answer and the log report succeed or failed for the
  // whole id list.
  const bool ok = server_.Updates().QueueUpdates(command.packages.ids, 0, 2, count) == 1;
  const char* result = ok ? "succeed" : "failed";
  AnswerMessage(out, command, Bracketed(command) + " start download " + result);
  LogActivity("Wss: %s, pkg_id=%s, %s", command.action.c_str(), command.packages.id_text.c_str(),
              result);
}

void CRemoteGameCommands::GameRepair(const RemoteCommand& command, IWssResponder& out) {
  const Json::Value& data = command.data;
  if (command.packages.ids.empty() || !Member(data, "repair_type").isString()) {
    AnswerInvalidRequest(out, command);
    return;
  }
  const std::string repair_type = data["repair_type"].asString();
  // Any repair_type other than "full" (in any case) passes 0 for both flags, but the answer echoes
  // the type text exactly as it was sent.
  const int full = EqualsIgnoreAsciiCase(repair_type, "full") ? 1 : 0;
  server_.Updates().QueueRepair(command.packages.ids, full, full);
  AnswerMessage(out, command, Bracketed(command) + " start " + repair_type + " repair");
  LogWithIds(command);
}

void CRemoteGameCommands::UpdateStart(const RemoteCommand& command, IWssResponder& out) {
  const std::vector<int>& ids = command.packages.ids;
  if (ids.empty()) {
    AnswerInvalidRequest(out, command);
    return;
  }
  std::vector<int> displaced;
  // The ids handed back in displaced are set waiting again and their torrents purged, after the
  // started ids have been announced.
  server_.Updates().StartUpdatesNow(ids, server_.Config().bt.max_downloading_torrents, displaced);
  server_.AnnounceTorrents(ids);
  if (!displaced.empty()) {
    server_.Updates().SetUpdatesWaiting(displaced);
    server_.PurgeTorrents(displaced);
  }
  AnswerMessage(out, command, Bracketed(command) + " start update");
  LogWithIds(command);
}

void CRemoteGameCommands::UpdateStop(const RemoteCommand& command, IWssResponder& out) {
  if (command.packages.ids.empty()) {
    AnswerInvalidRequest(out, command);
    return;
  }
  server_.Updates().StopUpdates(command.packages.ids);
  server_.RemoveTorrents(command.packages.ids, 1);
  AnswerMessage(out, command, Bracketed(command) + " stop update");
  LogWithIds(command);
}

void CRemoteGameCommands::UpdateRemove(const RemoteCommand& command, IWssResponder& out) {
  if (command.packages.ids.empty()) {
    AnswerInvalidRequest(out, command);
    return;
  }
  server_.Updates().RemoveUpdates(command.packages.ids);
  server_.RemoveTorrents(command.packages.ids, 1);
  AnswerMessage(out, command, Bracketed(command) + " remove update");
  LogWithIds(command);
}

void CRemoteGameCommands::GameDelete(const RemoteCommand& command, IWssResponder& out) {
  if (command.packages.ids.empty()) {
    AnswerInvalidRequest(out, command);
    return;
  }
  const Json::Value& flag = Member(command.data, "del_files");
  // Only the integer 1 deletes files; 2, true or "1" keep them.
  const int del_files = IsIntegerValue(flag) && flag.asInt() == 1 ? 1 : 0;
  // The answer's names are read before the rows go.
  const std::string answer = Bracketed(command) + " deleted";
  // Updates and torrents are dropped before the package rows are deleted.
  server_.Updates().RemoveUpdates(command.packages.ids);
  server_.RemoveTorrents(command.packages.ids, 0);
  server_.Packages().DeletePackages(command.packages.ids, del_files);
  AnswerMessage(out, command, answer);
  LogWithIds(command);
}

void CRemoteGameCommands::UpdateMenuScript(const RemoteCommand& command, IWssResponder& out) {
  // data.update_type "gamefix" (any case) asks for the GameFix batch to be written and run too.
  const Json::Value& type = command.data.isObject() ? command.data["update_type"] : Json::Value();
  // Data that is not an object, or has no string update_type, leaves game_fix false.
  const bool game_fix = type.isString() && EqualsIgnoreAsciiCase(type.asString(), "gamefix");
  if (IMenuScriptBuilder* builder = server_.MenuScriptBuilder()) {
    builder->BuildMenuScript(true, game_fix);
  }
  AnswerMessage(out, command, "ovela.js updated");
}

void CRemoteGameCommands::GameInfoChanged(const RemoteCommand& command, IWssResponder& out) {
  const std::vector<int>& ids = command.packages.ids;
  if (ids.empty()) {
    AnswerInvalidRequest(out, command);
    return;
  }
  const AccountSettings account = server_.Settings().Get();
  // The import URL names the requested ids and the URL-encoded machine id.
  const std::string url =
      CloudUrl(server_.identity().ServerCode(),
               "/api/gamelist.php?type=get-gamelist&ids=" + command.packages.id_text +
                   "&machineid=" + UrlEncode(MachineId()) + "&local_data=1");
  // Ends with the server's stop, as the cycle's requests do.
  const HttpResult answer = InetGetText(url, nullptr, account.user_name, account.password,
                                        &server_.state().RunningFlag());
  int saved = 0;
  // A refused or empty answer leaves saved at 0, and the reply says "save failed".
  if (!answer.Refused() && !answer.Text().empty()) {
    std::vector<int> update_ids, installed_ids;
    saved =
        server_.Packages().ImportGameList(answer.Text(), update_ids, installed_ids) == 1 ? 1 : 0;
  }
  // Runs whether or not the import succeeded, and reports only the packages whose size_k is still
  // 0.
  if (changed_report_) {
    std::vector<PackageRecord> records;
    server_.Packages().GetPackages(ids, records);
    for (const PackageRecord& r : records) {
      if (r.size_k == 0) changed_report_->ReportChangedGame(r.id);
    }
  }
  AnswerMessage(out, command, Bracketed(command) + " game " + (saved ? "saved" : "save failed"));
  LogActivity("Wss: %s, pkg_id=%s, %s", command.action.c_str(), command.packages.id_text.c_str(),
              saved ? "success" : "failed");
}

void CRemoteGameCommands::Seed(const RemoteCommand& command, IWssResponder& out, bool start) {
  const std::vector<int>& ids = command.packages.ids;
  std::vector<PackageRecord> records;
  server_.Packages().ListPackages(records);
  for (const PackageRecord& r : records) {
    // Local ids and packages with no downloaded version are never switched.
    if (IsLocalPackageId(r.id) || r.local_version < 1) continue;
    // An empty id list selects every remaining package.
    if (!ids.empty() && std::find(ids.begin(), ids.end(), r.id) == ids.end()) continue;
    if (start) {
      server_.ResumeSeeding(r.id);
    } else {
      server_.StopSeeding(r.id);
    }
  }
  const char* state = start ? "started" : "stopped";
  if (ids.empty()) {
    AnswerMessage(out, command, std::string("seed all ") + state);
    LogActivity("Wss: %s", command.action.c_str());
  } else {
    AnswerMessage(out, command, Bracketed(command) + " seed " + state);
    LogWithIds(command);
  }
}

void CRemoteGameCommands::ClearLocalHot(const RemoteCommand& command, IWssResponder& out) {
  if (command.packages.ids.empty()) {
    AnswerInvalidRequest(out, command);
    return;
  }
  for (int id : command.packages.ids) server_.Packages().ResetLocalHot(id);
  AnswerMessage(out, command, Bracketed(command) + " local hot cleared");
  LogActivity("Wss: %s %s, pkg_id=%s", command.action.c_str(), command.packages.name_text.c_str(),
              command.packages.id_text.c_str());
}

void CRemoteGameCommands::CheckUpdateIdc(const RemoteCommand& command, IWssResponder& out) {
  if (command.packages.ids.empty()) {
    AnswerInvalidRequest(out, command);
    return;
  }
  for (int id : command.packages.ids) {
    // Skips local ids and packages already queued for upload. Each package that does get queued
    // receives its own answer, and skipped ones receive none.
    if (IsLocalPackageId(id) || server_.IsQueuedForUpload(id)) continue;
    PackageRecord r;
    if (server_.Packages().GetPackage(id, r) != 1 || r.local_version == 0) continue;
    // A package qualifies only with a downloaded version and an existing torrent file in its
    // folder.
    std::optional<std::filesystem::path> torrent = HostPath(r.local_path + kTorrentFileName);
    std::error_code ec;
    if (!torrent || !std::filesystem::is_regular_file(*torrent, ec)) continue;
    server_.StopSeeding(id);
    std::optional<std::filesystem::path> folder = HostPath(r.local_path);
    // A FolderChanged result of 0 leaves the package unqueued; match_only is passed through from
    // the record.
    if (!folder || server_.FolderChanged(*folder, r.match_only) == 0) continue;
    server_.QueueUpload(id);
    AnswerMessage(out, command,
                  "[" + std::to_string(id) + "] " + r.name + " " + kUploadQueuedAnswer);
    LogActivity("Wss: %s %s, pkg_id=%d", command.action.c_str(), r.name.c_str(), id);
  }
}

void CRemoteGameCommands::UpdateIdc(const RemoteCommand& command, IWssResponder& out) {
  if (command.packages.ids.empty()) {
    AnswerInvalidRequest(out, command);
    return;
  }
  for (int id : command.packages.ids) {
    PackageRecord r;
    // Unlike CheckUpdateIdc, only an existing folder is required: there is no torrent or change
    // check, and local ids are not skipped.
    if (server_.Packages().GetPackage(id, r) != 1 || r.local_path.empty()) continue;
    std::optional<std::filesystem::path> folder = HostPath(r.local_path);
    std::error_code ec;
    if (!folder || !std::filesystem::is_directory(*folder, ec)) continue;
    server_.StopSeeding(id);
    server_.QueueUpload(id);
    AnswerMessage(out, command,
                  "[" + std::to_string(id) + "] " + r.name + " " + kUploadQueuedAnswer);
    LogActivity("Wss: %s %s, pkg_id=%d", command.action.c_str(), r.name.c_str(), id);
  }
}

void CRemoteGameCommands::Refresh(const RemoteCommand& command, IWssResponder& out) {
  // A refused refresh answers with the translated too-fast text instead of "processed".
  if (!server_.RequestRefresh()) {
    AnswerMessage(out, command, LoadTranslatedString(kIdsRefreshTooFast));
    return;
  }
  AnswerMessage(out, command, command.action + " processed");
}

void CRemoteGameCommands::SeedingStatus(const RemoteCommand& command, IWssResponder& out) {
  if (command.packages.ids.empty()) {
    AnswerInvalidRequest(out, command);
    return;
  }
  std::vector<PackageRecord> records;
  server_.Packages().GetPackages(command.packages.ids, records);
  Json::Value seedings(Json::arrayValue);
  for (const PackageRecord& r : records) {
    // Lists only cloud packages that are not queued for update and whose local version has caught
    // up: local 5 with idc 5 is listed, local 3 with idc 5 is not.
    if (IsLocalPackageId(r.id) || server_.Updates().IsQueued(r.id)) continue;
    if (r.local_version <= 0 || r.local_version < r.idc_version) continue;
    Json::Value entry(Json::objectValue);
    entry["id"] = r.id;
    entry["status"] = server_.SeedingStatusText(r.id);
    seedings.append(entry);
  }
  Json::Value data(Json::objectValue);
  data["seedings"] = seedings;
  AnswerDocument(out, command, data);
}

}  // namespace corvane
