// The pieces of an end-to-end run of the game server that need no test framework, shared by the
// integration tests and the benchmarks: the cloud stand-in (vaz-standin) as a child process, a
// program folder pointed at it, and read-only looks into the copy's SQLite files.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/settings.h"
#include "platform/ini_file.h"
#include "standin/text_util.h"
#include "support/loopback_listener.h"
#include "support/standin_process.h"

extern char** environ;

namespace corvane::testing {

inline std::filesystem::path BinFolder() {
  const char* dir = std::getenv("CORVANE_BIN_DIR");
  if (dir != nullptr) return dir;
  // Run by hand: the test programs sit in <build>/tests, the programs in <build>/bin.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

// vaz-standin as a child process, with calls of its test API.
class StandinChild : public StandinProcess {
 public:
  // Starts it with `--data data --port 0` and `extra`; false with `error`.
  bool Start(const std::filesystem::path& data, std::vector<std::string> extra,
             std::string* error) {
    return StandinProcess::Start(BinFolder() / "vaz-standin", data, extra, error);
  }

  // A call of the test API: POST with `body`, GET without. Null JSON when it failed.
  Json::Value Api(const std::string& path, const std::string& body = "") const {
    const std::string url =
        "https://s1." + domain() + ":" + std::to_string(port()) + path;  // any host will do
    std::string answer;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Json::Value();
    curl_slist* connect = curl_slist_append(
        nullptr,
        ("s1." + domain() + ":" + std::to_string(port()) + ":127.0.0.1:" + std::to_string(port()))
            .c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca().c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 150L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(connect);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) return Json::Value();
    auto parsed = standin::ParseJson(answer);
    return parsed ? *parsed : Json::Value();
  }

  // The game of the stand-in's catalogue with `id` (null when there is none).
  Json::Value Game(int id) const {
    const Json::Value state = Api("/standin/state");
    for (const Json::Value& g : state["games"]) {
      if (g["id"].asInt() == id) return g;
    }
    return Json::Value();
  }

 private:
  static size_t Append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
};

// One row of the copy's update queue.
struct QueueRow {
  int id = 0;
  int status = 0;  // 0 Wait, 1 Downloading, 2 Complete, 3 Failed, …
  int method = 0;
  int64_t transferred_k = 0;
  int64_t total_k = 0;
  std::string error;
};

// One row of the copy's catalogue.
struct CatalogueRow {
  int id = 0;
  std::string name;
  int local_version = 0;
  std::string local_path;
};

// Read-only looks into the copy's SQLite files while the service has them open.
class CopyDatabases {
 public:
  explicit CopyDatabases(std::filesystem::path data) : data_(std::move(data)) {}

  std::map<int, QueueRow> Queue() const {
    std::map<int, QueueRow> rows;
    Query("UpdateCloud.db",
          "SELECT update_pkg_id, update_status, IFNULL(update_method, 0), "
          "IFNULL(update_transferred_size_k, 0), IFNULL(update_total_size_k, 0), "
          "IFNULL(update_error_message, '') FROM table_update",
          [&](sqlite3_stmt* s) {
            QueueRow r;
            r.id = sqlite3_column_int(s, 0);
            r.status = sqlite3_column_int(s, 1);
            r.method = sqlite3_column_int(s, 2);
            r.transferred_k = sqlite3_column_int64(s, 3);
            r.total_k = sqlite3_column_int64(s, 4);
            r.error = Text(s, 5);
            rows[r.id] = r;
          });
    return rows;
  }

  std::map<int, CatalogueRow> Catalogue() const {
    std::map<int, CatalogueRow> rows;
    Query("PackageCloud.db",
          "SELECT pkg_id, IFNULL(pkg_name, ''), IFNULL(pkg_local_version, 0), "
          "IFNULL(pkg_local_path, '') FROM table_package",
          [&](sqlite3_stmt* s) {
            CatalogueRow r;
            r.id = sqlite3_column_int(s, 0);
            r.name = Text(s, 1);
            r.local_version = sqlite3_column_int(s, 2);
            r.local_path = Text(s, 3);
            rows[r.id] = r;
          });
    return rows;
  }

 private:
  static std::string Text(sqlite3_stmt* s, int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return t == nullptr ? "" : reinterpret_cast<const char*>(t);
  }

  template <typename RowFn>
  void Query(const char* file, const char* sql, RowFn row) const {
    const std::filesystem::path path = data_ / file;
    if (!std::filesystem::exists(path)) return;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }

  std::filesystem::path data_;
};

// Files of a game's content that the engine keeps beside it and that are no part of the game:
// resume data, the torrents and the torrent folder.
inline bool IsEngineMetadata(const std::filesystem::path& relative) {
  const std::string first = relative.begin()->string();
  const std::string name = relative.filename().string();
  return first == "__QX_TORRENT__" || name == "QxPkg.torrent" || name == "QxPkgNew.torrent" ||
         (name.size() >= 9 && name.compare(name.size() - 9, 9, ".Qxresume") == 0);
}

// The files of a game's content folder (paths relative to it, sorted), without the engine's
// metadata.
inline std::vector<std::filesystem::path> GameFiles(const std::filesystem::path& content) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(content)) {
    if (!e.is_regular_file()) continue;
    const auto rel = std::filesystem::relative(e.path(), content);
    if (!IsEngineMetadata(rel)) files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Makes `folder` a program copy for the built-in service supervisor, as the integration
// fixture does: the program and its engine, control ports of its own, the game server's LAN
// ports and engine ports picked free. False when something is missing.
inline bool PrepareProgramCopy(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::copy_file(BinFolder() / "CorvaneServer", folder / "CorvaneServer", ec);
  if (ec) return false;
  std::filesystem::copy_file(BinFolder() / "libLumoraBt.so", folder / "libLumoraBt.so", ec);
  if (ec) return false;
  const auto ini = folder / "CorvaneServer.ini";
  WritePrivateProfileString("Service", "Manager", std::string("supervisor"), ini);
  WritePrivateProfileString("Service", "AutostartFolder", (folder / "autostart").string(), ini);
  const int first = FreeLoopbackPortBlock(4);
  if (first == 0) return false;
  WritePrivateProfileString("Control", "FirstPort", std::to_string(first), ini);
  WritePrivateProfileString("Control", "PortCount", std::string("4"), ini);
  for (const char* key : {"ClientPort", "TrackerPort", "ProxyPort"}) {
    WritePrivateProfileString("GameServer", key, std::string("0"), ini);
  }
  WritePrivateProfileString("Config", "Port", std::string("0"), folder / "ZizaViraze.ini");
  unsetenv("NOTIFY_SOCKET");
  // The copy runs as on a server without a desktop: "-install" does not go on into the
  // manager window.
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
  return true;
}

// Points the program folder `folder` (the process's program folder must be set to it, so that
// the password is protected with that folder's machine key) at the stand-in: cloud addressing,
// E: on `games` and D: on `saves`, the café's account with engine ports picked free, and the
// game server's tracker on `tracker_port`. False when the account could not be written.
inline bool PointProgramAtStandin(const std::filesystem::path& folder, const StandinChild& standin,
                                  const std::filesystem::path& games,
                                  const std::filesystem::path& saves, int tracker_port) {
  const auto ini = folder / "ZizaViraze.ini";
  WritePrivateProfileString("Cloud", "Domain", standin.domain(), ini);
  WritePrivateProfileString("Cloud", "CaFile", standin.ca(), ini);
  WritePrivateProfileString("Cloud", "ConnectTo", "127.0.0.1:" + std::to_string(standin.port()),
                            ini);
  std::filesystem::create_directories(games);
  std::filesystem::create_directories(saves);
  WritePrivateProfileString("DriveMap", "E", games.string(), ini);
  WritePrivateProfileString("DriveMap", "D", saves.string(), ini);
  AccountSettings account;
  LoadAccountSettings(account);
  account.user_name = "cafe1";
  account.password = "secret";
  account.port = 0;  // every engine instance picks free ports
  SaveAccountSettings(account);
  WritePrivateProfileString("GameServer", "TrackerPort", std::to_string(tracker_port),
                            folder / "CorvaneServer.ini");
  return !GetPrivateProfileString("Authenicate", "Password", "", ini).empty();
}

}  // namespace corvane::testing
