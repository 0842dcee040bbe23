// The command-tool switches against the installed service: a second process of the same
// program reaches the service over the loopback control channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "host/control_commands.h"
#include "host/service_control_client.h"
#include "integration/program_copy_fixture.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class ControlSwitchesTest : public testing::ProgramCopyTest {
 protected:
  void SetUp() override {
    ProgramCopyTest::SetUp();
    if (HasFatalFailure()) return;
    // This process watches the service as a manager would: its program path is the copy's,
    // so the service's greeting matches.
    SetProgramFolderForTesting(dir_.path());
    pool_.StartPool();
  }
  void TearDown() override {
    if (watcher_) watcher_->Stop();
    pool_.StopPool();
    if (installed_) RunProgram("-uninstall");
    KillRunningCopies();
  }

  size_t Count(const std::string& text) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Asks the service whether the game server runs (command 17): 1, 0, or -1 unreachable.
  int GameServerRunning() {
    if (!watcher_) {
      watcher_ = std::make_unique<CServiceControlClient>(pool_);
      watcher_->Start(nullptr);
    }
    if (!watcher_->Connected()) return -1;
    return static_cast<int>(watcher_->Request(kCmdServerRunning));
  }

  std::string StateFile() { return testing::ReadFile(dir_ / "Data" / "CorvaneServer.state"); }
  std::string ServicePid() {
    std::string pid = testing::ReadFile(dir_ / "Data" / "CorvaneServer.pid");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
  }

  bool installed_ = false;
  CWorkerPool pool_;
  std::unique_ptr<CServiceControlClient> watcher_;
};

TEST_F(ControlSwitchesTest, StopStartRestartAndUpdateReachTheRunningService) {
  ASSERT_EQ(RunProgram("-install"), 0) << output_;
  installed_ = true;
  // The service starts its game server from the control server once that listens.
  ASSERT_TRUE(testing::WaitFor([&] { return GameServerRunning() == 1; }, std::chrono::seconds(30)))
      << Log();
  EXPECT_EQ(Count(" Begin update\r\n"), 0u);  // the service's own start logs no such line

  ASSERT_EQ(RunProgram("-stop"), 0) << output_;
  std::string log = Log();
  const size_t stop_all = log.find(" Stop all updates\r\n");
  ASSERT_NE(stop_all, std::string::npos) << log;
  EXPECT_NE(log.find(" Stop services\r\n", stop_all), std::string::npos) << log;
  EXPECT_EQ(GameServerRunning(), 0);
  // The state file tells what the manager's buttons show: the process idles, nothing serves.
  EXPECT_EQ(StateFile(), ServicePid() + " STOPPED\n");

  ASSERT_EQ(RunProgram("-START"), 0) << output_;
  EXPECT_EQ(Count(" Begin update\r\n"), 1u) << Log();
  EXPECT_EQ(GameServerRunning(), 1);
  EXPECT_EQ(StateFile(), ServicePid() + " RUNNING\n");

  ASSERT_EQ(RunProgram("-restart"), 0) << output_;
  EXPECT_EQ(Count(" Stop all updates\r\n"), 2u) << Log();
  EXPECT_EQ(Count(" Begin update\r\n"), 2u) << Log();
  log = Log();
  EXPECT_LT(log.rfind(" Stop all updates\r\n"), log.rfind(" Begin update\r\n"));
  EXPECT_EQ(GameServerRunning(), 1);

  // -update sends the refresh command and leaves the server running; -start then does nothing.
  ASSERT_EQ(RunProgram("-update"), 0) << output_;
  ASSERT_EQ(RunProgram("-start"), 0) << output_;
  EXPECT_EQ(Count(" Begin update\r\n"), 2u) << Log();
  EXPECT_EQ(GameServerRunning(), 1);
}

TEST_F(ControlSwitchesTest, SwitchesEndNormallyWithoutAService) {
  for (const char* sw : {"-stop", "-start", "-restart", "-update"}) {
    SCOPED_TRACE(sw);
    EXPECT_EQ(RunProgram(sw), 0) << output_;
  }
  EXPECT_EQ(Count(" Begin update\r\n"), 0u);
  // The tool tried the ports of the copy's own INI, never the machine's usual 8001.
  const int first = GetPrivateProfileInt("Control", "FirstPort", 0, dir_ / "CorvaneServer.ini");
  ASSERT_GT(first, 0);
  EXPECT_NE(Log().find("try to connect to service control on port " + std::to_string(first)),
            std::string::npos);
  EXPECT_EQ(Log().find("try to connect to service control on port 8001\r\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane
