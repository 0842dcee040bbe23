#include "platform/service_manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ascii.h"
#include "platform/atomic_file.h"
#include "platform/ini_file.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/text_format.h"

namespace corvane {
namespace {

constexpr char kKeyDisplayName[] = "DisplayName";
constexpr char kKeyImagePath[] = "ImagePath";
constexpr char kKeyStart[] = "Start";
constexpr char kAutoStart[] = "2";  // SERVICE_AUTO_START

constexpr auto kPollStep = std::chrono::milliseconds(50);

extern "C" char** environ;

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    if (!IsAsciiAlnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

// The program path as the double-quoted first word of ExecStart: quotes and backslashes
// escaped, the specifier character % doubled. ($ needs no escape there: systemd expands
// variables only in the arguments.)
std::string QuoteExecWord(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += c;
    out += c;
  }
  return out + "\"";
}

std::string EscapePercent(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

std::string ReadSmallFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text;
  char buf[256];
  while (in && text.size() < 4096) {
    in.read(buf, sizeof buf);
    text.append(buf, static_cast<size_t>(in.gcount()));
  }
  return text;
}

int PidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// True when the process behind `pidfd` has ended (it may still be a zombie).
bool Ended(int pidfd, int timeout_ms) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

struct StateRecord {
  int pid = -1;
  ServiceRunState state = ServiceRunState::kStopped;
};

std::optional<StateRecord> ReadStateFile(const std::filesystem::path& file) {
  std::istringstream in(ReadSmallFile(file));
  StateRecord r;
  std::string name;
  if (!(in >> r.pid >> name)) return std::nullopt;
  for (int s = 1; s <= 7; ++s) {
    if (name == ServiceRunStateName(static_cast<ServiceRunState>(s))) {
      r.state = static_cast<ServiceRunState>(s);
      return r;
    }
  }
  return std::nullopt;
}

std::optional<int> ReadPidFile(const std::filesystem::path& file) {
  std::istringstream in(ReadSmallFile(file));
  int pid = -1;
  if (!(in >> pid) || pid <= 1) return std::nullopt;
  return pid;
}

bool WriteStateFile(const std::filesystem::path& file, int pid, ServiceRunState state) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return WriteFileAtomically(file, std::to_string(pid) + " " + ServiceRunStateName(state) + "\n",
                             {.mode = 0644});
}

// "1", "60", "0.05": a delay in seconds as a log line shows it.
std::string SecondsText(std::chrono::milliseconds delay) {
  std::string text = Format("%.3f", static_cast<double>(delay.count()) / 1000.0);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// This process's environment with NAME set to `value` (empty value: NAME removed).
std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  const std::string prefix = name + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(prefix)) continue;
    env.emplace_back(*e);
  }
  if (!value.empty()) env.push_back(prefix + value);
  return env;
}

// Sends `sig` through a pidfd, so that it cannot reach a later process with the same number.
void SignalPidfd(int pidfd, int sig) { syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

// Whether process `pid` is the service started from `argv` (the record's image path): the same
// program (not a zombie) with the same arguments. A pid file may outlive its process, and the
// number may have been reused by an unrelated program or by the manager window of this same
// program, which must never receive the service's SIGTERM.
bool ProcessRuns(int pid, const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  if (ec) return false;
  std::string stat = ReadSmallFile(proc + "/stat");
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size() ||
      stat[close_paren + 2] == 'Z' || stat[close_paren + 2] == 'X') {
    return false;
  }
  auto want = std::filesystem::weakly_canonical(argv[0], ec);
  std::string have = exe.string();
  const std::string deleted = " (deleted)";
  if (have.size() > deleted.size() && have.ends_with(deleted)) {
    have.resize(have.size() - deleted.size());
  }
  if (have != want.string()) return false;
  // The arguments after the program name, as the kernel keeps them ('\0' after each).
  std::string cmdline = ReadSmallFile(proc + "/cmdline");
  std::vector<std::string> actual;
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    actual.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return actual.size() == argv.size() &&
         std::equal(argv.begin() + 1, argv.end(), actual.begin() + 1);
}

}  // namespace

const char* ServiceRunStateName(ServiceRunState state) {
  switch (state) {
    case ServiceRunState::kNotInstalled:
      return "NOT_INSTALLED";
    case ServiceRunState::kStopped:
      return "STOPPED";
    case ServiceRunState::kStartPending:
      return "START_PENDING";
    case ServiceRunState::kStopPending:
      return "STOP_PENDING";
    case ServiceRunState::kRunning:
      return "RUNNING";
    case ServiceRunState::kContinuePending:
      return "CONTINUE_PENDING";
    case ServiceRunState::kPausePending:
      return "PAUSE_PENDING";
    case ServiceRunState::kPaused:
      return "PAUSED";
  }
  return "UNKNOWN";
}

std::string ServiceDefinition::ImagePath() const {
  return "\"" + executable.string() + "\" " + argument;
}

ServiceBackend ServiceManager::DetectBackend(const std::string& override_name) {
  if (EqualsIgnoreAsciiCase(override_name, "systemd")) return ServiceBackend::kSystemd;
  if (EqualsIgnoreAsciiCase(override_name, "supervisor")) return ServiceBackend::kSupervisor;
  std::string comm = ReadSmallFile("/proc/1/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
  std::error_code ec;
  if (comm == "systemd" || std::filesystem::is_directory("/run/systemd/system", ec)) {
    return ServiceBackend::kSystemd;
  }
  return ServiceBackend::kSupervisor;
}

ServiceManager::ServiceManager(ServiceBackend backend) : backend_(backend) {}

std::filesystem::path ServiceManager::DataFolder() const {
  return data_folder_.empty() ? ProgramFolder() / "Data" : data_folder_;
}
std::filesystem::path ServiceManager::RecordFile() const { return DataFolder() / "Services.ini"; }
std::filesystem::path ServiceManager::PidFile(const std::string& name) const {
  return DataFolder() / (name + ".pid");
}
std::filesystem::path ServiceManager::SupervisorPidFile(const std::string& name) const {
  return DataFolder() / (name + ".supervisor.pid");
}
std::filesystem::path ServiceManager::StateFile(const std::string& name) const {
  return DataFolder() / (name + ".state");
}
std::filesystem::path ServiceManager::UnitFile(const std::string& name) const {
  return unit_folder_ / (name + ".service");
}

std::string ServiceManager::UnitText(const ServiceDefinition& s) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + EscapePercent(s.display_name) + "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  // A crash loop ends after 5 starts in 10 minutes.
  text += "StartLimitIntervalSec=600\n";
  text += "StartLimitBurst=5\n";
  text += "\n[Service]\n";
  // The service tells systemd itself when it runs (READY=1) and when it stops (STOPPING=1).
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + QuoteExecWord(s.executable.string()) + " " + s.argument + "\n";
  // SIGTERM runs the stop path, which closes the databases and the game server in order.
  text += "KillSignal=SIGTERM\n";
  text += "TimeoutStartSec=60\n";
  text += "TimeoutStopSec=90\n";
  // A crash starts it again; a stop never does.
  text += "Restart=on-failure\n";
  text += "RestartSec=5\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

bool ServiceManager::RunSystemctl(std::initializer_list<std::string> args,
                                  std::string* output) const {
  std::vector<std::string> argv{systemctl_};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.wait = true;
  options.working_folder = "/";
  std::string sink;
  options.output = output != nullptr ? output : &sink;
  SpawnResult r = SpawnArgv(argv, options);
  return r.started && r.exit_code == 0;
}

bool ServiceManager::CanManage() const {
  if (backend_ == ServiceBackend::kSystemd) return ::access(unit_folder_.c_str(), W_OK) == 0;
  std::error_code ec;
  std::filesystem::create_directories(DataFolder(), ec);
  return ::access(DataFolder().c_str(), W_OK) == 0;
}

bool ServiceManager::Exists(const std::string& name) const {
  if (!ValidName(name)) return false;
  std::error_code ec;
  if (backend_ == ServiceBackend::kSystemd) {
    if (std::filesystem::exists(UnitFile(name), ec)) return true;
    for (const auto& folder : vendor_unit_folders_) {
      if (std::filesystem::exists(folder / (name + ".service"), ec)) return true;
    }
    return false;
  }
  return !GetPrivateProfileString(name, kKeyImagePath, "", RecordFile()).empty();
}

bool ServiceManager::Create(const ServiceDefinition& s) {
  if (!ValidName(s.name) || HasLineBreak(s.display_name) || HasLineBreak(s.executable.string()) ||
      HasLineBreak(s.argument) || !s.executable.is_absolute()) {
    SetLastSystemError(EINVAL);
    return false;
  }
  if (Exists(s.name)) {
    SetLastSystemError(EEXIST);
    return false;
  }
  if (backend_ == ServiceBackend::kSystemd) {
    if (!WriteFileAtomically(UnitFile(s.name), UnitText(s), {.mode = 0644})) return false;
    RunSystemctl({"daemon-reload"});
    // Automatic start: enabled for the multi-user target.
    return RunSystemctl({"enable", s.name + ".service"});
  }
  std::error_code ec;
  std::filesystem::create_directories(DataFolder(), ec);
  const auto file = RecordFile();
  return WritePrivateProfileString(s.name, kKeyDisplayName, s.display_name, file) &&
         WritePrivateProfileString(s.name, kKeyImagePath, s.ImagePath(), file) &&
         WritePrivateProfileString(s.name, kKeyStart, std::string(kAutoStart), file);
}

bool ServiceManager::Delete(const std::string& name) {
  if (!ValidName(name)) {
    SetLastSystemError(EINVAL);
    return false;
  }
  if (!Exists(name)) return true;
  if (backend_ == ServiceBackend::kSystemd) {
    RunSystemctl({"disable", name + ".service"});
    std::error_code ec;
    std::filesystem::remove(UnitFile(name), ec);
    RunSystemctl({"daemon-reload"});
    if (ec) SetLastSystemError(ec.value());
    return !ec;
  }
  std::error_code ec;
  std::filesystem::remove(PidFile(name), ec);
  std::filesystem::remove(SupervisorPidFile(name), ec);
  std::filesystem::remove(StateFile(name), ec);
  return DeletePrivateProfileSection(name, RecordFile());
}

std::vector<std::string> ServiceManager::ImageArgv(const std::string& name) const {
  return SplitCommandLine(GetPrivateProfileString(name, kKeyImagePath, "", RecordFile()));
}

std::optional<int> ServiceManager::SupervisedPid(const std::string& name) const {
  auto pid = ReadPidFile(PidFile(name));
  if (!pid || !ProcessRuns(*pid, ImageArgv(name))) return std::nullopt;
  return pid;
}

std::optional<int> ServiceManager::SupervisorPid(const std::string& name) const {
  auto pid = ReadPidFile(SupervisorPidFile(name));
  if (!pid || !ProcessRuns(*pid, ImageArgv(name))) return std::nullopt;
  return pid;
}

ServiceRunState ServiceManager::Query(const std::string& name) const {
  if (!Exists(name)) return ServiceRunState::kNotInstalled;
  if (backend_ == ServiceBackend::kSystemd) {
    std::string out;
    RunSystemctl({"show", "-p", "ActiveState", "--value", name + ".service"}, &out);
    while (!out.empty() && IsAsciiSpace(out.back())) out.pop_back();
    if (out == "active" || out == "reloading") return ServiceRunState::kRunning;
    if (out == "activating") return ServiceRunState::kStartPending;
    if (out == "deactivating") return ServiceRunState::kStopPending;
    return ServiceRunState::kStopped;
  }
  // The state is believed only while its process lives: a service killed outright leaves
  // "RUNNING" behind.
  if (auto pid = SupervisedPid(name)) {
    auto state = ReadStateFile(StateFile(name));
    // A process that has not written its state yet is still starting.
    return state && state->pid == *pid ? state->state : ServiceRunState::kStartPending;
  }
  // A supervisor without a live service is about to start it (again).
  if (SupervisorPid(name)) return ServiceRunState::kStartPending;
  return ServiceRunState::kStopped;
}

bool ServiceManager::Start(const std::string& name) {
  if (!Exists(name)) {
    SetLastSystemError(ENOENT);
    return false;
  }
  if (backend_ == ServiceBackend::kSystemd) {
    // With Type=notify, systemctl returns once the service reported READY=1 or failed.
    RunSystemctl({"start", name + ".service"});
    return Query(name) == ServiceRunState::kRunning;
  }

  ServiceRunState now = Query(name);
  if (now == ServiceRunState::kRunning || now == ServiceRunState::kPaused) return true;
  auto argv = ImageArgv(name);
  if (argv.empty()) {
    SetLastSystemError(ENOENT);
    return false;
  }
  if (!SupervisorPid(name) && !SupervisedPid(name)) {
    // A fresh supervisor; the files start empty, so every record in them is its service's.
    std::error_code ec;
    std::filesystem::remove(StateFile(name), ec);
    std::filesystem::remove(PidFile(name), ec);
    const auto env = EnvironmentWith(kSupervisorEnvironment, name);
    SpawnOptions options;
    options.detach = true;
    options.working_folder = std::filesystem::path(argv[0]).parent_path().string();
    options.environment = &env;
    SpawnResult r = SpawnArgv(argv, options);
    if (!r.started) return false;
    if (!WriteFileAtomically(SupervisorPidFile(name), std::to_string(r.pid) + "\n",
                             {.mode = 0644})) {
      return false;
    }
  }

  // Waits while the service is start pending. A service that died before it ran fails the
  // start at once (its supervisor goes on trying, with its growing delay).
  const auto deadline = std::chrono::steady_clock::now() + start_timeout_;
  while (std::chrono::steady_clock::now() < deadline) {
    now = Query(name);
    if (now == ServiceRunState::kRunning || now == ServiceRunState::kPaused) return true;
    if (now != ServiceRunState::kStartPending) break;
    auto state = ReadStateFile(StateFile(name));
    if (state && state->state == ServiceRunState::kStopped && !SupervisedPid(name)) break;
    std::this_thread::sleep_for(kPollStep);
  }
  SetLastSystemError(ETIMEDOUT);
  return false;
}

bool ServiceManager::Stop(const std::string& name) {
  if (!Exists(name)) return true;
  if (backend_ == ServiceBackend::kSystemd) {
    RunSystemctl({"stop", name + ".service"});
    return Query(name) == ServiceRunState::kStopped;
  }
  // The pidfds pin the processes: no signal can reach a later process with the same number.
  auto open_pidfd = [](std::optional<int> pid) { return pid ? PidfdOpen(*pid) : -1; };
  const int supervisor = open_pidfd(SupervisorPid(name));
  const int service = open_pidfd(SupervisedPid(name));
  std::error_code ec;
  bool stopped = true;
  // The supervisor stops its service and starts nothing again; a service without one (left by
  // an older start, or run by hand) gets the SIGTERM itself.
  const int first = supervisor >= 0 ? supervisor : service;
  if (first >= 0) {
    SignalPidfd(first, SIGTERM);
    stopped = Ended(first, static_cast<int>(stop_timeout_.count()));
    if (stopped && service >= 0 && first != service) stopped = Ended(service, 5000);
    if (!stopped) {
      // The supervisor first, so that it cannot start the service again.
      for (int fd : {supervisor, service}) {
        if (fd < 0) continue;
        SignalPidfd(fd, SIGKILL);
        Ended(fd, 5000);
      }
      SetLastSystemError(ETIMEDOUT);
    }
  }
  for (int fd : {supervisor, service}) {
    if (fd >= 0) ::close(fd);
  }
  std::filesystem::remove(PidFile(name), ec);
  std::filesystem::remove(SupervisorPidFile(name), ec);
  return stopped;
}

bool NotifySystemd(const std::string& text) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = strlen(path);
  if (len >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract name
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  ssize_t n = ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&addr), addr_len);
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

bool HasNotifySocket() {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  return notify != nullptr && notify[0] != '\0';
}

bool ReportServiceState(const std::string& name, ServiceRunState state,
                        const std::filesystem::path& state_file) {
  if (HasNotifySocket()) {
    switch (state) {
      case ServiceRunState::kRunning:
        return NotifySystemd("READY=1\nSTATUS=Running");
      case ServiceRunState::kStopPending:
        return NotifySystemd("STOPPING=1");
      case ServiceRunState::kPaused:
        return NotifySystemd("STATUS=Paused");
      default:
        return true;  // systemd tracks the other states itself
    }
  }
  return WriteStateFile(
      state_file.empty() ? ProgramFolder() / "Data" / (name + ".state") : state_file, ::getpid(),
      state);
}

std::string SupervisorRequested() {
  const char* name = std::getenv(kSupervisorEnvironment);
  return name != nullptr && ValidName(name) ? name : "";
}

namespace {

// The supervisor's child: started, watched until it ends or a stop signal comes.
class CSupervisedChild {
 public:
  CSupervisedChild(const std::string& name, const SupervisorOptions& options, int signal_fd)
      : name_(name), options_(options), signal_fd_(signal_fd) {}

  void Log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }

  struct Run {
    int pid = -1;                 // -1: it could not be started
    bool stop_requested = false;  // a stop signal reached the supervisor meanwhile
    bool clean = false;           // ended with exit code 0, by its own stop path
    std::string how;              // how it ended, for the log line
    std::chrono::steady_clock::duration ran{};
  };

  // Runs the service once, until it ends.
  Run RunOnce() {
    Run run;
    const auto env = EnvironmentWith(kSupervisorEnvironment, "");
    SpawnOptions spawn;
    spawn.working_folder = std::filesystem::path(options_.argv[0]).parent_path().string();
    spawn.environment = &env;
    const auto started = std::chrono::steady_clock::now();
    SpawnResult r = SpawnArgv(options_.argv, spawn);
    if (!r.started) {
      Log(Format(kLogSupervisorCannotStart, name_.c_str(), ErrorText(GetLastErrorValue()).c_str()));
      run.how = "could not be started";
      return run;
    }
    run.pid = r.pid;
    if (!options_.pid_file.empty()) {
      WriteFileAtomically(options_.pid_file, std::to_string(r.pid) + "\n", {.mode = 0644});
    }
    Log(Format(kLogSupervisorStarted, name_.c_str(), r.pid));
    const int pidfd = PidfdOpen(r.pid);
    while (pidfd >= 0) {
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0 && TakeStopSignal()) {
        run.stop_requested = true;
        // The service's own stop path closes everything in order; a hung one is killed.
        SignalPidfd(pidfd, SIGTERM);
        if (!Ended(pidfd, static_cast<int>(options_.stop_timeout.count()))) {
          SignalPidfd(pidfd, SIGKILL);
        }
        break;
      }
    }
    int status = 0;
    while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    run.ran = std::chrono::steady_clock::now() - started;
    run.clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (WIFSIGNALED(status)) {
      run.how =
          Format("was ended by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else {
      run.how = Format("ended with exit code %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return run;
  }

  // Waits `delay`; false when a stop signal came meanwhile.
  bool Sleep(std::chrono::milliseconds delay) {
    const auto deadline = std::chrono::steady_clock::now() + delay;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{signal_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) > 0 && TakeStopSignal()) return false;
    }
  }

 private:
  bool TakeStopSignal() {
    signalfd_siginfo info;
    bool any = false;
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
    return any;
  }

  const std::string& name_;
  const SupervisorOptions& options_;
  const int signal_fd_;
};

}  // namespace

int RunServiceSupervisor(const std::string& name, const SupervisorOptions& options) {
  if (options.argv.empty()) return 1;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) return 1;

  CSupervisedChild child(name, options, signal_fd);
  auto delay = options.first_delay;
  for (;;) {
    const CSupervisedChild::Run run = child.RunOnce();
    // A service that died or was killed wrote nothing more: its state is told here.
    if (run.pid > 0 && !run.clean) {
      WriteStateFile(options.state_file, run.pid, ServiceRunState::kStopped);
    }
    if (run.clean || run.stop_requested) {
      child.Log(Format(kLogSupervisorEnded, name.c_str(), run.pid, run.how.c_str()));
      break;
    }
    if (run.ran >= options.stable_run) delay = options.first_delay;
    child.Log(Format(kLogSupervisorDied, name.c_str(), run.pid, run.how.c_str(),
                     SecondsText(delay).c_str()));
    if (!child.Sleep(delay)) {
      child.Log(Format(kLogSupervisorStopped, name.c_str()));
      break;
    }
    delay = std::min(delay * 2, options.max_delay);
  }
  ::close(signal_fd);
  return 0;
}

}  // namespace corvane
