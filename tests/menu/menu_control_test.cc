// The menu builder behind the control channel: command 7 from a manager, and the GameFix
// command line reaching a connected manager as event 1029. Real control server and client on
// loopback, the cloud a vaz-standin process.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/control_commands.h"
#include "host/control_wire.h"
#include "host/service_control.h"
#include "host/service_control_client.h"
#include "host/worker_pool.h"
#include "menu/menu_script.h"
#include "menu_test_env.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::MenuStandin;
using testing::MenuTestEnv;
using testing::WaitFor;

// The manager window's side: every event as it arrived.
class RecordingWindow : public IControlEventWindow {
 public:
  // One record per arrival; has_text keeps a null text pointer apart from an empty string, which
  // test GameFix relies on.
  struct Seen {
    uint32_t target, message;
    bool has_text;
    std::string text;
  };
  // Guarded by mu_ because Events may read the list while events are still being delivered; every
  // event is kept and answered with 1.
  long OnControlEvent(uint32_t target, uint32_t message, uint32_t, uint32_t,
                      const std::string* text) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({target, message, text != nullptr, text ? *text : std::string()});
    return 1;
  }
  void ShowMessageBoxDelay(const std::string&, const std::string&) override {}
  // Returns a filtered copy, so callers can loop over it without holding the lock while more
  // events arrive.
  std::vector<Seen> Events(uint32_t message) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Seen> out;
    for (const Seen& e : events_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> events_;
};

class MenuControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new MenuStandin(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  // Order matters: the pool runs before the server and client that use it, and the client only
  // gets the server's port once Start has returned.
  void SetUp() override {
    ASSERT_TRUE(standin_->ok()) << "vaz-standin did not start";
    env_ = std::make_unique<MenuTestEnv>(*standin_);
    env_->AddPackage(50007, "Lumora", 1);
    pool_.StartPool();
    control_ = std::make_unique<CServiceControl>(pool_, registry_, nullptr);
    // The client below is pointed at Port() as read back after Start, not at the 0 given here.
    control_->SetPorts({0});
    ASSERT_EQ(control_->Start(), 1);
    client_ = std::make_unique<CServiceControlClient>(pool_);
    client_->SetPorts({control_->Port()});
    client_->Start(&window_);
    ASSERT_TRUE(WaitFor([&] { return client_->Connected(); }));
    // Both sides must see the connection before a test runs, or an event sent early could have no
    // manager to reach.
    ASSERT_TRUE(WaitFor([&] { return control_->EventClientCount() == 1; }));
  }
  // Reverse of SetUp: client before server, the pool only after both are stopped, the environment
  // last.
  void TearDown() override {
    if (client_) client_->Stop();
    client_.reset();
    if (control_) control_->Stop();
    control_.reset();
    pool_.StopPool();
    env_.reset();
  }

  static MenuStandin* standin_;
  std::unique_ptr<MenuTestEnv> env_;
  CWorkerPool pool_;
  CControlCommands registry_;
  std::unique_ptr<CServiceControl> control_;
  std::unique_ptr<CServiceControlClient> client_;
  RecordingWindow window_;
};

MenuStandin* MenuControlTest::standin_ = nullptr;

// Registers command 7 against the environment's builder, so this test drives the same builder that
// the environment's settings, packages and state belong to.
TEST_F(MenuControlTest, CommandSevenReloadsTheSettingsAndRebuildsUnforced) {
  RegisterMenuControlCommands(registry_, env_->builder());
  // The value goes to the file only, so reading it back in the settings proves the command reloads
  // them before building.
  WritePrivateProfileString(kSectionAuth, kKeyUserName, "cafe-from-file", ZizaVirazeIniPath());
  ASSERT_NE(env_->settings().Get().user_name, "cafe-from-file");

  EXPECT_EQ(client_->Request(kCmdRebuildMenuScript), 1);
  EXPECT_EQ(env_->settings().Get().user_name, "cafe-from-file");
  EXPECT_TRUE(std::filesystem::exists(env_->Script()));
  // No script exists yet, so the first request carries stamp 0.
  EXPECT_EQ(env_->MenuState()["last_script_stamp"].asString(), "0");

  // The second time the stored stamp goes out: an unforced run.
  EXPECT_EQ(client_->Request(kCmdRebuildMenuScript), 1);
  // The stamp stored by the first run, so the run is unforced and gets not modified.
  EXPECT_EQ(env_->MenuState()["last_script_stamp"].asString(), "1700000001");
  // The run's activity lines reach the manager too.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& e : window_.Events(kMsgLogLine)) {
      if (e.text.find("Skip download ovela.js, not modified") != std::string::npos) return true;
    }
    return false;
  }));

  // Answered 1 also when there is nothing to build.
  env_->packages().Db().Execute("DELETE FROM table_package");
  EXPECT_EQ(client_->Request(kCmdRebuildMenuScript), 1);
  registry_.Unregister(kCmdRebuildMenuScript);
}

TEST_F(MenuControlTest, GameFixReachesTheManagerAsEvent1029WithTheCommandLine) {
  // The runner sends command lines through control_, so GameFix output reaches the connected
  // manager rather than a local runner.
  CControlSessionRunner runner(*control_);
  CMenuScriptBuilder builder(env_->packages(), env_->identity(), env_->settings(), &runner);
  builder.SetServerNameForTesting("CAFE-SRV");

  // Not asked for: nothing is sent.
  ASSERT_EQ(builder.BuildMenuScript(true, false), 1);
  ASSERT_EQ(builder.BuildMenuScript(true, true), 1);
  const std::string folder = ProgramFolder().string();
  const std::string expected = "\"" + folder + "/GameFix.bat\" 1> \"" + folder +
                               "/GameFix.log\" 2>\"" + folder + "/GameFix.err.log\"";
  ASSERT_TRUE(WaitFor([&] { return !window_.Events(kMsgRunInSession).empty(); }));
  const auto events = window_.Events(kMsgRunInSession);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, kEventTargetAll);
  EXPECT_TRUE(events[0].has_text);
  EXPECT_EQ(events[0].text, expected);
  // The batch holds the cloud's cmd_server text, written before the command line goes out.
  EXPECT_EQ(testing::ReadFile(ProgramFolder() / "GameFix.bat"), "echo GameFix ran\n");
}

}  // namespace
}  // namespace corvane
