// CServerCycle: the poll task (103) and the cloud cycle it runs once a cycle is due.
//
// The cycle, in the order it runs:
//
//   proxy started -> "Connecting to the server" -> account? -> server code looked up
//   -> configuration (gamecenter.php) -> CenterServer written, identity adopted
//   -> game list (gamelist.php) -> menu script refreshed -> configuration read and applied
//   -> engines configured -> catalogue synchronised (its result is the cycle's)
//
// Results: 1 done (also for answers that do not parse: the next try is one interval later),
// 0 stop polling until a refresh (no account, account refused, job ended), -1 retry early (no
// answer).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "distribution/cycle_config.h"
#include "distribution/server_seams.h"
#include "lumora_bt.h"
#include "platform/last_error.h"

namespace corvane {

class CAccountSettings;
class CCatalogueSync;
class CLocalSeeders;
class CPackageDatabase;
class CServerState;
class CServiceTracker;
class CTorrentBook;
class CUpdateDatabase;
struct GameServerOptions;
struct WorkerJob;

class CServerCycle {
 public:
  // Posts a task of the game server; below 0 when it was not posted (no body for the code, the
  // pool full or the server stopping).
  using TaskPoster = std::function<int(uint32_t task_code)>;
  // The engine's callbacks passed to every instance that opens.
  struct EngineCallbacks {
    LumoraBtProgressCallback progress = nullptr;
    LumoraBtLogCallback log = nullptr;
  };

  // Everything passed must outlive the object.
  CServerCycle(CTorrentBook& book, CPackageDatabase& packages, CUpdateDatabase& updates,
               CAccountSettings& settings, CServerState& state, const GameServerSeams& seams,
               CCatalogueSync& sync, CServiceTracker& tracker, CLocalSeeders& local_seeders,
               const GameServerOptions& options, TaskPoster post_task, EngineCallbacks callbacks);
  CServerCycle(const CServerCycle&) = delete;
  CServerCycle& operator=(const CServerCycle&) = delete;

  // The body of task 103: a cycle whenever one is due, checked once a second.
  void RunPollTask(WorkerJob& job);
  // One cloud cycle; 1, 0 (stop polling until a refresh) or -1 (retry early).
  int RunCycle(WorkerJob& job);
  // Runs a cycle at the next tick unless the last one started less than the minimum refresh
  // interval ago ("Refresh too fast"). False when it was too fast.
  bool RequestRefresh();

  // Step 14 of the cycle: instances created, opened or reconfigured; the trackers written.
  void ConfigureEngines(const CycleConfig& config, bool* main_opened_now);

 private:
  void ApplyTrackerList(const std::vector<std::string>& trackers);
  void StartTracker(bool on);

  CTorrentBook& book_;
  CPackageDatabase& packages_;
  CUpdateDatabase& updates_;
  CAccountSettings& settings_;
  CServerState& state_;
  const GameServerSeams& seams_;
  CCatalogueSync& sync_;
  CServiceTracker& tracker_;
  CLocalSeeders& local_seeders_;
  const GameServerOptions& options_;
  const TaskPoster post_task_;
  const EngineCallbacks callbacks_;
  // Why the proxy could not start at the last try (poll task only); unset while it runs.
  std::optional<LastError> proxy_error_;
};

}  // namespace corvane
