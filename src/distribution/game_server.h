// CServiceZizaViraze, the game server: the café's games kept in step with the cloud, downloaded
// and seeded over BitTorrent, and the client PCs answered on port 3888.
//
// The object is started by StartServices and stopped by StopServices (the application object
// adds it to the service lifecycle after the catalogue databases). While it runs, all its long
// work runs as tasks of the worker pool, told apart by the task code:
//
//   102  update worker       update_worker.cc    picks queued games, downloads them
//   103  poll task           server_cycle.cc     runs the cloud cycle once it is due
//   104  upload worker       (seam)              games published to the cloud
//   105  WebSocket monitor   (seam)              the cloud's command channel
//   106  status report       (seam)              game states reported to the cloud
//   107  plug monitor        (seam)              smart plugs, one task per local address
//   0    client connection   server_cycle.cc     a client PC on port 3888
//
// Tasks 104 to 107 belong to parts built above this one: their bodies are installed with
// SetTaskBody before Start, and a code without a body is never posted.
//
// Where the rest of the class lives: the cycle and the client connections in server_cycle.cc
// (with cycle_config.* and client_connection.*), the update worker and the progress callback in
// update_worker.cc, seeding and the status texts in seeding.cc, the catalogue synchronisation in
// catalogue_sync.cc, the control commands in game_server_commands.*.
//
// Threads and locks. One server lock (server_mu_) guards the engine instances, every torrent
// map, the stopped set, the upload queue and the upload status. Engine calls that change
// torrents are made under it; status queries copy the handle under it and ask the engine after
// releasing it. It is never held across a cloud request or a database call, and never while an
// engine instance is closed (the engine waits for its callback thread, which may be waiting
// for this lock). The configuration values are written only by the poll task and read by any
// thread (atomics or the config lock).
//
// Lock order: server_mu_ may be taken while holding nothing of the store; the store's locks are
// never held while taking server_mu_ (the store calls ISeedingControl with its locks released).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_identity.h"
#include "distribution/cycle_config.h"
#include "distribution/engine_bridge.h"
#include "host/service_basic.h"
#include "host/service_lifecycle.h"
#include "lumora_bt_library.h"
#include "store/package_database.h"

namespace pugi {
class xml_document;
}

namespace corvane {

class CAccountSettings;
class CUpdateDatabase;
class CServiceTracker;

// The package of the client menu program itself (names compared without regard to case).
inline constexpr char kMenuPackageName[] = "Lumora";

// Task codes of the game server's pool jobs.
inline constexpr uint32_t kTaskClientConnection = 0;
inline constexpr uint32_t kTaskUpdateWorker = 102;
inline constexpr uint32_t kTaskPoll = 103;
inline constexpr uint32_t kTaskUploadWorker = 104;
inline constexpr uint32_t kTaskWssMonitor = 105;
inline constexpr uint32_t kTaskStatusReport = 106;
inline constexpr uint32_t kTaskPlugMonitor = 107;

// The steps of one update, in order, as a test hook sees them (SetUpdateStepHookForTesting).
enum class UpdateStep {
  kPicked,           // the queue entry picked, the game's folder decided
  kTorrentFetched,   // the torrent description downloaded (or not) into the folder
  kDownloadStarted,  // the engine took the torrent; the download runs
  kFinishing,        // the engine reported the download complete; nothing finished yet
  kRenamed,          // the entry finished and the new torrent renamed; seeding not yet switched
};

// Where the game server listens and what it loads; read from the program's own INI file,
// section [GameServer] (ClientPort, TrackerPort, ProxyPort), so that tests and a second
// copy of the program can run beside each other. The BT base port is the account's
// [Config] Port of ZizaViraze.ini.
struct GameServerOptions {
  int client_port = 3888;
  int tracker_port = 1337;
  int proxy_port = 808;
  // The engine library; empty: libLumoraBt.so in the program folder.
  std::filesystem::path engine_library;
  // False: StartServer posts no poll task, so no cloud cycle runs (tests that drive the
  // workers and the engines themselves).
  bool poll_task = true;
};
GameServerOptions LoadGameServerOptions();

// The menu script builder (menu/), called by the cycle and after the client menu's own update.
class IMenuScriptBuilder {
 public:
  virtual ~IMenuScriptBuilder() = default;
  // `force`: download the script even when the stored stamp says it is current.
  // `run_game_fix`: also write the script's GameFix batch and have it run (the cloud asks so).
  virtual int BuildMenuScript(bool force, bool run_game_fix) = 0;
  int BuildMenuScript(bool force) { return BuildMenuScript(force, false); }
};

// What the game server asks of the manager windows (the control channel implements it).
class IManagerEvents {
 public:
  virtual ~IManagerEvents() = default;
  // Message 1030: the managers run `command_line` under the operator's logon.
  virtual void RunAsOperator(const std::string& command_line) = 0;
};

// The HTTP proxy for the café's PCs (lan/ implements it; the application object hands it in).
class IProxyService {
 public:
  virtual ~IProxyService() = default;
  virtual bool ProxyRunning() = 0;
  // 1 when it listens on `port` on all interfaces.
  virtual int StartProxy(int port) = 0;
  virtual void StopProxy() = 0;
  virtual void SetWebLogSwitch(int value) = 0;
  // Deletes the web access logs last written more than `days` days ago.
  virtual void ApplyWebLogRetention(int days) = 0;
};

// The cloud's command channel as the game server uses it (the WebSocket client implements it).
class ICloudChannel {
 public:
  virtual ~ICloudChannel() = default;
  // Tells the client menus on the café's PCs to close ("quit" to target "client").
  virtual void SendClientQuit(const std::string& pc_name) = 0;
  // Tells the cloud's clients that the café's game list changed ("game_list_changed"; sent only
  // while logged in).
  virtual void NotifyGameListChanged() = 0;
  // Tells the cloud that the local game `local_id` is published as `cloud_id`
  // ("update_to_idc_succeed" with "local_pkg_id" and "idc_pkg_id"; sent only while logged in).
  // 1 when it went out.
  virtual int SendUploadSucceeded(int local_id, int cloud_id) = 0;
  // Closes the connection; the monitor task ends.
  virtual void StopChannel() = 0;
};

class CServiceZizaViraze : public CServiceBasic, public ISeedingControl {
 public:
  // Everything passed must outlive the object.
  CServiceZizaViraze(CWorkerPool& pool, CAccountSettings& settings, CPackageDatabase& packages,
                     CUpdateDatabase& updates, GameServerOptions options = LoadGameServerOptions());
  ~CServiceZizaViraze() override;

  // Collaborators above this layer; each may stay null (the step is then skipped, with a log
  // line where the operator would miss it). Set before Start.
  void SetMenuScriptBuilder(IMenuScriptBuilder* builder) { menu_builder_ = builder; }
  void SetManagerEvents(IManagerEvents* events) { manager_events_ = events; }
  void SetCloudChannel(ICloudChannel* channel) { cloud_channel_ = channel; }
  void SetProxyService(IProxyService* proxy) { proxy_ = proxy; }
  ICloudChannel* CloudChannel() const { return cloud_channel_; }
  // The body of task 104, 105, 106 or 107; runs on a pool thread with the job.
  using TaskBody = std::function<void(WorkerJob& job)>;
  void SetTaskBody(uint32_t task_code, TaskBody body);

  // Starts the server: port 3888, the main engine instance (opened by the first cycle), the
  // poll task and one plug monitor per local address. Returns 1; again while running: 1.
  int StartServer();
  // Stops it: the cloud channel, the listeners, the tracker and the proxy, the pool tasks, the
  // torrents and the engine instances. Returns 1.
  int StopServer();

  void HandleJob(WorkerJob& job) override;

  // Runs a cycle at the next tick unless the last one started less than the minimum refresh
  // interval ago ("Refresh too fast"). False when it was too fast.
  bool RequestRefresh();

  // ---- cycle (game_server.cc) ----
  // One cloud cycle; 1, 0 (stop polling until a refresh) or -1 (retry early).
  int RunCycle(WorkerJob& job);

  // ---- update worker (update_worker.cc) ----
  void RunUpdateWorker(WorkerJob& job);
  int UpdateGame(int package_id, int method);
  // The same in `local_path`, the folder the update was picked for; it is carried to the end of
  // the update (download, finish, rename, seeding) whatever the catalogue row says meanwhile.
  int UpdateGame(int package_id, int method, const std::string& local_path);
  // The engine's progress report for a torrent of the main instance.
  int OnTorrentProgress(const BtTorrentStatus& report, int package_id, int event);
  // The progress text of a report ("down %.1f KB/s up: ... ETA: ... Peers %d/%d Tracker %s").
  static std::string ProgressText(const BtTorrentStatus& report, int event);
  // "-" or "%02d:%02d:%02d" with hours capped at 99.
  static std::string EtaText(int64_t total, int64_t done, int32_t rate);

  // ---- seeding and status (seeding.cc) ----
  int ResumeSeeding(int package_id);
  int StopSeeding(int package_id);
  int RemoveTorrents(const std::vector<int>& package_ids, int flag);
  void RemoveTorrents(const std::vector<int>& package_ids) override {
    RemoveTorrents(package_ids, 0);
  }
  int PurgeTorrents(const std::vector<int>& package_ids);
  int AnnounceTorrents(const std::vector<int>& package_ids);
  int ReleaseDrive(char drive_letter);
  std::string UploadStatusText(int package_id);
  std::string SeedingStatusText(int package_id);
  int InstanceCount();
  int PeerCount(int package_id, int instance);
  std::string PeerLine(int package_id, int peer_index, int instance);
  std::string EngineTotalsText();
  bool IsSeedingStopped(int package_id);

  // ---- catalogue synchronisation (catalogue_sync.cc) ----
  int SyncCatalogue(const std::string& game_list_xml, bool update_allowed);
  // Deletes save folders under <save drive>\CorvaneShare older than the range allows.
  void CleanSaveData(const std::string& save_drive, int range, int64_t now);

  // ---- state for the control commands and the parts above ----
  bool TrackerRunning() const;
  bool Busy() const { return busy_.load(); }
  bool GameListReceived() const { return game_list_received_.load(); }
  CloudIdentity Identity() const { return identity_.Get(); }
  CCloudIdentity& identity() { return identity_; }
  CycleConfig Config() const;
  CPackageDatabase& Packages() { return packages_; }
  CUpdateDatabase& Updates() { return updates_; }
  CAccountSettings& Settings() { return settings_; }
  const GameServerOptions& options() const { return options_; }
  // The monitor idle flag: the WebSocket monitor clears it while it runs.
  void SetMonitorIdle(bool idle) { monitor_idle_.store(idle); }
  bool MonitorIdle() const { return monitor_idle_.load(); }
  IMenuScriptBuilder* MenuScriptBuilder() const { return menu_builder_; }
  // The engine's verdict on a seeded folder against its QxPkg.torrent: non-zero when files or
  // sizes differ; 0 when they match or the engine is not loaded.
  int FolderChanged(const std::filesystem::path& folder, int match_only) {
    return engine_library_.File_Changed ? engine_library_.File_Changed(folder.c_str(), match_only)
                                        : 0;
  }
  // The upload queue (used by the upload worker and commands 22 and 23).
  void QueueUpload(int package_id);
  bool IsQueuedForUpload(int package_id);
  std::vector<int> UploadQueue();
  void SetUploadStatus(int package_id, const std::string& progress, const std::string& error);
  // The end of the upload of the queue's front `package_id` (upload_worker.cc): removed from the
  // queue, its status erased on success or set to the failure text.
  void FinishUpload(int package_id, bool succeeded);
  // The engine library loaded at the first start (torrents are made through it).
  const CLumoraBtLibrary& EngineLibrary() const { return engine_library_; }
  // The host's IPv4 addresses collected at start (for the plug monitors).
  std::vector<std::string> LocalAddresses();
  // The address of a plug monitor that starts: the body of each task 107 posted by a start
  // calls it once and gets the next of LocalAddresses() ("" once all were handed out).
  std::string NextPlugMonitorAddress();

  // Test seams: the tick clock (seconds) and the wall clock used by the cycle and the seeding
  // limit. Null restores the real clocks.
  void SetClocksForTesting(int64_t (*tick_seconds)(), int64_t (*now)());
  // Called at each step of every update, on the thread that reaches it (the worker's, the
  // engine's callback thread). Set before the update worker runs.
  using UpdateStepHook = std::function<void(UpdateStep step, int package_id)>;
  void SetUpdateStepHookForTesting(UpdateStepHook hook) { step_hook_ = std::move(hook); }
  // The engine instances under the server lock, for tests and the status queries.
  int ExtraInstanceCount();
  // {port, second port} of the main instance and then each extra instance, as opened (0, 0
  // for an instance not open).
  std::vector<std::pair<int, int>> InstancePorts();

 protected:
  void OnStopping() override;

 private:
  friend class CGameServerTestPeer;

  // ---- game_server.cc ----
  void RunPollTask(WorkerJob& job);
  void RunClientConnection(WorkerJob& job);
  // Step 14 of the cycle: instances created, opened or reconfigured; the trackers written.
  void ConfigureEngines(const CycleConfig& config, bool* main_opened_now);
  void ApplyTrackerList(const std::vector<std::string>& trackers);
  void StartTracker(bool on);
  int64_t TickSeconds() const;
  int64_t Now() const;
  bool LoadEngineLibrary();

  // Called through the engine's context-free callbacks.
  static int ProgressTrampoline(const BtTorrentStatus* status, int32_t package_id, int32_t event);
  static void LogTrampoline(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // ---- update_worker.cc ----
  // One pass of the update worker: the next queue entry picked and its download started. False
  // when nothing was picked (the download limit reached, the queue empty or busy).
  bool RunUpdatePass(WorkerJob& job);
  void Step(UpdateStep step, int package_id) {
    if (step_hook_) step_hook_(step, package_id);
  }

  // ---- seeding.cc ----
  // A finished update whose "QxPkgNew.torrent" was never renamed: renamed now (logged). The
  // installed torrent's host path when it was repaired.
  std::optional<std::filesystem::path> RepairFinishedTorrent(int package_id,
                                                             const PackageRecord& record);
  // Seeding limit for a finished torrent: 1 keeps it, 0 removed it.
  int ApplySeedingLimit(int package_id, const TorrentEntry& entry);
  // The instance for status index `instance` (0 main, k+1 extra k); requires server_mu_.
  CEngineInstance* InstanceAt(int instance);

  CAccountSettings& settings_;
  CPackageDatabase& packages_;
  CUpdateDatabase& updates_;
  const GameServerOptions options_;

  IMenuScriptBuilder* menu_builder_ = nullptr;
  IManagerEvents* manager_events_ = nullptr;
  ICloudChannel* cloud_channel_ = nullptr;
  std::map<uint32_t, TaskBody> task_bodies_;  // set before Start, read-only while running
  UpdateStepHook step_hook_;                  // set before Start, read-only while running

  CLumoraBtLibrary engine_library_;  // loaded at the first start, kept until destruction
  std::unique_ptr<CServiceTracker> tracker_;
  IProxyService* proxy_ = nullptr;
  CCloudIdentity identity_;

  // The configuration of the last cycle (written by the poll task only).
  mutable std::mutex config_mu_;
  CycleConfig config_;  // guarded by config_mu_

  std::atomic<int64_t> last_cycle_time_{0};
  std::atomic<bool> game_list_received_{false};
  std::atomic<bool> monitor_idle_{true};
  std::atomic<bool> busy_{true};
  std::atomic<int64_t (*)()> tick_clock_{nullptr};
  std::atomic<int64_t (*)()> wall_clock_{nullptr};

  // The server lock and what it guards.
  mutable std::recursive_mutex server_mu_;
  std::unique_ptr<CEngineInstance> main_;                             // guarded by server_mu_
  std::vector<std::unique_ptr<CEngineInstance>> extras_;              // guarded by server_mu_
  std::set<int> stopped_;                                             // guarded by server_mu_
  std::vector<int> upload_queue_;                                     // guarded by server_mu_
  std::map<int, std::pair<std::string, std::string>> upload_status_;  // guarded by server_mu_
  std::vector<std::string> local_addresses_;                          // guarded by server_mu_
  std::atomic<size_t> next_plug_monitor_{0};  // index into local_addresses_, reset at start
};

// The game server as one piece of the service lifecycle: Open starts it, Close stops it.
class CGameServerComponent : public IServiceComponent {
 public:
  explicit CGameServerComponent(CServiceZizaViraze& server) : server_(server) {}
  int Open() override { return server_.StartServer(); }
  void Close() override { server_.StopServer(); }
  const char* Name() const override { return "game server"; }

 private:
  CServiceZizaViraze& server_;
};

}  // namespace corvane
