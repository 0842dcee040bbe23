// The program itself (a copy of the built CorvaneServer in a temporary folder): its process
// entry installs the crash handlers, a crashing service leaves its report, and the dump switch
// is served by the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "integration/program_copy_fixture.h"
#include "maintenance/crash_handler.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class ProgramCrashTest : public testing::ProgramCopyTest {
 protected:
  void TearDown() override { KillRunningCopies(); }

  std::vector<fs::path> Dumps() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "dump", ec)) files.push_back(e.path());
    return files;
  }
  int ServicePid() {
    std::ifstream in(dir_ / "Data" / "CorvaneServer.pid");
    int pid = -1;
    in >> pid;
    return pid;
  }
  // The threads of `pid` other than its main thread.
  static std::vector<long> OtherThreads(int pid) {
    std::vector<long> tids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      long tid = std::stol(e.path().filename().string());
      if (tid != pid) tids.push_back(tid);
    }
    return tids;
  }
};

TEST_F(ProgramCrashTest, AFaultInAServiceThreadLeavesOneReportAndExitCodeOne) {
  ASSERT_EQ(RunProgram("-install"), 0) << output_;
  const int pid = ServicePid();
  ASSERT_GT(pid, 0);
  // The pool's ten threads are up once the control server listens.
  ASSERT_TRUE(testing::WaitFor([&] { return OtherThreads(pid).size() >= 10; }));
  const long victim = OtherThreads(pid).back();
  ASSERT_EQ(syscall(SYS_tgkill, pid, victim, SIGSEGV), 0);

  // The crashed service ends with exit code 1; its supervisor says so and starts it again.
  const std::string ended = "*** Error *** The service CorvaneServer (pid " + std::to_string(pid) +
                            ") ended with exit code 1; starting it again in 1 s";
  ASSERT_TRUE(testing::WaitFor([&] { return Log().find(ended) != std::string::npos; },
                               std::chrono::seconds(60)))
      << Log();
  std::vector<fs::path> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  const std::string report = testing::ReadFile(dumps[0]);
  EXPECT_NE(report.find("Fault: SIGSEGV (code -6), pc 0x"), std::string::npos) << report;
  EXPECT_NE(report.find("\nThread " + std::to_string(victim) + " (crashed)\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\nThread " + std::to_string(pid) + "\n"), std::string::npos);
  // The pool's threads are named by their functions.
  EXPECT_NE(report.find("corvane::CWorkerPool::RunThread"), std::string::npos) << report;
  EXPECT_NE(Log().find(kCheckDumpFileLog), std::string::npos);
  ASSERT_TRUE(testing::WaitFor([&] { return ServicePid() != pid && ServicePid() > 0; })) << Log();
  ASSERT_EQ(RunProgram("-uninstall"), 0) << output_;
  EXPECT_TRUE(testing::WaitFor([&] { return RunningCopies().empty(); }));
}

TEST_F(ProgramCrashTest, DumpSwitchWithZerosWritesItsErrorIntoTheReport) {
  SpawnOptions options;
  options.wait = true;
  options.working_folder = dir_.path().string();
  SpawnResult run = SpawnArgv({exe_.string(), "-dump", "-p", "0", "-e", "0", "-t", "0"}, options);
  EXPECT_EQ(run.exit_code, 1);
  std::vector<fs::path> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(std::regex_match(dumps[0].filename().string(),
                               std::regex(R"(\d{4}(-\d{2}){5}-\d{2,3}-\d{2}\.dmp)")));
  EXPECT_NE(testing::ReadFile(dumps[0]).find("Error: process 0: no such process"),
            std::string::npos);
  EXPECT_NE(Log().find(kCheckDumpFileLog), std::string::npos);
  // The dump child does nothing else: no start line, no service, no settings written.
  EXPECT_EQ(Log().find(" build "), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "Data"));
}

}  // namespace
}  // namespace corvane
