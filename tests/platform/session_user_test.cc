/*
 * Checks how the session user is found and used. Process names come from a setting or a default
 * list, and only processes of a regular user, judged by the uid range of a login.defs file, count.
 * A found session keeps only some of its variables. RunAsExplorerUser starts a command as that
 * user, or refuses when there is no session or the command line is empty or too long. FakeSession
 * spawns a named process with a chosen environment and owner, and tests skip when it cannot be
 * made or when root is needed.
 */
#include "platform/session_user.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini_file.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "support/fake_session.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeSession;
using testing::kSessionTestUid;
using testing::ReadFile;
using testing::SessionTestOwner;
using testing::TempDir;
using testing::UniqueSessionName;
using testing::WaitFor;
using testing::WriteFile;

// Process names unique to this test run, at most 15 bytes as the kernel keeps them.
std::string UniqueName(const char* stem) { return UniqueSessionName(stem); }

class SessionUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Others (the session's user) must reach the programs and folders of the test.
    fs::permissions(dir_.path(), fs::perms::all);
    // UseSessionNames writes its settings file through ProgramFile, and this points that file at
    // the temporary folder.
    SetProgramFolderForTesting(dir_.path());
  }
  // Tests that need a session owned by a regular user stop here when FakeSession cannot make one.
  void SkipUnlessOwnerIsRegular() {
    if (!FakeSession::Possible()) {
      GTEST_SKIP() << "no session of a regular user can be made here (uid " << getuid() << ")";
    }
  }
  // SessionProcessNames reads this key; the tests write it to choose which process names count as
  // a session.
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
  // Semicolons, commas, blanks and tabs all separate names, and runs of them give no empty names,
  // so ";;a;;b;" yields {"a", "b"}.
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
  // A setting of blanks only parses to no names, so the default list is used as if the setting
  // were missing.
  UseSessionNames("  ");
  EXPECT_EQ(SessionProcessNames(), names);
  UseSessionNames("one; two");
  EXPECT_EQ(SessionProcessNames(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(SessionUserTest, FindsTheSessionProcessWithItsIdsAndOnlyTheSessionVariables) {
  SkipUnlessOwnerIsRegular();
  // A name longer than the kernel keeps: the setting names the whole executable.
  const std::string name = UniqueName("sess-") + "-long-name";
  FakeSession session(
      dir_.path(), name,
      {"SECRET=must-not-pass", "XAUTHORITY=/tmp/auth", "DISPLAY=:77", "PATH=/usr/bin:/bin"});
  ASSERT_GT(session.pid(), 0);

  // A name that no process has is passed over, and the next name in the list is tried.
  const std::optional<SessionUser> user = FindSessionUser({"no-such-process", name});
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->pid, session.pid());
  EXPECT_EQ(user->uid, FakeSession::OwnerUid());
  EXPECT_EQ(user->gid, FakeSession::OwnerGid());
  // Only DISPLAY and XAUTHORITY survive, and in this order though XAUTHORITY was given first;
  // SECRET and PATH are dropped.
  EXPECT_EQ(user->environment, (std::vector<std::string>{"DISPLAY=:77", "XAUTHORITY=/tmp/auth"}));

  // An empty list and a name no process has both give no session.
  EXPECT_FALSE(FindSessionUser({}).has_value());
  EXPECT_FALSE(FindSessionUser({UniqueName("absent-")}).has_value());
}

// Only a regular user's process stands for a desktop session: a greeter's compositor under a
// system account or a kiosk compositor under root has the same name, and nothing may run as
// them.
TEST_F(SessionUserTest, OnlyARegularUsersProcessIsASession) {
  if (geteuid() != 0) GTEST_SKIP() << "processes of other owners need root";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const SpawnCredentials as_root{0, 0, {}};
  // A uid of 120 lies below the regular range, so this stands for a system account.
  const SpawnCredentials greeter{120, 120, {}};
  const SpawnCredentials nobody_user{nobody->pw_uid, nobody->pw_gid, {}};
  struct Case {
    const char* owner;
    const SpawnCredentials* credentials;
    bool listed;
    bool found;
  };
  // Each case owns a session under another account; only the operator's session whose name is
  // searched for is found, and the same owner under an unlisted name is not.
  for (const Case& c :
       {Case{"root", &as_root, true, false}, Case{"system account", &greeter, true, false},
        Case{"nobody", &nobody_user, true, false},
        Case{"operator", &SessionTestOwner(), true, true},
        Case{"operator", &SessionTestOwner(), false, false}}) {
    SCOPED_TRACE(std::string(c.owner) + (c.listed ? ", listed" : ", not listed"));
    const std::string name = UniqueName("own-");
    FakeSession session(dir_.path(), name, {"DISPLAY=:5"}, c.credentials);
    ASSERT_GT(session.pid(), 0);
    const std::optional<SessionUser> user =
        FindSessionUser({c.listed ? name : UniqueName("other-")});
    EXPECT_EQ(user.has_value(), c.found);
    if (user) {
      EXPECT_EQ(user->uid, kSessionTestUid);
    }
  }
  // A root-owned session is never used, so nothing starts: not as root either.
  const std::string name = UniqueName("kiosk-");
  FakeSession kiosk(dir_.path(), name, {"WAYLAND_DISPLAY=wayland-0"}, &as_root);
  ASSERT_GT(kiosk.pid(), 0);
  UseSessionNames(name);
  const fs::path out = dir_ / "ran.txt";
  EXPECT_EQ(RunAsExplorerUser("/bin/sh -c \"id -u > " + out.string() + "\""), 0);
  EXPECT_EQ(GetLastErrorValue().code, ESRCH);
  // The wait gives a command that wrongly started time to write its file before its absence is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(out));
}

TEST(RegularUserUidsTest, ReadsTheRangeOfLoginDefs) {
  TempDir dir;
  struct Case {
    const char* text;
    uid_t min, max;
  };
  for (const Case& c : {
           // Commented-out lines, SYS_UID_MIN and text after the value are ignored, while tabs and
           // extra blanks are allowed. In the second case, a missing value, a non-number and an
           // overflowing number all leave the defaults 1000 to 60000.
           Case{"# UID_MIN 5\nUID_MIN\t\t 2000\n  UID_MAX 3000 # end\nSYS_UID_MIN 100\n", 2000,
                3000},
           Case{"UID_MIN\nUID_MAX x\nUID_MAX 99999999999\n", 1000, 60000},
           Case{"", 1000, 60000},
       }) {
    WriteFile(dir / "login.defs", c.text);
    const UidRange range = RegularUserUids((dir / "login.defs").string());
    EXPECT_EQ(range.min, c.min) << c.text;
    EXPECT_EQ(range.max, c.max) << c.text;
  }
  // A missing file gives the same defaults; the range includes 1000 and excludes 999 and 65534.
  const UidRange missing = RegularUserUids((dir / "absent").string());
  EXPECT_EQ(missing.min, 1000u);
  EXPECT_FALSE(missing.Contains(0));
  EXPECT_FALSE(missing.Contains(999));
  EXPECT_TRUE(missing.Contains(1000));
  EXPECT_FALSE(missing.Contains(65534));
}

TEST_F(SessionUserTest, NothingStartsWithoutASession) {
  UseSessionNames(UniqueName("absent-"));
  const fs::path out = dir_ / "out.txt";
  EXPECT_EQ(RunAsExplorerUser("/bin/sh -c \"echo ran > " + out.string() + "\""), 0);
  EXPECT_EQ(GetLastErrorValue().code, ESRCH);
}

TEST_F(SessionUserTest, RefusesEmptyAndOverlongCommandLines) {
  SkipUnlessOwnerIsRegular();
  const std::string name = UniqueName("sess-");
  FakeSession session(dir_.path(), name, {"DISPLAY=:1"});
  ASSERT_GT(session.pid(), 0);
  UseSessionNames(name);
  // Empty, blank and overlong command lines all return 0; E2BIG is checked after the overlong one
  // only.
  EXPECT_EQ(RunAsExplorerUser(""), 0);
  EXPECT_EQ(RunAsExplorerUser("   "), 0);
  EXPECT_EQ(RunAsExplorerUser("/bin/true " + std::string(kSessionCommandLineMax, 'x')), 0);
  EXPECT_EQ(GetLastErrorValue().code, E2BIG);
}

// Root starts the program as the session's user (here the operator); anyone else only finds a
// session of its own and runs the program as itself.
TEST_F(SessionUserTest, RunsAsTheSessionUserWithItsVariablesWithoutAShell) {
  SkipUnlessOwnerIsRegular();
  const uid_t expected_uid = FakeSession::OwnerUid();
  const gid_t expected_gid = FakeSession::OwnerGid();
  const std::string name = UniqueName("sess-");
  FakeSession session(dir_.path(), name,
                      {"DISPLAY=:77", "WAYLAND_DISPLAY=wayland-7", "XDG_RUNTIME_DIR=/run/user/77",
                       "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/77/bus", "SECRET=no"});
  ASSERT_GT(session.pid(), 0);
  // The first name matches nothing, so the session under the second name is used.
  UseSessionNames("no-such-process;" + name);

  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  fs::permissions(work, fs::perms::all);
  // The probe writes uid, gid, working folder, its first argument and the variables to a temporary
  // file and then renames it, so the file appears whole for the wait below.
  WriteFile(dir_ / "probe.sh",
            "{ id -u; id -g; pwd; printf '%s\\n' \"$1\"; echo \"D=$DISPLAY W=$WAYLAND_DISPLAY\";"
            " echo \"X=$XDG_RUNTIME_DIR\"; echo \"S=$SECRET\"; } > \"$2.tmp\" && mv \"$2.tmp\" "
            "\"$2\"\n");
  fs::permissions(dir_ / "probe.sh",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::group_read);
  const fs::path out = work / "out.txt";
  // The argument "a;b $(x)" comes back unchanged in the output, showing no shell interpreted the
  // command line; work is passed as the working folder.
  ASSERT_EQ(RunAsExplorerUser("/bin/sh \"" + (dir_ / "probe.sh").string() + "\" \"a;b $(x)\" \"" +
                                  out.string() + "\"",
                              work.string()),
            1);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out); }, std::chrono::seconds(20)));
  // "S=" is empty because SECRET is not among the variables passed on.
  EXPECT_EQ(ReadFile(out), std::to_string(expected_uid) + "\n" + std::to_string(expected_gid) +
                               "\n" + work.string() + "\na;b $(x)\nD=:77 W=wayland-7\n" +
                               "X=/run/user/77\nS=\n");
}

}  // namespace
}  // namespace corvane
