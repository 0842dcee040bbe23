// A game server over real parts in a temporary program folder: a worker pool, the account
// record, the package and update databases as SQLite files, and libLumoraBt.so from the build's
// bin folder. Every port is 0 (free ports), the BT base port too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "distribution/game_server.h"
#include "host/settings.h"
#include "host/worker_pool.h"
#include "platform/program_folder.h"
#include "store/package_database.h"
#include "store/update_database.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane::testing {

// The folder of the programs and libraries the tests use.
inline std::filesystem::path BinDir() {
  const char* dir = std::getenv("CORVANE_BIN_DIR");
  if (dir != nullptr) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

class GameServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(dir_.path());
    WriteFile(dir_ / "ZizaViraze.ini", "[Config]\r\nPort=0\r\n" + ExtraIni());
    settings_.Load();
    ASSERT_EQ(pool_.StartPool(), 1);
    ASSERT_EQ(packages_.OpenFile(dir_ / "Data" / "PackageCloud.db", settings_, 1), 1);
    ASSERT_EQ(updates_.OpenFile(dir_ / "Data" / "UpdateCloud.db", packages_, 1), 1);
    GameServerOptions options;
    options.client_port = 0;
    options.tracker_port = 0;
    options.proxy_port = 0;
    options.engine_library = BinDir() / "libLumoraBt.so";
    ASSERT_TRUE(std::filesystem::exists(options.engine_library)) << options.engine_library;
    server_ = std::make_unique<CServiceZizaViraze>(pool_, settings_, packages_, updates_, options);
  }

  void TearDown() override {
    if (server_) server_->StopServer();
    server_.reset();
    updates_.Close();
    packages_.Close();
    pool_.StopPool();
  }

  // More lines for ZizaViraze.ini, written before the settings are loaded.
  virtual std::string ExtraIni() { return ""; }

  void SetAccount(const std::string& user, const std::string& password) {
    AccountSettings record = settings_.Get();
    record.user_name = user;
    record.password = password;
    settings_.Set(record);
  }

  std::string LogText() const { return ReadLogFiles(dir_.path()); }

  TempDir dir_;
  CWorkerPool pool_;
  CAccountSettings settings_;
  CPackageDatabase packages_;
  CUpdateDatabase updates_;
  std::unique_ptr<CServiceZizaViraze> server_;
};

}  // namespace corvane::testing
