// The program as the operator uses it: installed as a service in its own folder by the
// built-in supervisor, stopped by a signal, removed again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "integration/program_copy_fixture.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class ServiceProcessTest : public testing::ProgramCopyTest {
 protected:
  void TearDown() override { KillRunningCopies(); }

  int ReadPid(const char* file) {
    std::ifstream in(dir_ / "Data" / file);
    int pid = -1;
    in >> pid;
    return pid;
  }
  int ServicePid() { return ReadPid("CorvaneServer.pid"); }
  int SupervisorPid() { return ReadPid("CorvaneServer.supervisor.pid"); }
  // Whether service `pid` ended through its stop path (exit code 0, as its supervisor logs it)
  // and its supervisor ended with it (reaped here, as its subreaper).
  bool EndedCleanly(int pid, int supervisor) {
    int status = 0;
    if (waitpid(supervisor, &status, 0) != supervisor || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return false;
    }
    return Log().find("Service CorvaneServer (pid " + std::to_string(pid) +
                      ") ended with exit code 0; not started again") != std::string::npos;
  }
  bool DumpFolderEmpty() {
    std::error_code ec;
    return !fs::exists(dir_ / "dump") || fs::is_empty(dir_ / "dump", ec);
  }
  size_t StartLines() {
    static const std::regex start_line(R"(\d\d:\d\d:\d\d CorvaneServer build \d{8}, [^\r\n]+\r\n)");
    const std::string log = Log();
    return static_cast<size_t>(std::distance(
        std::sregex_iterator(log.begin(), log.end(), start_line), std::sregex_iterator()));
  }
};

TEST_F(ServiceProcessTest, InstallRunsTheServiceAndSigtermRunsItsStopPath) {
  ASSERT_EQ(RunProgram("-install"), 0) << output_;

  // The service record names the program with the service switch, and the service runs.
  EXPECT_EQ(
      GetPrivateProfileString("CorvaneServer", "ImagePath", "", dir_ / "Data" / "Services.ini"),
      "\"" + exe_.string() + "\" -service");
  const int pid = ServicePid();
  const int supervisor = SupervisorPid();
  ASSERT_GT(pid, 0);
  ASSERT_GT(supervisor, 0);
  EXPECT_EQ(testing::ReadFile(dir_ / "Data" / "CorvaneServer.state"),
            std::to_string(pid) + " RUNNING\n");
  EXPECT_EQ(testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline"),
            exe_.string() + std::string("\0-service\0", 10));
  // Both the installing process and the service wrote the start line with the build text and
  // the system description.
  EXPECT_TRUE(testing::WaitFor([&] { return StartLines() >= 2; })) << Log();

  // A SIGTERM to the service itself is a stop too: its supervisor starts nothing again.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(EndedCleanly(pid, supervisor)) << Log();
  EXPECT_NE(Log().find(" Stop services\r\n"), std::string::npos) << Log();
  EXPECT_EQ(testing::ReadFile(dir_ / "Data" / "CorvaneServer.state"),
            std::to_string(pid) + " STOPPED\n");
  EXPECT_TRUE(DumpFolderEmpty());

  EXPECT_TRUE(fs::exists(dir_ / "autostart" / "CorvaneServer.desktop"));
  ASSERT_EQ(RunProgram("-uninstall"), 0) << output_;
  EXPECT_TRUE(GetPrivateProfileSection("CorvaneServer", dir_ / "Data" / "Services.ini").empty());
  EXPECT_FALSE(fs::exists(dir_ / "autostart" / "CorvaneServer.desktop"));
  EXPECT_TRUE(RunningCopies().empty());
}

TEST_F(ServiceProcessTest, UninstallStopsTheRunningServiceAndLeavesNothingBehind) {
  ASSERT_EQ(RunProgram("-install"), 0) << output_;
  const int pid = ServicePid();
  const int supervisor = SupervisorPid();
  ASSERT_GT(pid, 0);

  ASSERT_EQ(RunProgram("-uninstall"), 0) << output_;
  EXPECT_TRUE(EndedCleanly(pid, supervisor)) << Log();  // its stop path, not killed
  EXPECT_NE(Log().find(" Stop services\r\n"), std::string::npos);
  EXPECT_TRUE(GetPrivateProfileSection("CorvaneServer", dir_ / "Data" / "Services.ini").empty());
  EXPECT_FALSE(fs::exists(dir_ / "Data" / "CorvaneServer.pid"));
  EXPECT_TRUE(RunningCopies().empty());
  EXPECT_TRUE(DumpFolderEmpty());

  // Installing again after removal works (the marker and the record were released).
  ASSERT_EQ(RunProgram("-install"), 0) << output_;
  const int again = ServicePid();
  const int again_supervisor = SupervisorPid();
  ASSERT_GT(again, 0);
  EXPECT_NE(again, pid);
  ASSERT_EQ(RunProgram("-uninstall"), 0) << output_;
  EXPECT_TRUE(EndedCleanly(again, again_supervisor)) << Log();
}

TEST_F(ServiceProcessTest, InstallAgainReplacesTheRunningService) {
  ASSERT_EQ(RunProgram("-install"), 0) << output_;
  const int first = ServicePid();
  const int first_supervisor = SupervisorPid();
  ASSERT_GT(first, 0);

  // The running service is stopped (through its stop path) and a new one started.
  ASSERT_EQ(RunProgram("-install"), 0) << output_;
  EXPECT_TRUE(EndedCleanly(first, first_supervisor)) << Log();
  const int second = ServicePid();
  const int second_supervisor = SupervisorPid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  std::vector<int> expected{second, second_supervisor};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(RunningCopies(), expected);

  ASSERT_EQ(RunProgram("-uninstall"), 0) << output_;
  EXPECT_TRUE(EndedCleanly(second, second_supervisor)) << Log();
  EXPECT_TRUE(RunningCopies().empty());
}

// The program killed outright comes back, with a log line; its "RUNNING" is not left behind.
TEST_F(ServiceProcessTest, KilledServiceIsStartedAgainByItsSupervisor) {
  ASSERT_EQ(RunProgram("-install"), 0) << output_;
  const int first = ServicePid();
  const int supervisor = SupervisorPid();
  ASSERT_GT(first, 0);

  ASSERT_EQ(kill(first, SIGKILL), 0);
  int second = -1;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        second = ServicePid();
        return second != first && testing::ReadFile(dir_ / "Data" / "CorvaneServer.state") ==
                                      std::to_string(second) + " RUNNING\n";
      },
      std::chrono::seconds(30)))
      << Log();
  EXPECT_NE(Log().find("The service CorvaneServer (pid " + std::to_string(first) +
                       ") was ended by signal 9 (Killed); starting it again in 1 s"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(DumpFolderEmpty());  // SIGKILL leaves no crash report

  ASSERT_EQ(RunProgram("-uninstall"), 0) << output_;
  EXPECT_TRUE(EndedCleanly(second, supervisor)) << Log();
  EXPECT_TRUE(RunningCopies().empty());
}

// An engine library that cannot be loaded ends the service the way a stop does (its stop path
// closes everything in order) instead of from the pool thread that started the game server,
// and the process still reports the failure in its exit status.
TEST_F(ServiceProcessTest, EngineThatCannotLoadStopsTheServiceInOrderWithFailure) {
  testing::WriteFile(dir_ / "libLumoraBt.so", "not a library");
  SpawnOptions options;
  options.working_folder = dir_.path().string();
  const SpawnResult service = SpawnArgv({exe_.string(), "-service"}, options);
  ASSERT_TRUE(service.started);
  int status = 0;
  ASSERT_TRUE(
      testing::WaitFor([&] { return waitpid(service.pid, &status, WNOHANG) == service.pid; },
                       std::chrono::seconds(60)))
      << Log();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);

  const std::string log = Log();
  const std::string load_line = "*** ERROR *** Load [" +
                                (fs::canonical(dir_.path()) / "libLumoraBt.so").string() +
                                "] failed, program will exit. ";
  const size_t load = log.find(load_line);
  ASSERT_NE(load, std::string::npos) << log;
  // The ordered stop ran after it, and the service said it stopped.
  EXPECT_NE(log.find(" Stop services\r\n", load), std::string::npos) << log;
  EXPECT_EQ(testing::ReadFile(dir_ / "Data" / "CorvaneServer.state"),
            std::to_string(service.pid) + " STOPPED\n");
  EXPECT_TRUE(DumpFolderEmpty());
  EXPECT_TRUE(RunningCopies().empty());
}

}  // namespace
}  // namespace corvane
