#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ini_file.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr char kStateEnv[] = "CORVANE_FAKE_SERVICE_STATE";
constexpr char kModeEnv[] = "CORVANE_FAKE_SERVICE_MODE";
constexpr char kSupervisorLogEnv[] = "CORVANE_FAKE_SUPERVISOR_LOG";

// When the supervisor starts this test program as "<self> -service", it plays the service:
// it reports RUNNING into the state file named by kStateEnv and ends with 0 on SIGTERM. The
// mode in kModeEnv makes it misbehave: "exit" ends at once with 3, "abort" dies of SIGABRT at
// once, "silent" never reports, "stubborn" ignores SIGTERM. Started with CORVANE_SUPERVISE, it
// is the supervisor, with delays of 50 ms growing to 400 ms and its log lines appended to the
// file named by kSupervisorLogEnv.
const bool kFakeService = [] {
  const char* state = std::getenv(kStateEnv);
  if (state == nullptr) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "-idle": the same program in another role, which just waits to be killed.
  if (cmdline.find(std::string("\0-idle\0", 7)) != std::string::npos) {
    for (;;) pause();
  }
  if (cmdline.find(std::string("\0-service\0", 10)) == std::string::npos) return false;
  if (SupervisorRequested() == "FakeSvc") {
    SupervisorOptions options;
    options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "-service"};
    options.state_file = state;
    options.pid_file = std::filesystem::path(state).parent_path() / "FakeSvc.pid";
    options.first_delay = std::chrono::milliseconds(50);
    options.max_delay = std::chrono::milliseconds(400);
    options.stop_timeout = std::chrono::milliseconds(500);
    const std::string log_file =
        std::getenv(kSupervisorLogEnv) ? std::getenv(kSupervisorLogEnv) : "";
    options.log = [log_file](const std::string& line) {
      std::ofstream(log_file, std::ios::app) << line << "\n";
    };
    _exit(RunServiceSupervisor("FakeSvc", options));
  }
  const std::string mode = std::getenv(kModeEnv) ? std::getenv(kModeEnv) : "";
  if (mode == "exit") _exit(3);
  if (mode == "abort") {
    signal(SIGABRT, SIG_DFL);
    abort();
  }
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (mode == "stubborn") signal(SIGTERM, SIG_IGN);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  if (mode != "silent") ReportServiceState("FakeSvc", ServiceRunState::kRunning, state);
  int sig = 0;
  for (;;) {
    if (mode == "stubborn") {
      pause();
      continue;
    }
    sigwait(&term, &sig);
    ReportServiceState("FakeSvc", ServiceRunState::kStopped, state);
    _exit(0);
  }
}();

std::filesystem::path SelfExe() { return std::filesystem::read_symlink("/proc/self/exe"); }

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("NOTIFY_SOCKET");
    unsetenv(kSupervisorEnvironment);
    // The supervisor, detached, comes back to this process, so its exit status can be read.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    SetProgramFolderForTesting(dir_.path());
    manager_.set_data_folder(dir_ / "Data");
    setenv(kStateEnv, StateFile().c_str(), 1);
    setenv(kSupervisorLogEnv, (dir_ / "supervisor.log").c_str(), 1);
    unsetenv(kModeEnv);
    def_.name = "FakeSvc";
    def_.display_name = "Fake service";
    def_.executable = SelfExe();
    def_.argument = "-service";
  }
  void TearDown() override {
    // The supervisor first, so that it cannot start the service again.
    if (auto pid = manager_.SupervisorPid("FakeSvc")) kill(*pid, SIGKILL);
    if (auto pid = manager_.SupervisedPid("FakeSvc")) kill(*pid, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    unsetenv(kStateEnv);
    unsetenv(kSupervisorLogEnv);
  }
  std::filesystem::path StateFile() const { return dir_ / "Data" / "FakeSvc.state"; }
  // Exit status of an ended process that is (now) a child of this one.
  int Reap(int pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string SupervisorLog() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "supervisor.log", ec)) return "";
    return testing::ReadFile(dir_ / "supervisor.log");
  }
  // The lines of the supervisor's log that contain `part`.
  std::vector<std::string> LogLines(const std::string& part) const {
    std::vector<std::string> lines;
    std::istringstream in(SupervisorLog());
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  // Waits, bounded, for `condition`; a hang fails the test instead of blocking it.
  template <typename Condition>
  bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return condition();
  }

  testing::TempDir dir_;
  ServiceManager manager_{ServiceBackend::kSupervisor};
  ServiceDefinition def_;
};

TEST_F(SupervisorTest, InstallStartStopRemove) {
  EXPECT_TRUE(manager_.CanManage());
  EXPECT_EQ(manager_.Query("FakeSvc"), ServiceRunState::kNotInstalled);
  ASSERT_TRUE(manager_.Create(def_));
  EXPECT_FALSE(manager_.Create(def_));  // exists already
  EXPECT_TRUE(manager_.Exists("FakeSvc"));
  EXPECT_EQ(GetPrivateProfileString("FakeSvc", "ImagePath", "", manager_.RecordFile()),
            "\"" + SelfExe().string() + "\" -service");
  EXPECT_EQ(manager_.Query("FakeSvc"), ServiceRunState::kStopped);

  ASSERT_TRUE(manager_.Start("FakeSvc"));
  EXPECT_EQ(manager_.Query("FakeSvc"), ServiceRunState::kRunning);
  auto pid = manager_.SupervisedPid("FakeSvc");
  auto supervisor = manager_.SupervisorPid("FakeSvc");
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(supervisor.has_value());
  EXPECT_NE(*pid, getpid());
  EXPECT_NE(*pid, *supervisor);
  // Starting a running service leaves it alone.
  EXPECT_TRUE(manager_.Start("FakeSvc"));
  EXPECT_EQ(manager_.SupervisedPid("FakeSvc"), pid);

  ASSERT_TRUE(manager_.Stop("FakeSvc"));
  EXPECT_EQ(Reap(*supervisor), 0);
  EXPECT_EQ(kill(*pid, 0), -1);  // the supervisor reaped it and started nothing
  // The service's own stop path wrote its last state.
  EXPECT_EQ(testing::ReadFile(StateFile()), std::to_string(*pid) + " STOPPED\n");
  EXPECT_EQ(manager_.Query("FakeSvc"), ServiceRunState::kStopped);
  EXPECT_EQ(LogLines("starting it again").size(), 0u) << SupervisorLog();
  EXPECT_EQ(LogLines("(pid " + std::to_string(*pid) + ") ended with exit code 0; not started again")
                .size(),
            1u)
      << SupervisorLog();
  EXPECT_TRUE(manager_.Stop("FakeSvc"));  // stopping a stopped service is fine

  ASSERT_TRUE(manager_.Delete("FakeSvc"));
  EXPECT_FALSE(manager_.Exists("FakeSvc"));
  EXPECT_TRUE(manager_.Delete("FakeSvc"));  // nothing to delete counts as done
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Data" / "FakeSvc.pid"));
}

// A service killed outright runs again; its "RUNNING" is not believed meanwhile.
TEST_F(SupervisorTest, KilledServiceRunsAgain) {
  ASSERT_TRUE(manager_.Create(def_));
  ASSERT_TRUE(manager_.Start("FakeSvc"));
  const auto first = manager_.SupervisedPid("FakeSvc");
  ASSERT_TRUE(first.has_value());

  ASSERT_EQ(kill(*first, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return kill(*first, 0) != 0; }));       // reaped by the supervisor
  EXPECT_NE(manager_.Query("FakeSvc"), ServiceRunState::kRunning);  // a dead pid never runs

  std::optional<int> second;
  ASSERT_TRUE(WaitFor([&] {
    second = manager_.SupervisedPid("FakeSvc");
    return second && *second != *first && manager_.Query("FakeSvc") == ServiceRunState::kRunning;
  })) << SupervisorLog();
  const auto died = LogLines("was ended by signal 9");
  ASSERT_EQ(died.size(), 1u) << SupervisorLog();
  EXPECT_NE(died[0].find("(pid " + std::to_string(*first) + ")"), std::string::npos) << died[0];
  EXPECT_NE(died[0].find("starting it again in 0.05 s"), std::string::npos) << died[0];
  EXPECT_EQ(LogLines("started (pid " + std::to_string(*second) + ")").size(), 1u)
      << SupervisorLog();
}

// A service that ends by itself with 0 (its stop path, run by a SIGTERM sent to it directly)
// is not started again, and its supervisor ends.
TEST_F(SupervisorTest, CleanEndIsNotRestarted) {
  ASSERT_TRUE(manager_.Create(def_));
  ASSERT_TRUE(manager_.Start("FakeSvc"));
  const auto pid = manager_.SupervisedPid("FakeSvc");
  const auto supervisor = manager_.SupervisorPid("FakeSvc");
  ASSERT_TRUE(pid && supervisor);
  ASSERT_EQ(kill(*pid, SIGTERM), 0);
  EXPECT_EQ(Reap(*supervisor), 0);
  EXPECT_EQ(LogLines("ended with exit code 0; not started again").size(), 1u) << SupervisorLog();
  EXPECT_EQ(LogLines("starting it again").size(), 0u) << SupervisorLog();
  EXPECT_EQ(manager_.Query("FakeSvc"), ServiceRunState::kStopped);
}

// A service that dies at every start: the start fails at once, the supervisor keeps trying
// with a delay that doubles up to its cap, and a stop ends the loop.
TEST_F(SupervisorTest, CrashLoopDelayGrows) {
  struct DeathCase {
    const char* mode;
    const char* how;
  };
  const DeathCase cases[] = {{"abort", "was ended by signal 6"},
                             {"exit", "ended with exit code 3"}};
  ASSERT_TRUE(manager_.Create(def_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(dir_ / "supervisor.log");
    setenv(kModeEnv, c.mode, 1);
    EXPECT_FALSE(manager_.Start("FakeSvc"));
    const auto supervisor = manager_.SupervisorPid("FakeSvc");
    ASSERT_TRUE(supervisor.has_value());
    ASSERT_TRUE(WaitFor([&] { return LogLines("starting it again").size() >= 6; }))
        << SupervisorLog();
    ASSERT_TRUE(manager_.Stop("FakeSvc"));
    EXPECT_EQ(Reap(*supervisor), 0);

    const auto died = LogLines("starting it again");
    const char* delays[] = {"0.05", "0.1", "0.2", "0.4", "0.4", "0.4"};
    for (size_t i = 0; i < std::size(delays); ++i) {
      EXPECT_NE(died[i].find(c.how), std::string::npos) << died[i];
      EXPECT_NE(died[i].find(std::string("starting it again in ") + delays[i] + " s"),
                std::string::npos)
          << died[i];
    }
    // Each death follows its own start: started, died, started, died ...
    std::istringstream in(SupervisorLog());
    std::string expected = "started";
    for (std::string line; std::getline(in, line);) {
      if (line.find("not started again") != std::string::npos) break;
      const bool started = line.find(" started (pid ") != std::string::npos;
      EXPECT_EQ(started ? "started" : "died", expected) << line;
      expected = started ? "died" : "started";
    }
    EXPECT_EQ(manager_.Query("FakeSvc"), ServiceRunState::kStopped);
  }
}

TEST_F(SupervisorTest, StartFailsWhenTheServiceNeverRuns) {
  ASSERT_TRUE(manager_.Create(def_));
  // Never reports running: the start is bounded.
  setenv(kModeEnv, "silent", 1);
  manager_.set_start_timeout(300ms);
  EXPECT_FALSE(manager_.Start("FakeSvc"));
  EXPECT_EQ(manager_.Query("FakeSvc"), ServiceRunState::kStartPending);
  EXPECT_TRUE(manager_.Stop("FakeSvc"));
  EXPECT_EQ(manager_.Query("FakeSvc"), ServiceRunState::kStopped);
  EXPECT_EQ(manager_.Start("NoSuchSvc"), false);
}

TEST_F(SupervisorTest, StopIsBoundedAndEndsAStubbornService) {
  ASSERT_TRUE(manager_.Create(def_));
  setenv(kModeEnv, "stubborn", 1);
  ASSERT_TRUE(manager_.Start("FakeSvc"));
  auto pid = manager_.SupervisedPid("FakeSvc");
  auto supervisor = manager_.SupervisorPid("FakeSvc");
  ASSERT_TRUE(pid && supervisor);
  // Shorter than the supervisor's own wait: the manager ends both.
  manager_.set_stop_timeout(100ms);
  EXPECT_FALSE(manager_.Stop("FakeSvc"));
  EXPECT_EQ(Reap(*supervisor), 128 + SIGKILL);
  EXPECT_EQ(Reap(*pid), 128 + SIGKILL);  // adopted by this process when its supervisor died
  EXPECT_EQ(manager_.Query("FakeSvc"), ServiceRunState::kStopped);

  // Longer: the supervisor ends the service itself after its own wait.
  ASSERT_TRUE(manager_.Start("FakeSvc"));
  supervisor = manager_.SupervisorPid("FakeSvc");
  ASSERT_TRUE(supervisor.has_value());
  manager_.set_stop_timeout(10s);
  EXPECT_TRUE(manager_.Stop("FakeSvc"));
  EXPECT_EQ(Reap(*supervisor), 0);
  EXPECT_EQ(manager_.Query("FakeSvc"), ServiceRunState::kStopped);
}

TEST_F(SupervisorTest, StaleRecordsNeverSignalOrShowAnotherProgram) {
  ASSERT_TRUE(manager_.Create(def_));
  // The recorded pids now belong to an unrelated program.
  SpawnOptions options;
  options.working_folder = "/";
  SpawnResult other = SpawnArgv({"/bin/sleep", "30"}, options);
  ASSERT_TRUE(other.started);
  for (const char* file : {"FakeSvc.pid", "FakeSvc.supervisor.pid"}) {
    testing::WriteFile(dir_ / "Data" / file, std::to_string(other.pid) + "\n");
  }
  testing::WriteFile(StateFile(), std::to_string(other.pid) + " RUNNING\n");

  EXPECT_EQ(manager_.Query("FakeSvc"), ServiceRunState::kStopped);
  EXPECT_TRUE(manager_.Stop("FakeSvc"));
  EXPECT_EQ(waitpid(other.pid, nullptr, WNOHANG), 0);  // still running
  kill(other.pid, SIGKILL);
  waitpid(other.pid, nullptr, 0);

  // A process that has ended: its "RUNNING" is left over.
  EXPECT_EQ(manager_.Query("FakeSvc"), ServiceRunState::kStopped);

  // Nor the same program started another way (the manager window of this program).
  SpawnResult same_program = SpawnArgv({SelfExe().string(), "-idle"}, options);
  ASSERT_TRUE(same_program.started);
  for (const char* file : {"FakeSvc.pid", "FakeSvc.supervisor.pid"}) {
    testing::WriteFile(dir_ / "Data" / file, std::to_string(same_program.pid) + "\n");
  }
  testing::WriteFile(StateFile(), std::to_string(same_program.pid) + " RUNNING\n");
  EXPECT_EQ(manager_.Query("FakeSvc"), ServiceRunState::kStopped);
  EXPECT_TRUE(manager_.Stop("FakeSvc"));
  EXPECT_EQ(waitpid(same_program.pid, nullptr, WNOHANG), 0);  // still running
  kill(same_program.pid, SIGKILL);
  waitpid(same_program.pid, nullptr, 0);
}

TEST_F(SupervisorTest, RefusesBadDefinitions) {
  ServiceDefinition bad = def_;
  bad.name = "../evil";
  EXPECT_FALSE(manager_.Create(bad));
  bad = def_;
  bad.display_name = "two\nlines";
  EXPECT_FALSE(manager_.Create(bad));
  bad = def_;
  bad.executable = "relative/prog";
  EXPECT_FALSE(manager_.Create(bad));
  EXPECT_FALSE(manager_.Exists("FakeSvc"));
}

// The systemd back end, driven through a stand-in for systemctl that records its arguments.
class SystemdBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(dir_.path());
    std::filesystem::create_directories(dir_ / "units");
    testing::WriteFile(dir_ / "systemctl",
                       "#!/bin/sh\n"
                       "echo \"$*\" >> \"" +
                           (dir_ / "calls").string() +
                           "\"\n"
                           "if [ \"$1\" = show ]; then cat \"" +
                           (dir_ / "active").string() + "\"; fi\n");
    std::filesystem::permissions(dir_ / "systemctl", std::filesystem::perms::owner_all);
    manager_.set_unit_folder(dir_ / "units");
    manager_.set_vendor_unit_folders({dir_ / "vendor"});
    manager_.set_systemctl((dir_ / "systemctl").string());
    def_ = {"CorvaneServer", "CorvaneServer", "/opt/corvane/CorvaneServer", "-service"};
  }
  std::string TakeCalls() {
    std::string calls = testing::ReadFile(dir_ / "calls");
    std::filesystem::remove(dir_ / "calls");
    return calls;
  }

  testing::TempDir dir_;
  ServiceManager manager_{ServiceBackend::kSystemd};
  ServiceDefinition def_;
};

TEST_F(SystemdBackendTest, InstallsEnablesStartsAndRemovesTheUnit) {
  ASSERT_TRUE(manager_.Create(def_));
  EXPECT_EQ(TakeCalls(), "daemon-reload\nenable CorvaneServer.service\n");
  const std::string unit = testing::ReadFile(dir_ / "units" / "CorvaneServer.service");
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("\nExecStart=\"/opt/corvane/CorvaneServer\" -service\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos);
  // Started again after a crash, never after a stop, and not for ever.
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("\nStartLimitBurst=5\n"), std::string::npos);
  EXPECT_TRUE(manager_.Exists("CorvaneServer"));

  struct StateCase {
    const char* active_state;
    ServiceRunState state;
  };
  const StateCase states[] = {{"active\n", ServiceRunState::kRunning},
                              {"activating\n", ServiceRunState::kStartPending},
                              {"deactivating\n", ServiceRunState::kStopPending},
                              {"inactive\n", ServiceRunState::kStopped},
                              {"failed\n", ServiceRunState::kStopped}};
  for (const auto& c : states) {
    testing::WriteFile(dir_ / "active", c.active_state);
    EXPECT_EQ(manager_.Query("CorvaneServer"), c.state) << c.active_state;
  }
  TakeCalls();

  testing::WriteFile(dir_ / "active", "active\n");
  EXPECT_TRUE(manager_.Start("CorvaneServer"));
  EXPECT_EQ(TakeCalls(),
            "start CorvaneServer.service\nshow -p ActiveState --value CorvaneServer.service\n");

  ASSERT_TRUE(manager_.Delete("CorvaneServer"));
  EXPECT_EQ(TakeCalls(), "disable CorvaneServer.service\ndaemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "units" / "CorvaneServer.service"));
}

// A unit the package installed is the service too: it is not written again, and removing the
// service disables it but leaves the package's file alone.
TEST_F(SystemdBackendTest, AUnitInstalledByThePackageCounts) {
  testing::WriteFile(dir_ / "vendor" / "CorvaneServer.service", "[Service]\nType=notify\n");
  EXPECT_TRUE(manager_.Exists("CorvaneServer"));
  EXPECT_FALSE(manager_.Create(def_));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "units" / "CorvaneServer.service"));
  ASSERT_TRUE(manager_.Delete("CorvaneServer"));
  EXPECT_EQ(TakeCalls(), "disable CorvaneServer.service\ndaemon-reload\n");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "vendor" / "CorvaneServer.service"));
}

TEST(UnitTextTest, UnusualProgramPathsSurviveTheUnitSyntax) {
  testing::TempDir dir;
  // Blanks, % and $ are legal in a program path; systemd refuses quotes and backslashes there.
  const auto exe = dir / "my dir" / "100%$x";
  testing::WriteFile(exe, "#!/bin/sh\n");
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  ServiceDefinition def{"CorvaneServer", "Server 100%", exe, "-service"};
  const std::string unit = ServiceManager::UnitText(def);
  EXPECT_NE(unit.find("ExecStart=\"" + (dir / "my dir").string() + "/100%%$x\" -service"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Description=Server 100%%\n"), std::string::npos);

  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze missing";
  testing::WriteFile(dir / "CorvaneServer.service", unit);
  std::string out;
  SpawnOptions options;
  options.wait = true;
  options.output = &out;
  options.working_folder = dir.path().string();
  SpawnResult r = SpawnArgv(
      {"/usr/bin/systemd-analyze", "verify", (dir / "CorvaneServer.service").string()}, options);
  ASSERT_TRUE(r.started);
  // verify finds the program by the path it parsed: a wrong escape names a missing file.
  EXPECT_EQ(r.exit_code, 0) << out;
  EXPECT_EQ(out.find("not executable"), std::string::npos) << out;
}

TEST(NotifyTest, ReadyAndStoppingReachTheNotifySocket) {
  testing::TempDir dir;
  const std::string abstract = "@corvane-notify-test-" + std::to_string(getpid());
  for (const std::string& address : {(dir / "notify").string(), abstract}) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, address.data(), address.size());
    if (address[0] == '@') addr.sun_path[0] = '\0';
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size())),
              0);
    setenv("NOTIFY_SOCKET", address.c_str(), 1);
    char buf[256];
    EXPECT_TRUE(ReportServiceState("X", ServiceRunState::kRunning));
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0) << address;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("READY=1", 0), 0u);
    EXPECT_TRUE(ReportServiceState("X", ServiceRunState::kStopPending));
    n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "STOPPING=1");
    unsetenv("NOTIFY_SOCKET");
    close(fd);
  }
  // Without systemd the state goes to the supervisor's state file instead.
  EXPECT_FALSE(NotifySystemd("READY=1"));
  EXPECT_TRUE(ReportServiceState("X", ServiceRunState::kRunning, dir / "X.state"));
  EXPECT_EQ(testing::ReadFile(dir / "X.state"), std::to_string(getpid()) + " RUNNING\n");
}

TEST(DetectBackendTest, SettingOverridesDetection) {
  EXPECT_EQ(ServiceManager::DetectBackend("Supervisor"), ServiceBackend::kSupervisor);
  EXPECT_EQ(ServiceManager::DetectBackend("SYSTEMD"), ServiceBackend::kSystemd);
  std::ifstream comm("/proc/1/comm");
  std::string pid1;
  comm >> pid1;
  if (pid1 == "systemd") {
    EXPECT_EQ(ServiceManager::DetectBackend(""), ServiceBackend::kSystemd);
  } else if (!std::filesystem::exists("/run/systemd/system")) {
    EXPECT_EQ(ServiceManager::DetectBackend("auto"), ServiceBackend::kSupervisor);
  }
}

}  // namespace
}  // namespace corvane
