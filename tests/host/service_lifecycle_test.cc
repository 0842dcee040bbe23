#include "host/service_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <string>
#include <thread>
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
    lifecycle_.SetStateBroadcaster([this](uint32_t v) { broadcasts_.push_back(v); });
  }
  void TearDown() override { lifecycle_.StopServices(); }
  // A component of the start order living as long as the test.
  FakeComponent& Add(const std::string& name, int open_result = 1) {
    components_.emplace_back(name, &journal_, open_result);
    lifecycle_.Add(&components_.back());
    return components_.back();
  }
  int StartServices() { return lifecycle_.StartServices(); }
  int StopServices() { return lifecycle_.StopServices(); }
  bool GameServerRunning() { return lifecycle_.GameServerRunning(); }
  std::string Log() { return testing::ReadLogFiles(dir_.path()); }

  testing::TempDir dir_;
  std::vector<std::string> journal_;
  std::vector<uint32_t> broadcasts_;
  std::list<FakeComponent> components_;
  CAccountSettings service_settings_;
  CAccountSettings manager_settings_;
  // Declared last: destroyed first, while the components it may close still exist.
  CServiceLifecycle lifecycle_{service_settings_, manager_settings_};
};

TEST_F(ServiceLifecycleTest, OpensInOrderAndClosesInReverse) {
  FakeComponent& package = Add("package");
  Add("update");
  Add("server");
  lifecycle_.Add(&package);  // a second addition changes nothing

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

TEST_F(ServiceLifecycleTest, RemovingAnOpenComponentClosesIt) {
  Add("package");
  FakeComponent& server = Add("server");
  ASSERT_EQ(StartServices(), 1);
  lifecycle_.Remove(&server);
  StopServices();
  EXPECT_EQ(journal_, (std::vector<std::string>{"open:package", "open:server", "close:server",
                                                "close:package"}));
}

TEST_F(ServiceLifecycleTest, StartLoadsBothAccountRecords) {
  WritePrivateProfileString(kSectionAuth, kKeyUserName, "cafe42", ZizaVirazeIniPath());
  WritePrivateProfileString(kSectionConfig, kKeyPort, "4100", ZizaVirazeIniPath());
  ASSERT_EQ(StartServices(), 1);
  EXPECT_EQ(service_settings_.Get().user_name, "cafe42");
  EXPECT_EQ(manager_settings_.Get().user_name, "cafe42");
  EXPECT_EQ(service_settings_.Get().port, 4100);
}

TEST_F(ServiceLifecycleTest, ClearingTheBroadcasterWaitsForACallUnderWay) {
  // The control server clears the broadcaster before it goes away; a start broadcasting at
  // that moment must not run into a destroyed server.
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  lifecycle_.SetStateBroadcaster([&](uint32_t) {
    inside = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread start([&] { StartServices(); });
  while (!inside) std::this_thread::yield();
  std::atomic<bool> cleared{false};
  std::thread clear([&] {
    lifecycle_.SetStateBroadcaster(nullptr);
    cleared = true;
    EXPECT_TRUE(finished.load());  // it returned only after the call ended
  });
  // Give a wrong clear the chance to return early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cleared.load());
  release = true;
  clear.join();
  start.join();
}

}  // namespace
}  // namespace corvane
