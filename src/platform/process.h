// Starting programs the way the Windows build did, without a shell.
//
// A command line is one Windows-style string ("\"C:\\Tools\\fix.exe\" /q x"). It is split into
// argv by the rules of CommandLineToArgvW and the program is run with execvp, so no shell ever
// sees it: ";", "|", "$(...)" or "&&" are plain characters of an argument.
//
// Splitting rules (space and tab separate arguments outside quotes):
//
//   command line              argv
//   ------------------------  ---------------------------
//   a b   c                   [a] [b] [c]
//   "C:\Program Files\x" y    [C:\Program Files\x] [y]    first argument: up to the next
//   "a\"b" c                  [a\] [b c]                  quote, backslashes taken as they are
//   p "a b" c                 [p] [a b] [c]
//   p a\\b                    [p] [a\\b]                  backslashes not before a quote stay
//   p a\"b                    [p] [a"b]                   2n+1 backslashes + quote: n and a quote
//   p a\\"b c"                [p] [a\b c]                 2n backslashes + quote: n, quote toggles
//   p "a""b"                  [p] [a"b]                   three quotes in a row give one quote
//   p ""                      [p] []                      an empty quoted argument is kept
//   p a"b c"d                 [p] [ab cd]                 quotes may start inside an argument
//
// Every descriptor the program opens is close-on-exec; a started program in addition gets only
// its standard descriptors (everything else is closed in the child), a clean signal mask and
// default signal dispositions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Splits a Windows command line into its arguments (table above). An empty or blank line gives
// no arguments.
std::vector<std::string> SplitCommandLine(std::string_view command_line);

// Command lines of this many UTF-16 units or more are refused by RunProcess, never cut.
inline constexpr size_t kRunProcessMaxCommandLine = 512;

// The user a started program runs as: supplementary groups, then group, then user are set in
// the child before it enters its folder. Changing them needs root.
struct SpawnCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// How a program runs.
struct SpawnOptions {
  std::string working_folder;     // empty: the program's folder
  bool wait = false;              // wait until the program ends
  bool show = false;              // false: stdin, stdout and stderr on /dev/null
  bool detach = false;            // new session, not a child of this process (never with wait)
  bool orphan = false;            // not a child of this process (adopted by init; never with wait)
  bool pump = false;              // with wait: run the installed pump between waits of 100 ms
  std::string* output = nullptr;  // with wait: stdout (and stderr) collected here, at most 1 MiB
  int stdout_fd = -1;             // >= 0: the program's stdout (the caller keeps and closes it)
  int stderr_fd = -1;             // >= 0: the program's stderr
  const SpawnCredentials* credentials = nullptr;          // null: as this process
  const std::vector<std::string>* environment = nullptr;  // "NAME=value"; null: this process's
  // With wait: above 0, how long the program may run (its output collection included); one
  // still running then is killed (SIGKILL) and reaped, and the result says so. 0: no limit.
  std::chrono::milliseconds wait_limit{0};
};

// Result of SpawnArgv.
struct SpawnResult {
  bool started = false;  // the program was found and exec'd
  int pid = -1;          // its process id (the detached program's id too)
  int exit_code = -1;    // with wait: the exit status, or 128 + signal when a signal ended it
  // With wait_limit: the program was still running at the limit and was killed.
  bool timed_out = false;
};

// Runs argv[0] (searched in PATH when it has no slash) with the arguments. On failure the
// thread's last error holds the errno of the failed step.
SpawnResult SpawnArgv(const std::vector<std::string>& argv, const SpawnOptions& options);

// The process-start helper of the program.
//   command_line    Windows command line, split as above; shorter than kRunProcessMaxCommandLine
//   working_folder  nullptr: the program's folder
//   wait            wait for the program to end; with `pump` the wait returns to the installed
//                   pump (SetRunProcessPump) at least every 100 ms so a GUI thread stays alive
//   show            false: no terminal, stdio on /dev/null
//   desktop         Windows desktop name; there are none here, so any name fails (result 0)
// Returns 1 when the process was created, 0 otherwise (last error set). `exit_code`, when given
// and waited, receives the exit status. A program not waited for is handed to init, so that it
// never stays behind as a zombie.
int RunProcess(const std::string& command_line, const char* working_folder, bool wait, bool show,
               const char* desktop = nullptr, bool pump = false, int* exit_code = nullptr);

// Work RunProcess does between its waits with `pump` (the GUI's event processing). nullptr
// removes it.
void SetRunProcessPump(void (*pump)());

}  // namespace corvane
