#include "host/service_lifecycle.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "host/settings.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

// Records every Open and Close into a shared journal, e.g. "open:db", "close:db".
class FakeComponent : public IServiceComponent {
 public:
  FakeComponent(std::string name, std::vector<std::string>* journal, int open_result = 1)
      : name_(std::move(name)), journal_(journal), open_result_(open_result) {}
  int Open() override {
    journal_->push_back("open:" + name_);
    return open_result_;
  }
  void Close() override { journal_->push_back("close:" + name_); }
  const char* Name() const override { return name_.c_str(); }
  void set_open_result(int r) { open_result_ = r; }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  int open_result_;
};

class ServiceLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(dir_.path());
    SetServicesStateBroadcaster([this](uint32_t v) { broadcasts_.push_back(v); });
  }
  void TearDown() override {
    StopServices();
    for (auto& c : components_) UnregisterServiceComponent(&c);
    SetServicesStateBroadcaster(nullptr);
  }
  // A registered component living as long as the test.
  FakeComponent& Add(const std::string& name, int open_result = 1) {
    components_.emplace_back(name, &journal_, open_result);
    RegisterServiceComponent(&components_.back());
    return components_.back();
  }
  std::string Log() { return testing::ReadLogFiles(dir_.path()); }

  testing::TempDir dir_;
  std::vector<std::string> journal_;
  std::vector<uint32_t> broadcasts_;
  std::list<FakeComponent> components_;
};

TEST_F(ServiceLifecycleTest, OpensInOrderAndClosesInReverse) {
  FakeComponent& package = Add("package");
  Add("update");
  Add("server");
  RegisterServiceComponent(&package);  // a second registration changes nothing

  EXPECT_FALSE(GameServerRunning());
  EXPECT_EQ(StartServices(), 1);
  EXPECT_TRUE(GameServerRunning());
  EXPECT_EQ(StartServices(), 1);  // already running: nothing opened twice
  EXPECT_EQ(StopServices(), 1);
  EXPECT_FALSE(GameServerRunning());

  EXPECT_EQ(journal_, (std::vector<std::string>{"open:package", "open:update", "open:server",
                                                "close:server", "close:update", "close:package"}));
  ASSERT_EQ(broadcasts_.size(), 2u);
  EXPECT_NE(broadcasts_[0], 0u);  // running since: never 0, which means stopped
  EXPECT_EQ(broadcasts_[1], 0u);
  EXPECT_NE(Log().find("Stop services\r\n"), std::string::npos);
}

TEST_F(ServiceLifecycleTest, FailedComponentClosesTheOpenedOnesAndLeavesServerStopped) {
  Add("package");
  FakeComponent& update = Add("update", 0);
  Add("server");

  EXPECT_EQ(StartServices(), 0);
  EXPECT_FALSE(GameServerRunning());
  // The server after the failed database is never opened; only the opened one is closed.
  EXPECT_EQ(journal_, (std::vector<std::string>{"open:package", "open:update", "close:package"}));
  ASSERT_EQ(broadcasts_.size(), 2u);
  EXPECT_EQ(broadcasts_.back(), 0u);
  EXPECT_NE(Log().find("update"), std::string::npos);

  // A later start succeeds once the component can open; a stop after the failed start closes
  // nothing twice.
  journal_.clear();
  StopServices();
  EXPECT_TRUE(journal_.empty());
  update.set_open_result(1);
  EXPECT_EQ(StartServices(), 1);
  EXPECT_TRUE(GameServerRunning());
}

TEST_F(ServiceLifecycleTest, StopWhenAlreadyStoppedIsClean) {
  Add("package");
  ASSERT_EQ(StartServices(), 1);
  ASSERT_EQ(StopServices(), 1);
  EXPECT_EQ(StopServices(), 1);  // the service's stop after a stop-services command
  EXPECT_EQ(journal_, (std::vector<std::string>{"open:package", "close:package"}));
  // Start, stop and start again in one process.
  EXPECT_EQ(StartServices(), 1);
  EXPECT_EQ(journal_.back(), "open:package");
}

TEST_F(ServiceLifecycleTest, UnregisteringAnOpenComponentClosesIt) {
  Add("package");
  FakeComponent& server = Add("server");
  ASSERT_EQ(StartServices(), 1);
  UnregisterServiceComponent(&server);
  StopServices();
  EXPECT_EQ(journal_, (std::vector<std::string>{"open:package", "open:server", "close:server",
                                                "close:package"}));
}

TEST_F(ServiceLifecycleTest, StartLoadsBothAccountRecords) {
  WritePrivateProfileString(kSectionAuth, kKeyUserName, "cafe42", ZizaVirazeIniPath());
  WritePrivateProfileString(kSectionConfig, kKeyPort, "4100", ZizaVirazeIniPath());
  ASSERT_EQ(StartServices(), 1);
  EXPECT_EQ(ServiceAccountSettings().Get().user_name, "cafe42");
  EXPECT_EQ(ManagerAccountSettings().Get().user_name, "cafe42");
  EXPECT_EQ(ServiceAccountSettings().Get().port, 4100);
}

}  // namespace
}  // namespace corvane
