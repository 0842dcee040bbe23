// Host preparation on the registry store, and the process starts of events 1029 and 1030, with
// real files and real programs in a temporary program folder.
#include "gui/host_preparation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/program_folder.h"
#include "platform/registry_store.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

// Each test runs against a fresh temporary program folder, and message boxes are recorded in
// boxes_ instead of shown, so a test can assert exactly which failures reached the operator.
class HostPreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the program folder, and with it the registry store and the log files this test reads
    // back, at the temporary folder.
    SetProgramFolderForTesting(dir_.path());
    // The hook always answers 1; most tests expect boxes_ to stay empty, so any recorded text
    // means a failure was shown.
    SetHostPreparationMessageBox([this](const std::string& text, unsigned) {
      boxes_.push_back(text);
      return 1;
    });
  }
  // Clears the hook because its lambda captures this fixture, which is destroyed after the test.
  void TearDown() override { SetHostPreparationMessageBox(nullptr); }
  // Reads every log file below the temporary folder, so each call sees the lines written so far.
  std::string Log() { return testing::ReadLogFiles(dir_.path()); }

  TempDir dir_;
  std::vector<std::string> boxes_;
};

// An empty program name stands for the program in the program folder, dir_/CorvaneServer. Enabling
// it writes "<path>:*:Enabled:CorvaneServer" into all three profile lists and logs the state
// before and after.
TEST_F(HostPreparationTest, FirewallRecordFollowsEnableAndRepeatsHarmlessly) {
  const std::string program = (dir_ / "CorvaneServer").string();
  const RegistryRoot hklm = RegistryRoot::kLocalMachine;
  EXPECT_EQ(SetFirewallAuthorizationAll("", true), 1);
  // The streamed type names the profile whose list failed.
  for (int type : {kFirewallProfileDomain, kFirewallProfileStandard, kFirewallProfileCurrent}) {
    EXPECT_EQ(RegistryGetString(hklm, FirewallListKey(type), program),
              program + ":*:Enabled:CorvaneServer")
        << type;
  }
  // The first call found no record, so the log must hold both the "is disabled" state it found and
  // the "is now enabled" change it made.
  std::string log = Log();
  EXPECT_NE(log.find("Authorized application " + program + " is disabled in the firewall."),
            std::string::npos);
  EXPECT_NE(log.find("Authorized application " + program + " is now enabled in the firewall."),
            std::string::npos);

  // Again: found enabled, nothing changes.
  EXPECT_EQ(SetFirewallAuthorization("", true, kFirewallProfileStandard), 1);
  // The second call finds the record already enabled and logs only that state, still returning 1.
  EXPECT_NE(Log().find("Authorized application " + program + " is enabled in the firewall."),
            std::string::npos);

  // Disabling with the explicit path removes the value from every list instead of writing a
  // disabled record.
  EXPECT_EQ(SetFirewallAuthorizationAll(program, false), 1);
  for (int type : {kFirewallProfileDomain, kFirewallProfileStandard, kFirewallProfileCurrent}) {
    EXPECT_FALSE(RegistryGetString(hklm, FirewallListKey(type), program).has_value()) << type;
  }
  EXPECT_NE(Log().find("is now disabled in the firewall."), std::string::npos);
  // 7 is none of the three profile types, so the call returns 0.
  EXPECT_EQ(SetFirewallAuthorization(program, true, 7), 0);
  // Neither success nor the refused profile type shows a message box.
  EXPECT_TRUE(boxes_.empty());
}

// DisableIeEsc writes four machine values to 0 and one current-user value to 1.
TEST_F(HostPreparationTest, IeEscAndUacValuesAreRecordedOnly) {
  const RegistryRoot hklm = RegistryRoot::kLocalMachine;
  // A preset 1 proves the value is overwritten, not merely created.
  RegistrySetDword(hklm, kOcManagerKey, "iehardenadmin", 1);
  EXPECT_EQ(DisableIeEsc(), 1);
  EXPECT_EQ(RegistryGetDword(hklm, kIeEscAdminKey, "IsInstalled"), 0u);
  EXPECT_EQ(RegistryGetDword(hklm, kIeEscUserKey, "IsInstalled"), 0u);
  EXPECT_EQ(RegistryGetDword(hklm, kOcManagerKey, "iehardenadmin"), 0u);
  EXPECT_EQ(RegistryGetDword(hklm, kOcManagerKey, "iehardenuser"), 0u);
  EXPECT_EQ(RegistryGetDword(RegistryRoot::kCurrentUser, kIeMainKey, "NoProtectedModeBanner"), 1u);

  // Both already 0 (missing reads as 0): nothing written.
  EXPECT_EQ(DisableUac(), 1);
  // EnableLUA never existed and still does not, so DisableUac wrote nothing.
  EXPECT_FALSE(RegistryGetDword(hklm, kPolicySystemKey, "EnableLUA").has_value());
  // One value at 5 makes DisableUac write both, including EnableLUA, which was absent until now.
  RegistrySetDword(hklm, kPolicySystemKey, "ConsentPromptBehaviorAdmin", 5);
  EXPECT_EQ(DisableUac(), 1);
  EXPECT_EQ(RegistryGetDword(hklm, kPolicySystemKey, "EnableLUA"), 0u);
  EXPECT_EQ(RegistryGetDword(hklm, kPolicySystemKey, "ConsentPromptBehaviorAdmin"), 0u);
  // DisableUac authorizes the program first.
  EXPECT_TRUE(RegistryGetString(hklm, FirewallListKey(kFirewallProfileStandard),
                                (dir_ / "CorvaneServer").string())
                  .has_value());
  // Every step succeeded, so nothing was shown.
  EXPECT_TRUE(boxes_.empty());
}

// The registry store lives below Data; a read-only Data folder makes each write fail.
TEST_F(HostPreparationTest, UnwritableStoreShowsTheFailureOnce) {
  // Root ignores the 0500 mode, so the failure could not happen.
  if (geteuid() == 0) GTEST_SKIP() << "root writes a read-only folder";
  std::filesystem::create_directories(dir_ / "Data");
  chmod((dir_ / "Data").c_str(), 0500);
  // Both calls still return 1: a failed write is reported in a message box, not in the result.
  EXPECT_EQ(DisableIeEsc(), 1);
  EXPECT_EQ(DisableUac(), 1);
  // Restores write access so the temporary folder can be removed.
  chmod((dir_ / "Data").c_str(), 0700);
  // Each call shows exactly one box, even though DisableIeEsc tries several writes.
  EXPECT_EQ(boxes_,
            (std::vector<std::string>{"Disable IEESC failed!", "Disable UAC notify failed!"}));
}

// Cases cover quoted paths, 1> and 2> with and without a space, case-insensitive .BAT, .exe mapped
// to a file without the extension, and refusals.
TEST_F(HostPreparationTest, SessionCommandLinesAreTakenApart) {
  const std::string f = dir_.path().string();
  // A .bat name runs the .sh file beside it through /bin/sh.
  WriteFile(dir_ / "GameFix.sh", "echo fixed\n");
  // Only "Tool" exists, so "Tool.exe" must resolve by dropping the extension.
  WriteFile(dir_ / "Tool", "#!/bin/sh\n");
  chmod((dir_ / "Tool").c_str(), 0755);
  // When the .exe name exists as is, it is kept unchanged.
  WriteFile(dir_ / "Other.exe", "#!/bin/sh\n");
  chmod((dir_ / "Other.exe").c_str(), 0755);
  struct Case {
    std::string line;
    bool ok;
    std::vector<std::string> argv;
    std::string out, err;
  } cases[] = {
      {"\"" + f + "/GameFix.bat\" 1> \"" + f + "/GameFix.log\" 2>\"" + f + "/GameFix.err.log\"",
       true,
       {"/bin/sh", f + "/GameFix.sh"},
       f + "/GameFix.log",
       f + "/GameFix.err.log"},
      {f + "/GameFix.BAT a \"b c\" >" + f + "/o",
       true,
       {"/bin/sh", f + "/GameFix.sh", "a", "b c"},
       f + "/o",
       ""},
      {f + "/Tool.exe x", true, {f + "/Tool", "x"}, "", ""},
      {f + "/Other.exe", true, {f + "/Other.exe"}, "", ""},
      {f + "/Missing.bat", false, {}, "", ""},
      {f + "/Missing.exe", false, {}, "", ""},
      {f + "/GameFix.bat 1>", false, {}, "", ""},
      {"   ", false, {}, "", ""},
      // A shell's operators are plain arguments.
      {f + "/GameFix.bat ; rm -rf /",
       true,
       {"/bin/sh", f + "/GameFix.sh", ";", "rm", "-rf", "/"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<SessionCommand> parsed = ParseSessionCommand(c.line);
    // ASSERT rather than EXPECT, so a mismatch never dereferences an empty optional.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->argv, c.argv);
    EXPECT_EQ(parsed->stdout_file, c.out);
    EXPECT_EQ(parsed->stderr_file, c.err);
  }
}

TEST_F(HostPreparationTest, SessionCommandRunsWithItsRedirections) {
  const std::string f = dir_.path().string();
  // The script echoes its first argument to both streams, so each log file shows which argument
  // arrived.
  WriteFile(dir_ / "GameFix.sh", "echo out-$1\necho err-$1 >&2\n");
  // Single quotes are not quoting here: 'x;y' reaches the script with its quotes, as the expected
  // output shows.
  const std::string line = "\"" + f + "/GameFix.bat\" 'x;y' 1> \"" + f + "/GameFix.log\" 2>\"" + f +
                           "/GameFix.err.log\"";
  // The command runs in the background, so its files are awaited rather than read at once.
  ASSERT_EQ(RunSessionCommand(line), 1);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_ / "GameFix.err.log") == "err-'x;y'\n"; }));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_ / "GameFix.log") == "out-'x;y'\n"; }));
  // A missing script starts nothing and returns 0.
  EXPECT_EQ(RunSessionCommand(f + "/NotThere.bat"), 0);
}

// A nonzero euid prefixes pkexec; euid 0 runs the program directly. Parameters are split on spaces
// and double quotes only, so shell operators stay plain arguments.
TEST_F(HostPreparationTest, ElevatedRunsThroughPkexecUnlessRoot) {
  struct Case {
    std::string file, parameters;
    unsigned euid;
    std::vector<std::string> argv;
  } cases[] = {
      {"/bin/sh", "\"/g/a b/PostUpdate.sh\"", 1000, {"pkexec", "/bin/sh", "/g/a b/PostUpdate.sh"}},
      {"/bin/sh", "\"/g/a b/PostUpdate.sh\"", 0, {"/bin/sh", "/g/a b/PostUpdate.sh"}},
      {"/x", "a;b $(c)", 1000, {"pkexec", "/x", "a;b", "$(c)"}},
      // The first parameter is not a program name: \" inside quotes is a quote.
      {"/bin/sh", "\"/g/a \\\"b\\\"/P.sh\" x", 0, {"/bin/sh", "/g/a \"b\"/P.sh", "x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ElevatedArgv(c.file, c.parameters, c.euid), c.argv) << c.parameters;
  }
  // The argv checks above need no privilege; only the real run does.
  if (geteuid() != 0) GTEST_SKIP() << "the run itself needs root (else pkexec would ask)";
  // Event 1030's form: the arguments survive the re-quoting, the script runs.
  std::filesystem::create_directories(dir_ / "a \"b\"");
  WriteFile(dir_ / "a \"b\"" / "PostUpdate.sh", "echo ran > \"$(dirname \"$0\")/ran.txt\"\n");
  const std::string script = (dir_ / "a \"b\"" / "PostUpdate.sh").string();
  std::string quoted;
  // Escapes each double quote as \" so the folder name 'a "b"' survives the command line's
  // quoting.
  for (char ch : script) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
  // The script writes ran.txt beside itself, which proves it ran with its full path intact.
  ASSERT_EQ(RunElevatedCommandLine("/bin/sh \"" + quoted + "\""), 1);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_ / "a \"b\"" / "ran.txt") == "ran\n"; })) << Log();
}

}  // namespace
}  // namespace corvane
