/*
 * Checks that a CRunningMarker gives one holder at a time the lock file Data/.running.lock under
 * the program folder. A holder gives the marker up through Release or by ending its process, and
 * programs it starts do not keep it. When the Data folder cannot be used, Create and WaitCreate
 * return false. SetUp points the program folder at a fresh temporary folder, so each test starts
 * with no holder.
 */
#include "platform/running_marker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class RunningMarkerTest : public ::testing::Test {
 protected:
  // After this the marker's lock file lands in the temporary folder, as the path check at the
  // start of the first test shows.
  void SetUp() override { SetProgramFolderForTesting(dir_.path()); }
  testing::TempDir dir_;
};

TEST_F(RunningMarkerTest, FirstHolderKeepsItUntilReleased) {
  CRunningMarker first, second;
  EXPECT_EQ(first.lock_file(), dir_ / "Data" / ".running.lock");
  ASSERT_TRUE(first.Create());
  EXPECT_TRUE(first.Create());  // holding it already
  EXPECT_FALSE(second.Create());
  EXPECT_FALSE(second.held());
  first.Release();
  EXPECT_TRUE(second.Create());
  // The second marker holds it now, so the first, though it held it before, is refused like any
  // other.
  EXPECT_FALSE(first.Create());
}

TEST_F(RunningMarkerTest, ReleasedWhenTheHoldingProcessEnds) {
  // The child writes to ready once it holds the marker, then ends only after the parent writes to
  // release.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CRunningMarker held;
    char c = held.Create() ? '1' : '0';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(release[0], &c, 1) < 0) _exit(3);
    _exit(0);  // the marker is never released explicitly: the process just ends
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');

  CRunningMarker waiter;
  EXPECT_FALSE(waiter.Create());
  // The bounded wait gives up while the other process lives.
  EXPECT_FALSE(waiter.WaitCreate(50ms));

  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Once the child has been reaped its lock is gone, so a longer wait succeeds.
  EXPECT_TRUE(waiter.WaitCreate(10s));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(RunningMarkerTest, ProgramsStartedByTheHolderDoNotKeepIt) {
  CRunningMarker holder;
  ASSERT_TRUE(holder.Create());
  // A long-running program started while the marker is held.
  SpawnOptions options;
  options.working_folder = dir_.path().string();
  // If sleep kept the lock after Release, the next Create would fail.
  SpawnResult child = SpawnArgv({"/bin/sleep", "30"}, options);
  ASSERT_TRUE(child.started);
  holder.Release();

  CRunningMarker next;
  EXPECT_TRUE(next.Create());
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
}

TEST_F(RunningMarkerTest, UnusableFolderFailsWithoutCrashing) {
  // A plain file named Data stands where the folder must be created.
  testing::WriteFile(dir_ / "Data", "a file where the folder should be");
  CRunningMarker marker;
  EXPECT_FALSE(marker.Create());
  EXPECT_FALSE(marker.WaitCreate(10ms));
}

}  // namespace
}  // namespace corvane
