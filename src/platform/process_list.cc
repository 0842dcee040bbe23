/*
 * Scans /proc for all-digit entries, resolves each one's exe link to an absolute path and returns
 * the readable ones sorted by pid. ProcessRunningFrom and IsBelowFolder work on those paths, and
 * TerminateProcessById sends SIGKILL. ExecutableOf strips the kernel's deleted mark, so a replaced
 * binary still compares equal to its path on disk. Nothing is cached: each call rescans /proc.
 */
#include "platform/process_list.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ascii.h"

namespace corvane {

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// The executable of `pid`, empty when it cannot be read.
std::filesystem::path ExecutableOf(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink neither terminates nor reports truncation, so a result that fills all 4096 bytes is
  // treated as possibly cut off and rejected.
  std::string target(4096, '\0');
  const ssize_t n = readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
  target.resize(static_cast<size_t>(n));
  if (target.size() > kDeletedMark.size() &&
      std::string_view(target).substr(target.size() - kDeletedMark.size()) == kDeletedMark) {
    target.resize(target.size() - kDeletedMark.size());
  }
  // Only absolute targets are kept, which keeps the header's promise that every listed path is
  // absolute.
  if (target.empty() || target.front() != '/') return {};
  return target;
}

// A process id from a /proc entry name: digits only, in range.
int PidOf(const char* name) {
  int pid = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    // The bound is checked before each multiply, so pid stays at most 1,000,000,009 and never
    // overflows int. A non-digit name such as "self", or an empty name, gives 0 and is skipped.
    if (!IsAsciiDigit(*p) || pid > 100'000'000) return 0;
    pid = pid * 10 + (*p - '0');
  }
  return pid;
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> processes;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), &closedir);
  if (dir == nullptr) return processes;
  while (const dirent* entry = readdir(dir.get())) {
    const int pid = PidOf(entry->d_name);
    if (pid <= 0) continue;
    std::filesystem::path executable = ExecutableOf(pid);
    if (executable.empty()) continue;
    processes.push_back({pid, std::move(executable)});
  }
  // readdir gives no order, so the sort provides the ascending pid order the header promises.
  std::sort(processes.begin(), processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return processes;
}

bool ProcessRunningFrom(const std::filesystem::path& executable) {
  for (const ProcessEntry& process : ListProcesses()) {
    if (process.executable == executable) return true;
  }
  return false;
}

bool IsBelowFolder(const std::filesystem::path& executable, const std::filesystem::path& root) {
  if (!executable.is_absolute() || !root.is_absolute()) return false;
  auto e = executable.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // the trailing separator of "/srv/games/"
    if (e == executable.end() || *e != *r) return false;
    ++e;
  }
  // The loop skips empty root components, so "/srv/games/" behaves like "/srv/games". Traced with
  // root "/srv/games": "/srv/games/a" leaves e on "a" and returns true, while "/srv/games" itself
  // or "/srv/games/" leaves nothing or an empty component and returns false.
  return e != executable.end() && !e->empty();
}

bool TerminateProcessById(int pid) {
  // Pids of zero or below are refused because kill would then signal whole process groups, and the
  // own pid is refused so the caller never kills itself.
  if (pid <= 0 || pid == getpid()) return false;
  return kill(pid, SIGKILL) == 0;
}

}  // namespace corvane
