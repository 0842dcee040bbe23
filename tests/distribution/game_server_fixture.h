// A game server for in-process tests: a program folder of its own, real catalogue databases,
// a running worker pool and the real engine library, with every port picked free.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "distribution/game_server.h"
#include "host/settings.h"
#include "host/worker_pool.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "store/package_database.h"
#include "store/update_database.h"
#include "support/temp_dir.h"

namespace corvane::testing {

class GameServerTest : public ::testing::Test {
 protected:
  // The order of steps matters. The program folder is set before ZizaViraze.ini is written, and
  // the ini holds the drive and the port before settings_.Load reads them. The package database
  // then opens from the loaded settings, and the update database opens from the package database.
  void SetUp() override {
    SetProgramFolderForTesting(dir_.path());
    // The games' drive.
    std::filesystem::create_directories(dir_ / "games");
    WritePrivateProfileString("DriveMap", "E", (dir_ / "games").string(), ZizaVirazeIniPath());
    // Port 0 asks for no fixed base port. A test that needs one writes its own value and calls
    // settings_.Load again.
    WritePrivateProfileString("Config", "Port", std::string("0"), ZizaVirazeIniPath());
    settings_.Load();
    ASSERT_EQ(packages_.Open(settings_, 1), 1);
    ASSERT_EQ(updates_.Open(packages_, 1), 1);
    pool_.StartPool();
  }

  // Teardown runs in the reverse order of SetUp. The server is stopped and destroyed before the
  // pool and the databases it was built on are shut down.
  void TearDown() override {
    if (server_ != nullptr) server_->StopServer();
    server_.reset();
    pool_.StopPool();
    updates_.Close();
    packages_.Close();
  }

  static GameServerOptions FreePortOptions() {
    GameServerOptions options;
    options.client_port = 0;
    options.tracker_port = 0;
    options.proxy_port = 0;
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    // Without CORVANE_BIN_DIR the options keep their default engine_library.
    if (bin != nullptr) options.engine_library = std::filesystem::path(bin) / "libLumoraBt.so";
    return options;
  }

  CServiceZizaViraze& MakeServer(GameServerOptions options = FreePortOptions()) {
    server_ = std::make_unique<CServiceZizaViraze>(pool_, settings_, packages_, updates_, options);
    return *server_;
  }

  TempDir dir_;
  CAccountSettings settings_;
  CPackageDatabase packages_;
  CUpdateDatabase updates_;
  CWorkerPool pool_;
  // Null until MakeServer sets it; TearDown stops it only when set.
  std::unique_ptr<CServiceZizaViraze> server_;
};

}  // namespace corvane::testing
