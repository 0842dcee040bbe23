// Crash handling end to end: a copy of a program that crashes on purpose (crash_target.cc) runs
// in a temporary program folder; its dump child writes the report there.
#include "maintenance/crash_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "maintenance/crash_report.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

// The spawned copy inherits this process's environment through environ.
extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ReadLogFiles;
using testing::TempDir;

// The folder of the built test programs: CORVANE_BIN_DIR wins when it is set, else the path fixed
// at build time in CORVANE_TEST_BIN_DIR.
fs::path BinFolder() {
  const char* dir = getenv("CORVANE_BIN_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(CORVANE_TEST_BIN_DIR);
}

// exit_code stays -1 when the program cannot be started, since RunProgram then returns before
// waiting.
struct RunResult {
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string output;
};

// Runs `program args…`, hands each stdout line to `on_line` (which may signal the process) and
// waits for the end.
RunResult RunProgram(const fs::path& program, const std::vector<std::string>& args,
                     const std::function<void(pid_t, const std::string&)>& on_line = nullptr) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the spawned program; the dup2 action gives it a copy on
  // descriptor 1 without that flag, so only its stdout survives exec.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // argv[0] is the program path, then the caller's args; the char pointers point into `all`, which
  // must stay alive until posix_spawn returns.
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The write end must be closed here, or read never returns 0: end of file comes only once every
  // holder of the write end, the child and anything that inherited its stdout, has closed it.
  close(out[1]);
  RunResult result;
  // On a failed spawn the result keeps exit_code -1 and empty output.
  if (rc != 0) {
    close(out[0]);
    ADD_FAILURE() << "cannot start " << program;
    return result;
  }
  std::string pending;
  char buffer[4096];
  for (;;) {
    // Reads until end of file and retries reads cut short by a signal; any other read error ends
    // the loop like end of file.
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
    pending.append(buffer, static_cast<size_t>(n));
    // Each complete line goes to on_line without its newline, and `pending` keeps the unfinished
    // tail. Example: chunks "rea" and then "dy\nx" give one call with "ready" and leave "x". A
    // last line with no newline reaches only output.
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      // on_line gets the pid so it can signal the child that is still running.
      if (on_line) on_line(pid, pending.substr(0, eol));
      pending.erase(0, eol + 1);
    }
  }
  close(out[0]);
  int status = 0;
  // The child is reaped only after its stdout has closed; waits interrupted by a signal are
  // retried.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal maps to 128 plus its number, e.g. SIGSEGV (11) gives 139. The crash tests'
  // expected 1 therefore means the process exited with status 1 and was not ended by the signal.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A missing dump folder sets ec and gives an empty list instead of throwing.
std::vector<fs::path> DumpFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder / "dump", ec))
    files.push_back(entry.path());
  return files;
}

// Processes whose executable is `program` (the copy under test), this one excluded.
int ProcessesRunning(const fs::path& program) {
  int count = 0;
  // If /proc cannot be opened, the loop runs zero times and the count is 0.
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    // Only entries that start with a digit are process ids.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::error_code ec;
    // The exe link of a process that is already gone, or that belongs to another user, cannot be
    // read; ec skips such a process instead of throwing.
    fs::path exe = fs::read_symlink(fs::path("/proc") / entry->d_name / "exe", ec);
    // The test program's own exe is a different path, so it never counts.
    if (!ec && exe == program) ++count;
  }
  if (proc != nullptr) closedir(proc);
  return count;
}

// The lines of the report's section for the crashed thread.
std::string CrashedThreadSection(const std::string& report) {
  std::smatch match;
  // The header must follow a newline, so it matches only as a line of its own; a header at the
  // very start of the report is not found.
  static const std::regex kHeader("\nThread [0-9]+ \\(crashed\\)\n");
  if (!std::regex_search(report, match, kHeader)) return "";
  // +1 starts the section at the header line, past its leading newline.
  const size_t start = static_cast<size_t>(match.position(0)) + 1;
  // The section ends at the first blank line, or at the end if there is none. Example: "x\nThread
  // 7 (crashed)\nf1\n\nThread 8" gives "Thread 7 (crashed)\nf1".
  const size_t end = report.find("\n\n", start);
  return report.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class CrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from a fresh copy in its own temporary folder, so dump/ and Log/ hold only
    // its own runs' output; ProcessesRunning matches this copy's path.
    program_ = dir_ / "CorvaneServer";
    fs::copy_file(BinFolder() / "maintenance-crash-target", program_);
  }

  TempDir dir_;
  fs::path program_;
};

struct CrashCase {
  const char* mode;
  const char* fault;     // start of the report's fault line
  const char* function;  // must appear in the crashed thread's backtrace
  const char* detail;    // in the report, or empty
};

TEST_F(CrashHandlerTest, EachKindOfCrashLeavesOneReportAndExitCodeOne) {
  const CrashCase cases[] = {
    {"null-write", "Fault: SIGSEGV (code 1) at address 0x0", "CrashByNullWrite", ""},
    {"abort", "Fault: SIGABRT (code -6), pc 0x", "CrashByAbort", ""},
    {"throw", "Fault: terminate", "CrashByThrow",
     "Detail: std::runtime_error: nobody catches this"},
    {"overflow", "Fault: SIGSEGV (code ", "CrashByOverflow", ""},
    {"pure-virtual", "Fault: terminate", "CrashByPureVirtualCall", "Detail: no active exception"},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // reported by the sanitizer
    {"oom", "Fault: out of memory", "CrashByOutOfMemory", ""},
#endif
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clearing dump/ and Log/ keeps each case's count and log search to its own run.
    fs::remove_all(dir_ / "dump");
    fs::remove_all(dir_ / "Log");
    RunResult run = RunProgram(program_, {c.mode});
    EXPECT_EQ(run.exit_code, 1);
    // No process of the copy may be left once the run has ended.
    EXPECT_EQ(ProcessesRunning(program_), 0);

    std::vector<fs::path> dumps = DumpFiles(dir_.path());
    // ASSERT ends the whole test on any count other than one, so the later cases are skipped.
    ASSERT_EQ(dumps.size(), 1u);
    // Names look like 2026-01-02-03-04-05-07-09.dmp: six date and time fields, then a number of
    // two or three digits and one of two, as DumpFilePath builds them below.
    EXPECT_TRUE(std::regex_match(dumps[0].filename().string(),
                                 std::regex(R"(\d{4}(-\d{2}){5}-\d{2,3}-\d{2}\.dmp)")))
        << dumps[0];
    const std::string report = ReadFile(dumps[0]);
    EXPECT_NE(report.find(c.fault), std::string::npos) << report;
    // The function is looked for only in the crashed thread's section. If no crashed header is
    // found, the section is empty and the check fails.
    EXPECT_NE(CrashedThreadSection(report).find(c.function), std::string::npos) << report;
    // An empty detail means the case checks no detail line.
    if (*c.detail != '\0') {
      EXPECT_NE(report.find(c.detail), std::string::npos) << report;
    }
    // Every thread is there: the main thread and the pool's ten.
    std::regex thread_header("\nThread [0-9]+");
    auto threads = std::distance(std::sregex_iterator(report.begin(), report.end(), thread_header),
                                 std::sregex_iterator());
    // At least 11 headers, so extra threads are allowed beyond the main one and the pool's.
    EXPECT_GE(threads, 11) << report;
    EXPECT_NE(report.find("\nModules\n"), std::string::npos);
    // The crash path must also leave kCheckDumpFileLog in the log files under the folder.
    EXPECT_NE(ReadLogFiles(dir_.path()).find(kCheckDumpFileLog), std::string::npos);
  }
}

TEST_F(CrashHandlerTest, TwoThreadsCrashingAtOnceLeaveOneReport) {
  // Mode two makes two workers fault at once; only one report may come of it, and its crashed
  // thread must show the null write.
  RunResult run = RunProgram(program_, {"two"});
  EXPECT_EQ(run.exit_code, 1);
  std::vector<fs::path> dumps = DumpFiles(dir_.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(CrashedThreadSection(ReadFile(dumps[0])).find("CrashByNullWrite"), std::string::npos);
  EXPECT_EQ(ProcessesRunning(program_), 0);
}

// A library that puts its own handler in place after ours keeps its guarded sections working,
// and a crash elsewhere still leaves a report.
TEST_F(CrashHandlerTest, HandlersTakenByALibraryComeBackAndAskItFirst) {
  RunResult run = RunProgram(program_, {"foreign"});
  EXPECT_EQ(run.exit_code, 1);
  // The three lines must be adjacent and in this order: the library's handler served the first
  // guarded fault, the crash handlers came back, and the guarded section still worked on the
  // second fault.
  EXPECT_NE(run.output.find("guarded 1\nreclaimed\nguarded 2\n"), std::string::npos) << run.output;
  std::vector<fs::path> dumps = DumpFiles(dir_.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(CrashedThreadSection(ReadFile(dumps[0])).find("CrashByNullWrite"), std::string::npos);
  EXPECT_EQ(ProcessesRunning(program_), 0);
}

TEST_F(CrashHandlerTest, StopSignalsAreTheStopPathNotACrash) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    RunResult run =
        RunProgram(program_, {"stop", "20"}, [signo](pid_t pid, const std::string& line) {
          // The signal is sent only after "ready", which the copy prints once it has blocked
          // SIGTERM and SIGINT for sigwait.
          if (line == "ready") kill(pid, signo);
        });
    // Exit 0, no dump and no dump log line show that the signal took the stop path.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(DumpFiles(dir_.path()).empty());
    EXPECT_EQ(ReadLogFiles(dir_.path()).find(kCheckDumpFileLog), std::string::npos);
  }
}

TEST_F(CrashHandlerTest, DumpChildWithBadArgumentsWritesItsErrorIntoTheReport) {
  const std::string not_ours = std::to_string(getpid());  // a test program, not the copy
  // Cases: -DUMP in capitals, numbers that do not parse, a bare -dump, a negative pid, and this
  // test program's own pid, which is alive but is not a copy.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-dump", "-p", "0", "-e", "0", "-t", "0"}, "Error: process 0: no such process"},
      {{"-DUMP", "-p", "0", "-e", "0", "-t", "0"}, "Error: process 0: no such process"},
      {{"-dump", "-p", "x1", "-e", "zz", "-t", "?"}, "Error: the arguments are not"},
      {{"-dump"}, "Error: the arguments are not"},
      {{"-dump", "-p", "-5", "-e", "0", "-t", "0"}, "Error: process -5: no such process"},
      {{"-dump", "-p", not_ours, "-e", "0x1000", "-t", not_ours},
       "is not an instance of this program"},
  };
  for (const Case& c : cases) {
    // Labels the trace with the switch and, when present, the -p value.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    fs::remove_all(dir_ / "dump");
    fs::remove_all(dir_ / "Log");
    RunResult run = RunProgram(program_, c.args);
    EXPECT_EQ(run.exit_code, 1);
    std::vector<fs::path> dumps = DumpFiles(dir_.path());
    ASSERT_EQ(dumps.size(), 1u);
    const std::string report = ReadFile(dumps[0]);
    EXPECT_NE(report.find(c.error), std::string::npos) << report;
    // An error report holds no thread sections.
    EXPECT_EQ(report.find("\nThread "), std::string::npos);
    EXPECT_NE(ReadLogFiles(dir_.path()).find(kCheckDumpFileLog), std::string::npos);
    // Nothing but the report and the log was written.
    std::vector<std::string> names;
    // After sorting, the folder must hold only the copy, Log and dump, so the dump child created
    // nothing else.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"CorvaneServer", "Log", "dump"}));
  }
}

// The address is hex with or without 0x and in either case, so 7F00AA equals 0x7f00aa. -Dump is
// accepted. Trailing junk, a bare 0x, options out of -p -e -t order, a missing value and -dumpx
// are all invalid, with every field left 0.
TEST(DumpArgumentsTest, ParsesTheDumpCommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool valid;
    long pid;
    uintptr_t address;
    long tid;
  } cases[] = {
      {{"-dump", "-p", "123", "-e", "0x7f00aa", "-t", "124"}, true, 123, 0x7f00aa, 124},
      {{"-dump", "-p", "123", "-e", "7F00AA", "-t", "124"}, true, 123, 0x7f00aa, 124},
      {{"-Dump", "-p", "0", "-e", "0", "-t", "0"}, true, 0, 0, 0},
      {{"-dump", "-p", "12x", "-e", "0", "-t", "0"}, false, 0, 0, 0},
      {{"-dump", "-p", "1", "-e", "0x", "-t", "0"}, false, 0, 0, 0},
      {{"-dump", "-t", "1", "-e", "0", "-p", "0"}, false, 0, 0, 0},
      {{"-dump", "-p", "1", "-e", "0", "-t"}, false, 0, 0, 0},
      {{"-dumpx", "-p", "1", "-e", "0", "-t", "2"}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    DumpArguments parsed = ParseDumpArguments(c.args);
    // Labels a failure with the third argument.
    EXPECT_EQ(parsed.valid, c.valid) << c.args[2];
    EXPECT_EQ(parsed.pid, c.pid);
    EXPECT_EQ(parsed.record_address, c.address);
    EXPECT_EQ(parsed.tid, c.tid);
  }
}

TEST(DumpArgumentsTest, FileNameFollowsThePattern) {
  // tm_year counts from 1900 and tm_mon from 0, so this is 2026-01-02 03:04:05.
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 2;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 5;
  // Both trailing numbers are padded to two digits, 7 to 07 and 9 to 09, while 123 keeps its
  // three.
  EXPECT_EQ(DumpFilePath("d", when, 7, 9), fs::path("d/2026-01-02-03-04-05-07-09.dmp"));
  EXPECT_EQ(DumpFilePath("d", when, 123, 99), fs::path("d/2026-01-02-03-04-05-123-99.dmp"));
}

TEST(DumpCommandLineTest, MatchesFiveCharactersWithoutRegardToCase) {
  // Only argv[1] is checked, against -dump in any case over five characters. So -dumpster passes
  // here, while ParseDumpArguments rejects -dumpx; with argc 1 there is nothing to match.
  const char* dump[] = {"p", "-DuMp"};
  const char* longer[] = {"p", "-dumpster"};
  const char* other[] = {"p", "-service"};
  const char* none[] = {"p"};
  EXPECT_TRUE(IsDumpCommandLine(2, dump));
  EXPECT_TRUE(IsDumpCommandLine(2, longer));
  EXPECT_FALSE(IsDumpCommandLine(2, other));
  EXPECT_FALSE(IsDumpCommandLine(1, none));
}

}  // namespace
}  // namespace corvane
