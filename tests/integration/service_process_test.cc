// The program as the operator uses it: installed as a service in its own folder by the
// built-in supervisor, stopped by a signal, removed again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

  int ServicePid() {
    std::ifstream in(dir_ / "Data" / "CorvaneServer.pid");
    int pid = -1;
    in >> pid;
    return pid;
  }
  // Exit status of the ended service process, reaped as its subreaper.
  int ReapService(int pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testing::ReadFile(dir_ / "Data" / "CorvaneServer.state"),
            std::to_string(pid) + " RUNNING\n");
  EXPECT_EQ(testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline"),
            exe_.string() + std::string("\0-service\0", 10));
  // Both the installing process and the service wrote the start line with the build text and
  // the system description.
  EXPECT_TRUE(testing::WaitFor([&] { return StartLines() >= 2; })) << Log();

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(ReapService(pid), 0);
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
  ASSERT_GT(pid, 0);

  ASSERT_EQ(RunProgram("-uninstall"), 0) << output_;
  EXPECT_EQ(ReapService(pid), 0);  // stopped through its stop path, not killed
  EXPECT_NE(Log().find(" Stop services\r\n"), std::string::npos);
  EXPECT_TRUE(GetPrivateProfileSection("CorvaneServer", dir_ / "Data" / "Services.ini").empty());
  EXPECT_FALSE(fs::exists(dir_ / "Data" / "CorvaneServer.pid"));
  EXPECT_TRUE(RunningCopies().empty());
  EXPECT_TRUE(DumpFolderEmpty());

  // Installing again after removal works (the marker and the record were released).
  ASSERT_EQ(RunProgram("-install"), 0) << output_;
  const int again = ServicePid();
  ASSERT_GT(again, 0);
  EXPECT_NE(again, pid);
  ASSERT_EQ(RunProgram("-uninstall"), 0) << output_;
  EXPECT_EQ(ReapService(again), 0);
}

TEST_F(ServiceProcessTest, InstallAgainReplacesTheRunningService) {
  ASSERT_EQ(RunProgram("-install"), 0) << output_;
  const int first = ServicePid();
  ASSERT_GT(first, 0);

  // The running service is stopped (through its stop path) and a new one started.
  ASSERT_EQ(RunProgram("-install"), 0) << output_;
  EXPECT_EQ(ReapService(first), 0);
  const int second = ServicePid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(RunningCopies(), std::vector<int>{second});

  ASSERT_EQ(RunProgram("-uninstall"), 0) << output_;
  EXPECT_EQ(ReapService(second), 0);
  EXPECT_TRUE(RunningCopies().empty());
}

}  // namespace
}  // namespace corvane
