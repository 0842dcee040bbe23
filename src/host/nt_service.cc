/*
 * Installs and removes the service through `ServiceManager`, records Windows-style service states
 * and reports them, and runs the service main with the stop signals turned into the stop control.
 * `RunDispatcher` blocks SIGTERM and SIGINT and reads them from a signalfd. It also watches one
 * eventfd that `RequestStop` writes and another that ends the control thread. Every one of these
 * becomes `ControlHandler(kControlStop)`. The stop path runs the stop action once, then releases
 * `ServiceMain`, which reports stopped with the recorded exit code. All mutable state sits under
 * `mu_`, and `PublishLocked` must be called with it held.
 */
#include "host/nt_service.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "host/log.h"
#include "host/settings.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"

namespace corvane {
namespace {

constexpr char kSectionService[] = "Service";
constexpr char kKeyManager[] = "Manager";
// Both the installed service command and the supervisor's child command line use this argument.
constexpr char kServiceArgument[] = "-service";

// The same set is blocked and handed to signalfd; a signal left out of either would take its
// default action instead of reaching the control thread.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Any state number not listed, stopped included, maps to stopped.
ServiceRunState ToRunState(uint32_t state) {
  switch (state) {
    case kServiceStartPending:
      return ServiceRunState::kStartPending;
    case kServiceStopPending:
      return ServiceRunState::kStopPending;
    case kServiceRunning:
      return ServiceRunState::kRunning;
    case kServicePaused:
      return ServiceRunState::kPaused;
    default:
      return ServiceRunState::kStopped;
  }
}

constexpr char kStatusServing[] = "STATUS=Running";
constexpr char kStatusNotServing[] = "STATUS=Game server stopped";

}  // namespace

ServiceBackend ConfiguredServiceBackend() {
  return ServiceManager::DetectBackend(
      GetPrivateProfileString(kSectionService, kKeyManager, "", OwnIniPath(), 99));
}

CNTService::CNTService() : CNTService(ServiceManager(ConfiguredServiceBackend())) {}

CNTService::CNTService(ServiceManager manager)
    : name_(ApplicationName()), display_name_(ApplicationName()), manager_(std::move(manager)) {}

bool CNTService::Install() {
  // An existing definition is removed first so that it is replaced; the result of the removal is
  // not checked before creating.
  Uninstall();
  ServiceDefinition def;
  def.name = name_;
  def.display_name = display_name_;
  def.executable = ProgramPath();
  def.argument = kServiceArgument;
  return manager_.Create(def);
}

bool CNTService::Uninstall() {
  if (!manager_.CanManage()) return false;
  if (!manager_.Exists(name_)) return true;
  // A stop that fails is only logged; the service is deleted anyway.
  if (!manager_.Stop(name_)) {
    WriteLog(0, "*** Error *** The service %s did not stop in time and was ended", name_.c_str());
  }
  return manager_.Delete(name_);
}

bool CNTService::IsInstalled() const { return manager_.Exists(name_); }

bool CNTService::StartInstalledService() { return manager_.Start(name_); }

void CNTService::SetStopAction(std::function<void()> action) {
  std::lock_guard lock(mu_);
  stop_action_ = std::move(action);
}

void CNTService::RequestStop(uint32_t exit_code) {
  std::lock_guard lock(mu_);
  stop_asked_ = true;
  // A zero code leaves an earlier one in place: RequestStop(3) then RequestStop(0) still ends with
  // 3.
  if (exit_code != 0) exit_code_ = exit_code;
  // Before the dispatcher runs, only `stop_asked_` records the request; RunDispatcher writes the
  // eventfd for it later.
  if (request_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = write(request_fd_, &one, sizeof one);
    (void)n;
  }
}

uint32_t CNTService::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

ServiceStatus CNTService::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

int CNTService::SetServiceState(uint32_t state, uint32_t exit_code, uint32_t wait_hint) {
  // Reported under the lock, so that the reports reach the manager in the order of the states.
  std::lock_guard lock(mu_);
  {
    status_.current_state = state;
    // While start is pending, no control is accepted.
    status_.controls_accepted = state == kServiceStartPending ? 0 : kAcceptedControls;
    status_.win32_exit_code = exit_code;
    status_.wait_hint = wait_hint;
    // Example from ServiceMain: start pending gives check point 1, running resets it to 0, stop
    // pending gives 1, stopped gives 0.
    if (state == kServiceRunning || state == kServiceStopped) {
      check_point_counter_ = 0;
      status_.check_point = 0;
    } else {
      status_.check_point = ++check_point_counter_;
    }
  }
  // From here on, SetGameServerRunning also publishes.
  reporting_ = true;
  return PublishLocked();
}

void CNTService::FollowGameServer() {
  std::lock_guard lock(mu_);
  follow_game_server_ = true;
}

void CNTService::SetGameServerRunning(bool running) {
  std::lock_guard lock(mu_);
  game_server_known_ = true;
  game_server_running_ = running;
  // Before the service main first reported, the game server state is only recorded.
  if (reporting_) PublishLocked();
}

int CNTService::PublishLocked() {
  const uint32_t state = status_.current_state;
  const bool up = state == kServiceRunning || state == kServicePaused;
  // Under systemd the real state is reported, and the game server changes only the status text,
  // sent only while up and once known.
  if (HasNotifySocket()) {
    const bool ok = ReportServiceState(name_, ToRunState(state));
    if (up && game_server_known_) {
      NotifySystemd(game_server_running_ ? kStatusServing : kStatusNotServing);
    }
    return ok ? 1 : 0;
  }
  // The state file: the service serves only while the game server runs.
  ServiceRunState shown = ToRunState(state);
  // Example while running and following: no report from the game server yet shows start pending,
  // false shows stopped, and true shows running.
  if (up && follow_game_server_ && !game_server_known_) shown = ServiceRunState::kStartPending;
  if (up && follow_game_server_ && game_server_known_ && !game_server_running_) {
    shown = ServiceRunState::kStopped;
  }
  return ReportServiceState(name_, shown) ? 1 : 0;
}

bool CNTService::IsSupervisorRole() const { return SupervisorRequested() == name_; }

int CNTService::RunSupervisor() {
  SupervisorOptions options;
  options.argv = {ProgramPath().string(), kServiceArgument};
  options.state_file = manager_.StateFile(name_);
  options.pid_file = manager_.PidFile(name_);
  // Each line from the supervisor goes into the log at level 0.
  options.log = [](const std::string& line) { WriteLog(0, "%s", line.c_str()); };
  return RunServiceSupervisor(name_, options);
}

void CNTService::RunStopPath() {
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    if (stop_path_started_) return;  // a second SIGTERM while stopping changes nothing
    stop_path_started_ = true;
    // The action is copied and run after the lock is released, because SetServiceState and
    // ControlHandler lock the non-recursive `mu_` themselves.
    action = stop_action_;
  }
  // Stop pending is reported before the work, so that "stopped" from the service main is
  // always the last state the manager sees.
  SetServiceState(kServiceStopPending);
  if (action) action();
  {
    std::lock_guard lock(mu_);
    // Set only after the action finished, so that ServiceMain reports stopped after the stop work
    // is done.
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
}

void CNTService::ControlHandler(uint32_t control) {
  uint32_t current;
  {
    std::lock_guard lock(mu_);
    current = status_.current_state;
  }
  switch (control) {
    case kControlPause:
      if (current == kServiceRunning) SetServiceState(kServicePaused);
      break;
    case kControlContinue:
      if (current == kServicePaused) SetServiceState(kServiceRunning);
      break;
    case kControlShutdown:
      WriteLog(0, "%s", kLogShutdownService);
      RunStopPath();
      break;
    case kControlPreshutdown:
      WriteLog(0, "%s", kLogPreshutdownService);
      RunStopPath();
      break;
    case kControlStop:
      RunStopPath();
      break;
    default:
      break;
  }
  // Every control ends with the current state reported again (interrogate relies on it).
  std::lock_guard lock(mu_);
  // Once stopped has been reported, nothing is published after it.
  if (status_.current_state != kServiceStopped) PublishLocked();
}

void CNTService::ServiceMain() {
  // Start pending carries the wait hint and is followed at once by running; no check point
  // counting happens in between.
  SetServiceState(kServiceStartPending, 0, kStartWaitHintMs);
  SetServiceState(kServiceRunning);
  {
    std::unique_lock lock(mu_);
    // The predicate also catches a stop that came before the wait began.
    stop_cv_.wait(lock, [this] { return stop_requested_; });
  }
  uint32_t exit_code;
  {
    std::lock_guard lock(mu_);
    // Read after the stop so that a code given by RequestStop is the one reported.
    exit_code = exit_code_;
  }
  SetServiceState(kServiceStopped, exit_code);
}

void CNTService::BlockStopSignals() {
  sigset_t set = StopSignals();
  // This changes only the calling thread's mask; threads created afterwards inherit it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int CNTService::RunDispatcher() {
  // The signals must be blocked so they stay pending for the signalfd to read rather than ending
  // the process.
  BlockStopSignals();
  sigset_t set = StopSignals();
  int sig_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  // wake_fd tells the control thread to end; request_fd carries the stops asked for by
  // RequestStop.
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int request_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sig_fd < 0 || wake_fd < 0 || request_fd < 0) {
    WriteLog(0, "*** Error *** Cannot receive the stop signals");
    if (sig_fd >= 0) close(sig_fd);
    if (wake_fd >= 0) close(wake_fd);
    if (request_fd >= 0) close(request_fd);
    return -1;
  }
  {
    // Before the control thread exists, so that no stop it runs is forgotten here. A stop asked
    // for before the dispatcher ran is taken at once.
    std::lock_guard lock(mu_);
    // Reset so that the same object can run the dispatcher again.
    stop_requested_ = false;
    stop_path_started_ = false;
    request_fd_ = request_fd;
    if (stop_asked_) {
      uint64_t one = 1;
      ssize_t n = write(request_fd, &one, sizeof one);
      (void)n;
    }
  }
  // The control thread: a stop signal, or a stop asked for by the service itself, is the stop
  // control. It never runs in signal context, so the stop path may lock, log and wait like any
  // other code.
  std::thread control([this, sig_fd, wake_fd, request_fd] {
    pollfd fds[3] = {{sig_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {request_fd, POLLIN, 0}};
    for (;;) {
      // An interrupted poll is retried; any other poll error ends the control thread.
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake is checked first, so signals still pending once ServiceMain has returned are not
      // handled.
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      // The non-blocking read drains every queued signal; repeated stop controls run the stop path
      // only once.
      while (read(sig_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        ControlHandler(kControlStop);
      }
      uint64_t requests = 0;
      // Reading the eventfd returns and clears its counter, so several RequestStop calls make one
      // stop control.
      if (read(request_fd, &requests, sizeof requests) == static_cast<ssize_t>(sizeof requests)) {
        ControlHandler(kControlStop);
      }
    }
  });
  ServiceMain();
  uint64_t one = 1;
  // ServiceMain has returned, so the control thread can end.
  ssize_t n = write(wake_fd, &one, sizeof one);
  (void)n;
  control.join();
  {
    std::lock_guard lock(mu_);
    // Cleared before the descriptor is closed, so a later RequestStop no longer writes to it.
    request_fd_ = -1;
  }
  close(sig_fd);
  close(wake_fd);
  close(request_fd);
  return 1;
}

}  // namespace corvane
