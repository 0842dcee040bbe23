// Self-update against the maker's update service of the stand-in over verified TLS, through the
// program's HTTP clients. Questions are answered by the test's UI; the manager window is the IPC
// endpoint's test listener; the installer is a tiny shell archive that records how it was run.
#include "maintenance/self_update.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QProgressBar>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/maker_update_transport.h"
#include "cloud/cloud_test_env.h"
#include "cloud/http_client.h"
#include "gui/update_progress_dlg.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text_utils.h"
#include "maintenance/update_description.h"
#include "platform/ini_file.h"
#include "platform/manager_ipc.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/system_info.h"
#include "standin/standin_maker.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::CloudTestEnv;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

// The installer's file name: the last segment of the default entry's URL and its name under
// Update/.
constexpr char kInstallerName[] = "CorvaneSetup-2.0.run";

// Answers questions from a list (No when it runs out) and records everything shown.
class CTestUi : public IUpdateUi {
 public:
  // Each message is stored as "caption: text", the form the tests compare.
  void Message(const std::string& text, const std::string& caption) override {
    messages.push_back(caption + ": " + text);
  }
  // Answers are used front first, and once the list runs out every further question gets No; the
  // question is recorded either way.
  bool Ask(const std::string& question, const std::string& caption) override {
    questions.push_back(caption + ": " + question);
    if (answers.empty()) return false;
    bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // progress_visible stays empty until the child shows or hides progress, so a test can tell
  // "never shown" from "hidden".
  void ShowProgress(const std::string&, bool visible) override { progress_visible = visible; }
  void SetProgress(int percent) override {
    // on_progress runs inside the download's progress callback, so a test can act while a download
    // is under way.
    if (on_progress) on_progress(percent);
  }

  std::deque<bool> answers;
  std::vector<std::string> messages;
  std::vector<std::string> questions;
  std::optional<bool> progress_visible;
  std::function<void(int)> on_progress;
};

// The manager window's menu bar, as far as the update child can see it.
class CTestManager {
 public:
  // The endpoint name joins this process's id and a counter, so managers in parallel test
  // processes, or several in one test, never share a name.
  CTestManager()
      : endpoint_("corvane-update-test-" + std::to_string(getpid()) + "-" +
                  std::to_string(next_++)),
        listener_([this](const ManagerMessage& m) -> int64_t {
          // Answers the last-item question with the newest id; items_ starts with three ids, so
          // back() always has one.
          if (m.message == kMsgLastMenuItemId) return items_.back();
          if (m.message == kMsgAppendUpdateMenuItem) {
            // An appended item's id arrives in wparam; the reply 1 reports success.
            items_.push_back(static_cast<int>(m.wparam));
            return 1;
          }
          return 0;
        }) {}
  bool Start() { return listener_.Start(endpoint_); }
  const std::string& endpoint() const { return endpoint_; }
  // Counts only the check-for-updates items, so a second append by a later child shows as 2.
  int UpdateItems() const {
    int n = 0;
    for (int id : items_) n += id == static_cast<int>(kMenuIdCheckForUpdates);
    return n;
  }

 private:
  static inline std::atomic<int> next_{0};
  std::string endpoint_;
  std::vector<int> items_{1000, 2000, 5000};  // touched only on the listener's thread
  CManagerIpcListener listener_;
};

// The defaults describe an offered, non-silent update of the test installer with id 1 and no
// digest.
struct Entry {
  std::string update = "YES";
  std::string silent = "NO";
  std::string size = "";  // empty: the installer's size
  std::string url = std::string("https://update.vaz.test/updatesystem/files/") + kInstallerName;
  // Holds a literal backslash and n, which the child turns into a line break, as the expected
  // question in EveryBranchAgainstTheUpdateService shows.
  std::string info = "Faster downloads\\nFewer crashes";
  std::string sha256;  // "right" for the installer's digest
  std::string id = "1";

  // Each setter returns the entry so calls chain, e.g. Entry().Silent("YES").Sha256("right").
  Entry& Update(std::string v) { return Set(&Entry::update, std::move(v)); }
  Entry& Silent(std::string v) { return Set(&Entry::silent, std::move(v)); }
  Entry& Size(std::string v) { return Set(&Entry::size, std::move(v)); }
  Entry& Url(std::string v) { return Set(&Entry::url, std::move(v)); }
  Entry& Sha256(std::string v) { return Set(&Entry::sha256, std::move(v)); }
  Entry& Id(std::string v) { return Set(&Entry::id, std::move(v)); }

 private:
  // Writes through a pointer to member, so each setter only names its field.
  Entry& Set(std::string Entry::*field, std::string v) {
    this->*field = std::move(v);
    return *this;
  }
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The maker service is registered on the server before the server starts.
    maker_.Register(env_.server());
    env_.Start();
    PointAtStandin();
    // The installer writes each argument in brackets to ran.tmp and renames it to ran, so ran only
    // ever appears whole. Run with --unattended, it writes "[--unattended]"; with no arguments,
    // printf still applies its format once and writes "[]".
    installer_ = "#!/bin/sh\nprintf '[%s]' \"$@\" > '" + (marker_dir_ / "ran").string() +
                 ".tmp' && mv '" + (marker_dir_ / "ran").string() + ".tmp' '" +
                 (marker_dir_ / "ran").string() + "'\n";
    maker_.SetInstaller(kInstallerName, installer_);
  }

  // The settings of the current program folder: the maker's hosts under the stand-in's domain,
  // reached at its address and trusted through its CA.
  void PointAtStandin() {
    // These settings live in the current program folder, so they are written again whenever a test
    // switches folders.
    CloudTestEnv::WriteCloudSetting(kKeyCloudDomain, testing::kTestDomain);
    CloudTestEnv::WriteCloudSetting(kKeyCloudCaFile, env_.certs().ca_cert.string());
    CloudTestEnv::WriteCloudSetting(kKeyCloudConnectTo,
                                    "127.0.0.1:" + std::to_string(env_.server().port()));
    WritePrivateProfileString(kSectionMaker, kKeyMakerDomain, testing::kTestDomain,
                              ZizaVirazeIniPath());
  }

  std::string Sha256Of(const std::string& bytes) {
    // The input file goes in marker_dir_, outside the program folder, so StrayFiles never sees it.
    const fs::path file = marker_dir_ / "digest-input";
    WriteFile(file, bytes);
    std::string out;
    SpawnOptions options;
    options.wait = true;
    options.output = &out;
    SpawnArgv({"sha256sum", file.string()}, options);
    // sha256sum prints the 64 hex digits first and then the file name; only the digest is kept.
    return out.substr(0, 64);
  }

  std::string EntryXml(const Entry& e) {
    // "right" is replaced by the installer's real digest; any other text, empty included, is used
    // as it stands.
    std::string sha = e.sha256 == "right" ? Sha256Of(installer_) : e.sha256;
    std::string size = e.size.empty() ? std::to_string(installer_.size()) : e.size;
    std::string xml = "<Config><id value=\"" + e.id + "\"/><Update value=\"" + e.update +
                      "\"/><Silent value=\"" + e.silent +
                      "\"/><ProductName value=\"CorvaneServer\"/><PackageSize value=\"" + size +
                      "\"/><Info value=\"" + e.info + "\"/><Url value=\"" + e.url + "\"/>";
    // With an empty digest the entry has no Sha256 element at all, which is the default.
    if (!sha.empty()) xml += "<Sha256 value=\"" + sha + "\"/>";
    return xml + "</Config>";
  }
  void Describe(const std::vector<Entry>& entries) {
    // All entries sit inside one outer Config, which sits inside QxUpdate.
    std::string xml = "<?xml version=\"1.0\"?><QxUpdate><Config>";
    for (const Entry& e : entries) xml += EntryXml(e);
    maker_.SetDescription(xml + "</Config></QxUpdate>");
  }

  static std::vector<std::string> ChildArgs(UpdateMode mode) {
    // The arguments come from the same command line the program builds, split the way the child
    // receives them.
    std::vector<std::string> argv = SplitCommandLine(
        UpdateCommandLine(mode, "/opt/CorvaneServer/CorvaneServer", MakerUpdateServiceUrl(),
                          "CorvaneServer", "2026-12-01 10:00:00", "0123456789abcdef", "cafe one"));
    // Drops the program path: RunUpdateChild takes only what follows it, as UpdateChildTest shows
    // with {} and -service.
    argv.erase(argv.begin());
    return argv;
  }

  int RunChild(UpdateMode mode, IUpdateUi& ui, const std::string& manager_endpoint = "",
               const std::function<bool(const std::vector<std::string>&)>& start_installer = {}) {
    CMakerUpdateTransport transport;
    UpdateChildOptions options;
    // No manager listens on this name unless a test starts one.
    options.manager_endpoint = manager_endpoint.empty()
                                   ? "corvane-update-test-none-" + std::to_string(getpid())
                                   : manager_endpoint;
    // When this is empty the installer really runs, as the marker file in the branch test shows.
    options.start_installer = start_installer;
    return RunUpdateChild(ChildArgs(mode), transport, ui, options);
  }

  // Where the child keeps the downloaded installer.
  fs::path InstallerPath() const { return ProgramFile("Update") / kInstallerName; }
  fs::path RanMarker() const { return marker_dir_ / "ran"; }
  bool InstallerStarted() const {
    // The child's log line is the proof of a start; the marker only shows that the script ran.
    return testing::ReadLogFiles(ProgramFolder())
               .find("installer " + InstallerPath().string() + " started") != std::string::npos;
  }
  // The arguments the installer ran with; waits for it to record them.
  std::optional<std::string> InstallerArguments() {
    // Gives nullopt if the marker does not appear within WaitFor's time.
    if (!WaitFor([&] { return fs::exists(RanMarker()); })) return std::nullopt;
    return ReadFile(RanMarker());
  }
  // Everything in the program folder except the settings files, the log and Update/.
  std::vector<std::string> StrayFiles() const {
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(ProgramFolder())) {
      const std::string name = entry.path().filename().string();
      // Any other name counts as stray.
      if (name != "ZizaViraze.ini" && name != "CorvaneServer.ini" && name != "Log" &&
          name != "Update" && name != "certs") {
        stray.push_back(name);
      }
    }
    return stray;
  }

  CloudTestEnv env_;
  standin::CMakerUpdateService maker_{testing::kTestDomain};
  // A folder of its own, so the marker and the digest input survive switches of the program
  // folder.
  TempDir marker_dir_;
  std::string installer_;
};

// A silent check sends its switches and values in command-line order, without dashes and
// form-encoded: "2026-12-01 10:00:00" becomes 2026-12-01+10%3A00%3A00, and "cafe one" becomes
// cafe+one.
TEST_F(SelfUpdateTest, QueryCarriesEveryArgumentInCommandLineOrder) {
  Describe({Entry().Update("NO")});
  CTestUi ui;
  EXPECT_EQ(RunChild(UpdateMode::kSilentCheck, ui), 0);
  ASSERT_EQ(maker_.Queries().size(), 1u);
  EXPECT_EQ(maker_.Queries()[0],
            "Upgrade&Silent&CheckUpdate&ProductName=CorvaneServer&ReleaseTime=2026-12-01+10%3A00%"
            "3A00&MachineID=0123456789abcdef&License=cafe+one");
  EXPECT_TRUE(ui.messages.empty());  // silent
}

// One row of the branch test: the mode, the description, the operator's answers, and what must
// follow.
struct BranchCase {
  const char* name;
  UpdateMode mode;
  std::vector<Entry> entries;
  std::deque<bool> answers;
  bool installer_present;  // an installer of the right size is already in Update/
  int auto_check;          // [Config] AutoCheckUpdate; -1: not set
  int result;
  std::vector<std::string> messages;
  size_t questions;
  int downloads;
  const char* installer_args;  // nullptr: never started
};

TEST_F(SelfUpdateTest, EveryBranchAgainstTheUpdateService) {
  // The question as CTestUi records it: the caption, then the question with the info's \n turned
  // into line breaks.
  const std::string ask =
      "CorvaneServer Update: CorvaneServer New version available. Upgrade now?"
      "\nFaster downloads\nFewer crashes";
  // The rows show, among others, that only entries with id 1 count and the first of them decides.
  // An installer of the right size already in Update/ is used without a download. A silent
  // description starts it with --unattended. AutoCheckUpdate 0 stops only the interactive check. A
  // size of 0 makes even the silent child ask before downloading.
  const BranchCase cases[] = {
      {"lower-case yes is offered",
       UpdateMode::kInteractive,
       {Entry().Update("yes")},
       {true},
       false,
       -1,
       1,
       {},
       1,
       1,
       "[]"},
      {"no to the question",
       UpdateMode::kInteractive,
       {Entry{}},
       {false},
       false,
       -1,
       1,
       {},
       1,
       0,
       nullptr},
      {"nothing offered",
       UpdateMode::kInteractive,
       {Entry().Update("NO")},
       {},
       false,
       -1,
       0,
       {"Update: Already up to date!"},
       0,
       0,
       nullptr},
      {"no entry with id 1",
       UpdateMode::kInteractive,
       {Entry().Id("2")},
       {},
       false,
       -1,
       0,
       {"Update: Already update to date!"},
       0,
       0,
       nullptr},
      {"the first of two entries with id 1",
       UpdateMode::kInteractive,
       {Entry().Update("NO"), Entry{}},
       {true},
       false,
       -1,
       0,
       {"Update: Already up to date!"},
       0,
       0,
       nullptr},
      {"installer present: no download, one question",
       UpdateMode::kInteractive,
       {Entry{}},
       {true},
       true,
       -1,
       1,
       {},
       1,
       0,
       "[]"},
      {"silent description, silent child: unattended",
       UpdateMode::kSilent,
       {Entry().Silent("YES").Sha256("right")},
       {},
       false,
       -1,
       1,
       {},
       0,
       1,
       "[--unattended]"},
      {"silent description, interactive child: asked once",
       UpdateMode::kInteractive,
       {Entry().Silent("YES")},
       {true},
       false,
       -1,
       1,
       {},
       1,
       1,
       "[--unattended]"},
      {"AutoCheckUpdate 0 stops the interactive check",
       UpdateMode::kInteractive,
       {Entry{}},
       {true},
       false,
       0,
       0,
       {},
       0,
       0,
       nullptr},
      {"AutoCheckUpdate 0 does not stop an unattended one",
       UpdateMode::kSilent,
       {Entry().Silent("YES")},
       {},
       false,
       0,
       1,
       {},
       0,
       1,
       "[--unattended]"},
      {"silent child asks after the download",
       UpdateMode::kSilent,
       {Entry{}},
       {true},
       false,
       -1,
       1,
       {},
       1,
       1,
       "[]"},
      {"unknown size: asked first, then downloaded",
       UpdateMode::kInteractive,
       {Entry().Size("0")},
       {true},
       false,
       -1,
       1,
       {},
       1,
       1,
       "[]"},
      {"unknown size, silent child still asks",
       UpdateMode::kSilent,
       {Entry().Size("0")},
       {false},
       false,
       -1,
       1,
       {},
       1,
       0,
       nullptr},
  };
  for (const BranchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh program folder, so no earlier download or setting carries over; the
    // settings are then written into it.
    TempDir folder;
    SetProgramFolderForTesting(folder.path());
    PointAtStandin();
    // -1 leaves AutoCheckUpdate unset.
    if (c.auto_check >= 0) {
      WritePrivateProfileString(kSectionConfig, kKeyAutoCheckUpdate, std::to_string(c.auto_check),
                                OwnIniPath());
    }
    // A pre-placed installer identical to the served one, so its size matches the description.
    if (c.installer_present) WriteFile(InstallerPath(), installer_);
    // marker_dir_ is shared by all rows, so an old marker would pass for a start.
    fs::remove(RanMarker());
    Describe(c.entries);
    // The service counts downloads across the whole test; only this row's difference is checked.
    const int downloads_before = maker_.Downloads();

    CTestUi ui;
    ui.answers = c.answers;
    EXPECT_EQ(RunChild(c.mode, ui), c.result);
    EXPECT_EQ(ui.messages, c.messages);
    EXPECT_EQ(ui.questions.size(), c.questions);
    if (!ui.questions.empty()) {
      // Only the first question's text is compared.
      EXPECT_EQ(ui.questions[0], ask);
    }
    EXPECT_EQ(maker_.Downloads() - downloads_before, c.downloads);
    if (c.installer_args != nullptr) {
      EXPECT_EQ(InstallerArguments(), std::optional<std::string>(c.installer_args));
      EXPECT_TRUE(InstallerStarted());
      // The file in Update/ must still hold exactly the served bytes.
      EXPECT_EQ(ReadFile(InstallerPath()), installer_);
    } else {
      EXPECT_FALSE(InstallerStarted());
    }
    // Nothing may be left outside Update/, the settings and the log.
    EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
  }
}

TEST_F(SelfUpdateTest, BadDescriptionsAndBadInstallersNeverStartAnything) {
  struct Case {
    const char* name;
    std::string description;  // empty: from `entry`
    Entry entry;
    // The download stops after this many bytes; when unset it is complete.
    std::optional<size_t> cut_after;
    std::string served;  // empty: the installer; else these bytes are served instead
    std::vector<std::string> messages;
    const char* log;  // a line the log must hold
  };
  // Appended to the installer for "installer larger", so the served bytes exceed the size the
  // description states.
  const std::string padding(4096, '#');
  // Each row fails at a single check: parsing, size, URL form, archive type, digest form, digest
  // value or downloaded length. Only the unparsable description shows a message; for the others
  // the reason is in the log.
  const Case cases[] = {
      {"not XML",
       "<QxUpdate><Config",
       {},
       {},
       "",
       {"Update: Already update to date!"},
       "Update description is not XML"},
      {"size not a number", "", Entry().Size("12ab"), {}, "", {}, "PackageSize \"12ab\""},
      {"negative size", "", Entry().Size("-5"), {}, "", {}, "PackageSize \"-5\""},
      {"url ends in ..",
       "",
       Entry().Url("https://update.vaz.test/updatesystem/files/.."),
       {},
       "",
       {},
       "names no https installer"},
      {"url ends in /",
       "",
       Entry().Url("https://update.vaz.test/updatesystem/files/"),
       {},
       "",
       {},
       "names no https installer"},
      {"url with a query",
       "",
       Entry().Url("https://update.vaz.test/files/a.run?x=1"),
       {},
       "",
       {},
       "names no https installer"},
      {"url not https",
       "",
       Entry().Url("http://update.vaz.test/updatesystem/files/a.run"),
       {},
       "",
       {},
       "names no https installer"},
      {"not a shell archive",
       "",
       Entry().Url("https://update.vaz.test/updatesystem/files/a.deb"),
       {},
       "",
       {},
       "is not a self-contained archive"},
      {"digest not hex", "", Entry().Sha256("xyz"), {}, "", {}, "Sha256 is not 64 hex digits"},
      {"wrong digest",
       "",
       Entry().Sha256(std::string(64, 'a')),
       {},
       "",
       {},
       "Download install package failed."},
      {"installer smaller", "", Entry{}, {}, "#!/bin/sh\n", {}, "Download install package failed."},
      {"installer larger", "", Entry{}, {}, "", {}, "Download install package failed."},
      {"download cut mid-body",
       "",
       Entry{},
       size_t{40},
       "",
       {},
       "Download install package failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing Update/ keeps one row's download from serving the next.
    fs::remove_all(ProgramFile("Update"));
    // The log stays open while the program runs: read what this case added.
    const size_t log_before = env_.LogText().size();
    if (c.description.empty()) {
      Describe({c.entry});
    } else {
      maker_.SetDescription(c.description);
    }
    std::string served = c.served.empty() ? installer_ : c.served;
    // The larger installer is built here, because that row's served text is empty.
    if (std::string(c.name) == "installer larger") served = installer_ + padding;
    maker_.SetInstaller(kInstallerName, served);
    // Set for every row, so a cut meant for one row never reaches the next.
    maker_.SetCutAfter(c.cut_after);

    CTestUi ui;
    // Two Yes answers, so no row fails for lack of consent; each failure must come from a check.
    ui.answers = {true, true};
    RunChild(UpdateMode::kInteractive, ui);
    EXPECT_EQ(ui.messages, c.messages);
    const std::string log = env_.LogText().substr(log_before);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_FALSE(InstallerStarted());
    // A rejected download leaves no installer file behind.
    EXPECT_FALSE(fs::exists(InstallerPath()));
    EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
  }
  maker_.SetCutAfter(std::nullopt);
}

TEST_F(SelfUpdateTest, NoAnswerFromTheServiceIsANetworkFailureUnlessSilent) {
  // The service's address refuses connections: a port bound but never listening.
  const testing::LoopbackListener closed = testing::BindClosedLoopbackPort();
  ASSERT_GE(closed.fd, 0);
  // The connect-to setting now sends the service's host to the closed port.
  CloudTestEnv::WriteCloudSetting(kKeyCloudConnectTo, "127.0.0.1:" + std::to_string(closed.port));
  Describe({Entry()});

  CTestUi interactive;
  interactive.answers = {true};
  // The interactive child reports the failure and returns 0 without asking.
  EXPECT_EQ(RunChild(UpdateMode::kInteractive, interactive), 0);
  EXPECT_EQ(interactive.messages, std::vector<std::string>{"Update: Network connection failed!"});
  EXPECT_TRUE(interactive.questions.empty());
  CTestUi silent;
  // The silent check stays quiet and also returns 0.
  EXPECT_EQ(RunChild(UpdateMode::kSilentCheck, silent), 0);
  EXPECT_TRUE(silent.messages.empty());
  // No request ever reached the service.
  EXPECT_TRUE(maker_.Queries().empty());
  // The port stays bound until both children have run, so no other socket can take it.
  close(closed.fd);
}

TEST_F(SelfUpdateTest, SecondChildWhileTheFirstDownloadsIsTurnedAway) {
  Describe({Entry{}});
  CTestUi second;
  // -2 marks "not run yet", so the nested child starts only at the first progress callback.
  int second_result = -2;
  CTestUi first;
  first.answers = {true};
  first.on_progress = [&](int) {
    if (second_result != -2) return;
    second.answers = {true};
    // The second child runs on this thread, nested inside the first one's download, while the
    // first is still under way.
    second_result = RunChild(UpdateMode::kInteractive, second);
  };
  // The first child still completes and starts the installer, which records no arguments.
  EXPECT_EQ(RunChild(UpdateMode::kInteractive, first), 1);
  EXPECT_EQ(second_result, 0);
  EXPECT_EQ(second.messages,
            std::vector<std::string>{
                "Update: Another update processing running, please wait for it to finish."});
  EXPECT_TRUE(second.questions.empty());
  EXPECT_EQ(first.progress_visible, std::optional<bool>(true));
  EXPECT_EQ(InstallerArguments(), std::optional<std::string>("[]"));
}

TEST_F(SelfUpdateTest, SecondChildWhileTheFirstStartsTheInstallerIsTurnedAway) {
  // An unattended package of known size: the first child downloads it and starts the installer;
  // a second child that comes just then finds the guard still taken, not a finished installer
  // of the right size to start once more.
  struct Case {
    UpdateMode second_mode;
    std::vector<std::string> second_messages;
  } cases[] = {
      {UpdateMode::kInteractive,
       {"Update: Another update processing running, please wait for it to finish."}},
      {UpdateMode::kSilent, {}},
  };
  Describe({Entry().Silent("YES").Sha256("right")});
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.second_mode));
    fs::remove_all(ProgramFile("Update"));
    std::vector<std::vector<std::string>> starts;
    CTestUi second;
    bool second_ran = false;
    std::optional<int> second_result;
    // Records each start and returns true without running anything; at the first start it runs the
    // second child nested inside it.
    std::function<bool(const std::vector<std::string>&)> start =
        [&](const std::vector<std::string>& argv) {
          starts.push_back(argv);
          if (!second_ran) {
            second_ran = true;
            // start passes itself on, so a start by the second child would be recorded too.
            second_result = RunChild(c.second_mode, second, "", start);
          }
          return true;
        };
    CTestUi first;
    EXPECT_EQ(RunChild(UpdateMode::kSilent, first, "", start), 1);
    EXPECT_EQ(second_result, std::optional<int>(0));
    EXPECT_EQ(second.messages, c.second_messages);
    EXPECT_TRUE(second.questions.empty());
    // Exactly one start, the first child's: /bin/sh with the installer and --unattended.
    EXPECT_EQ(starts, (std::vector<std::vector<std::string>>{
                          {"/bin/sh", InstallerPath().string(), "--unattended"}}));
  }
}

// The desktop's own front end of the child, with the questions answered Yes by the test:
// after every step of the download it records the progress windows on the screen.
class CDesktopSpyUi : public IUpdateUi {
 public:
  // What one progress window shows: its title and the bar's value.
  struct Seen {
    QString caption;
    int percent;
    bool operator==(const Seen&) const = default;
  };
  void Message(const std::string& text, const std::string& caption) override {
    messages.push_back(caption + ": " + text);
  }
  // Every question is answered Yes.
  bool Ask(const std::string&, const std::string&) override { return true; }
  void ShowProgress(const std::string& caption, bool visible) override {
    // Passes the call to the desktop front end, then records what is on the screen.
    desktop_.ShowProgress(caption, visible);
    Look();
  }
  void SetProgress(int percent) override {
    desktop_.SetProgress(percent);
    Look();
  }
  void CloseProgress() override {
    desktop_.CloseProgress();
    // Set if any progress window is still visible after closing.
    open_after_close = !Windows().empty();
  }

  std::vector<std::string> messages;
  std::vector<Seen> seen;  // one entry per change of what is on the screen
  bool open_after_close = false;

 private:
  // Visible progress dialogs among the top-level widgets. The bar is found by an object name that
  // is the number kIdProgress, and a dialog without one reports -1.
  static std::vector<Seen> Windows() {
    std::vector<Seen> windows;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = dynamic_cast<CUpdateProgressDlg*>(w);
      if (dialog == nullptr || !dialog->isVisible()) continue;
      auto* bar =
          dialog->findChild<QProgressBar*>(QString::number(CUpdateProgressDlg::kIdProgress));
      windows.push_back({dialog->windowTitle(), bar != nullptr ? bar->value() : -1});
    }
    return windows;
  }
  void Look() {
    for (const Seen& s : Windows()) {
      // Only a change from the last recorded state is appended, so repeated steps at the same
      // value collapse into one entry.
      if (seen.empty() || !(seen.back() == s)) seen.push_back(s);
    }
  }

  // The front end the desktop program uses.
  CQtUpdateUi desktop_;
};

TEST_F(SelfUpdateTest, DesktopShowsTheDownloadProgressUnlessSilent) {
  // argc and argv are static because QApplication keeps references to them while it lives. The
  // application is created once and never deleted, so later cases and tests reuse it.
  static int argc = 1;
  static char name[] = "self_update_test";
  static char* argv[] = {name, nullptr};
  // Set before QApplication is built, so the offscreen platform needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  struct Case {
    UpdateMode mode;
    bool window;
  } cases[] = {
      {UpdateMode::kInteractive, true},
      {UpdateMode::kSilent, false},  // downloads unseen, then asks
  };
  Describe({Entry{}});
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    fs::remove_all(ProgramFile("Update"));
    const int downloads_before = maker_.Downloads();
    CDesktopSpyUi ui;
    int starts = 0;
    // The installer start is counted, not run.
    EXPECT_EQ(RunChild(c.mode, ui, "",
                       [&](const std::vector<std::string>&) {
                         ++starts;
                         return true;
                       }),
              1);
    EXPECT_EQ(maker_.Downloads() - downloads_before, 1);
    EXPECT_EQ(starts, 1);
    if (c.window) {
      using Seen = CDesktopSpyUi::Seen;
      ASSERT_FALSE(ui.seen.empty());
      // The window opens at 0, and its last state is 100.
      EXPECT_EQ(ui.seen.front(), (Seen{"CorvaneServer Update", 0}));
      EXPECT_EQ(ui.seen.back(), (Seen{"CorvaneServer Update", 100}));
    } else {
      // A silent download opens no window.
      EXPECT_TRUE(ui.seen.empty());
    }
    // No progress window is left open after CloseProgress.
    EXPECT_FALSE(ui.open_after_close);
    EXPECT_TRUE(ui.messages.empty());
  }
}

TEST_F(SelfUpdateTest, CheckModeWithTheManagerAddsTheMenuItemOnce) {
  // One manager serves all rounds, so its menu items carry over between them.
  CTestManager manager;
  ASSERT_TRUE(manager.Start());
  for (const char* size : {"", "0"}) {  // known and unknown size
    SCOPED_TRACE(size);
    // A fresh Update/ per size, so the unknown-size rounds cannot reuse the known-size download.
    fs::remove_all(ProgramFile("Update"));
    Describe({Entry().Size(size)});
    const int downloads_before = maker_.Downloads();
    for (int round = 0; round < 2; ++round) {
      CTestUi ui;
      // A check with a manager, when an update is offered, returns 1 without asking or telling.
      EXPECT_EQ(RunChild(UpdateMode::kSilentCheck, ui, manager.endpoint()), 1);
      EXPECT_TRUE(ui.questions.empty());
      EXPECT_TRUE(ui.messages.empty());
      // The second round finds the item already there and adds none.
      EXPECT_EQ(manager.UpdateItems(), 1);
    }
    // A known size is downloaded in the background once and reused; an unknown one waits
    // for the operator.
    EXPECT_EQ(maker_.Downloads() - downloads_before, *size == '\0' ? 1 : 0);
    // A check never starts the installer.
    EXPECT_FALSE(InstallerStarted());
  }
}

TEST_F(SelfUpdateTest, StandinTestApiServesWhatItIsGiven) {
  const std::string base = "https://update.vaz.test";
  // The test API takes the description, the installer's name and bytes, and cut_after, where -1
  // means no cut; its reply reports the state, here 0 downloads.
  const std::string state =
      HttpPostJson(
          base + "/standin/maker",
          R"({"description": "<QxUpdate/>", "installer_name": "a.run", "installer": "#!/bin/sh\n",)"
          R"( "cut_after": -1})")
          .body;
  EXPECT_NE(state.find("\"downloads\" : 0"), std::string::npos) << state;
  EXPECT_EQ(InetGetText(base + "/updatesystem/update.php?Upgrade&Silent").body, "<QxUpdate/>");
  // "#!/bin/sh\n" is 10 bytes.
  EXPECT_EQ(InetDownloadFile(base + "/updatesystem/files/a.run", marker_dir_ / "a.run").bytes, 10u);
  EXPECT_EQ(ReadFile(marker_dir_ / "a.run"), "#!/bin/sh\n");
  // Only the maker's host serves the description.
  EXPECT_NE(InetGetText("https://cp.vaz.test/updatesystem/update.php").Text(), "<QxUpdate/>");
  // Only the query string after ? is recorded, and only for the maker host's request.
  EXPECT_EQ(maker_.Queries(), std::vector<std::string>{"Upgrade&Silent"});
  const std::string after = HttpGetText(base + "/standin/maker").body;
  // The state now counts the one download and lists the query.
  EXPECT_NE(after.find("\"downloads\" : 1"), std::string::npos) << after;
  EXPECT_NE(after.find("\"Upgrade&Silent\""), std::string::npos) << after;
}

// The interactive line leaves the program path unquoted, while the silent modes quote it; the
// quotes and the separating tabs and blanks vanish on splitting. Values are URL-encoded: "café 1"
// becomes caf%C3%A9+1, with the two UTF-8 bytes of é escaped and the blank written as +.
TEST(UpdateCommandLineTest, ModesKeepTheirExactTextAndSplitIntoTheSameArguments) {
  struct Case {
    UpdateMode mode;
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {UpdateMode::kInteractive,
       "/opt/c/Cs -Upgrade \"-UpdateUrl=https%3A%2F%2Fu.x%2Fup.php\"\t\t\t\t\t "
       "\"-ProductName=Corvane\" \"-ReleaseTime=2026-01-02+03%3A04%3A05\" \t\t\t\t\t "
       "\"-MachineID=ab12\" \"-License=caf%C3%A9+1\"",
       {"/opt/c/Cs", "-Upgrade", "-UpdateUrl=https%3A%2F%2Fu.x%2Fup.php", "-ProductName=Corvane",
        "-ReleaseTime=2026-01-02+03%3A04%3A05", "-MachineID=ab12", "-License=caf%C3%A9+1"}},
      {UpdateMode::kSilent,
       "\"/opt/c/Cs\" -Upgrade \"-UpdateUrl=https%3A%2F%2Fu.x%2Fup.php\" \"-Silent\" "
       "\t\t\t\t\t\t \"-ProductName=Corvane\" \"-ReleaseTime=2026-01-02+03%3A04%3A05\" "
       "\t\t\t\t\t\t \"-MachineID=ab12\" \"-License=caf%C3%A9+1\"",
       {"/opt/c/Cs", "-Upgrade", "-UpdateUrl=https%3A%2F%2Fu.x%2Fup.php", "-Silent",
        "-ProductName=Corvane", "-ReleaseTime=2026-01-02+03%3A04%3A05", "-MachineID=ab12",
        "-License=caf%C3%A9+1"}},
      {UpdateMode::kSilentCheck,
       "\"/opt/c/Cs\" -Upgrade \"-UpdateUrl=https%3A%2F%2Fu.x%2Fup.php\" \"-Silent\" "
       "\"-CheckUpdate\"\t\t\t\t\t\t \"-ProductName=Corvane\" "
       "\"-ReleaseTime=2026-01-02+03%3A04%3A05\" \t\t\t\t\t\t \"-MachineID=ab12\" "
       "\"-License=caf%C3%A9+1\"",
       {"/opt/c/Cs", "-Upgrade", "-UpdateUrl=https%3A%2F%2Fu.x%2Fup.php", "-Silent", "-CheckUpdate",
        "-ProductName=Corvane", "-ReleaseTime=2026-01-02+03%3A04%3A05", "-MachineID=ab12",
        "-License=caf%C3%A9+1"}},
  };
  for (const Case& c : cases) {
    const std::string line = UpdateCommandLine(c.mode, "/opt/c/Cs", "https://u.x/up.php", "Corvane",
                                               "2026-01-02 03:04:05", "ab12", "café 1");
    EXPECT_EQ(line, c.line);
    // SplitCommandLine recovers the same argument list for every mode.
    EXPECT_EQ(SplitCommandLine(line), c.args);
  }
}

TEST(StartUpdateCheckTest, StartsTheRunningProgramWithTheModesArguments) {
  // The program folder holds a blank, which the interactive mode's line leaves unquoted; the
  // "program" records the arguments it was started with.
  TempDir dir;
  // The blank in the folder name exercises the unquoted interactive line.
  const fs::path folder = dir / "Corvane Server";
  const fs::path record = dir / "args";
  // The fake program records its arguments, without its own path, the same way as the installer.
  WriteFile(folder / "CorvaneServer", "#!/bin/sh\nprintf '[%s]' \"$@\" > '" + record.string() +
                                          ".tmp' && mv '" + record.string() + ".tmp' '" +
                                          record.string() + "'\n");
  // owner_all makes the script executable.
  fs::permissions(folder / "CorvaneServer", fs::perms::owner_all);
  SetProgramFolderForTesting(folder);
  const std::string fixed = "[-UpdateUrl=https%3A%2F%2Fupdate.x%2Fu.php]";
  // The release time and machine id are this build's and this machine's values, URL-encoded.
  const std::string tail = "[-ProductName=Corvane][-ReleaseTime=" + UrlEncode(BuildDateTime()) +
                           "][-MachineID=" + UrlEncode(MachineId()) + "][-License=caf%C3%A9+1]";
  struct Case {
    UpdateMode mode;
    std::string args;
  } cases[] = {
      {UpdateMode::kInteractive, "[-Upgrade]" + fixed + tail},
      {UpdateMode::kSilent, "[-Upgrade]" + fixed + "[-Silent]" + tail},
      {UpdateMode::kSilentCheck, "[-Upgrade]" + fixed + "[-Silent][-CheckUpdate]" + tail},
  };
  for (const Case& c : cases) {
    // Removed first, so WaitFor sees only this case's record.
    fs::remove(record);
    // Every mode's arguments arrive whole, even though the folder name has a blank.
    ASSERT_TRUE(StartUpdateCheck(c.mode, "Corvane", "café 1", "https://update.x/u.php"));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(record); }));
    EXPECT_EQ(ReadFile(record), c.args);
  }
}

TEST(UpdateQueryTest, UrlDecodedAndEveryOtherArgumentJoined) {
  // The -UpdateUrl value is URL-decoded into the base; every other argument loses its dash and
  // joins the query with &, in order.
  EXPECT_EQ(UpdateQueryUrl({"-Upgrade", "-UpdateUrl=https%3A%2F%2Fu.x%2Fa.php", "-Silent",
                            "-ProductName=C+S"}),
            "https://u.x/a.php?Upgrade&Silent&ProductName=C+S");
  // Switch names match in any case and keep their written case in the query.
  EXPECT_EQ(UpdateQueryUrl({"-upgrade", "-X=1", "-updateurl=https%3A%2F%2Fu.x"}),
            "https://u.x?upgrade&X=1");
  // Without -UpdateUrl there is no URL.
  EXPECT_EQ(UpdateQueryUrl({"-Upgrade", "-Silent"}), "");
}

TEST(UpdateChildTest, OnlyTheUpgradeSwitchEntersTheChild) {
  // Counts connection checks and always reports no connection.
  class CNoTransport : public IUpdateTransport {
   public:
    bool Connected(const std::string&) override {
      ++calls;
      return false;
    }
    std::string GetText(const std::string&) override { return ""; }
    uint64_t DownloadFile(const std::string&, const fs::path&,
                          const std::function<void(int)>&) override {
      return 0;
    }
    int calls = 0;
  } transport;
  CLogUpdateUi ui;
  // -1 means "not an update child": the switch must equal -Upgrade in any case, so -Upgrades is
  // refused.
  EXPECT_EQ(RunUpdateChild({}, transport, ui), -1);
  EXPECT_EQ(RunUpdateChild({"-service"}, transport, ui), -1);
  EXPECT_EQ(RunUpdateChild({"-Upgrades"}, transport, ui), -1);
  // Refused command lines never reach the transport.
  EXPECT_EQ(transport.calls, 0);
  // Entered: one connection check, which fails, and the silent child returns 0.
  EXPECT_EQ(RunUpdateChild({"-UPGRADE", "-UpdateUrl=https%3A%2F%2Fu.x", "-Silent"}, transport, ui),
            0);
  EXPECT_EQ(transport.calls, 1);
}

// Only a plain last segment after a slash is a name. "..", ".", an empty segment, a query, a
// fragment, backslashes, no slash at all and a control character each give an empty name.
TEST(UpdateDescriptionTest, InstallerFileNames) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://h/a/b/setup.run", "setup.run"},
      {"https://h/a/..", ""},
      {"https://h/a/.", ""},
      {"https://h/a/", ""},
      {"https://h/a/s.run?x=1", ""},
      {"https://h/a/s.run#x", ""},
      {"https://h/a/x\\..\\y.run", ""},
      {"no-slash.run", ""},
      {"https://h/a/s\x01.run", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(InstallerFileName(c.url), c.name) << c.url;
}

TEST(HasRouteToTest, LoopbackHasARouteAndAnUnknownNameHasNone) {
  // Loopback always has a route; a name under the reserved .invalid domain never resolves.
  EXPECT_TRUE(HasRouteTo("127.0.0.1", 443));
  EXPECT_FALSE(HasRouteTo("no-such-host.invalid", 443));
}

}  // namespace
}  // namespace corvane
