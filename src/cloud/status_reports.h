// The café's local game state reported to the cloud, which keeps its own copy and sends it back
// with every game list. Two reports, both one JSON POST each to the café's update-status
// endpoint with the account's Basic credentials:
//
//   ReportGamesChanged   {"games":[{"pkg_id":…,"pkg_local_update_date":…,"pkg_local_version":…,
//                         "pkg_size_k":…}, …],"type":"game_info_changed"}
//   ReportAllLocalData   one {"downloaded":[{…}] | null,"local":[{…}] | null,
//                         "type":"sync_all_games"} per game of the older installation's
//                         Data/Package.db and Data/Update.db
//
// Every body is compact JSON (no blanks, members of every object in ascending name order,
// strings in UTF-8) followed by one line feed. Only whether the answer parses as JSON matters.
//
// Both reports run on the calling thread and block it for the requests (and the folder walks);
// they hold no lock of their own, so two runs may work side by side.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/json_text.h"

namespace corvane {

class CAccountSettings;
class CCloudIdentity;
class CPackageDatabase;
class CUpdateDatabase;

inline constexpr char kTorrentParkingFolder[] = "__QX_TORRENT__";
inline constexpr char kOldPackageDbFile[] = "Package.db";
inline constexpr char kOldUpdateDbFile[] = "Update.db";

// What the reports ask of the parts above the cloud link (the game server implements it).
class IStatusReportHost {
 public:
  virtual ~IStatusReportHost() = default;
  // "game_list_changed" to the cloud's clients (sent only while the channel is logged in).
  virtual void NotifyGameListChanged() = 0;
  // Drops the torrents of `ids` from every engine instance, so the update worker starts them
  // afresh.
  virtual void PurgeTorrents(const std::vector<int>& ids) = 0;
  // An early game-list cycle.
  virtual void RequestRefresh() = 0;
};

// True when `text` is one JSON value and nothing else.
bool ParsesAsJson(const std::string& text);

// Bytes of all regular files below `folder`, not descending into folders named
// "__QX_TORRENT__" (any case) and never following a symbolic link; unreadable parts count 0.
uint64_t FolderBytes(const std::filesystem::path& folder);

// The endpoint for the current server code:
// https://<CloudHost(code)>/api/upgrade.php?type=update-status&machineid=<UrlEncode(MachineId)>
std::string StatusReportUrl(const std::string& server_code);

// Sends the reports. Everything passed must outlive the object; `host` may be null (then no
// notification, purge or refresh happens).
class CStatusReporter {
 public:
  CStatusReporter(CPackageDatabase& packages, CUpdateDatabase& updates, CAccountSettings& settings,
                  CCloudIdentity& identity, IStatusReportHost* host);
  CStatusReporter(const CStatusReporter&) = delete;
  CStatusReporter& operator=(const CStatusReporter&) = delete;

  // 1 when none of `ids` is in the catalogue (nothing sent) or the cloud answered with JSON;
  // 0 when it did not. Never changes the databases.
  int ReportGamesChanged(const std::vector<int>& ids);
  // Takes over the older installation's queue and reports each of its games. 1 when the run
  // went through (single reports may have failed), 0 when an older file is missing or cannot
  // be read.
  int ReportAllLocalData();

  // The body of ReportGamesChanged for `ids`, and the id and name texts of its log line; empty
  // body when none of the ids is in the catalogue.
  std::string GamesChangedBody(const std::vector<int>& ids, std::string* id_text = nullptr,
                               std::string* name_text = nullptr);

 private:
  // POSTs `body`; true when the answer parses as JSON.
  bool Post(const std::string& body);

  CPackageDatabase& packages_;
  CUpdateDatabase& updates_;
  CAccountSettings& settings_;
  CCloudIdentity& identity_;
  IStatusReportHost* host_;
};

}  // namespace corvane
