// The program as the operator uses it: installed as a service in its own folder by the
// built-in supervisor, stopped by a signal, removed again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "platform/ini_file.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "CORVANE_BIN_DIR is set by CTest";
    fs::copy_file(fs::path(bin) / "CorvaneServer", exe_);
    // The built-in supervisor, whatever runs this machine.
    WritePrivateProfileString("Service", "Manager", std::string("supervisor"),
                              dir_ / "CorvaneServer.ini");
    // The manager's autostart entry stays in the test folder.
    WritePrivateProfileString("Service", "AutostartFolder", (dir_ / "autostart").string(),
                              dir_ / "CorvaneServer.ini");
    unsetenv("NOTIFY_SOCKET");
    // The service is started detached; as subreaper this process gets it back when its
    // starter ends, and can read its exit status.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    for (int pid : RunningCopies()) kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Runs the copy with one switch and returns its exit code.
  int RunProgram(const std::string& sw) {
    SpawnOptions options;
    options.wait = true;
    options.working_folder = dir_.path().string();
    std::string out;
    options.output = &out;
    SpawnResult r = SpawnArgv({exe_.string(), sw}, options);
    EXPECT_TRUE(r.started);
    output_ += out;
    return r.exit_code;
  }
  // Processes running our copy of the program.
  std::vector<int> RunningCopies() {
    std::vector<int> pids;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      fs::path target = fs::read_symlink(e.path() / "exe", link_ec);
      if (!link_ec && target == fs::canonical(exe_)) pids.push_back(std::stoi(name));
    }
    return pids;
  }
  int ServicePid() {
    std::ifstream in(dir_ / "Data" / "CorvaneServer.pid");
    int pid = -1;
    in >> pid;
    return pid;
  }
  std::string Log() {
    std::string all;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir_ / "Log", ec)) {
      if (e.path().filename().string().rfind("Log-", 0) == 0) all += testing::ReadFile(e.path());
    }
    return all;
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

  testing::TempDir dir_;
  fs::path exe_ = dir_ / "CorvaneServer";
  std::string output_;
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
