#include "host/nt_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/process.h"
#include "platform/program_folder.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class NtServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("NOTIFY_SOCKET");
    SetProgramFolderForTesting(dir_.path());
  }
  std::string StateFile() { return testing::ReadFile(dir_ / "Data" / "CorvaneServer.state"); }
  std::string Log() { return testing::ReadLogFiles(dir_.path()); }

  testing::TempDir dir_;
};

TEST_F(NtServiceTest, ReportedStatesCarryControlsAndCheckPoints) {
  CNTService service{ServiceManager(ServiceBackend::kSupervisor)};
  struct Step {
    uint32_t state;
    uint32_t accepted;
    uint32_t check_point;
    const char* file_state;
  };
  // The check point counts every report that is neither running nor stopped and restarts
  // from those two.
  const Step steps[] = {
      {kServiceStartPending, 0, 1, "START_PENDING"},
      {kServiceStartPending, 0, 2, "START_PENDING"},
      {kServiceRunning, kAcceptedControls, 0, "RUNNING"},
      {kServicePaused, kAcceptedControls, 1, "PAUSED"},
      {kServiceStopPending, kAcceptedControls, 2, "STOP_PENDING"},
      {kServiceStopped, kAcceptedControls, 0, "STOPPED"},
      {kServiceStopPending, kAcceptedControls, 1, "STOP_PENDING"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(service.SetServiceState(s.state, 0, 8000), 1);
    ServiceStatus st = service.status();
    EXPECT_EQ(st.current_state, s.state);
    EXPECT_EQ(st.controls_accepted, s.accepted) << s.file_state;
    EXPECT_EQ(st.check_point, s.check_point) << s.file_state;
    EXPECT_EQ(st.service_type, 0x30u);
    EXPECT_EQ(StateFile(), std::to_string(getpid()) + " " + s.file_state + "\n");
  }
}

// Following the game server, the state file reads RUNNING only while it runs: a stop from the
// manager or "-stop" leaves the process up and the file at STOPPED, and so does a failed start.
TEST_F(NtServiceTest, StateFileFollowsTheGameServer) {
  CNTService service{ServiceManager(ServiceBackend::kSupervisor)};
  service.FollowGameServer();
  struct Step {
    int service_state;  // a state to report, or -1 for the game server's news below
    int game_server;    // with -1: 1 started, 0 stopped
    const char* file_state;
  };
  const Step steps[] = {
      {kServiceStartPending, 0, "START_PENDING"},
      {kServiceRunning, 0, "START_PENDING"},  // the game server has not started yet
      {-1, 1, "RUNNING"},
      {-1, 0, "STOPPED"},  // stop-services: the process stays
      {-1, 1, "RUNNING"},  // start-services
      {kServicePaused, 0, "PAUSED"},
      {kServiceRunning, 0, "RUNNING"},
      {kServiceStopPending, 0, "STOP_PENDING"},
      {-1, 0, "STOP_PENDING"},
      {kServiceStopped, 0, "STOPPED"},
  };
  for (const auto& s : steps) {
    if (s.service_state >= 0) {
      service.SetServiceState(static_cast<uint32_t>(s.service_state));
    } else {
      service.SetGameServerRunning(s.game_server == 1);
    }
    EXPECT_EQ(StateFile(), std::to_string(getpid()) + " " + s.file_state + "\n") << s.file_state;
  }

  // A start whose databases did not open: up, but nothing serves.
  CNTService failed{ServiceManager(ServiceBackend::kSupervisor)};
  failed.FollowGameServer();
  failed.SetServiceState(kServiceStartPending);
  failed.SetServiceState(kServiceRunning);
  failed.SetGameServerRunning(false);
  EXPECT_EQ(StateFile(), std::to_string(getpid()) + " STOPPED\n");
}

TEST_F(NtServiceTest, ControlsPauseContinueAndStopOnce) {
  CNTService service{ServiceManager(ServiceBackend::kSupervisor)};
  std::atomic<int> stops{0};
  service.SetStopAction([&] { ++stops; });

  service.SetServiceState(kServiceStartPending);
  service.ControlHandler(kControlContinue);  // not paused: nothing
  service.SetServiceState(kServiceRunning);
  service.ControlHandler(kControlPause);
  EXPECT_EQ(service.status().current_state, kServicePaused);
  service.ControlHandler(kControlPause);  // already paused
  EXPECT_EQ(service.status().current_state, kServicePaused);
  service.ControlHandler(kControlContinue);
  EXPECT_EQ(service.status().current_state, kServiceRunning);
  service.ControlHandler(kControlInterrogate);
  EXPECT_EQ(service.status().current_state, kServiceRunning);
  EXPECT_EQ(stops.load(), 0);

  service.ControlHandler(kControlShutdown);
  EXPECT_EQ(service.status().current_state, kServiceStopPending);
  // A stop while stopping (a second SIGTERM) does not run the stop path again.
  service.ControlHandler(kControlStop);
  service.ControlHandler(kControlPause);
  EXPECT_EQ(service.status().current_state, kServiceStopPending);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_NE(Log().find("Shutdown service\r\n"), std::string::npos);
}

// SIGTERM and SIGINT are the stop control: the stop path runs on a normal thread, the
// service main reports stopped and the dispatcher returns 1.
TEST_F(NtServiceTest, StopSignalsRunTheStopPath) {
  CNTService::BlockStopSignals();  // for this thread and the dispatcher thread it starts
  for (int sig : {SIGTERM, SIGINT}) {
    CNTService service{ServiceManager(ServiceBackend::kSupervisor)};
    std::atomic<int> stops{0};
    service.SetStopAction([&] {
      // The stop path may take its time and lock: it does not run in signal context.
      std::this_thread::sleep_for(20ms);
      ++stops;
    });
    std::atomic<int> result{0};
    std::thread dispatcher([&] { result = service.RunDispatcher(); });
    ASSERT_TRUE(testing::WaitFor([&] { return StateFile().ends_with(" RUNNING\n"); }));
    kill(getpid(), sig);
    dispatcher.join();
    EXPECT_EQ(result.load(), 1) << sig;
    EXPECT_EQ(stops.load(), 1) << sig;
    EXPECT_EQ(service.status().current_state, kServiceStopped);
    EXPECT_EQ(StateFile(), std::to_string(getpid()) + " STOPPED\n");
  }
}

// A part of the service that cannot go on asks for the stop control from its own thread: the
// stop path runs once on the dispatcher's thread, as for a signal, and the failure code stays
// as the service's exit code. Asked before the dispatcher runs, the stop still comes.
TEST_F(NtServiceTest, RequestedStopRunsTheStopPathWithTheFailureCode) {
  CNTService::BlockStopSignals();
  for (bool before_dispatcher : {false, true}) {
    CNTService service{ServiceManager(ServiceBackend::kSupervisor)};
    std::atomic<int> stops{0};
    std::thread::id stop_thread;
    service.SetStopAction([&] {
      stop_thread = std::this_thread::get_id();
      ++stops;
    });
    EXPECT_EQ(service.exit_code(), 0u);
    std::thread requester;
    if (before_dispatcher) service.RequestStop(1);
    std::atomic<int> result{0};
    std::thread dispatcher([&] { result = service.RunDispatcher(); });
    if (!before_dispatcher) {
      ASSERT_TRUE(testing::WaitFor([&] { return StateFile().ends_with(" RUNNING\n"); }));
      requester = std::thread([&] { service.RequestStop(1); });
      requester.join();
    }
    dispatcher.join();
    EXPECT_EQ(result.load(), 1) << before_dispatcher;
    EXPECT_EQ(stops.load(), 1) << before_dispatcher;
    EXPECT_NE(stop_thread, std::this_thread::get_id());
    EXPECT_EQ(service.exit_code(), 1u);
    EXPECT_EQ(service.status().current_state, kServiceStopped);
    EXPECT_EQ(service.status().win32_exit_code, 1u);
    EXPECT_EQ(StateFile(), std::to_string(getpid()) + " STOPPED\n");
  }
}

TEST_F(NtServiceTest, InstallWritesAUnitSystemdAccepts) {
  // The program the unit starts must exist for the check.
  std::filesystem::copy_file("/bin/true", dir_ / "CorvaneServer");
  testing::WriteFile(dir_ / "systemctl", "#!/bin/sh\necho \"$*\" >> \"" +
                                             (dir_ / "calls").string() +
                                             "\"\n"
                                             "[ \"$1\" = show ] && echo inactive\nexit 0\n");
  std::filesystem::permissions(dir_ / "systemctl", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir_ / "units");
  ServiceManager manager(ServiceBackend::kSystemd);
  manager.set_unit_folder(dir_ / "units");
  manager.set_systemctl((dir_ / "systemctl").string());
  CNTService service{std::move(manager)};

  ASSERT_TRUE(service.Install());
  EXPECT_TRUE(service.IsInstalled());
  // Installing again stops and removes the old unit first.
  ASSERT_TRUE(service.Install());
  const std::string calls = testing::ReadFile(dir_ / "calls");
  const size_t stop = calls.find("stop CorvaneServer.service\n");
  ASSERT_NE(stop, std::string::npos) << calls;
  EXPECT_NE(calls.find("disable CorvaneServer.service\n", stop), std::string::npos) << calls;
  const auto unit = dir_ / "units" / "CorvaneServer.service";
  EXPECT_NE(testing::ReadFile(unit).find("ExecStart=\"" + (dir_ / "CorvaneServer").string() +
                                         "\" -service\n"),
            std::string::npos);

  if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
    std::string out;
    SpawnOptions options;
    options.wait = true;
    options.output = &out;
    SpawnResult r = SpawnArgv({"/usr/bin/systemd-analyze", "verify", unit.string()}, options);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0) << out;
  }

  EXPECT_TRUE(service.Uninstall());
  EXPECT_FALSE(service.IsInstalled());
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_TRUE(service.Uninstall());  // nothing installed: still success

  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze missing";
}

}  // namespace
}  // namespace corvane
