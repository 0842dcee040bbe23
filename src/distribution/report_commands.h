// The game server's side of the status reports and the torrent upload: the callbacks the cloud
// link's reports make, the changed-game report the catalogue calls after MarkUpdated, the bodies
// of tasks 104 (upload worker) and 106 (report of all local data), and control commands
//   6   start task 106                                        answers 1
//   22  queue the package whose id is the value for upload    answers 1
//   23  is the package whose id is the value queued for upload  1 or 0
#pragma once

#include <vector>

#include "cloud/status_reports.h"
#include "distribution/game_server.h"
#include "host/control_commands.h"
#include "store/package_database.h"

namespace corvane {

class CServerReports : public IStatusReportHost, public IChangedGameReport {
 public:
  // `server` must outlive the object.
  explicit CServerReports(CServiceZizaViraze& server);
  CServerReports(const CServerReports&) = delete;
  CServerReports& operator=(const CServerReports&) = delete;

  CStatusReporter& reporter() { return reporter_; }

  // Installs the bodies of tasks 104 and 106 on the server (before it starts).
  void InstallTaskBodies();

  // IStatusReportHost
  void NotifyGameListChanged() override;
  void PurgeTorrents(const std::vector<int>& ids) override;
  void RequestRefresh() override;

  // IChangedGameReport: the game's new state reported at once, on the caller's thread.
  void ReportChangedGame(int package_id) override;

 private:
  CServiceZizaViraze& server_;
  CStatusReporter reporter_;
};

// Commands 6, 22 and 23. `server` must outlive the registration.
void RegisterReportCommands(CControlCommands& commands, CServiceZizaViraze& server);
void UnregisterReportCommands(CControlCommands& commands);

}  // namespace corvane
