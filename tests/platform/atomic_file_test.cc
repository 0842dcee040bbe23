/*
 * Tests WriteFileAtomically inside a temporary folder. It checks that each write replaces the
 * whole content and sets the requested permission bits whatever the umask. Failures must report
 * their errno through the last-error value and leave the folder as it was. Create-only writes from
 * racing threads must let exactly one win, and a reader polling during rewrites must only ever see
 * a complete version. Names lists a folder in sorted order, so a leftover temporary file shows up
 * as an extra entry in the comparisons.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Names in `folder`, sorted: shows a temporary file left behind.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  // Masks away the file-type bits and keeps the permission, setuid, setgid and sticky bits, so a
  // plain 0640 file compares equal to 0640.
  return st.st_mode & 07777;
}

// Builds the value GetLastErrorValue must equal after a failed system call, for example
// SystemError(EEXIST) for a create-only write onto an existing file.
LastError SystemError(int code) {
  return LastError{ErrorSpace::kSystem, static_cast<uint32_t>(code)};
}

TEST(AtomicFileTest, ReplacesTheWholeContent) {
  TempDir dir;
  const fs::path file = dir / "state";
  // The contents go from 10000 bytes down to 6, then 0, then 4, so any leftover tail of a longer
  // earlier write would show up in ReadFile.
  const std::string contents[] = {std::string(10000, 'x'), "short\n", "", "last"};
  for (const std::string& content : contents) {
    ASSERT_TRUE(WriteFileAtomically(file, content));
    EXPECT_EQ(ReadFile(file), content);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state"});
  }
}

TEST(AtomicFileTest, GivesTheModeAskedForWhateverTheUmask) {
  TempDir dir;
  // With umask 077, a plain create would strip the group and other bits, so modes 0640, 0644 and
  // 0664 only come out right if the requested mode is applied regardless of the umask.
  const mode_t old_umask = ::umask(077);
  for (mode_t mode : {0600, 0640, 0644, 0664}) {
    SCOPED_TRACE(mode);
    // A new file, then one replacing a file of another mode.
    const fs::path file = dir / ("f" + std::to_string(mode));
    EXPECT_TRUE(WriteFileAtomically(file, "new", {.mode = mode}));
    EXPECT_EQ(ModeOf(file), mode);
    ::chmod(file.c_str(), 0444);
    EXPECT_TRUE(WriteFileAtomically(file, "again", {.mode = mode}));
    EXPECT_EQ(ModeOf(file), mode);
  }
  ::umask(old_umask);
}

// Each failure reports its errno, leaves what was there and no temporary file.
TEST(AtomicFileTest, FailsCleanly) {
  TempDir dir;
  WriteFile(dir / "plain", "a file, not a folder");
  fs::create_directory(dir / "folder");
  WriteFile(dir / "folder" / "inside", "kept");
  WriteFile(dir / "key", "first");
  struct Case {
    const char* name;
    fs::path target;
    AtomicWriteOptions options;
    int error;
  } cases[] = {
      {"parent is a file", dir / "plain" / "target", {}, ENOTDIR},
      {"parent is missing", dir / "missing" / "target", {}, ENOENT},
      // The temporary file exists before this one fails: it must go.
      {"target is a folder", dir / "folder", {}, EISDIR},
      {"create-only over a file", dir / "key", {.mode = 0640, .replace = false}, EEXIST},
      {"no file name", dir.path() / "", {}, EINVAL},
  };
  // Taken once after setup; every case must leave exactly these names, which also proves no
  // temporary file was left behind.
  const auto before = Names(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that an error left by an earlier case cannot satisfy the check.
    ClearLastError();
    EXPECT_FALSE(WriteFileAtomically(c.target, "new", c.options));
    EXPECT_EQ(GetLastErrorValue(), SystemError(c.error));
    EXPECT_EQ(Names(dir.path()), before);
  }
  EXPECT_EQ(ReadFile(dir / "plain"), "a file, not a folder");
  EXPECT_EQ(ReadFile(dir / "folder" / "inside"), "kept");
  EXPECT_EQ(ReadFile(dir / "key"), "first");
  EXPECT_EQ(Names(dir / "folder"), std::vector<std::string>{"inside"});
}

TEST(AtomicFileTest, CreateOnlyLetsTheFirstOfRacingWritersWin) {
  TempDir dir;
  const fs::path file = dir / ".machine.key";
  constexpr int kWriters = 8;
  // A writer that fails with any error other than EEXIST counts as neither a win nor a refusal, so
  // refused == kWriters - 1 also proves no writer failed some other way.
  std::atomic<int> wins{0}, refused{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      if (WriteFileAtomically(file, "writer " + std::to_string(i), {.replace = false})) {
        ++wins;
      } else if (GetLastErrorValue() == SystemError(EEXIST)) {
        ++refused;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(refused, kWriters - 1);
  // Which thread wins is not fixed; the test only requires that the file holds one writer's whole
  // text.
  EXPECT_TRUE(ReadFile(file).starts_with("writer "));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{".machine.key"});
}

// A reader polling the file while it is rewritten sees one whole version or the other. A
// writer that truncated and wrote in place would show an empty or a partly written file.
TEST(AtomicFileTest, ReaderNeverSeesAHalfWrittenFile) {
  TempDir dir;
  const fs::path file = dir / "Services.ini";
  const std::string small(16 * 1024, 'a');
  const std::string large(48 * 1024, 'b');
  ASSERT_TRUE(WriteFileAtomically(file, small));
  constexpr int kWrites = 100;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      if (!WriteFileAtomically(file, i % 2 ? small : large)) ADD_FAILURE() << "write " << i;
    }
    done = true;
  });
  int reads = 0, mixed = 0;
  // Polling stops when the writer is done or after 100000 reads, whichever comes first.
  for (; reads < 100000 && !done; ++reads) {
    const std::string seen = ReadFile(file);
    if (seen != small && seen != large) ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  // 99 is odd, so i % 2 chose small for the final write.
  EXPECT_EQ(ReadFile(file), small);  // the last write (i = 99)
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"Services.ini"});
}

}  // namespace
}  // namespace corvane
