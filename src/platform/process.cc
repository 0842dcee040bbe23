#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "platform/last_error.h"
#include "platform/program_folder.h"
#include "platform/utf16.h"

namespace corvane {
namespace {

constexpr size_t kMaxCapturedOutput = 1 << 20;

std::atomic<void (*)()> g_pump{nullptr};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Child side between fork and exec: only async-signal-safe calls. Reports errno on `err_fd`
// (close-on-exec, so a successful exec closes it without a word) and ends.
[[noreturn]] void ExecChild(char* const* argv, char* const* envp, const SpawnCredentials* user,
                            const char* folder, bool quiet, int out_fd, int err_fd,
                            int redirect_out, int redirect_err) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  if (quiet || out_fd >= 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(out_fd >= 0 ? out_fd : null_fd, 1);
      dup2(out_fd >= 0 ? out_fd : null_fd, 2);
    }
  }
  if (redirect_out >= 0) dup2(redirect_out, 1);
  if (redirect_err >= 0) dup2(redirect_err, 2);
  // Keep err_fd across the sweep: move it to 3, which the sweep below leaves for last.
  if (err_fd != 3) {
    dup2(err_fd, 3);
    err_fd = 3;
  }
  fcntl(err_fd, F_SETFD, FD_CLOEXEC);
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
#endif
  {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 4; fd < max; ++fd) close(fd);
  }
  int err = 0;
  // Groups before the group and the group before the user: each step needs the rights the next
  // one gives up.
  if (user != nullptr && (setgroups(user->groups.size(), user->groups.data()) != 0 ||
                          setgid(user->gid) != 0 || setuid(user->uid) != 0)) {
    err = errno;
  } else if (folder != nullptr && chdir(folder) != 0) {
    err = errno;
  } else {
    if (envp != nullptr) {
      execvpe(argv[0], argv, envp);
    } else {
      execvp(argv[0], argv);
    }
    err = errno;
  }
  ssize_t n = write(err_fd, &err, sizeof err);
  (void)n;
  _exit(127);
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll: -1 (no end) without one, at most `slice`.
int PollMillis(const std::optional<Clock::time_point>& deadline, int slice) {
  if (!deadline) return slice;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  const int capped = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
  return slice < 0 || capped < slice ? capped : slice;
}

bool Passed(const std::optional<Clock::time_point>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

// Waits until `program` ends, leaving it to be reaped; runs `pump` (when given) between waits
// of 100 ms. False when `deadline` passed first.
bool WaitEnded(pid_t program, void (*pump)(), const std::optional<Clock::time_point>& deadline) {
  const int slice = pump != nullptr ? 100 : -1;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
  bool ended = false;
  for (;;) {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const int r = poll(&p, 1, PollMillis(deadline, slice));
      if (r > 0 || (r < 0 && errno != EINTR)) {
        ended = true;
        break;
      }
    } else {
      // Without pidfds: look whether it ended.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        ended = true;
        break;
      }
      const int wait = PollMillis(deadline, 100);
      usleep(static_cast<useconds_t>(wait < 0 ? 100 : wait) * 1000);
    }
    if (Passed(deadline)) break;
    if (pump != nullptr) pump();
  }
  if (pidfd >= 0) close(pidfd);
  return ended;
}

// Reads the errno the child reported; 0 when exec succeeded (the pipe closed empty).
int ReadChildError(int fd) {
  int err = 0;
  ssize_t n;
  do {
    n = read(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i == n) return args;

  // The program name: up to the next quote when quoted, else up to the next blank; no escapes.
  std::string first;
  if (line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') first += line[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !IsBlank(line[i])) first += line[i++];
  }
  args.push_back(std::move(first));
  while (i < n && IsBlank(line[i])) ++i;
  if (i == n) return args;

  std::string cur;
  int quotes = 0;          // 0 outside quotes, 1 inside
  size_t backslashes = 0;  // run of backslashes just copied into cur
  while (i < n) {
    char c = line[i];
    if (IsBlank(c) && quotes == 0) {
      args.push_back(std::move(cur));
      cur.clear();
      while (i < n && IsBlank(line[i])) ++i;
      backslashes = 0;
      if (i == n) return args;
      continue;
    }
    if (c == '\\') {
      cur += c;
      ++backslashes;
      ++i;
    } else if (c == '"') {
      if (backslashes % 2 == 0) {
        cur.resize(cur.size() - backslashes / 2);
        ++quotes;
      } else {
        cur.resize(cur.size() - backslashes / 2 - 1);
        cur += '"';
      }
      backslashes = 0;
      ++i;
      // Further quotes in a row: every third one (counting the opening) is a literal quote.
      while (i < n && line[i] == '"') {
        if (++quotes == 3) {
          cur += '"';
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
    } else {
      cur += c;
      backslashes = 0;
      ++i;
    }
  }
  args.push_back(std::move(cur));
  return args;
}

SpawnResult SpawnArgv(const std::vector<std::string>& argv, const SpawnOptions& options) {
  SpawnResult result;
  if (argv.empty() || argv[0].empty()) {
    SetLastSystemError(ENOENT);
    return result;
  }
  // Everything the child needs is prepared before fork: it may not allocate.
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  if (options.environment != nullptr) {
    cenv.reserve(options.environment->size() + 1);
    for (const auto& e : *options.environment) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
  }
  const std::string folder =
      options.working_folder.empty() ? ProgramFolder().string() : options.working_folder;
  const bool capture = options.wait && options.output != nullptr;

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    SetLastSystemError(errno);
    return result;
  }
  int out_pipe[2] = {-1, -1};
  if (capture && pipe2(out_pipe, O_CLOEXEC) != 0) {
    SetLastSystemError(errno);
    close(err_pipe[0]);
    close(err_pipe[1]);
    return result;
  }
  // A program that is not to be our child (detached or orphaned) is started by an intermediate
  // child, which reports its pid through this pipe and ends at once.
  const bool orphan = (options.detach || options.orphan) && !options.wait;
  int pid_pipe[2] = {-1, -1};
  if (orphan && pipe2(pid_pipe, O_CLOEXEC) != 0) {
    SetLastSystemError(errno);
    close(err_pipe[0]);
    close(err_pipe[1]);
    return result;
  }

  pid_t pid = fork();
  if (pid < 0) {
    SetLastSystemError(errno);
    for (int fd : {err_pipe[0], err_pipe[1], out_pipe[0], out_pipe[1], pid_pipe[0], pid_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
    return result;
  }
  if (pid == 0) {
    if (orphan) {
      // Intermediate child: (for a detached program a new session, then) the program as its
      // own child, which init (or the nearest subreaper) adopts when this one ends at once.
      if (options.detach) setsid();
      pid_t grandchild = fork();
      if (grandchild != 0) {
        ssize_t w = write(pid_pipe[1], &grandchild, sizeof grandchild);
        (void)w;
        _exit(grandchild < 0 ? 1 : 0);
      }
    }
    ExecChild(cargv.data(), options.environment != nullptr ? cenv.data() : nullptr,
              options.credentials, folder.c_str(), !options.show, capture ? out_pipe[1] : -1,
              err_pipe[1], options.stdout_fd, options.stderr_fd);
  }

  close(err_pipe[1]);
  if (capture) close(out_pipe[1]);
  pid_t program = pid;
  if (orphan) {
    close(pid_pipe[1]);
    pid_t grandchild = -1;
    ssize_t r;
    do {
      r = read(pid_pipe[0], &grandchild, sizeof grandchild);
    } while (r < 0 && errno == EINTR);
    close(pid_pipe[0]);
    WaitExit(pid);
    program = r == static_cast<ssize_t>(sizeof grandchild) ? grandchild : -1;
  }

  std::optional<Clock::time_point> deadline;
  if (options.wait && options.wait_limit.count() > 0) deadline = Clock::now() + options.wait_limit;
  bool timed_out = false;

  // The capture is drained before the error pipe is read: a program that writes much before
  // it ends would otherwise block on a full pipe while we wait for exec to be reported.
  if (capture) {
    char buf[4096];
    for (;;) {
      if (deadline) {
        pollfd p{out_pipe[0], POLLIN, 0};
        const int ready = poll(&p, 1, PollMillis(deadline, -1));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
          timed_out = true;
          break;
        }
      }
      ssize_t r = read(out_pipe[0], buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      if (options.output->size() < kMaxCapturedOutput) {
        options.output->append(buf, std::min<size_t>(static_cast<size_t>(r),
                                                     kMaxCapturedOutput - options.output->size()));
      }
    }
    close(out_pipe[0]);
  }
  const int child_err = ReadChildError(err_pipe[0]);
  close(err_pipe[0]);
  if (program < 0) {
    SetLastSystemError(EAGAIN);
    return result;
  }
  if (child_err != 0) {
    // The failed child has ended with 127; collect it (an orphaned one belongs to init).
    if (!orphan) WaitExit(program);
    SetLastSystemError(child_err);
    return result;
  }
  result.started = true;
  result.pid = program;
  if (options.wait) {
    void (*pump)() = options.pump ? g_pump.load() : nullptr;
    // With the pump, control returns to it between short waits so the calling GUI thread
    // stays alive.
    if (!timed_out && (pump != nullptr || deadline) && !WaitEnded(program, pump, deadline)) {
      timed_out = true;
    }
    if (timed_out) kill(program, SIGKILL);
    result.timed_out = timed_out;
    result.exit_code = WaitExit(program);
  }
  return result;
}

int RunProcess(const std::string& command_line, const char* working_folder, bool wait, bool show,
               const char* desktop, bool pump, int* exit_code) {
  if (desktop != nullptr) {
    SetLastSystemError(ENOTSUP);
    return 0;
  }
  if (Utf16Units(command_line) >= kRunProcessMaxCommandLine) {
    SetLastSystemError(E2BIG);
    return 0;
  }
  std::vector<std::string> argv = SplitCommandLine(command_line);
  SpawnOptions options;
  if (working_folder != nullptr) options.working_folder = working_folder;
  options.wait = wait;
  options.show = show;
  // A program nobody waits for must not stay behind as a zombie of a long-running service.
  options.orphan = !wait;
  options.pump = pump;
  SpawnResult r = SpawnArgv(argv, options);
  if (!r.started) return 0;
  if (exit_code != nullptr) *exit_code = r.exit_code;
  return 1;
}

void SetRunProcessPump(void (*pump)()) { g_pump.store(pump); }

}  // namespace corvane
