// The processes of the host, each with the full path of its executable, and ending one.
//
// The path is the target of /proc/<pid>/exe: absolute, with symbolic links resolved, and
// without the " (deleted)" mark the kernel adds once the file was removed or replaced.
// Processes whose executable cannot be read (other users' processes without the right to
// look, kernel threads, zombies) are not listed.
#pragma once

#include <filesystem>
#include <vector>

namespace corvane {

struct ProcessEntry {
  int pid = 0;
  std::filesystem::path executable;
};

// Every readable process, in ascending pid order.
std::vector<ProcessEntry> ListProcesses();

// True while a listed process runs from exactly `executable`.
bool ProcessRunningFrom(const std::filesystem::path& executable);

// True when `executable` lies strictly below the folder `root` (both absolute, compared
// component by component, so "/srv/games2/x" is not below "/srv/games").
bool IsBelowFolder(const std::filesystem::path& executable, const std::filesystem::path& root);

// Ends the process at once (SIGKILL: the Windows exit code it was given has no counterpart).
// True when the signal was sent.
bool TerminateProcessById(int pid);

}  // namespace corvane
