// The service role of the process: installing and removing the service, and running as it.
//
// `CNTService` keeps the Windows service model the rest of the program is written against (the
// states start pending, running, paused, stop pending, stopped; the stop, shutdown and pause
// controls) on top of the platform's `ServiceManager` (systemd or the built-in supervisor).
//
// Running as the service: `RunDispatcher` runs the service main on the calling thread. SIGTERM
// and SIGINT are the stop control: a dedicated thread takes them from a signalfd and runs the
// stop path, so a stop by systemctl, by the supervisor or by Ctrl+C closes everything in order
// and the process exits 0. A part of the service that cannot go on asks for the same stop with
// `RequestStop`, and the process then exits with the failure code it gave. Call `BlockStopSignals`
// before any other thread starts, so that no thread takes those signals the default way.
//
// What the service shows its manager follows the game server as well: the supervisor's state
// file reads RUNNING only while the game server runs (STOPPED after a stop-services, START_PENDING
// until the first start finished); under systemd READY=1 and STOPPING=1 follow the process and
// the status line tells the game server's state.
//
// Started by the built-in supervisor's start (CORVANE_SUPERVISE=<name>), the process is the
// supervisor instead: `RunSupervisor` runs the service as its child and starts it again after a
// crash (platform/service_manager.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/service_manager.h"

namespace corvane {

// Service states (the numbers of the Windows status record).
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServicePaused = 7;

// Controls.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPreshutdown = 0xF;

// Accepted controls outside start pending: stop, pause/continue, shutdown, hardware-profile
// change and pre-shutdown.
inline constexpr uint32_t kAcceptedControls = 0x127;
inline constexpr uint32_t kServiceType = 0x30;  // own process, interactive
inline constexpr uint32_t kStartWaitHintMs = 8000;

inline constexpr char kLogShutdownService[] = "Shutdown service";
inline constexpr char kLogPreshutdownService[] = "Preshutdown service";

struct ServiceStatus {
  uint32_t service_type = kServiceType;
  uint32_t current_state = kServiceStopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

class CNTService {
 public:
  // Service and display name: the application name. The back end comes from [Service] Manager
  // in the program's own INI ("systemd", "supervisor"; anything else: detected).
  CNTService();
  explicit CNTService(ServiceManager manager);
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // Stops and removes an existing service, then creates it anew with the image path
  // "\"<exe>\" -service" and automatic start. True when it was created.
  bool Install();
  // Stops the service (waiting while it stops) and removes it. True unless the service manager
  // cannot be used; a service that does not exist counts as success.
  bool Uninstall();
  // Whether the service exists (OpenService succeeding).
  bool IsInstalled() const;
  // The service start routine of the set-up step: start, wait while start pending, true when
  // the service runs.
  bool StartInstalledService();

  // Runs the service main on this thread with the stop signals routed to the stop control.
  // Returns 1 after the service stopped, -1 when the signal routing cannot be set up.
  int RunDispatcher();
  // Records and reports a state. The check point counts up on every report other than running
  // and stopped, which reset it. Returns 1 when the report reached the service manager.
  int SetServiceState(uint32_t state, uint32_t exit_code = 0, uint32_t wait_hint = 0);
  // One control, as the service manager would deliver it.
  void ControlHandler(uint32_t control);
  // The service main: start pending, running, wait for the stop, stopped.
  void ServiceMain();

  // From now on what the service shows follows the game server: running only once the game
  // server told it runs (`SetGameServerRunning`). Without it the service's own state is shown.
  void FollowGameServer();
  // The game server started (true) or stopped (false); what the service shows changes with it.
  void SetGameServerRunning(bool running);

  // Whether this process was started as the supervisor of this service.
  bool IsSupervisorRole() const;
  // Runs the supervisor of "<program> -service" until a stop; returns the exit code.
  int RunSupervisor();

  // Work of the stop control before the service main is released: StopServices and stopping
  // the control server.
  void SetStopAction(std::function<void()> action);

  // Asks for the stop control from inside the service (a part that cannot go on), as a stop
  // signal would: the dispatcher's control thread runs the stop path, and the service ends with
  // `exit_code` (not 0) as its exit code. Returns at once, from any thread, also before the
  // dispatcher runs (the stop then comes as soon as it does).
  void RequestStop(uint32_t exit_code);
  // The exit code the service ends with: 0, or what RequestStop asked for.
  uint32_t exit_code() const;

  // Blocks SIGTERM and SIGINT in the calling thread and in the threads it starts later.
  static void BlockStopSignals();

  const std::string& name() const { return name_; }
  ServiceStatus status() const;
  ServiceManager& manager() { return manager_; }

 private:
  void RunStopPath();
  // Reports the current state to the service manager; 1 when it arrived.
  int PublishLocked();

  const std::string name_;
  const std::string display_name_;
  ServiceManager manager_;

  mutable std::mutex mu_;
  ServiceStatus status_;              // guarded by mu_
  uint32_t check_point_counter_ = 0;  // guarded by mu_
  bool stop_requested_ = false;       // guarded by mu_; the stop event
  bool stop_path_started_ = false;    // guarded by mu_
  bool reporting_ = false;            // guarded by mu_; the service main has reported
  bool follow_game_server_ = false;   // guarded by mu_
  bool game_server_known_ = false;    // guarded by mu_; the first start has finished
  bool game_server_running_ = false;  // guarded by mu_
  bool stop_asked_ = false;           // guarded by mu_; RequestStop was called
  uint32_t exit_code_ = 0;            // guarded by mu_
  int request_fd_ = -1;               // guarded by mu_; the dispatcher's eventfd while it runs
  std::condition_variable stop_cv_;
  std::function<void()> stop_action_;  // guarded by mu_
};

// The back end the program uses: the [Service] Manager setting, else detected.
ServiceBackend ConfiguredServiceBackend();

}  // namespace corvane
