// Shared fixture of the seeding and catalogue synchronisation tests: a program folder in a
// temporary folder with drive E: (games) and F: (save data) mapped below it, real catalogue and
// queue databases, and a game server whose engine instances are opened on free loopback ports
// without a cloud cycle.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "distribution/game_server.h"
#include "engine/engine_fixture.h"
#include "game_server_test_peer.h"
#include "host/settings.h"
#include "host/worker_pool.h"
#include "platform/program_folder.h"
#include "store/package_database.h"
#include "store/update_database.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane::testing {

using PackageAttributes = std::map<std::string, std::string>;

// A cloud game as the game list names it, in folder E:\MOBA\Game<id>.
inline PackageAttributes CloudGame(int id, int version, int local_version, int auto_update = 0) {
  return {{"ID", std::to_string(id)},
          {"Name", "Game" + std::to_string(id)},
          {"Class", "MOBA"},
          {"Version", std::to_string(version)},
          {"LocalVersion", std::to_string(local_version)},
          {"AutoUpdate", std::to_string(auto_update)},
          {"SizeK", "4000"},
          {"LocalPath", "E:\\MOBA\\Game" + std::to_string(id)}};
}

// A game list document; without Classes the import removes no package.
inline std::string GameListXml(const std::vector<PackageAttributes>& packages) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Idc><Packages>";
  for (const PackageAttributes& p : packages) {
    xml += "<Package";
    for (const auto& [k, v] : p) xml += " " + k + "=\"" + v + "\"";
    xml += "/>";
  }
  return xml + "</Packages></Idc>";
}

class SeedingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(tmp_.path());
    std::filesystem::create_directories(games());
    std::filesystem::create_directories(saves());
    WriteFile(tmp_ / "ZizaViraze.ini", "[DriveMap]\r\nE=" + games().string() +
                                           "\r\nF=" + saves().string() + "\r\n" + extra_drive_map_);
    AccountSettings account;
    account.port = 0;  // every engine instance picks free ports
    account.log_level = 1;
    settings_.Set(account);
    settings_.SetGameDrive("E:");
    ASSERT_EQ(packages_.OpenFile(tmp_ / "Data" / "PackageCloud.db", settings_, 1), 1);
    ASSERT_EQ(updates_.OpenFile(tmp_ / "Data" / "UpdateCloud.db", packages_, 1), 1);
    GameServerOptions options;
    options.engine_library = engine_test::BinDir() + "/" + LUMORA_BT_LIBRARY_FILE;
    server_ = std::make_unique<CServiceZizaViraze>(pool_, settings_, packages_, updates_, options);
    packages_.SetSeedingControl(server_.get());
  }

  void TearDown() override {
    packages_.SetSeedingControl(nullptr);
    server_.reset();
    updates_.Close();
    packages_.Close();
  }

  // Opens the main instance and `extras` extra instances, with an upload torrent limit.
  void OpenEngines(int extras, int upload_limit = 20) {
    config_.max_extra_session = extras;
    config_.bt = engine_test::Instance::DefaultSettings();
    config_.torrents_upload = upload_limit;
    CGameServerTestPeer::StartWithoutCycle(*server_);
    CGameServerTestPeer::SetConfig(*server_, config_);
    ASSERT_TRUE(CGameServerTestPeer::OpenEngines(*server_, config_));
    ASSERT_EQ(server_->ExtraInstanceCount(), extras);
    CGameServerTestPeer::SetBusy(*server_, false);
  }

  void SetConfig(const CycleConfig& config) {
    config_ = config;
    CGameServerTestPeer::SetConfig(*server_, config_);
  }

  // Writes the files of game `id` into its folder and, with `torrent`, its QxPkg.torrent.
  std::filesystem::path MakeGame(int id, bool torrent = true) {
    const std::filesystem::path folder = games() / "MOBA" / ("Game" + std::to_string(id));
    engine_test::WriteGame(folder);
    if (torrent) {
      EXPECT_TRUE(engine_test::MakeTorrent(folder));
    }
    return folder;
  }

  void Import(const std::vector<PackageAttributes>& packages) {
    std::vector<int> update, installed;
    ASSERT_EQ(packages_.ImportGameList(GameListXml(packages), update, installed), 1);
  }

  // The ids in the torrent map of each instance (0 main, k + 1 extra k) holding `id`.
  std::vector<int> InstancesHolding(int id) {
    std::vector<int> holding;
    for (int i = 0; i <= server_->ExtraInstanceCount(); ++i) {
      if (CGameServerTestPeer::Torrents(*server_, i).count(id) != 0) holding.push_back(i);
    }
    return holding;
  }

  // True when every instance holding `id` reports all its pieces present.
  bool EveryInstanceFinished(int id) {
    bool finished = true;
    CTorrentBook& book = server_->book();
    for (int index : book.IndexesHolding(id)) {
      book.WithTorrent(index, id, [&](CEngineInstance& engine, const TorrentEntry& entry) {
        BtTorrentStatus status{};
        if (engine.GetTorrentStatus(entry.handle, status) != 1 || status.finished == 0) {
          finished = false;
        }
      });
    }
    return finished;
  }

  std::string LogText() const { return ReadLogFiles(tmp_.path()); }

  std::filesystem::path games() const { return tmp_ / "games"; }
  std::filesystem::path saves() const { return tmp_ / "saves"; }

  std::string extra_drive_map_;  // further [DriveMap] lines, set before SetUp
  TempDir tmp_;
  CWorkerPool pool_;
  CAccountSettings settings_;
  CPackageDatabase packages_;
  CUpdateDatabase updates_;
  CycleConfig config_;
  std::unique_ptr<CServiceZizaViraze> server_;
};

}  // namespace corvane::testing
