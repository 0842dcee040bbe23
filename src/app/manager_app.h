// The manager role's composition root, beside the service's (corvane_app.h): the parts the
// manager window works with, built in one order and torn down in one order, all in this file.
//
//   built by Run                                 torn down after the event loop
//   1 the Qt application (gui/manager_window.h)  5 the instance listener stops
//   2 the two process-wide hooks: RunProcess's   6 the control client stops: no event reaches
//     event pump, the host preparation's           the window any more
//     message box                                7 the hooks are cleared
//   3 the manager's catalogue connection         8 the catalogue closes
//   4 the control client's ports and service     9 the window goes, then the Qt application
//     starter, the main window, the instance
//     listener (messages of other instances)
//
// The control client is a member: it exists before the window and outlives it, and its worker
// pool (the application object's) runs for the object's lifetime.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/service_control_client.h"
#include "store/package_database.h"

namespace corvane {

class CAccountSettings;
class CCorvaneServerDlg;
class CManagerGuiApp;
class CManagerIpcListener;
class CWorkerPool;

struct ManagerAppOptions {
  // The command-line tail after the program name ("-mini", "-autoupdatetoidc", ...).
  std::string command_line;
  // Show splash.bmp from the program folder at start.
  bool splash = true;
  // Self-update check (mode 0 interactive, 2 silent) with the product name. Empty: none.
  std::function<void(int mode, const std::string& product)> self_update;
  // Run when no control port answers (before the client tries again). Empty: the service
  // named after the program is started through the configured service manager.
  std::function<void()> start_service;
  // When set: this long after the window is shown, a picture of it is written to this PNG file
  // and the manager ends.
  std::string picture_file;
  int picture_after_ms = 3000;
};

class CManagerApp {
 public:
  // `pool` must be running for the object's lifetime; `settings` is the manager's account
  // record (loaded by Run). Both must outlive the object.
  CManagerApp(CWorkerPool& pool, CAccountSettings& settings, ManagerAppOptions options);
  ~CManagerApp();
  CManagerApp(const CManagerApp&) = delete;
  CManagerApp& operator=(const CManagerApp&) = delete;

  // Runs the manager until it ends; returns the process exit code. Without a display it only
  // says so and returns 0. Once per object.
  int Run(int argc, char** argv);

 private:
  void TearDown();

  CAccountSettings& settings_;
  const ManagerAppOptions options_;
  CServiceControlClient client_;

  // Built by Run in this order; TearDown takes them down.
  std::unique_ptr<CManagerGuiApp> gui_;
  bool hooks_installed_ = false;
  CPackageDatabase packages_;
  std::unique_ptr<CCorvaneServerDlg> window_;
  std::unique_ptr<CManagerIpcListener> listener_;
};

}  // namespace corvane
