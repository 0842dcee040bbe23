// CServiceZizaViraze, the game server: the café's games kept in step with the cloud, downloaded
// and seeded over BitTorrent, and the client PCs answered on port 3888.
//
// The object is started by StartServices and stopped by StopServices (the application object
// adds it to the service lifecycle after the catalogue databases). It owns the parts that do the
// work and wires them, each a class of its own that takes what it uses by reference:
//
//   CTorrentBook     torrent_book.h    the engine instances, their torrent maps, the stopped set
//   CServerState     server_state.h    running flag, the cycle's configuration, flags, clocks
//   CSeeding         seeding.h         seeding control and the status texts
//   CUpdateWorker    update_worker.h   task 102 and the engine's progress callback
//   CUploadWorker    upload_worker.h   task 104, its queue and status
//   CCatalogueSync   catalogue_sync.h  the game list imported and acted on
//   CServerCycle     server_cycle.h    task 103, the cloud cycle, the engines configured
//   CLocalSeeders    local_seeders.h   the server's own seeding games listed in its tracker
//   client port      client_connection.h  task 0
//
// The bodies of tasks 104 to 107 are installed with SetTaskBody before Start (the upload
// worker's by the reports' wiring, the others by parts built above this one); a code without a
// body is never posted.
//
// Threads and locks: the book's lock guards the engine instances, the torrent maps and the
// stopped set, and is never held across an engine call that waits on the disk or on the engine's
// threads; the upload worker's lock guards its queue and status; the configuration has a lock of
// its own in the state. None is held across a cloud request or a database call.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "distribution/catalogue_sync.h"
#include "distribution/game_server_options.h"
#include "distribution/local_seeders.h"
#include "distribution/seeding.h"
#include "distribution/server_cycle.h"
#include "distribution/server_seams.h"
#include "distribution/server_state.h"
#include "distribution/torrent_book.h"
#include "distribution/update_worker.h"
#include "distribution/upload_worker.h"
#include "host/service_basic.h"
#include "host/service_lifecycle.h"
#include "lumora_bt_library.h"
#include "store/package_database.h"

namespace corvane {

class CAccountSettings;
class CUpdateDatabase;
class CServiceTracker;
class CTrackerTable;

class CServiceZizaViraze : public CServiceBasic, public ISeedingControl {
 public:
  // Everything passed must outlive the object.
  CServiceZizaViraze(CWorkerPool& pool, CAccountSettings& settings, CPackageDatabase& packages,
                     CUpdateDatabase& updates, GameServerOptions options = LoadGameServerOptions());
  ~CServiceZizaViraze() override;

  // Collaborators above this layer; each may stay null. Set before Start.
  void SetMenuScriptBuilder(IMenuScriptBuilder* builder) { seams_.menu_builder = builder; }
  void SetManagerEvents(IManagerEvents* events) { seams_.manager_events = events; }
  void SetCloudChannel(ICloudChannel* channel) { seams_.cloud_channel = channel; }
  void SetProxyService(IProxyService* proxy) { seams_.proxy = proxy; }
  ICloudChannel* CloudChannel() const { return seams_.cloud_channel; }
  IMenuScriptBuilder* MenuScriptBuilder() const { return seams_.menu_builder; }
  // The body of task 104, 105, 106 or 107; runs on a pool thread with the job.
  using TaskBody = std::function<void(WorkerJob& job)>;
  void SetTaskBody(uint32_t task_code, TaskBody body);

  // Ends the whole service through its ordered stop with a failure status. StartServer calls
  // it (on the thread that runs the start, often a pool thread) when the engine library cannot
  // be loaded; it only asks for the stop and returns, since the stop waits for the pool. Set
  // before Start. Empty: the start fails and the process stays up.
  void SetFatalStop(std::function<void()> stop) { fatal_stop_ = std::move(stop); }

  // Starts the server: port 3888, the main engine instance (opened by the first cycle), the
  // poll task and one plug monitor per local address. Returns 1; again while running: 1. When
  // the engine library cannot be loaded: its log line, the fatal stop asked for, and 0.
  int StartServer();
  // Stops it: the cloud channel, the listeners, the tracker and the proxy, the pool tasks, then
  // every torrent (resume data asked for all at once) and the engine instances. Returns 1.
  int StopServer();

  void HandleJob(WorkerJob& job) override;

  // ---- the parts ----
  CTorrentBook& book() { return book_; }
  CServerState& state() { return state_; }
  CSeeding& seeding() { return seeding_; }
  CUpdateWorker& update_worker() { return update_worker_; }
  CUploadWorker& upload_worker() { return upload_worker_; }
  CCatalogueSync& catalogue_sync() { return sync_; }
  CServerCycle& cycle() { return cycle_; }
  CLocalSeeders& local_seeders() { return local_seeders_; }
  CTrackerTable& tracker_table();

  // ---- the operations the control channel and the cloud's commands call ----
  bool RequestRefresh() { return cycle_.RequestRefresh(); }
  int ResumeSeeding(int package_id) { return seeding_.ResumeSeeding(package_id); }
  int StopSeeding(int package_id) { return seeding_.StopSeeding(package_id); }
  int RemoveTorrents(const std::vector<int>& package_ids, int flag) {
    return seeding_.RemoveTorrents(package_ids, flag);
  }
  void RemoveTorrents(const std::vector<int>& package_ids) override {
    seeding_.RemoveTorrents(package_ids, 0);
  }
  int PurgeTorrents(const std::vector<int>& package_ids) {
    return seeding_.PurgeTorrents(package_ids);
  }
  int AnnounceTorrents(const std::vector<int>& package_ids) {
    return seeding_.AnnounceTorrents(package_ids);
  }
  int ReleaseDrive(char drive_letter) { return seeding_.ReleaseDrive(drive_letter); }
  std::string SeedingStatusText(int package_id) { return seeding_.SeedingStatusText(package_id); }
  std::string UploadStatusText(int package_id) {
    return upload_worker_.UploadStatusText(package_id);
  }
  int InstanceCount() { return seeding_.InstanceCount(); }
  int PeerCount(int package_id, int instance) { return seeding_.PeerCount(package_id, instance); }
  std::string PeerLine(int package_id, int peer_index, int instance) {
    return seeding_.PeerLine(package_id, peer_index, instance);
  }
  std::string EngineTotalsText() { return seeding_.EngineTotalsText(); }
  bool IsSeedingStopped(int package_id) { return seeding_.IsSeedingStopped(package_id); }
  void QueueUpload(int package_id) { upload_worker_.QueueUpload(package_id); }
  bool IsQueuedForUpload(int package_id) { return upload_worker_.IsQueuedForUpload(package_id); }

  // ---- state for the control commands and the parts above ----
  bool TrackerRunning() const;
  bool Busy() const { return state_.Busy(); }
  bool GameListReceived() const { return state_.GameListReceived(); }
  CloudIdentity Identity() const { return state_.Identity(); }
  CCloudIdentity& identity() { return state_.identity(); }
  CycleConfig Config() const { return state_.Config(); }
  CPackageDatabase& Packages() { return packages_; }
  CUpdateDatabase& Updates() { return updates_; }
  CAccountSettings& Settings() { return settings_; }
  const GameServerOptions& options() const { return options_; }
  // The monitor idle flag: the WebSocket monitor clears it while it runs.
  void SetMonitorIdle(bool idle) { state_.SetMonitorIdle(idle); }
  bool MonitorIdle() const { return state_.MonitorIdle(); }
  // The engine's verdict on a seeded folder against its QxPkg.torrent: non-zero when files or
  // sizes differ; 0 when they match or the engine is not loaded.
  int FolderChanged(const std::filesystem::path& folder, int match_only) {
    return engine_library_.File_Changed ? engine_library_.File_Changed(folder.c_str(), match_only)
                                        : 0;
  }
  // The engine library loaded at the first start (torrents are made through it).
  const CLumoraBtLibrary& EngineLibrary() const { return engine_library_; }
  // The host's IPv4 addresses collected at start (for the plug monitors).
  std::vector<std::string> LocalAddresses();
  // The address of a plug monitor that starts: the body of each task 107 posted by a start
  // calls it once and gets the next of LocalAddresses() ("" once all were handed out).
  std::string NextPlugMonitorAddress();
  void SetClocksForTesting(int64_t (*tick_seconds)(), int64_t (*now)()) {
    state_.SetClocksForTesting(tick_seconds, now);
  }
  int ExtraInstanceCount() { return book_.ExtraCount(); }
  // {port, second port} of the main instance and then each extra instance, as opened (0, 0
  // for an instance not open).
  std::vector<std::pair<int, int>> InstancePorts() { return book_.InstancePorts(); }

 protected:
  void OnStopping() override;

 private:
  friend class CGameServerTestPeer;

  // Loads the engine (options_.engine_library, else libLumoraBt.so in the program folder); on
  // failure writes "*** ERROR *** Load [<path>] failed, program will exit. <reason>" and
  // returns false.
  bool LoadEngineLibrary();
  // Posts `task_code` when this server runs a body for it; below 0 otherwise.
  int PostServerTask(uint32_t task_code);

  // Called through the engine's context-free callbacks.
  static int ProgressTrampoline(const BtTorrentStatus* status, int32_t package_id, int32_t event);
  static void LogTrampoline(const char* format, ...) __attribute__((format(printf, 1, 2)));

  CAccountSettings& settings_;
  CPackageDatabase& packages_;
  CUpdateDatabase& updates_;
  const GameServerOptions options_;
  GameServerSeams seams_;                     // set before Start, read-only while running
  std::map<uint32_t, TaskBody> task_bodies_;  // set before Start, read-only while running
  std::function<void()> fatal_stop_;          // set before Start, read-only while running

  CLumoraBtLibrary engine_library_;  // loaded at the first start, kept until destruction
  std::unique_ptr<CServiceTracker> tracker_;
  CLocalSeeders local_seeders_;  // the server's own games listed in tracker_'s table
  CServerState state_;
  CTorrentBook book_;
  CSeeding seeding_;
  CUpdateWorker update_worker_;
  CUploadWorker upload_worker_;
  CCatalogueSync sync_;
  CServerCycle cycle_;

  std::mutex addresses_mu_;
  std::vector<std::string> local_addresses_;  // guarded by addresses_mu_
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
