#include "app/manager_app.h"

#include <cstdio>
#include <utility>

#include "gui/corvane_server_dlg.h"
#include "gui/host_preparation.h"
#include "gui/manager_window.h"
#include "host/control_ports.h"
#include "host/log.h"
#include "host/nt_service.h"
#include "host/settings.h"
#include "platform/manager_ipc.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/service_manager.h"

namespace corvane {

CManagerApp::CManagerApp(CWorkerPool& pool, CAccountSettings& settings, ManagerAppOptions options)
    : settings_(settings), options_(std::move(options)), client_(pool) {}

CManagerApp::~CManagerApp() { TearDown(); }

int CManagerApp::Run(int argc, char** argv) {
  if (!DisplayAvailable()) {
    // A start over a plain terminal ("-install" on a server without a desktop): the service
    // runs, the window is for a desktop session (the autostart entry opens it there).
    WriteLog(0, "No display: the manager window is not shown");
    std::fprintf(stderr, "%s: no display, the manager window is not shown\n",
                 ApplicationName().c_str());
    return 0;
  }
  // 1. Qt, before any widget.
  gui_ = std::make_unique<CManagerGuiApp>(argc, argv);
  // 2. A program the window runs keeps the event loop going; the host preparation asks in
  //    message boxes.
  SetRunProcessPump(&CManagerGuiApp::PumpEvents);
  SetHostPreparationMessageBox(&CManagerGuiApp::HostMessageBox);
  hooks_installed_ = true;
  // 3. The manager's own catalogue connection.
  settings_.Load();
  if (!packages_.Open(settings_, 0))
    WriteLog(1, "*** ERROR *** The manager cannot open the catalogue");

  if (options_.splash) gui_->ShowSplash();

  // 4. The control client, the window, the listener for other instances.
  client_.SetPorts(ConfiguredControlPorts());
  client_.SetServiceStarter(options_.start_service ? options_.start_service : [] {
    ServiceManager(ConfiguredServiceBackend()).Start(ApplicationName());
  });
  window_ = std::make_unique<CCorvaneServerDlg>(
      ManagerParts{client_, settings_, packages_.IsOpen() ? &packages_ : nullptr,
                   options_.self_update, &CManagerGuiApp::Quit});
  listener_ = std::make_unique<CManagerIpcListener>([this](const ManagerMessage& m) {
    return window_->OnInstanceMessage(m.message, m.wparam, m.lparam);
  });
  if (!listener_->Start()) WriteLog(1, "Another manager window listens; this one runs beside it");

  OpenManagerWindow(*window_,
                    {options_.command_line, options_.picture_file, options_.picture_after_ms});
  const int code = gui_->Exec();
  TearDown();
  return code;
}

void CManagerApp::TearDown() {
  if (listener_) listener_->Stop();
  client_.Stop();
  if (hooks_installed_) {
    SetRunProcessPump(nullptr);
    SetHostPreparationMessageBox(nullptr);
    hooks_installed_ = false;
  }
  packages_.Close();
  listener_.reset();
  window_.reset();
  gui_.reset();
}

}  // namespace corvane
