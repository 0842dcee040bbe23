/*
 * Sends the café's local game state to the cloud's update-status endpoint as JSON POSTs and judges
 * each answer only by whether it parses as JSON. CStatusReporter holds references to the package
 * and update databases, the account settings and the cloud identity. It reads the URL and the
 * credentials again for every POST, so a changed server code or password takes effect at once.
 * ReportGamesChanged builds one body for all given ids. ReportAllLocalData first imports the older
 * Update.db queue, then posts the older Package.db one game per request, then marks the queue
 * waiting and asks the optional host to purge, refresh and notify.
 */
#include "cloud/status_reports.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <system_error>

#include "cloud/cloud_address.h"
#include "cloud/cloud_identity.h"
#include "cloud/http_client.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text_utils.h"
#include "platform/ascii.h"
#include "platform/host_path.h"
#include "platform/program_folder.h"
#include "platform/system_info.h"
#include "store/package_database.h"
#include "store/store_guard.h"
#include "store/update_database.h"

namespace corvane {

namespace {

constexpr char kReportPath[] = "/api/upgrade.php?type=update-status&machineid=";
constexpr char kIconFile[] = "MenuLoader.png";
constexpr char kPosterFile[] = "Poster.png";
constexpr char kPngDataPrefix[] = "data:image/png;base64,";

constexpr char kOldQueueQuery[] =
    "SELECT update_pkg_id, update_start_time, update_end_time, update_error_message, "
    "update_status, update_method, update_priority, update_version, update_down_speed, "
    "update_transferred_size_k, update_total_size_k FROM table_update";
// The filter text (only "OR pkg_id = <integer> " terms) takes the place of %s.
constexpr char kOldPackageQuery[] =
    "SELECT pkg_id, pkg_name, pkg_idc_class, pkg_run_exe, pkg_cmd_param, pkg_save_data, "
    "pkg_size_k, pkg_local_version, pkg_local_path, pkg_local_update_date, pkg_match_only, "
    "pkg_match_files, pkg_favorite, pkg_auto_update FROM table_package WHERE "
    "pkg_local_version > 0 %s ORDER BY pkg_id";

// The text columns of the older catalogue, sent as strings; the others as integers.
constexpr const char* kOldTextColumns[] = {"pkg_name",       "pkg_idc_class", "pkg_run_exe",
                                           "pkg_cmd_param",  "pkg_save_data", "pkg_local_path",
                                           "pkg_match_files"};
// Each name in these two arrays becomes a JSON member of the same name, so the game objects use
// the catalogue's column names as keys.
constexpr const char* kOldIntColumns[] = {
    "pkg_id",         "pkg_size_k",   "pkg_local_version", "pkg_local_update_date",
    "pkg_match_only", "pkg_favorite", "pkg_auto_update"};

// "data:image/png;base64,<bytes>" of the picture `name` in a game's folder; empty when the
// folder cannot be mapped or the file is missing or empty.
std::string PictureDataUrl(const std::string& local_path, const char* name) {
  // An empty path gives no picture, rather than looking for "\<name>" at the top of the drive.
  if (local_path.empty()) return "";
  // HostPath maps the backslash-joined path; when it cannot be mapped there is no picture.
  auto file = HostPath(local_path + "\\" + name);
  if (!file) return "";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*file, ec)) return "";
  std::ifstream in(*file, std::ios::binary);
  // The whole file is read into memory and then encoded, so the data URL grows with the picture's
  // size.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return "";
  return kPngDataPrefix + Base64Encode(bytes);
}

}  // namespace

// Reports whether the text is exactly one JSON value: failIfExtra rejects trailing content such as
// "{}x", and stackLimit bounds the nesting depth.
bool ParsesAsJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  builder["stackLimit"] = 256;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const Json::Exception&) {
    return false;  // nested deeper than the stack limit
  }
}

uint64_t FolderBytes(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  uint64_t total = 0;
  // With an error_code, an unreadable or missing root sets ec instead of throwing; the loop then
  // never runs and the result is 0.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // increment(ec) ends the walk at the first iteration error, keeping the bytes already counted.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // symlink_status looks at the link itself, so a link to a file or folder is neither a
    // directory nor a regular file here and adds nothing.
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      if (EqualsIgnoreAsciiCase(it->path().filename().string(), kTorrentParkingFolder)) {
        // The parking folder is still visited but never entered, so none of its files are counted.
        it.disable_recursion_pending();
      }
    } else if (fs::is_regular_file(status)) {
      std::error_code size_ec;
      const uint64_t size = it->file_size(size_ec);
      // A file whose size cannot be read adds 0 instead of ending the walk.
      if (!size_ec) total += size;
    }
  }
  return total;
}

std::string StatusReportUrl(const std::string& server_code) {
  return CloudUrl(server_code, kReportPath + UrlEncode(MachineId()));
}

CStatusReporter::CStatusReporter(CPackageDatabase& packages, CUpdateDatabase& updates,
                                 CAccountSettings& settings, CCloudIdentity& identity,
                                 IStatusReportHost* host)
    : packages_(packages),
      updates_(updates),
      settings_(settings),
      identity_(identity),
      host_(host) {}

bool CStatusReporter::Post(const std::string& body) {
  // The settings are copied on every POST, so a password changed between two reports is used at
  // once.
  const AccountSettings account = settings_.Get();
  const HttpResult answer = HttpPostJson(StatusReportUrl(identity_.ServerCode()), body,
                                         account.user_name, account.password);
  // Both a transport failure and a body that is not JSON count as failure; the content of a valid
  // answer is never inspected.
  return answer.ok && ParsesAsJson(answer.body);
}

std::string CStatusReporter::GamesChangedBody(const std::vector<int>& ids, std::string* id_text,
                                              std::string* name_text) {
  std::vector<PackageRecord> records;
  // Ids that are not in the catalogue simply yield no record, so the body lists only the known
  // games.
  packages_.GetPackages(ids, records);
  if (records.empty()) return "";
  Json::Value games(Json::arrayValue);
  std::string id_list, name_list;
  for (const PackageRecord& record : records) {
    uint64_t bytes = 0;
    // The size is measured on disk now, not taken from the catalogue; a folder that cannot be
    // mapped reports 0.
    if (auto folder = HostPath(record.local_path)) bytes = FolderBytes(*folder);
    Json::Value game;
    game["pkg_id"] = record.id;
    // Bytes are rounded down to whole KiB: for example 1536 bytes give pkg_size_k 1, and 1023
    // bytes give 0.
    game["pkg_size_k"] = static_cast<Json::UInt64>(bytes / 1024);
    game["pkg_local_version"] = record.local_version;
    game["pkg_local_update_date"] = record.local_update_date;
    games.append(game);
    // Both lists are joined with commas in record order, for example ids 3 and 7 give "3,7".
    if (!id_list.empty()) id_list += ",";
    id_list += std::to_string(record.id);
    if (!name_list.empty()) name_list += ",";
    name_list += record.name;
  }
  Json::Value body;
  body["type"] = "game_info_changed";
  body["games"] = games;
  if (id_text != nullptr) *id_text = id_list;
  if (name_text != nullptr) *name_text = name_list;
  return CompactJsonLine(body);
}

int CStatusReporter::ReportGamesChanged(const std::vector<int>& ids) {
  std::string id_text, name_text;
  const std::string body = GamesChangedBody(ids, &id_text, &name_text);
  // Nothing to report counts as success, so callers do not retry ids that are unknown to the
  // catalogue.
  if (body.empty()) return 1;
  if (!Post(body)) {
    LogActivity("[report cloud failed] %s %s game info update", id_text.c_str(), name_text.c_str());
    return 0;
  }
  // The host is told only after the cloud has accepted the report, so clients reload a list that
  // already holds the new state.
  if (host_ != nullptr) host_->NotifyGameListChanged();
  LogActivity("[report cloud] %s %s game info update", id_text.c_str(), name_text.c_str());
  return 1;
}

int CStatusReporter::ReportAllLocalData() {
  // Both files are checked before anything is read, so a half-present older installation changes
  // neither database.
  const std::filesystem::path data = ProgramFolder() / kDataFolder;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(data / kOldPackageDbFile, ec)) {
    LogActivity("[report cloud failed] data\\package.db not found");
    return 0;
  }
  if (!std::filesystem::is_regular_file(data / kOldUpdateDbFile, ec)) {
    LogActivity("[report cloud failed] data\\update.db not found");
    return 0;
  }

  // The older queue: every entry comes back waiting, whatever its state was.
  CppSQLite3DB db;
  std::vector<UpdateQueueRecord> records;
  std::string filter;
  // The queue is read in full into records before anything is imported, so a failing read imports
  // nothing.
  const bool queue_read = Guarded([&] {
    db.Open((data / kOldUpdateDbFile).string());
    CppSQLite3Query q = db.Query(kOldQueueQuery);
    for (; !q.Eof(); q.NextRow()) {
      UpdateQueueRecord r;
      r.id = q.IntField(0);
      r.start_time = q.IntField(1);
      r.end_time = q.IntField(2);
      r.error_message = q.TextField(3);
      r.status = kUpdateWait;
      r.method = q.IntField(5);
      r.priority = q.IntField(6);
      r.version = q.IntField(7);
      r.down_speed = q.TextField(8);
      r.transferred_k = q.IntField(9);
      r.total_k = q.IntField(10);
      records.push_back(r);
      // Each queued id widens the package query; for example ids 12 and 40 give "OR pkg_id = 12 OR
      // pkg_id = 40 ".
      filter += "OR pkg_id = " + std::to_string(r.id) + " ";
    }
    q.Finalize();
    db.Close();
    return true;
  });
  // When Guarded reports failure, the database may still be open, so it is closed quietly before
  // giving 0.
  if (!queue_read) {
    CloseQuietly(db);
    return 0;
  }

  // The queue is imported before the packages are read; a later failure reading Package.db leaves
  // these imported entries in place.
  updates_.ImportUpdates(records);
  std::vector<int> queued;
  // These are the ids the update database lists after the import, and they are what gets marked
  // waiting and purged at the end.
  updates_.ListUpdateIds(queued);

  std::string query = kOldPackageQuery;
  // The condition becomes "pkg_local_version > 0 OR pkg_id = …", so every installed game plus
  // every queued one is sent, even when a queued game is not yet installed.
  query.replace(query.find("%s"), 2, filter);

  const bool games_read = Guarded([&] {
    db.Open((data / kOldPackageDbFile).string());
    CppSQLite3Query q = db.Query(query);
    for (; !q.Eof(); q.NextRow()) {
      Json::Value game;
      for (const char* column : kOldIntColumns) game[column] = q.IntField(column);
      for (const char* column : kOldTextColumns) game[column] = q.TextField(column);
      const int id = game["pkg_id"].asInt();
      const std::string name = game["pkg_name"].asString();
      // Local games are sent under "local" with their icon and poster pictures; the others go
      // under "downloaded" without pictures, and the unused key is null.
      const bool local = IsLocalPackageId(id);
      if (local) {
        const std::string local_path = game["pkg_local_path"].asString();
        std::string icon = PictureDataUrl(local_path, kIconFile);
        if (!icon.empty()) game["pkg_icon"] = icon;
        std::string poster = PictureDataUrl(local_path, kPosterFile);
        if (!poster.empty()) game["pkg_poster"] = poster;
      }
      Json::Value list(Json::arrayValue);
      list.append(game);
      Json::Value body;
      body["type"] = "sync_all_games";
      body["local"] = local ? list : Json::Value(Json::nullValue);
      body["downloaded"] = local ? Json::Value(Json::nullValue) : list;
      // Each game is a separate request, and a failed one is only logged, so one refusal does not
      // stop the rest of the run.
      if (Post(CompactJsonLine(body))) {
        LogActivity("[report cloud succeed][%d][%s] update local data to cloud", id, name.c_str());
      } else {
        LogActivity("[report cloud failed][%d][%s] update local data to cloud", id, name.c_str());
      }
    }
    q.Finalize();
    db.Close();
    return true;
  });
  if (!games_read) {
    CloseQuietly(db);
    return 0;
  }

  // This runs only once every game row has been read, so the purge and refresh follow a complete
  // sync.
  updates_.SetUpdatesWaiting(queued);
  if (host_ != nullptr) {
    host_->PurgeTorrents(queued);
    host_->RequestRefresh();
    host_->NotifyGameListChanged();
  }
  LogActivity("[report cloud] update all local data to cloud");
  return 1;
}

}  // namespace corvane
