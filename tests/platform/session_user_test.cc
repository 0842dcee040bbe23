#include "platform/session_user.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

// A stand-in for a desktop session: a copy of sleep under a name of our choosing, started as
// `credentials` (null: as this process) with `environment`. Killed at the end of the test.
class FakeSession {
 public:
  FakeSession(const fs::path& folder, const std::string& name,
              const std::vector<std::string>& environment,
              const SpawnCredentials* credentials = nullptr) {
    const fs::path exe = folder / name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    SpawnOptions options;
    options.working_folder = "/";
    options.environment = &environment;
    options.credentials = credentials;
    const SpawnResult r = SpawnArgv({exe.string(), "600"}, options);
    pid_ = r.started ? r.pid : -1;
  }
  ~FakeSession() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Process names unique to this test run, at most 15 bytes as the kernel keeps them.
std::string UniqueName(const char* stem) { return stem + std::to_string(getpid() % 100000); }

class SessionUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Others (the session's user) must reach the programs and folders of the test.
    fs::permissions(dir_.path(), fs::perms::all);
    SetProgramFolderForTesting(dir_.path());
  }
  void UseSessionNames(const std::string& names) {
    WritePrivateProfileString(kSectionSession, kKeySessionProcesses, names,
                              ProgramFile(ApplicationName() + ".ini"));
  }

  TempDir dir_;
};

TEST(SessionProcessNamesTest, SplitsAtSeparatorsAndDropsEmptyPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", {}},
      {" ;, ", {}},
      {"gnome-shell", {"gnome-shell"}},
      {"a;b,c d\te", {"a", "b", "c", "d", "e"}},
      {";;a;;b;", {"a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSessionProcessNames(c.text), c.names) << c.text;
  }
}

TEST_F(SessionUserTest, DefaultListWhenTheSettingIsMissing) {
  const std::vector<std::string> names = SessionProcessNames();
  EXPECT_EQ(names, ParseSessionProcessNames(kDefaultSessionProcesses));
  UseSessionNames("  ");
  EXPECT_EQ(SessionProcessNames(), names);
  UseSessionNames("one; two");
  EXPECT_EQ(SessionProcessNames(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(SessionUserTest, FindsTheSessionProcessWithItsIdsAndOnlyTheSessionVariables) {
  // A name longer than the kernel keeps: the setting names the whole executable.
  const std::string name = UniqueName("sess-") + "-long-name";
  FakeSession session(
      dir_.path(), name,
      {"SECRET=must-not-pass", "XAUTHORITY=/tmp/auth", "DISPLAY=:77", "PATH=/usr/bin:/bin"});
  ASSERT_GT(session.pid(), 0);

  const std::optional<SessionUser> user = FindSessionUser({"no-such-process", name});
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->pid, session.pid());
  EXPECT_EQ(user->uid, getuid());
  EXPECT_EQ(user->gid, getgid());
  EXPECT_EQ(user->environment, (std::vector<std::string>{"DISPLAY=:77", "XAUTHORITY=/tmp/auth"}));

  EXPECT_FALSE(FindSessionUser({}).has_value());
  EXPECT_FALSE(FindSessionUser({UniqueName("absent-")}).has_value());
}

TEST_F(SessionUserTest, NothingStartsWithoutASession) {
  UseSessionNames(UniqueName("absent-"));
  const fs::path out = dir_ / "out.txt";
  EXPECT_EQ(RunAsExplorerUser("/bin/sh -c \"echo ran > " + out.string() + "\""), 0);
  EXPECT_EQ(GetLastErrorValue().code, ESRCH);
}

TEST_F(SessionUserTest, RefusesEmptyAndOverlongCommandLines) {
  const std::string name = UniqueName("sess-");
  FakeSession session(dir_.path(), name, {"DISPLAY=:1"});
  ASSERT_GT(session.pid(), 0);
  UseSessionNames(name);
  EXPECT_EQ(RunAsExplorerUser(""), 0);
  EXPECT_EQ(RunAsExplorerUser("   "), 0);
  EXPECT_EQ(RunAsExplorerUser("/bin/true " + std::string(kSessionCommandLineMax, 'x')), 0);
  EXPECT_EQ(GetLastErrorValue().code, E2BIG);
}

// Root starts the program as the session's user (here "nobody"); anyone else only finds a
// session of its own and runs the program as itself.
TEST_F(SessionUserTest, RunsAsTheSessionUserWithItsVariablesWithoutAShell) {
  SpawnCredentials other{};
  const SpawnCredentials* as = nullptr;
  uid_t expected_uid = getuid();
  gid_t expected_gid = getgid();
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    other = {nobody->pw_uid, nobody->pw_gid, {}};
    as = &other;
    expected_uid = nobody->pw_uid;
    expected_gid = nobody->pw_gid;
  }
  const std::string name = UniqueName("sess-");
  FakeSession session(dir_.path(), name,
                      {"DISPLAY=:77", "WAYLAND_DISPLAY=wayland-7", "XDG_RUNTIME_DIR=/run/user/77",
                       "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/77/bus", "SECRET=no"},
                      as);
  ASSERT_GT(session.pid(), 0);
  UseSessionNames("no-such-process;" + name);

  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  fs::permissions(work, fs::perms::all);
  WriteFile(dir_ / "probe.sh",
            "{ id -u; id -g; pwd; printf '%s\\n' \"$1\"; echo \"D=$DISPLAY W=$WAYLAND_DISPLAY\";"
            " echo \"X=$XDG_RUNTIME_DIR\"; echo \"S=$SECRET\"; } > \"$2.tmp\" && mv \"$2.tmp\" "
            "\"$2\"\n");
  fs::permissions(dir_ / "probe.sh",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::group_read);
  const fs::path out = work / "out.txt";
  ASSERT_EQ(RunAsExplorerUser("/bin/sh \"" + (dir_ / "probe.sh").string() + "\" \"a;b $(x)\" \"" +
                                  out.string() + "\"",
                              work.string()),
            1);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out); }, std::chrono::seconds(20)));
  EXPECT_EQ(ReadFile(out), std::to_string(expected_uid) + "\n" + std::to_string(expected_gid) +
                               "\n" + work.string() + "\na;b $(x)\nD=:77 W=wayland-7\n" +
                               "X=/run/user/77\nS=\n");
}

}  // namespace
}  // namespace corvane
