// The built program as the manager: a copy under a name of its own in a temporary folder (so its
// manager endpoint, service and settings are its own), started without a service, with the
// offscreen platform. It installs and starts its service through the built-in supervisor, opens
// its window, answers another instance, and quits on message 2023.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ini_file.h"
#include "platform/manager_ipc.h"
#include "platform/process.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
namespace fs = std::filesystem;

class ManagerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    if (bin == nullptr || !fs::exists(fs::path(bin) / "CorvaneServer")) {
      GTEST_SKIP() << "the built program is not there (CORVANE_BIN_DIR is set by CTest)";
    }
    fs::copy_file(fs::path(bin) / "CorvaneServer", exe_);
    fs::copy_file(fs::path(bin) / "libLumoraBt.so", dir_ / "libLumoraBt.so");
    const fs::path own = dir_ / (name_ + ".ini");
    for (const char* key : {"ClientPort", "TrackerPort", "ProxyPort"}) {
      WritePrivateProfileString("GameServer", key, "0", own);
    }
    WritePrivateProfileString("Service", "Manager", "supervisor", own);
    WritePrivateProfileString("Service", "AutostartFolder", (dir_ / "autostart").string(), own);
    // Control ports away from an installed service's 8001-8020.
    const int first = 20000 + static_cast<int>(getpid() % 20000);
    WritePrivateProfileString("Control", "FirstPort", std::to_string(first), own);
    WritePrivateProfileString("Control", "PortCount", "4", own);
    WritePrivateProfileString("Config", "Port", "0", dir_ / "ZizaViraze.ini");
    WritePrivateProfileString("Authenicate", "UserName", "cafe", dir_ / "ZizaViraze.ini");
    // The cloud is nowhere: its address is a closed loopback port.
    WritePrivateProfileString("Cloud", "ConnectTo", "127.0.0.1:9", dir_ / "ZizaViraze.ini");
    // So is the maker's update service, which the manager's start-up check asks.
    WritePrivateProfileString("Maker", "ConnectTo", "127.0.0.1:9", dir_ / "ZizaViraze.ini");
    unsetenv("NOTIFY_SOCKET");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    // Only this copy's processes: the manager, the service the supervisor started.
    std::error_code ec;
    const fs::path exe = fs::exists(exe_) ? fs::canonical(exe_) : exe_;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      if (fs::read_symlink(e.path() / "exe", link_ec) == exe && !link_ec) {
        kill(std::stoi(pid), SIGKILL);
        // Ours (a child, or adopted as subreaper): reaped here; anything else: ECHILD at once.
        waitpid(std::stoi(pid), nullptr, 0);
      }
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  int Start(const std::string& tail) {
    SpawnOptions options;
    options.working_folder = dir_.path().string();
    SpawnResult r = SpawnArgv({exe_.string(), tail}, options);
    EXPECT_TRUE(r.started);
    return r.pid;
  }
  // True once `pid` (our child) has ended; its exit code in `code`.
  static bool Ended(int pid, int* code) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return false;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  TempDir dir_;
  const std::string name_ = "CorvaneMgr" + std::to_string(getpid());
  const fs::path exe_ = dir_ / name_;
  const std::string endpoint_ = name_ + ".manager";
};

TEST_F(ManagerProcessTest, ManagerStartsItsServiceAnswersInstancesAndQuitsOn2023) {
  const int manager = Start("-mini");
  ASSERT_TRUE(WaitFor([&] { return ManagerWindowRunning(endpoint_); }, std::chrono::seconds(60)))
      << testing::ReadLogFiles(dir_.path());
  // The first start set the machine up: the autostart entry starts the manager hidden.
  const std::string entry = ReadFile(dir_ / "autostart" / (name_ + ".desktop"));
  EXPECT_NE(entry.find("-mini"), std::string::npos) << entry;
  // Its service runs and the manager's client reached it.
  EXPECT_TRUE(WaitFor(
      [&] {
        return testing::ReadLogFiles(dir_.path()).find("Service control listen on port") !=
               std::string::npos;
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(fs::exists(dir_ / (name_ + ".png")));

  // "-autoupdatetoidc" while a manager runs: delivered to it, and the new instance ends.
  const int second = Start("-autoupdatetoidc");
  int code = -1;
  EXPECT_TRUE(WaitFor([&] { return Ended(second, &code); }, std::chrono::seconds(30)));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(Ended(manager, &code));

  ASSERT_TRUE(SendManagerMessage({kMsgManagerQuit, 0, 0}, std::chrono::seconds(5), endpoint_));
  EXPECT_TRUE(WaitFor([&] { return Ended(manager, &code); }, std::chrono::seconds(30)));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(ManagerWindowRunning(endpoint_));
}

// The manager drawn on request (the documentation's and the demo's picture): the window is
// written as a PNG, and the manager then ends by itself with 0, its parts taken down in order.
TEST_F(ManagerProcessTest, PictureRequestWritesTheWindowAndEnds) {
  const fs::path picture = dir_ / "manager.png";
  setenv("CORVANE_MANAGER_PICTURE", picture.c_str(), 1);
  const int manager = Start("");
  unsetenv("CORVANE_MANAGER_PICTURE");
  int code = -1;
  ASSERT_TRUE(WaitFor([&] { return Ended(manager, &code); }, std::chrono::seconds(90)))
      << testing::ReadLogFiles(dir_.path());
  EXPECT_EQ(code, 0) << testing::ReadLogFiles(dir_.path());
  EXPECT_EQ(ReadFile(picture).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_FALSE(ManagerWindowRunning(endpoint_));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(dir_ / "dump") || fs::is_empty(dir_ / "dump", ec));
}

}  // namespace
}  // namespace corvane
