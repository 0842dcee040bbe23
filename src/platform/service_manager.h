// The service control manager: installs, removes, starts, stops and queries the service, and
// lets the running service report its state.
//
// Two back ends, chosen once per process:
//
//   systemd      when systemd runs the machine. The service is a unit file
//                <unit folder>/<name>.service (Type=notify, ExecStart="<exe>" -service, enabled
//                for multi-user.target, Restart=on-failure) driven by `systemctl` with argv. The
//                service reports READY=1 and STOPPING=1 on $NOTIFY_SOCKET.
//
//   supervisor   everywhere else (containers, tests). The service record is the section [<name>]
//                of Data/Services.ini. A start spawns the image path detached with
//                CORVANE_SUPERVISE=<name> in its environment: that process is the supervisor
//                (Data/<name>.supervisor.pid). It runs the image path again, without the
//                variable, as its child, the service (Data/<name>.pid), and starts it again
//                after it died by a signal or a non-zero exit, 1, 2, 4 ... 60 s later, with a
//                log line each time. A service that ends
//                with 0 (its own stop path) and a supervisor that gets SIGTERM (a stop, an
//                uninstall) end supervision; nothing is started again then. It starts nothing
//                at boot.
//
// The state file Data/<name>.state holds one line "<pid> <STATE>" written by the service (and
// by the supervisor once its service died): RUNNING while the service serves, STOPPED once it
// stopped serving or its process ended, START_PENDING, STOP_PENDING and PAUSED around them. A
// state whose pid is not a live process of the service's program with the service's
// arguments is never believed.
//
// All waits are bounded. Names must be plain unit names ([A-Za-z0-9_.:-]).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

enum class ServiceBackend { kSystemd, kSupervisor };

// The states a service can report, with the numbers the Windows status record used.
enum class ServiceRunState : int {
  kNotInstalled = 0,
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};
const char* ServiceRunStateName(ServiceRunState state);

struct ServiceDefinition {
  std::string name;                  // service and unit name
  std::string display_name;          // description
  std::filesystem::path executable;  // absolute path
  std::string argument;              // "-service"
  // The image path as the Windows control manager stored it: "\"<exe>\" <argument>".
  std::string ImagePath() const;
};

class ServiceManager {
 public:
  // `override_name` "systemd" or "supervisor" forces a back end (any case); anything else picks
  // systemd when it runs as PID 1 (or has booted the machine), else the supervisor.
  static ServiceBackend DetectBackend(const std::string& override_name = {});

  explicit ServiceManager(ServiceBackend backend);
  ServiceBackend backend() const { return backend_; }

  // Settings, mostly for tests.
  void set_unit_folder(std::filesystem::path folder) { unit_folder_ = std::move(folder); }
  void set_vendor_unit_folders(std::vector<std::filesystem::path> folders) {
    vendor_unit_folders_ = std::move(folders);
  }
  void set_systemctl(std::string program) { systemctl_ = std::move(program); }
  void set_data_folder(std::filesystem::path folder) { data_folder_ = std::move(folder); }
  void set_start_timeout(std::chrono::milliseconds t) { start_timeout_ = t; }
  void set_stop_timeout(std::chrono::milliseconds t) { stop_timeout_ = t; }

  // Whether services can be managed at all (the control manager "can be opened"): the unit
  // folder, or the Data folder, is writable by this process.
  bool CanManage() const;
  bool Exists(const std::string& name) const;
  // Creates the service; false when it exists already or cannot be written.
  bool Create(const ServiceDefinition& service);
  // Removes the service record (the service should be stopped first). True when it is gone,
  // also when there was none.
  bool Delete(const std::string& name);
  // Starts the service and waits while it is start pending; true when it ends up running
  // (also when it already ran).
  bool Start(const std::string& name);
  // Asks the service to stop and waits while it is stop pending; true when it is stopped (or
  // was not running). A supervised service that outlives the stop timeout is killed and the
  // result is false.
  bool Stop(const std::string& name);
  ServiceRunState Query(const std::string& name) const;
  // The supervised service's process id, when one runs (the pid file, checked).
  std::optional<int> SupervisedPid(const std::string& name) const;
  // The supervisor's process id, when one runs (its pid file, checked).
  std::optional<int> SupervisorPid(const std::string& name) const;

  // The unit file the systemd back end writes.
  static std::string UnitText(const ServiceDefinition& service);
  std::filesystem::path UnitFile(const std::string& name) const;
  std::filesystem::path RecordFile() const;  // supervisor: Data/Services.ini
  std::filesystem::path StateFile(const std::string& name) const;
  std::filesystem::path PidFile(const std::string& name) const;  // supervisor: the service's

 private:
  bool RunSystemctl(std::initializer_list<std::string> args, std::string* output = nullptr) const;
  std::filesystem::path DataFolder() const;
  std::filesystem::path SupervisorPidFile(const std::string& name) const;
  std::vector<std::string> ImageArgv(const std::string& name) const;

  ServiceBackend backend_;
  std::filesystem::path unit_folder_ = "/etc/systemd/system";
  // Where a package installs its units: such a service exists too, and deleting it disables it
  // but leaves the package's file to the package.
  std::vector<std::filesystem::path> vendor_unit_folders_ = {"/lib/systemd/system",
                                                             "/usr/lib/systemd/system"};
  std::string systemctl_ = "systemctl";
  std::filesystem::path data_folder_;  // empty: ProgramFolder()/Data
  std::chrono::milliseconds start_timeout_{30000};
  std::chrono::milliseconds stop_timeout_{30000};
};

// Service side: reports the state to the manager that started this process. Under systemd
// ($NOTIFY_SOCKET set) running sends "READY=1" and stop pending "STOPPING=1"; otherwise the
// state is written to the supervisor's state file `state_file` (empty: Data/<name>.state). True
// when the report was delivered.
bool ReportServiceState(const std::string& name, ServiceRunState state,
                        const std::filesystem::path& state_file = {});

// Whether this process was started by systemd with a notification socket ($NOTIFY_SOCKET).
bool HasNotifySocket();

// Sends one notification datagram ("READY=1") to $NOTIFY_SOCKET; false when it is not set or
// the send fails.
bool NotifySystemd(const std::string& text);

// The environment variable that makes a process started from the image path the supervisor
// of the service named by its value.
inline constexpr char kSupervisorEnvironment[] = "CORVANE_SUPERVISE";

// The service name this process is to supervise (the CORVANE_SUPERVISE value), or empty.
std::string SupervisorRequested();

struct SupervisorOptions {
  std::vector<std::string> argv;     // the service's image path, split
  std::filesystem::path state_file;  // the service's state file
  std::filesystem::path pid_file;    // receives the service's pid at every start
  // Receives the supervisor's log lines; empty: none.
  std::function<void(const std::string& line)> log;
  std::chrono::milliseconds first_delay{1000};  // before the first start again
  std::chrono::milliseconds max_delay{60000};   // the delay doubles up to this
  // A service that ran this long before it died starts again after the first delay.
  std::chrono::milliseconds stable_run{600000};
  // How long a stop waits for the service after SIGTERM before SIGKILL.
  std::chrono::milliseconds stop_timeout{90000};
};

// Log texts of the supervisor.
inline constexpr char kLogSupervisorStarted[] = "Service %s started (pid %d)";
inline constexpr char kLogSupervisorCannotStart[] = "*** Error *** Cannot start the service %s: %s";
inline constexpr char kLogSupervisorDied[] =
    "*** Error *** The service %s (pid %d) %s; starting it again in %s s";
inline constexpr char kLogSupervisorEnded[] = "Service %s (pid %d) %s; not started again";
inline constexpr char kLogSupervisorStopped[] =
    "Supervisor of %s stopped; the service is not started again";

// The supervisor: runs `options.argv` as its child and starts it again as the header says,
// until the child ends with 0 or SIGTERM or SIGINT reaches this process. Blocks both signals
// in the calling thread (call it before other threads start). Returns 0 after a stop, 1 when
// the signals cannot be received.
int RunServiceSupervisor(const std::string& name, const SupervisorOptions& options);

}  // namespace corvane
