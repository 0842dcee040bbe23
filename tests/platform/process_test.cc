#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using Args = std::vector<std::string>;

struct SplitCase {
  const char* line;
  Args argv;
};

// The Windows rules, including the odd ones programs rely on when they pass paths.
const SplitCase kSplitCases[] = {
    {"", {}},
    {"   \t ", {}},
    {"prog", {"prog"}},
    {"a b   c", {"a", "b", "c"}},
    {"  lead\ttab  ", {"lead", "tab"}},
    {R"("C:\Program Files\x.exe" y)", {R"(C:\Program Files\x.exe)", "y"}},
    // The program name ends at the next quote; its backslashes are never escapes.
    {R"("a\"b" c)", {R"(a\)", "b c"}},
    {R"("a b"c d)", {"a b", "c", "d"}},
    {R"(C:\dir\p.exe x)", {R"(C:\dir\p.exe)", "x"}},
    {R"(p "a b" c)", {"p", "a b", "c"}},
    {R"(p a\\b)", {"p", R"(a\\b)"}},
    {R"(p a\"b)", {"p", R"(a"b)"}},
    {R"(p a\\\"b)", {"p", R"(a\"b)"}},
    {R"(p a\\"b c")", {"p", R"(a\b c)"}},
    {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
    {R"(p "a""b")", {"p", R"(a"b)"}},
    {R"(p """a""")", {"p", R"("a")"}},
    {R"(p "")", {"p", ""}},
    {R"(p "" x)", {"p", "", "x"}},
    {R"(p a"b c"d)", {"p", "ab cd"}},
    {R"(p "unterminated arg)", {"p", "unterminated arg"}},
    {R"(p trailing\)", {"p", R"(trailing\)"}},
    // Shell syntax is plain text.
    {"p a;b $(x) `y` |z &&w", {"p", "a;b", "$(x)", "`y`", "|z", "&&w"}},
};

TEST(SplitCommandLineTest, FollowsWindowsRules) {
  for (const auto& c : kSplitCases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.argv) << "line: " << c.line;
  }
}

// Runs argv and returns what it printed.
std::string Output(const Args& argv, int* exit_code = nullptr, std::string folder = {}) {
  std::string out;
  SpawnOptions options;
  options.wait = true;
  options.output = &out;
  options.working_folder = folder.empty() ? "/" : folder;
  SpawnResult r = SpawnArgv(argv, options);
  EXPECT_TRUE(r.started) << argv[0];
  if (exit_code) *exit_code = r.exit_code;
  return out;
}

TEST(RunProcessTest, RunsWithoutShellAndWaitsForTheExitCode) {
  testing::TempDir dir;
  const std::string marker = (dir / "ran").string();
  // Metacharacters reach the program as they are: a shell would have run "touch" here.
  int code = -1;
  ASSERT_EQ(
      RunProcess("/bin/echo \"x; touch " + marker + "\"", "/", true, false, nullptr, false, &code),
      1);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(std::filesystem::exists(marker));

  ASSERT_EQ(RunProcess("/bin/sh -c \"exit 7\"", "/", true, false, nullptr, false, &code), 1);
  EXPECT_EQ(code, 7);

  // The quoted argument arrives as one argument, quotes removed.
  EXPECT_EQ(Output(SplitCommandLine(R"(/usr/bin/printf "[%s]" "a b" c\"d)")), "[a b][c\"d]");
}

TEST(RunProcessTest, WorkingFolderDefaultsToTheGivenOne) {
  testing::TempDir dir;
  std::string out = Output({"/bin/pwd"}, nullptr, dir.path().string());
  EXPECT_EQ(out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProcessTest, FailuresReturnZero) {
  // A missing program is not "created".
  EXPECT_EQ(RunProcess("/nonexistent/program arg", "/", true, false), 0);
  EXPECT_EQ(GetLastErrorValue(), (LastError{ErrorSpace::kSystem, ENOENT}));
  EXPECT_EQ(RunProcess("", "/", false, false), 0);
  // A working folder that does not exist.
  EXPECT_EQ(RunProcess("/bin/true", "/nonexistent-folder", true, false), 0);
  // There are no desktops to start a program on.
  EXPECT_EQ(RunProcess("/bin/true", "/", true, false, "Default"), 0);
}

TEST(RunProcessTest, CommandLinesOf512UnitsAreRefusedNotCut) {
  testing::TempDir dir;
  const std::string base = "/bin/true ";
  int code = -1;
  EXPECT_EQ(RunProcess(base + std::string(511 - base.size(), 'a'), "/", true, false, nullptr, false,
                       &code),
            1);
  EXPECT_EQ(RunProcess(base + std::string(512 - base.size(), 'a'), "/", true, false), 0);
  EXPECT_EQ(GetLastErrorValue(), (LastError{ErrorSpace::kSystem, E2BIG}));
  // Units, not bytes: 255 two-byte characters are 255 units, one four-byte one counts 2.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xC3\xA9";  // é
  EXPECT_EQ(RunProcess(base + wide, "/", true, false), 1);
  std::string astral = base + std::string(510 - base.size(), 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(RunProcess(astral, "/", true, false), 0);
}

TEST(RunProcessTest, ChildGetsOnlyStandardDescriptorsAndACleanSignalState) {
  // A descriptor opened without close-on-exec (as a library might) still does not leak.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  signal(SIGPIPE, SIG_IGN);

  std::string fds = Output({"/bin/sh", "-c", "ls /proc/$$/fd"});
  // grep reads its own status: it is the program we started (a shell would block signals
  // of its own while it waits for its children).
  std::string status = Output({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, SIG_DFL);
  close(leaked);

  EXPECT_EQ(fds.find(std::to_string(leaked) + "\n"), std::string::npos) << fds;
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  // SIGPIPE (bit 13) must not stay ignored: pipelines in scripts rely on it.
  EXPECT_EQ(status.find("SigIgn:\t0000000000001000"), std::string::npos) << status;
}

TEST(RunProcessTest, HiddenProgramsHaveNoTerminal) {
  testing::TempDir dir;
  const auto out = dir / "fds";
  // Hidden: stdin, stdout and stderr are /dev/null.
  int code = -1;
  // In a pipeline the shell keeps its own descriptors, so $$ shows what it was given.
  ASSERT_EQ(RunProcess("/bin/sh -c \"readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | tee " +
                           out.string() + "\"",
                       "/", true, false, nullptr, false, &code),
            1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(testing::ReadFile(out), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(RunProcessTest, ProgramNotWaitedForLeavesNoZombie) {
  testing::TempDir dir;
  ASSERT_EQ(
      RunProcess("/bin/sh -c \"echo ran > " + (dir / "out").string() + "\"", "/", false, false), 1);
  // It runs on its own, and this process has no child left to reap.
  EXPECT_TRUE(testing::WaitFor([&] { return testing::ReadFile(dir / "out") == "ran\n"; }));
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

int g_pump_calls = 0;
void CountPump() { ++g_pump_calls; }

TEST(RunProcessTest, PumpRunsWhileWaiting) {
  SetRunProcessPump(&CountPump);
  g_pump_calls = 0;
  int code = -1;
  ASSERT_EQ(RunProcess("/bin/sleep 0.3", "/", true, false, nullptr, true, &code), 1);
  EXPECT_EQ(code, 0);
  EXPECT_GE(g_pump_calls, 1);
  // Without the pump flag the pump is left alone.
  g_pump_calls = 0;
  ASSERT_EQ(RunProcess("/bin/sleep 0.2", "/", true, false, nullptr, false), 1);
  EXPECT_EQ(g_pump_calls, 0);
  SetRunProcessPump(nullptr);
}

TEST(SpawnArgvTest, DetachedProgramIsNotOurChild) {
  testing::TempDir dir;
  SpawnOptions options;
  options.detach = true;
  options.working_folder = dir.path().string();
  SpawnResult r = SpawnArgv({"/bin/sh", "-c", "echo $$ > pid; exec sleep 30"}, options);
  ASSERT_TRUE(r.started);
  ASSERT_TRUE(testing::WaitFor([&] { return !testing::ReadFile(dir / "pid").empty(); }));
  EXPECT_EQ(std::stoi(testing::ReadFile(dir / "pid")), r.pid);
  // Not a child: waitpid refuses it, and it runs in a session of its own.
  EXPECT_EQ(waitpid(r.pid, nullptr, WNOHANG), -1);
  EXPECT_NE(getsid(r.pid), getsid(0));
  kill(r.pid, SIGKILL);
}

// A wait with a limit ends for a program that never does: it is killed and reaped, also while
// it keeps its output open or the pump runs. A program that ends in time keeps its exit code.
TEST(SpawnArgvTest, WaitLimitKillsAProgramThatNeverEnds) {
  SetRunProcessPump(&CountPump);
  struct Case {
    const char* name;
    const char* script;  // run by /bin/sh; writes its pid to ./pid
    int limit_ms;
    bool capture, pump, timed_out;
    int exit_code;
  } cases[] = {
      {"ends in time", "echo $$ > pid; echo hi; exit 3", 30000, true, false, false, 3},
      {"never ends", "echo $$ > pid; exec sleep 600", 300, false, false, true, 128 + SIGKILL},
      {"never ends, output open", "echo $$ > pid; echo hi; exec sleep 600", 300, true, false, true,
       128 + SIGKILL},
      {"never ends, with the pump", "echo $$ > pid; exec sleep 600", 300, false, true, true,
       128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string out;
    SpawnOptions options;
    options.wait = true;
    options.working_folder = dir.path().string();
    options.wait_limit = std::chrono::milliseconds(c.limit_ms);
    options.output = c.capture ? &out : nullptr;
    options.pump = c.pump;
    SpawnResult r = SpawnArgv({"/bin/sh", "-c", c.script}, options);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.capture) {
      EXPECT_EQ(out, "hi\n");
    }
    // Reaped: no such process is left.
    const pid_t pid = std::stoi(testing::ReadFile(dir / "pid"));
    EXPECT_EQ(kill(pid, 0), -1);
  }
  SetRunProcessPump(nullptr);
}

}  // namespace
}  // namespace corvane
