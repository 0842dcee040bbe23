// CUpdateWorker: the game update worker (task 102) and the engine's progress callback.
//
// The worker takes the update queue's entries one at a time: it fetches the game's torrent into
// "QxPkgNew.torrent" in the game folder, refreshes the game's record and pictures from the cloud
// and hands the torrent to the main engine instance, which downloads only what differs. From
// then on the engine's reports drive the entry: progress texts into the queue, and at the end
// the operator's post-update actions, the queue entry finished, "QxPkgNew.torrent" become
// "QxPkg.torrent" and the torrent switched to seeding.
//
// An update carries the folder it was picked for to its end: the torrent's entry in the book
// holds it, so a game list imported meanwhile (whose rows the cloud writes) cannot move the
// finish, the rename or the seeding elsewhere. An update ended elsewhere while it downloaded (its
// game deleted, its seeding stopped, a newer version queued) is not finished at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "distribution/server_seams.h"
#include "distribution/torrent_book.h"
#include "lumora_bt.h"

namespace corvane {

class CAccountSettings;
class CPackageDatabase;
class CSeeding;
class CServerState;
class CUpdateDatabase;
struct WorkerJob;

// The operator's PreDownload.sh runs before a download starts and is waited for this long; one
// that runs longer is killed, so that neither the update nor a stop waits on it for ever.
inline constexpr std::chrono::milliseconds kPreDownloadLimit{60'000};

// The steps of one update, in order, as a test hook sees them.
enum class UpdateStep {
  kPicked,           // the queue entry picked, the game's folder decided
  kTorrentFetched,   // the torrent description downloaded (or not) into the folder
  kDownloadStarted,  // the engine took the torrent; the download runs
  kFinishing,        // the engine reported the download complete; nothing finished yet
  kRenamed,          // the entry finished and the new torrent renamed; seeding not yet switched
};

class CUpdateWorker {
 public:
  // Everything passed must outlive the object.
  CUpdateWorker(CTorrentBook& book, CPackageDatabase& packages, CUpdateDatabase& updates,
                CAccountSettings& settings, CServerState& state, const GameServerSeams& seams,
                CSeeding& seeding);
  CUpdateWorker(const CUpdateWorker&) = delete;
  CUpdateWorker& operator=(const CUpdateWorker&) = delete;

  // The body of task 102: a pass a second until the job or the server ends.
  void Run(WorkerJob& job);
  // One pass: the next queue entry picked and its download started. False when nothing was
  // picked (the download limit reached, the queue empty or busy).
  bool RunPass(WorkerJob& job);

  // Prepares one game and starts its download in the main engine instance; 1 when the engine
  // took the torrent, 0 on any failure (the queue entry is then finished as failed).
  int UpdateGame(int package_id, int method);
  // The same in `local_path`, the folder the update was picked for.
  int UpdateGame(int package_id, int method, const std::string& local_path);

  // The engine's progress report for a torrent of the main instance: 1 to go on, 0 when the
  // torrent is not (or no longer) the server's.
  int OnTorrentProgress(const BtTorrentStatus& report, int package_id, int event);
  // Seeding limit for a finished torrent: 1 keeps it, 0 removed it.
  int ApplySeedingLimit(int package_id, const TorrentEntry& entry);

  // "down %.1f KB/s up: ... ETA: ... Peers %d/%d Tracker %s" ("[T]" first while checking).
  static std::string ProgressText(const BtTorrentStatus& report, int event);
  // "-" or "%02d:%02d:%02d" with hours capped at 99.
  static std::string EtaText(int64_t total, int64_t done, int32_t rate);

  // Called at each step of every update, on the thread that reaches it (the worker's, the
  // engine's callback thread). Set before the worker runs.
  using StepHook = std::function<void(UpdateStep step, int package_id)>;
  void SetStepHookForTesting(StepHook hook) { step_hook_ = std::move(hook); }
  // How long the operator's PreDownload.sh may run before it is killed (kPreDownloadLimit).
  void SetScriptLimitForTesting(std::chrono::milliseconds limit) { script_limit_ = limit; }

 private:
  // True while the game's queue entry can still be finished.
  bool IsFinishable(int package_id);
  void Step(UpdateStep step, int package_id) {
    if (step_hook_) step_hook_(step, package_id);
  }

  CTorrentBook& book_;
  CPackageDatabase& packages_;
  CUpdateDatabase& updates_;
  CAccountSettings& settings_;
  CServerState& state_;
  const GameServerSeams& seams_;
  CSeeding& seeding_;
  StepHook step_hook_;  // set before the worker runs; read-only afterwards
  std::chrono::milliseconds script_limit_ = kPreDownloadLimit;  // as step_hook_
};

}  // namespace corvane
