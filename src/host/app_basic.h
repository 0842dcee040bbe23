// Process start-up: which of the three roles this process plays, chosen by its command line.
//
//   -service            the service hosting the game server
//   (none, or unknown)  the operator's manager window
//   the other switches  a one-shot command tool (install, remove, start, stop the service)
//
// The switch is the whole command-line tail after the program name, compared without regard
// to case. "-restart" and "-autoupdatetoidc" match as prefixes, every other switch only
// exactly: "-START" is "-start", "-start now" is no switch at all, "-restart now" restarts.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/running_marker.h"

namespace corvane {

class CNTService;
class IServiceLifecycle;

// In the order the start-up tests them.
enum class AppSwitch {
  kAutoUpdateToIdc,
  kHelp,
  kUninstall,
  kRestart,
  kStart,
  kStop,
  kUpdate,
  kInstall,
  kService,
  kNone,
};

AppSwitch MatchSwitch(std::string_view tail);
// The tail of the command line: the arguments after the program name joined by one blank.
std::string CommandLineTail(int argc, const char* const* argv);

inline constexpr char kHelpText[] =
    "-uninstall: uninstall program\r\n-start: start service\r\n-stop: stop service\r\n"
    "-restart: restart service\r\n-update: update xml data";

// The start log line "<build text>, <system description>".
std::string StartLogLine();

// How long "-uninstall" waits for the last instance to let go of the running marker.
inline constexpr std::chrono::seconds kUninstallMarkerWait{60};

// What later parts of the program plug into start-up. Every hook is optional; an empty hook
// leaves the behaviour described beside it.
struct AppHooks {
  // Crash handling start. Returns false when this process must end (it is a crash-dump child
  // or cannot continue). Empty: nothing to install.
  std::function<bool()> install_crash_handlers;
  // Self-update check. Any result other than -1 ends the process. Empty: -1.
  std::function<int()> self_update_check;

  // The control client of -start, -stop, -restart and -update; returns the exit code.
  // Empty: the switch is logged and the process exits 0.
  std::function<int(AppSwitch)> control_client;
  // "-uninstall": send stop-services to the running service. Empty: nothing is sent (the
  // service's own stop path still stops the game server).
  std::function<void()> stop_services_before_uninstall;

  // "-service": start the worker pool and the control server, which runs StartServices from
  // its pool once it listens. Returns false when the service cannot run. Empty: the
  // lifecycle's StartServices runs on a thread of its own.
  std::function<bool()> start_service_host;
  // The service's stop path after StopServices: stop the control server and the pool.
  std::function<void()> stop_service_host;

  // Host preparation of the set-up step: before the service is re-created (enhanced
  // security), after the autostart entry (firewall, UAC), and the reverse on uninstall
  // (firewall). Empty: nothing.
  std::function<void()> prepare_host;
  std::function<void()> authorize_host;
  std::function<void()> unprepare_host;

  // The manager window; returns the exit code. Empty: a line saying so, exit 0.
  std::function<int()> manager_window;
  // A message box of the command tool (the "/?" help). The text is always printed as well.
  std::function<void(const std::string&)> message_box;
};

// The start-up logic shared by the program's application object. `service` is the service
// role's link to the service manager, `lifecycle` the game server's start and stop; both must
// outlive the object. The object holds the process's running marker from Run on.
class CWinAppBasic {
 public:
  CWinAppBasic(CNTService& service, IServiceLifecycle& lifecycle);
  virtual ~CWinAppBasic() = default;
  CWinAppBasic(const CWinAppBasic&) = delete;
  CWinAppBasic& operator=(const CWinAppBasic&) = delete;

  // Runs the start-up for this command line; returns the process exit code.
  int Run(int argc, const char* const* argv);

  AppHooks& hooks() { return hooks_; }
  void set_uninstall_marker_wait(std::chrono::milliseconds wait) { marker_wait_ = wait; }

 protected:
  // The set-up step: dump folder and crash-dump values, host preparation, service re-created
  // and started, autostart entry ([Service] AutostartFolder, default /etc/xdg/autostart).
  // Returns false when the service could not be installed or started.
  virtual bool SetupStep();
  virtual int RunManagerWindow();
  int RunService();
  int Uninstall();
  int RunControlClient(AppSwitch which);
  void ShowHelp();

 private:
  AppHooks hooks_;
  CNTService* const service_;
  IServiceLifecycle& lifecycle_;
  std::optional<CRunningMarker> running_marker_;  // made in Run, held until destruction
  std::chrono::milliseconds marker_wait_ = kUninstallMarkerWait;
};

}  // namespace corvane
