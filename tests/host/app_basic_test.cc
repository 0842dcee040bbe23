/*
 * Tests how the host application reads its command line and acts on it. MatchSwitch turns the text
 * after the program name into a switch, and CWinAppBasic::Run sends that switch to one of several
 * places: the control client, the help output, the install or uninstall steps, a running manager,
 * or the manager window. The fixture points the program folder and the autostart folder at a
 * temporary directory. It replaces the control client and the manager window with hooks that
 * record each call, and it gives the app a lifecycle whose services never start. Tests that need
 * an existing service call InstallRecord first, and results are checked through the hooks, the
 * registry, the files and the log files read back from the folder.
 */
#include "host/app_basic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <vector>

#include "host/control_commands.h"
#include "host/log.h"
#include "host/nt_service.h"
#include "platform/ini_file.h"
#include "platform/manager_ipc.h"
#include "platform/program_folder.h"
#include "platform/registry_store.h"
#include "platform/running_marker.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Most switches must match the whole tail, ignoring case, but "-restart" and "-autoupdatetoidc"
// match as a prefix: "-RESTARTING" gives kRestart, while "-installed" and "-stopx" give kNone.
TEST(MatchSwitchTest, WholeTailCaseInsensitivePrefixOnlyForTwo) {
  struct Case {
    const char* tail;
    AppSwitch expected;
  };
  const Case cases[] = {
      {"", AppSwitch::kNone},
      {"-start", AppSwitch::kStart},
      {"-START", AppSwitch::kStart},
      {"-start now", AppSwitch::kNone},  // the whole tail must match
      {"-start ", AppSwitch::kNone},
      {"-stop", AppSwitch::kStop},
      {"-STOP", AppSwitch::kStop},
      {"-stopx", AppSwitch::kNone},
      {"-start now", AppSwitch::kNone},
      {"-Update", AppSwitch::kUpdate},
      {"-restart", AppSwitch::kRestart},
      {"-restart now", AppSwitch::kRestart},  // prefix
      {"-RESTARTING", AppSwitch::kRestart},
      {"/?", AppSwitch::kHelp},
      {"/? please", AppSwitch::kNone},
      {"-uninstall", AppSwitch::kUninstall},
      {"-install", AppSwitch::kInstall},
      {"-installed", AppSwitch::kNone},
      {"-service", AppSwitch::kService},
      {"-SERVICE", AppSwitch::kService},
      {"-service x", AppSwitch::kNone},
      {"-autoupdatetoidc", AppSwitch::kAutoUpdateToIdc},
      {"-AutoUpdateToIdc 12", AppSwitch::kAutoUpdateToIdc},
      {"-mini", AppSwitch::kNone},
      {"start", AppSwitch::kNone},
  };
  for (const auto& c : cases) {
    // The quoted tail identifies which table row failed.
    EXPECT_EQ(MatchSwitch(c.tail), c.expected) << "tail: \"" << c.tail << "\"";
  }
}

// CommandLineTail skips argv[0] and joins the remaining arguments with one blank, so
// {"CorvaneServer", "-start", "now"} becomes "-start now" and the program name alone becomes "".
TEST(CommandLineTailTest, ArgumentsJoinedByOneBlank) {
  const char* one[] = {"CorvaneServer"};
  const char* three[] = {"CorvaneServer", "-start", "now"};
  EXPECT_EQ(CommandLineTail(1, one), "");
  EXPECT_EQ(CommandLineTail(3, three), "-start now");
}

// Runs the start-up in this process against a supervisor in a temporary program folder. The
// program path does not exist, so a set-up step installs the record but cannot start it.
class AppBasicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // NOTIFY_SOCKET is the systemd readiness socket; clearing it keeps the code under test from
    // using one inherited from the test runner's environment.
    unsetenv("NOTIFY_SOCKET");
    // The process id makes the application name differ per test process, so concurrent runs do not
    // share names derived from it.
    SetProgramFolderForTesting(dir_.path(), "CorvaneAppTest" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "autostart");
    SetAutostartFolder(dir_ / "autostart");
    // Keeps the uninstall wait short enough that the bounded-wait test finishes after about 200
    // ms.
    app_.set_uninstall_marker_wait(200ms);
    // The control client records each switch and reports success, so a test can check which switch
    // arrived without any service being contacted.
    app_.hooks().control_client = [this](AppSwitch s) {
      calls_.push_back(s);
      return 0;
    };
    app_.hooks().manager_window = [this] {
      ++manager_runs_;
      return 0;
    };
  }
  int Run(std::vector<const char*> args) {
    // Run expects argv[0] to be the program name, which CommandLineTail drops.
    args.insert(args.begin(), "CorvaneServer");
    return app_.Run(static_cast<int>(args.size()), args.data());
  }
  // Resets the autostart folder so later code does not write into this test's temporary directory
  // after it is removed.
  void TearDown() override { SetAutostartFolder({}); }
  std::filesystem::path AutostartEntry() {
    return dir_ / "autostart" / (ApplicationName() + ".desktop");
  }
  void InstallRecord() {
    // The service name serves as both name and display name, and the record starts ProgramPath
    // with "-service", the switch that selects the service role.
    ServiceDefinition def{service_.name(), service_.name(), ProgramPath(), "-service"};
    ASSERT_TRUE(service_.manager().Create(def));
  }
  std::string Log() { return testing::ReadLogFiles(dir_.path()); }

  testing::TempDir dir_;
  CNTService service_{ServiceManager(ServiceBackend::kSupervisor)};
  // The service role is not run in-process here.
  struct NoServices : IServiceLifecycle {
    int StartServices() override { return 1; }
    int StopServices() override { return 1; }
    bool GameServerRunning() override { return false; }
  } lifecycle_;
  // Declared after service_ and lifecycle_ because it is built from them, and members are
  // constructed in declaration order.
  CWinAppBasic app_{service_, lifecycle_};
  std::vector<AppSwitch> calls_;
  int manager_runs_ = 0;
};

TEST_F(AppBasicTest, ControlSwitchesReachTheControlClient) {
  InstallRecord();
  struct Case {
    std::vector<const char*> args;
    std::optional<AppSwitch> control;  // nullopt: a normal start (manager window)
  };
  // "-start now" fails the whole-tail rule and opens the manager window, while "-restart now"
  // passes as a prefix; an unknown switch or no argument also opens the window.
  const Case cases[] = {
      {{"-START"}, AppSwitch::kStart},
      {{"-start", "now"}, std::nullopt},
      {{"-restart", "now"}, AppSwitch::kRestart},
      {{"-stop"}, AppSwitch::kStop},
      {{"-update"}, AppSwitch::kUpdate},
      {{"-whatever"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The fixture persists across loop iterations, so both recorders are reset for each case.
    calls_.clear();
    manager_runs_ = 0;
    EXPECT_EQ(Run(c.args), 0);
    if (c.control) {
      ASSERT_EQ(calls_.size(), 1u);
      EXPECT_EQ(calls_[0], *c.control);
      EXPECT_EQ(manager_runs_, 0);
    } else {
      EXPECT_TRUE(calls_.empty());
      EXPECT_EQ(manager_runs_, 1);
    }
  }
  // Without the control channel the switch is only logged.
  app_.hooks().control_client = nullptr;
  EXPECT_EQ(Run({"-stop"}), 0);
  // Even without a handler, the requested switch appears in the log.
  EXPECT_NE(Log().find("-stop"), std::string::npos);
}

TEST_F(AppBasicTest, HelpIsPrintedAndShown) {
  std::string shown;
  // Help goes both to the message-box hook and to stdout; stdout lists five switches, one per
  // line.
  app_.hooks().message_box = [&](const std::string& text) { shown = text; };
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Run({"/?"}), 0);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(shown, kHelpText);
  EXPECT_EQ(printed,
            "-uninstall: uninstall program\n-start: start service\n-stop: stop service\n"
            "-restart: restart service\n-update: update xml data\n");
  EXPECT_EQ(manager_runs_, 0);
  // Nothing was installed by asking for help.
  EXPECT_FALSE(service_.IsInstalled());
}

TEST_F(AppBasicTest, NormalStartWritesTheStartLine) {
  InstallRecord();
  EXPECT_EQ(Run({}), 0);
  const std::string log = Log();
  const std::string line = StartLogLine();
  // rfind at position 0 tests for a prefix: the line must begin with the build text followed by ",
  // ".
  EXPECT_EQ(line.rfind(BuildText() + ", ", 0), 0u);
  EXPECT_GT(line.size(), BuildText().size() + 2);  // a system description follows
  // In the log, the line is preceded by a blank and ends in CRLF.
  EXPECT_NE(log.find(" " + line + "\r\n"), std::string::npos) << log;
}

TEST_F(AppBasicTest, SetUpStepRunsWhenTheServiceIsMissingOrOnInstall) {
  // No service yet: a normal start installs it (its start fails here: no program file), and
  // the manager window still opens.
  EXPECT_EQ(Run({}), 0);
  EXPECT_TRUE(service_.IsInstalled());
  EXPECT_EQ(manager_runs_, 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "dump"));
  EXPECT_NE(Log().find("did not start"), std::string::npos);
  // The manager's autostart entry and the crash-dump values are written all the same.
  EXPECT_EQ(RegistryGetString(RegistryRoot::kCurrentUser, kRunKey, ApplicationName()),
            "\"" + ProgramPath().string() + "\" -mini");
  EXPECT_NE(testing::ReadFile(AutostartEntry()).find(" -mini"), std::string::npos);
  EXPECT_EQ(
      RegistryGetDword(RegistryRoot::kLocalMachine,
                       "SYSTEM\\CurrentControlSet\\Control\\CrashControl", "CrashDumpEnabled"),
      3u);
  EXPECT_EQ(RegistryGetString(RegistryRoot::kLocalMachine,
                              "Software\\Microsoft\\Windows\\Windows Error Reporting\\"
                              "LocalDumps\\" +
                                  ApplicationName() + ".exe",
                              "DumpFolder"),
            (dir_ / "dump").string());

  // "-install" re-creates it and reports the failed start in its exit code.
  int prepared = 0, authorized = 0;
  app_.hooks().prepare_host = [&] { ++prepared; };
  app_.hooks().authorize_host = [&] { ++authorized; };
  // "-install" calls both host hooks once and returns 1, because the re-created service cannot
  // start.
  EXPECT_EQ(Run({"-install"}), 1);
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(authorized, 1);
  EXPECT_TRUE(service_.IsInstalled());

  // An installed service is left alone by a normal start.
  manager_runs_ = 0;
  EXPECT_EQ(Run({}), 0);
  // The count stays at 1, which shows the normal start did not repeat the set-up step once the
  // service existed.
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(manager_runs_, 1);
}

TEST_F(AppBasicTest, UninstallTellsTheManagerAndRemovesTheService) {
  InstallRecord();
  std::vector<ManagerMessage> got;
  // The listener callback may run on another thread, so access to got is guarded by the mutex.
  std::mutex mu;
  CManagerIpcListener manager([&](const ManagerMessage& m) {
    std::lock_guard lock(mu);
    got.push_back(m);
    return 0;
  });
  ASSERT_TRUE(manager.Start());
  int stop_services = 0, unprepared = 0;
  app_.hooks().stop_services_before_uninstall = [&] { ++stop_services; };
  app_.hooks().unprepare_host = [&] { ++unprepared; };

  // Seeds the run key so the test can check that uninstall deletes it.
  RegistrySetString(RegistryRoot::kCurrentUser, kRunKey, ApplicationName(), "x -mini");
  ASSERT_TRUE(std::filesystem::exists(AutostartEntry()));
  EXPECT_EQ(Run({"-uninstall"}), 0);
  EXPECT_FALSE(service_.IsInstalled());
  EXPECT_FALSE(std::filesystem::exists(AutostartEntry()));
  EXPECT_FALSE(RegistryGetString(RegistryRoot::kCurrentUser, kRunKey, ApplicationName()));
  EXPECT_EQ(stop_services, 1);
  EXPECT_EQ(unprepared, 1);
  {
    std::lock_guard lock(mu);
    // Exactly one message reaches the manager, and it is the quit request.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, kMsgManagerQuit);
  }
  EXPECT_EQ(manager_runs_, 0);
}

TEST_F(AppBasicTest, UninstallWaitIsBoundedWhileAnInstanceRuns) {
  // A marker held by the test stands in for another running instance, so the uninstall wait cannot
  // succeed.
  CRunningMarker other_instance;
  ASSERT_TRUE(other_instance.Create());
  // The wait gives up (here after 200 ms) and says so, instead of hanging.
  EXPECT_EQ(Run({"-uninstall"}), 1);
  EXPECT_NE(Log().find("still running"), std::string::npos);
}

TEST_F(AppBasicTest, AutoUpdateToIdcGoesToTheRunningManager) {
  InstallRecord();
  // No manager window: a normal start serves it.
  EXPECT_EQ(Run({"-autoupdatetoidc"}), 0);
  EXPECT_EQ(manager_runs_, 1);

  std::optional<ManagerMessage> got;
  std::mutex mu;
  CManagerIpcListener manager([&](const ManagerMessage& m) {
    std::lock_guard lock(mu);
    got = m;
    return 0;
  });
  ASSERT_TRUE(manager.Start());
  // Mixed case still matches; this time the request goes to the listening manager.
  EXPECT_EQ(Run({"-AutoUpdateToIdc"}), 0);
  EXPECT_EQ(manager_runs_, 1);  // not a second window
  std::lock_guard lock(mu);
  ASSERT_TRUE(got.has_value());
  // The manager receives a create message with wparam 0 and lparam -1.
  EXPECT_EQ(got->message, kMsgWmCreate);
  EXPECT_EQ(got->wparam, 0u);
  EXPECT_EQ(got->lparam, -1);
}

}  // namespace
}  // namespace corvane
