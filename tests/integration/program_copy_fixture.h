// Shared fixture of the black-box tests: a copy of the built program in a temporary folder,
// set to the built-in service supervisor with its autostart entry kept in that folder. The test
// process makes itself subreaper, so a service started detached comes back to it and its exit
// status can be read.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "platform/process.h"
#include "support/log_reader.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace corvane::testing {

class ProgramCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "CORVANE_BIN_DIR is set by CTest";
    std::filesystem::copy_file(std::filesystem::path(bin) / "CorvaneServer", exe_);
    // The game server loads its engine from the program folder.
    std::filesystem::copy_file(std::filesystem::path(bin) / "libLumoraBt.so",
                               dir_ / "libLumoraBt.so");
    // The game server's LAN ports and the engine's ports are picked free, so that copies run
    // beside each other and beside a real installation.
    for (const char* key : {"ClientPort", "TrackerPort", "ProxyPort"}) {
      WritePrivateProfileString("GameServer", key, std::string("0"), dir_ / "CorvaneServer.ini");
    }
    WritePrivateProfileString("Config", "Port", std::string("0"), dir_ / "ZizaViraze.ini");
    // The built-in supervisor, whatever runs this machine.
    WritePrivateProfileString("Service", "Manager", std::string("supervisor"),
                              dir_ / "CorvaneServer.ini");
    // The manager's autostart entry stays in the test folder.
    WritePrivateProfileString("Service", "AutostartFolder", (dir_ / "autostart").string(),
                              dir_ / "CorvaneServer.ini");
    // Control ports of its own, so that the copy never meets a service installed on this
    // machine (or another test's copy) on the usual 8001-8020.
    const int first = FreeLoopbackPortBlock(kControlPorts);
    ASSERT_GT(first, 0) << "no free block of loopback ports";
    WritePrivateProfileString("Control", "FirstPort", std::to_string(first),
                              dir_ / "CorvaneServer.ini");
    WritePrivateProfileString("Control", "PortCount", std::to_string(kControlPorts),
                              dir_ / "CorvaneServer.ini");
    unsetenv("NOTIFY_SOCKET");
    // The copies run as on a server without a desktop: "-install" does not go on into the
    // manager window.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // Ends whatever still runs the copy and reaps every child.
  void KillRunningCopies() {
    for (int pid : RunningCopies()) kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Runs the copy with one switch and returns its exit code; its output is kept in output_.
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
    for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      std::filesystem::path target = std::filesystem::read_symlink(e.path() / "exe", link_ec);
      if (!link_ec && target == std::filesystem::canonical(exe_)) pids.push_back(std::stoi(name));
    }
    return pids;
  }

  // Everything the daily log files of the copy hold so far.
  std::string Log() { return ReadLogFiles(dir_.path()); }

  static constexpr int kControlPorts = 4;
  TempDir dir_;
  std::filesystem::path exe_ = dir_ / "CorvaneServer";
  std::string output_;
};

}  // namespace corvane::testing
