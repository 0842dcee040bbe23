/*
 * Connects the game server to its status reports: CServerReports passes the reporter's host
 * callbacks on to the server, reports one changed game through the reporter, and installs the
 * bodies of the upload-worker and all-local-data tasks. The free functions add and remove control
 * commands 6, 22 and 23.
 */
#include "distribution/report_commands.h"

namespace corvane {

CServerReports::CServerReports(CServiceZizaViraze& server)
    : server_(server),
      reporter_(server.Packages(), server.Updates(), server.Settings(), server.identity(), this) {}

void CServerReports::InstallTaskBodies() {
  server_.SetTaskBody(kTaskUploadWorker,
                      [this](WorkerJob& job) { server_.upload_worker().Run(job); });
  server_.SetTaskBody(kTaskStatusReport, [this](WorkerJob&) { reporter_.ReportAllLocalData(); });
}

void CServerReports::NotifyGameListChanged() {
  // With no cloud channel, the change is not notified.
  if (ICloudChannel* channel = server_.CloudChannel()) channel->NotifyGameListChanged();
}

void CServerReports::PurgeTorrents(const std::vector<int>& ids) { server_.PurgeTorrents(ids); }

void CServerReports::RequestRefresh() { server_.RequestRefresh(); }

void CServerReports::ReportChangedGame(int package_id) {
  reporter_.ReportGamesChanged({package_id});
}

void RegisterReportCommands(CControlCommands& commands, CServiceZizaViraze& server) {
  // Every lambda captures the server by reference, so it must outlive the registration.
  commands.Register(kCmdReportAllLocalData, [&server](const ControlRequest&, std::string*) -> long {
    server.PostTask(kTaskStatusReport);
    return 1;
  });
  commands.Register(kCmdQueueUpload, [&server](const ControlRequest& r, std::string*) -> long {
    // The request value is narrowed to int as the package id.
    server.QueueUpload(static_cast<int>(r.value));
    return 1;
  });
  commands.Register(kCmdIsQueuedForUpload,
                    [&server](const ControlRequest& r, std::string*) -> long {
                      return server.IsQueuedForUpload(static_cast<int>(r.value)) ? 1 : 0;
                    });
}

void UnregisterReportCommands(CControlCommands& commands) {
  // The same three commands RegisterReportCommands adds.
  for (uint32_t command : {kCmdReportAllLocalData, kCmdQueueUpload, kCmdIsQueuedForUpload}) {
    commands.Unregister(command);
  }
}

}  // namespace corvane
