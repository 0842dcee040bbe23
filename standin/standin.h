// The cloud stand-in: the cloud's REST endpoints, its WebSocket relay and a test API, all on one
// HTTPS port for every host <code>.<domain>. It keeps what a café server reports (local paths,
// versions, sizes) and sends it back in the game list, as the cloud does.
//
// The test API (JSON, under /standin/ on the same port, no credentials: the stand-in listens on
// loopback only by default; /standin/console is the operator console over it, its files in
// standin/console/):
//   GET  /standin/state      cafés, games (id, name, version, sha1), relay connections
//   GET  /standin/cafes      per café: whether its server is on the relay, how many consoles
//                            are, and what it reported of each game (local path, version, size)
//   GET  /standin/reports    update-status bodies received, oldest first
//   GET  /standin/uploads    torrents uploaded: local id, new cloud id, name, hash, size
//   GET  /standin/relay      requests the café servers sent over the relay (notifications)
//   POST /standin/publish    {"id": n}: a new version of a game: its largest file gets new bytes
//                            of the same size, nothing else changes; answers id, version, sha1,
//                            size_k, changed_file (path in the game) and changed_bytes
//   POST /standin/command    {"account"?, "action", "data"?, "answers"?: n, "timeout_ms"?}:
//                            sends a console command to the café's connected server and returns
//                            {"answers": [...]} once n answers with that action arrived
//   POST /standin/kick       {"account"?, "message"}: sends "kick_out" to the café's server
//   POST /standin/ping       {"account"?}: a ping to the café's server; pongs counted in state
//   GET/POST /standin/menu   the client menu's script and pictures (standin_menu.cc)
//   GET/POST /standin/maker  the maker's update service (standin_maker.h)
//   POST /standin/failures   any of {"refuse_account", "empty_answers", "wrong_md5",
//                            "drop_relay", "config_not_xml", "config_no_configure",
//                            "config_empty", "list_not_xml", "list_no_configure",
//                            "list_empty", "refuse_upgrade", "fragment_commands",
//                            "oversized_frame", "drop_mid_command"}: true/false; answers the
//                            current switches. The config_* switches spoil the café's
//                            configuration answer (/api/gamecenter.php with credentials), the
//                            list_* ones the full game list (get-gamelist without ids): a text
//                            that is not XML, XML without the expected configuration element,
//                            or an empty body; the relay ones: see standin_relay.cc
//   POST /standin/configure  {"account"?, "values": {name: value}}: changes (or adds) children of
//                            the café's game-list `configure`; answers all of them
//   POST /standin/seeder     {"upload_kb"?: n, "seeding"?: bool}: the seeder's upload limit
//                            (0: none) and whether it seeds at all; answers both and the port
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standin/catalogue.h"
#include "standin/core/https_server.h"
#include "standin/seeder.h"
#include "standin/standin_maker.h"

namespace corvane::standin {

struct StandinOptions {
  std::filesystem::path data;  // certificates, sample content, torrents
  uint16_t port = 8443;
  std::string domain = "vaz.test";
  std::string bind_address = "127.0.0.1";
  std::filesystem::path scenario;        // empty: the built-in sample
  std::filesystem::path engine_library;  // empty: <folder of the program>/libLumoraBt.so
  int generated_games = 0;               // small games added to the catalogue (ids 11001 up)
  int big_game_mb = 0;                   // > 0: a game of that many MiB (id 10090)
  int list_only_packages = 0;            // packages only in the list (ids 30001 up)
  int seed_upload_kb = 0;                // the seeder's upload limit at start (0: none)
};

// What the café's server reported about one game.
struct LocalGameState {
  std::string local_path;
  int64_t local_version = 0;
  int64_t local_update_date = 0;
  int64_t size_k = -1;  // -1: not reported, the catalogue's size is sent
  int64_t favorite = 0;
  int64_t local_hot = 0;
};

class CStandin {
 public:
  explicit CStandin(StandinOptions options);
  ~CStandin();
  CStandin(const CStandin&) = delete;
  CStandin& operator=(const CStandin&) = delete;

  bool Start(std::string* error);
  void Stop();

  uint16_t port() const { return server_ ? server_->port() : 0; }
  const CertificatePaths& certificates() const { return certs_; }
  // The first line the program prints: {"port", "domain", "ca", "cafes", "games", "seeding", …}.
  Json::Value Describe() const;

 private:
  struct Cafe {
    CafeRecord record;
    std::map<int32_t, LocalGameState> local;  // by package id
    std::map<int32_t, Json::Value> reported;  // last game object reported per package id
  };
  struct RelayPeer {
    std::shared_ptr<WebSocketConnection> connection;
    bool is_server = false;  // café server; else a console
    int32_t ovela_id = 0;
    int64_t pongs = 0;  // pong frames received
  };
  struct Failures {
    bool refuse_account = false;
    bool empty_answers = false;
    bool wrong_md5 = false;
    bool drop_relay = false;
    bool config_not_xml = false;
    bool config_no_configure = false;
    bool config_empty = false;
    bool list_not_xml = false;
    bool list_no_configure = false;
    bool list_empty = false;
    bool refuse_upgrade = false;     // the relay answers the upgrade with 403
    bool fragment_commands = false;  // commands go out as a FIN-less frame and its continuation
    bool oversized_frame = false;    // a 2 MiB frame follows every command
    bool drop_mid_command = false;   // the connection is cut right after a command
  };
  // The switches by name, for the test API (mu_ held while the pointers are used).
  std::vector<std::pair<const char*, bool*>> FailureSwitches();

  // REST (standin_rest.cc)
  void RegisterRest();
  HttpResponse GameCenter(const HttpRequest& request);
  HttpResponse GameList(const HttpRequest& request);
  HttpResponse Upgrade(const HttpRequest& request);
  HttpResponse ClientApi(const HttpRequest& request);
  HttpResponse Upload(Cafe& cafe, const HttpRequest& request);  // mu_ held
  // The café whose Basic credentials the request carries; null with the refusal answer.
  Cafe* Authenticate(const HttpRequest& request, HttpResponse* refusal);   // mu_ held
  std::string PackageXml(const GameRecord& game, const Cafe& cafe) const;  // mu_ held
  // Content-MD5 (right or, when switched, wrong), gzip when the client takes it.
  HttpResponse Finish(const HttpRequest& request, HttpResponse response);

  // Client menu (standin_menu.cc)
  void RegisterMenuApi();
  Json::Value MenuStateLocked() const;                         // mu_ held
  std::string MenuScriptLocked(const Cafe& cafe) const;        // mu_ held
  bool MenuNamesGameLocked(int64_t game_id) const;             // mu_ held
  void NoteMenuScriptRequestLocked(const std::string& stamp);  // mu_ held
  // Counts the picture request; the answer of a switched failure, or nullopt with `picture`
  // padded to the asked size.
  std::optional<HttpResponse> MenuPictureLocked(const std::string& key,
                                                std::string* picture);  // mu_ held

  // Relay (standin_relay.cc)
  void RegisterRelay();
  void OnRelayMessage(const std::shared_ptr<WebSocketConnection>& connection,
                      const std::string& text);
  void OnRelayClose(const std::shared_ptr<WebSocketConnection>& connection);
  std::shared_ptr<WebSocketConnection> ServerConnection(int32_t ovela_id);  // mu_ held
  // A console command to the café's server, as the relay switches shape it; mu_ held.
  void SendRelayCommand(WebSocketConnection& server, const std::string& text);

  // Test API (standin_test_api.cc)
  void RegisterTestApi();
  Cafe* CafeForTestApi(const Json::Value& body);  // mu_ held; first café when not named

  // Content: torrents of every game; seeding when the engine library is there.
  bool PrepareGame(GameRecord& game, std::string* error);

  StandinOptions options_;
  CertificatePaths certs_;
  std::unique_ptr<CHttpsServer> server_;
  std::unique_ptr<CSeeder> seeder_;
  CMakerUpdateService maker_{options_.domain};  // update.<domain>: self-update description

  mutable std::mutex mu_;
  std::condition_variable answers_cv_;                   // with mu_: a relay answer arrived
  std::vector<Cafe> cafes_;                              // guarded by mu_
  std::vector<ClassRecord> classes_;                     // guarded by mu_
  std::vector<GameRecord> games_;                        // guarded by mu_
  std::map<uint64_t, RelayPeer> relay_;                  // guarded by mu_, by connection id
  std::vector<Json::Value> reports_;                     // guarded by mu_
  std::vector<Json::Value> uploads_;                     // guarded by mu_
  std::vector<Json::Value> notifications_;               // guarded by mu_
  std::map<int32_t, std::vector<Json::Value>> answers_;  // guarded by mu_, by ovela id
  Failures failures_;                                    // guarded by mu_
  int32_t next_cloud_id_ = 20001;                        // guarded by mu_
  int64_t menu_update_time_ = 1700000001;                // guarded by mu_

  // The client menu's script and pictures (standin_menu.cc), all guarded by mu_.
  Json::Value menu_document_;
  std::string menu_raw_script_;
  int64_t menu_picture_bytes_ = 0;
  std::map<std::string, std::string> menu_picture_failures_;
  int64_t menu_picture_requests_ = 0;
  int64_t menu_script_requests_ = 0;
  std::string menu_last_script_stamp_;  // ovela_js_update_time of the latest request
};

}  // namespace corvane::standin
