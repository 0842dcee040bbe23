#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;

TEST(ProcessListTest, BelowFolderComparesWholeComponents) {
  struct Case {
    const char* executable;
    const char* root;
    bool below;
  } cases[] = {
      {"/srv/games/Dota/dota.exe", "/srv/games", true},
      {"/srv/games/Dota/dota.exe", "/srv/games/", true},
      {"/srv/games/x", "/srv/games", true},
      {"/srv/games2/x", "/srv/games", false},  // a prefix of the text, not of the path
      {"/srv/games", "/srv/games", false},     // the root itself runs nothing
      {"/srv/game", "/srv/games", false},
      {"/usr/bin/sleep", "/srv/games", false},
      {"relative/x", "/srv", false},
      {"/srv/Games/x", "/srv/games", false},  // host paths are case-sensitive
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBelowFolder(c.executable, c.root), c.below) << c.executable << " in " << c.root;
  }
}

TEST(ProcessListTest, ListsOwnProcessWithItsExecutable) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  bool found = false;
  int previous = 0;
  for (const ProcessEntry& p : ListProcesses()) {
    EXPECT_GT(p.pid, previous);  // ascending, each once
    previous = p.pid;
    EXPECT_TRUE(p.executable.is_absolute()) << p.executable;
    if (p.pid == getpid()) {
      found = true;
      EXPECT_EQ(p.executable, self);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(ProcessRunningFrom(self));
}

// A copy of /bin/sleep in a temporary folder is listed under the copy's path, even after the
// file was removed, and ends by TerminateProcessById.
TEST(ProcessListTest, ChildFromCopiedProgramIsListedAndTerminated) {
  testing::TempDir tmp;
  const fs::path copy = tmp / "napper";
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  SpawnOptions options;
  const SpawnResult child = SpawnArgv({copy.string(), "300"}, options);
  ASSERT_TRUE(child.started);

  ASSERT_TRUE(testing::WaitFor([&] { return ProcessRunningFrom(copy); }));
  bool listed = false;
  for (const ProcessEntry& p : ListProcesses())
    listed |= p.pid == child.pid && p.executable == copy;
  EXPECT_TRUE(listed);

  fs::remove(copy);  // the kernel now marks the link " (deleted)"
  EXPECT_TRUE(ProcessRunningFrom(copy));

  EXPECT_TRUE(TerminateProcessById(child.pid));
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(ProcessRunningFrom(copy));
}

TEST(ProcessListTest, NeverTerminatesItselfOrNoProcess) {
  EXPECT_FALSE(TerminateProcessById(getpid()));
  EXPECT_FALSE(TerminateProcessById(0));
  EXPECT_FALSE(TerminateProcessById(-1));
}

}  // namespace
}  // namespace corvane
