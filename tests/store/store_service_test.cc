/*
 * Tests the store component inside the service lifecycle. Starting opens the catalogue and the
 * update database, creating PackageCloud.db and UpdateCloud.db in the data folder, and stopping
 * closes both. A second start in the same process opens them again. A catalogue file that is not a
 * database makes the start answer 0, keeps the game server stopped and leaves both databases
 * closed.
 */
#include "store/store_service.h"

#include <gtest/gtest.h>

#include "store/store_test_support.h"

namespace corvane {
namespace {
using testing::StoreTest;
using testing::WriteFile;

class StoreServiceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    lifecycle_.Add(&component_);
  }
  // Stops the services after every test, so no database stays open past its test even when an
  // assertion ends the test early.
  void TearDown() override { lifecycle_.StopServices(); }
  int StartServices() { return lifecycle_.StartServices(); }
  int StopServices() { return lifecycle_.StopServices(); }

  CAccountSettings manager_settings_;
  CStoreServiceComponent component_{settings_};
  // Declared after manager_settings_ and component_, so both are constructed before it; members
  // are destroyed in reverse order, so it goes first.
  CServiceLifecycle lifecycle_{settings_, manager_settings_};
};

TEST_F(StoreServiceTest, StartOpensBothDatabasesAndStopClosesThem) {
  ASSERT_EQ(StartServices(), 1);
  EXPECT_TRUE(component_.Packages().IsOpen());
  EXPECT_TRUE(component_.Updates().IsOpen());
  EXPECT_TRUE(component_.Updates().Db().TableExists("table_update"));  // service mode
  EXPECT_TRUE(std::filesystem::exists(data() / "PackageCloud.db"));
  EXPECT_TRUE(std::filesystem::exists(data() / "UpdateCloud.db"));
  StopServices();
  EXPECT_FALSE(component_.Packages().IsOpen());
  EXPECT_FALSE(component_.Updates().IsOpen());
  // And again in the same process.
  ASSERT_EQ(StartServices(), 1);
  EXPECT_TRUE(component_.Packages().IsOpen());
}

TEST_F(StoreServiceTest, DamagedCatalogueKeepsTheGameServerStopped) {
  // 4096 bytes of one repeated character give no valid SQLite header, so the catalogue cannot be
  // opened.
  WriteFile(data() / "PackageCloud.db", std::string(4096, 'x'));
  EXPECT_EQ(StartServices(), 0);
  EXPECT_FALSE(lifecycle_.GameServerRunning());
  EXPECT_FALSE(component_.Packages().IsOpen());
  EXPECT_FALSE(component_.Updates().IsOpen());
}

}  // namespace
}  // namespace corvane
