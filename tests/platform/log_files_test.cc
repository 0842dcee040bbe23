/*
 * Tests log-file housekeeping. DeleteFilesOlderThan removes only regular files that match one of
 * its patterns and are older than a cutoff time. CAppendFile creates its folders, appends, and
 * reports whether a path still names the file it holds. StatFile gives a FileStamp that changes
 * when a file is replaced. Each test works in its own TempDir, and SetAge back-dates files so age
 * checks need no waiting.
 */
#include "platform/log_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>

#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Sets both access and modification time to the given number of seconds before now; the assert
// returns from this helper only, and gtest records the failure for the calling test.
void SetAge(const std::filesystem::path& file, time_t seconds) {
  const time_t when = time(nullptr) - seconds;
  utimbuf times{when, when};
  ASSERT_EQ(utime(file.c_str(), &times), 0) << file;
}

TEST(LogFilesTest, DeletesOnlyOldRegularFilesMatchingAPattern) {
  TempDir dir;
  const std::filesystem::path folder = dir / "Log";
  // Old files must survive whenever their whole name fails both patterns: Log-old.csv ends in .csv
  // and Log-old.txt.bak has text after .txt, so a pattern has to match the full name.
  const struct {
    const char* name;
    bool old;
    bool stays;
  } files[] = {
      {"Log-old.txt", true, false}, {"Fatal-old.txt", true, false}, {"Log-new.txt", false, true},
      {"Log-old.csv", true, true},  {"other-old.txt", true, true},  {"Log-old.txt.bak", true, true},
  };
  for (const auto& f : files) {
    WriteFile(folder / f.name, "x");
    // Ten days old, against a cutoff of five days ago below; new files keep the current time and
    // stay.
    if (f.old) SetAge(folder / f.name, 10 * 86400);
  }
  // A folder and a symbolic link that match are left alone, and so is the link's target.
  std::filesystem::create_directories(folder / "Log-folder.txt");
  WriteFile(dir / "target.txt", "kept");
  SetAge(dir / "target.txt", 10 * 86400);
  std::filesystem::create_symlink(dir / "target.txt", folder / "Log-link.txt");

  DeleteFilesOlderThan(folder, {"Log-*.txt", "Fatal-*.txt"}, time(nullptr) - 5 * 86400);
  for (const auto& f : files) {
    EXPECT_EQ(std::filesystem::exists(folder / f.name), f.stays) << f.name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder / "Log-folder.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "Log-link.txt"));
  EXPECT_EQ(ReadFile(dir / "target.txt"), "kept");
  DeleteFilesOlderThan(dir / "missing", {"*"}, time(nullptr));  // nothing to do, no failure
}

TEST(LogFilesTest, AppendFileCreatesItsFolderAndKnowsWhenItIsNoLongerNamed) {
  TempDir dir;
  const std::filesystem::path file = dir / "a" / "b" / "Log-x.txt";
  auto log = CAppendFile::Open(file);
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->Write("one\r\n"));
  EXPECT_TRUE(log->IsNamedBy(file));
  WriteFile(dir / "other.txt", "other\r\n");
  EXPECT_FALSE(log->IsNamedBy(dir / "other.txt"));

  // Replaced: the old file takes further lines, the name now means another file.
  std::filesystem::rename(dir / "other.txt", file);
  EXPECT_FALSE(log->IsNamedBy(file));
  // Removed.
  auto second = CAppendFile::Open(file);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Write("two\r\n"));
  // The second open appends after the replacing file's content rather than truncating it.
  EXPECT_EQ(ReadFile(file), "other\r\ntwo\r\n");
  std::filesystem::remove(file);
  EXPECT_FALSE(second->IsNamedBy(file));

  WriteFile(dir / "plain", "a file where a folder should be");
  // Opening fails when a path component is a regular file, because the folder cannot be created
  // there.
  EXPECT_FALSE(CAppendFile::Open(dir / "plain" / "Log-x.txt"));
}

TEST(LogFilesTest, StampChangesWithTheFile) {
  TempDir dir;
  const std::filesystem::path file = dir / "CorvaneServer.ini";
  // A missing file gives a default FileStamp, equal to any other default one.
  EXPECT_EQ(StatFile(file), FileStamp{});
  WriteFile(file, "[Config]\r\n");
  const FileStamp first = StatFile(file);
  EXPECT_TRUE(first.exists);
  EXPECT_EQ(StatFile(file), first);
  // Same size, written anew through a rename (as the INI module writes): another file.
  WriteFile(dir / "tmp", "[config]\r\n");
  std::filesystem::rename(dir / "tmp", file);
  // The texts differ only in case, so size alone cannot tell the two files apart; the stamp must.
  EXPECT_NE(StatFile(file), first);
}

}  // namespace
}  // namespace corvane
