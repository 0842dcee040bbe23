// The local game scan on a real catalogue file and real folders behind a mapped drive, and the
// adoption of the found games over real HTTP on loopback.
#include "gui/local_game_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/http_client.h"
#include "gui_fixture.h"
#include "host/settings.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "support/package_rows.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::JsonServer;
using testing::PackageRow;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// Each test gets a fresh package database and a drive E mapped to dir_/games in ZizaViraze.ini, so
// logical paths like "E:\Games" point at real folders.
class LocalGameScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(dir_.path());
    fs::create_directories(dir_ / "games");
    WritePrivateProfileString("DriveMap", "E", (dir_ / "games").string(), ZizaVirazeIniPath());
    // Open returns 1 on success; the fixture stops here otherwise.
    ASSERT_EQ(packages_.Open(settings_, 0), 1);
  }
  void TearDown() override { packages_.Close(); }

  // Every package gets class "Action", 2048 K and IdcVersion 3; tests vary only matching, the run
  // file and the local version and path.
  void AddPackage(int id, const std::string& name, const std::string& match_files,
                  const std::string& run_exe, int local_version = 0,
                  const std::string& local_path = "", int match_only = 0) {
    PackageRow(id, name)
        .Class("Action")
        .SizeK(2048)
        .RunExe(run_exe)
        .LocalVersion(local_version)
        .LocalPath(local_path)
        .MatchFiles(match_files)
        .MatchOnly(match_only)
        .IdcVersion(3)
        .InsertInto(packages_.Db());
  }
  // A game folder below E:\ with these files (a name ending in '/' is a folder).
  void MakeFolder(const std::string& relative, const std::vector<std::string>& entries) {
    // A name ending in '/' becomes a folder; any other becomes a one-byte file.
    for (const std::string& e : entries) {
      fs::path p = dir_ / "games" / relative / e;
      if (e.ends_with('/')) {
        fs::create_directories(p);
      } else {
        WriteFile(p, "x");
      }
    }
    // Creates the folder itself too, so an empty entry list still leaves it on disk.
    fs::create_directories(dir_ / "games" / relative);
  }
  // Resolves the typed root, runs one full walk and returns the rows found; folders reported
  // during the walk go to statuses_.
  std::vector<ScanRow> Scan(const std::string& root) {
    std::optional<ScanRoot> r = ResolveScanRoot(root);
    EXPECT_TRUE(r.has_value()) << root;
    // An unresolved root yields no rows, so the test fails on its expectations instead of
    // dereferencing an empty optional.
    if (!r) return {};
    std::vector<ScanRow> rows;
    // The scanner reads running_, which stays true here, so the walk runs to its end.
    CLocalGameScanner scanner(packages_, running_);
    scanner.Scan(
        *r, [&](const ScanRow& row) { rows.push_back(row); },
        [&](const std::string& f) { statuses_.push_back(f); });
    return rows;
  }

  TempDir dir_;
  CAccountSettings settings_;
  CPackageDatabase packages_;
  // Clearing this flag during a walk stops the scanner.
  std::atomic<bool> running_{true};
  // The logical folder names the scanner reports while it walks.
  std::vector<std::string> statuses_;
};

// Items are split on ';', trimmed, '/' becomes '\', and the list ends at the first empty item, so
// "a;;b" gives only "a" and a leading ';' gives none.
TEST(MatchFilesTest, ItemsAreTrimmedAndEndAtTheFirstEmptyOne) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"bin\\game.exe;data\\", {"bin\\game.exe", "data\\"}},
      {" bin/game.exe ; data/ ", {"bin\\game.exe", "data\\"}},
      {";bin\\game.exe", {}},
      {"a;;b", {"a"}},
      {"", {}},
      {"  ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchFileItems(c.text), c.items) << c.text;
}

// A folder matches only if every item exists below it, compared without regard to case.
TEST_F(LocalGameScanTest, MatchFilesNeedEveryItemInTheFolder) {
  MakeFolder("G", {"bin/Game.EXE", "data/"});
  const fs::path g = dir_ / "games" / "G";
  struct Case {
    const char* match_files;
    bool match;
  } cases[] = {
      {"bin\\game.exe;data\\", true},  // names found without regard to case
      {"bin/game.exe;data/", true},
      {"\\bin\\game.exe", true},
      {"bin\\game.exe;data\\;missing", false},
      {";bin\\game.exe", false},
      {"", false},
      {"..\\G\\bin\\game.exe", false},  // never leaves the folder
  };
  // The ".." case would lead back into the same folder, yet is refused.
  for (const Case& c : cases) EXPECT_EQ(MatchesFolder(g, c.match_files), c.match) << c.match_files;
}

// Only 20001 qualifies: 20003's run file is missing, 20004's list is empty after its leading ';',
// 20005's x.exe sits only in taken folders, and 20002 and 7 already own their folders.
TEST_F(LocalGameScanTest, ScanFindsCandidatesAndSkipsTakenFolders) {
  AddPackage(20001, "Dota", "bin\\game.exe;data\\", "bin\\game.exe");
  AddPackage(20002, "Downloaded", "d.exe", "d.exe", 3, "E:\\Taken");
  AddPackage(20003, "NoRunExe", "bin\\game.exe;data\\", "bin\\missing.exe");
  AddPackage(20004, "Leading", ";bin\\game.exe", "bin\\game.exe");
  AddPackage(20005, "InTaken", "x.exe", "x.exe");
  AddPackage(7, "LocalOne", "", "", 0, "E:\\Local");
  MakeFolder("Games/Dota", {"bin/game.exe", "data/"});
  // Taken by a downloaded cloud game: not matched itself, its subfolders still scanned.
  MakeFolder("Taken", {"x.exe", "bin/game.exe", "data/"});
  MakeFolder("Taken/Sub", {"bin/game.exe", "data/"});
  // Taken by a locally added game.
  MakeFolder("Local", {"bin/game.exe", "data/", "x.exe"});
  // Six levels deep: below the scan's reach.
  MakeFolder("a/b/c/d/e", {"bin/game.exe", "data/"});

  // The walk's order is not fixed, hence the sort below.
  std::vector<ScanRow> rows = Scan("E:\\");
  std::vector<std::pair<int, std::string>> got;
  for (const ScanRow& r : rows) got.emplace_back(r.id, r.folder);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{20001, "E:\\Games\\Dota"},
                                                           {20001, "E:\\Taken\\Sub"}}));
  // Both rows are 20001, so whichever comes first carries the catalogue's name and size.
  EXPECT_EQ(rows.front().name, "Dota");
  EXPECT_EQ(rows.front().size_k, 2048);
  // E:\a\b\c\d is visited but the deepest folder is not, which bounds the walk's depth.
  EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), "E:\\a\\b\\c\\d"), statuses_.end());
  EXPECT_EQ(std::find(statuses_.begin(), statuses_.end(), "E:\\a\\b\\c\\d\\e"), statuses_.end());
}

// Surrounding spaces, a trailing '\' and '/' separators are all accepted. A host path inside the
// mapped folder maps back to its logical name. A missing folder, an unmapped drive and an empty
// string are refused.
TEST_F(LocalGameScanTest, RootsAreLogicalOrHostFolders) {
  MakeFolder("Games", {});
  struct Case {
    std::string typed;
    bool ok;
    std::string logical;
  } cases[] = {
      {" E:\\Games\\ ", true, "E:\\Games"},
      {"E:/Games", true, "E:\\Games"},
      {(dir_ / "games" / "Games").string(), true, "E:\\Games"},
      {"E:\\Nothing", false, ""},
      {"Q:\\Games", false, ""},
      {"/", false, ""},  // outside every mapped drive
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::optional<ScanRoot> r = ResolveScanRoot(c.typed);
    ASSERT_EQ(r.has_value(), c.ok) << c.typed;
    if (r) {
      EXPECT_EQ(r->logical, c.logical);
    }
  }
}

// Neither a folder the scanner cannot open nor a link back to the root is entered.
TEST_F(LocalGameScanTest, UnreadableFoldersAndLinksAreNotEntered) {
  AddPackage(20001, "Dota", "bin\\game.exe;data\\", "bin\\game.exe");
  MakeFolder("Ok/Dota", {"bin/game.exe", "data/"});
  MakeFolder("Closed/Dota", {"bin/game.exe", "data/"});
  // Mode 0 makes Closed unreadable for anyone but root.
  chmod((dir_ / "games" / "Closed").c_str(), 0);
  // A link back to the root would make the walk go round.
  fs::create_directory_symlink(dir_ / "games", dir_ / "games" / "Ok" / "loop");
  std::vector<ScanRow> rows = Scan("E:\\");
  // Restores the mode before the checks so the temporary folder can be removed even if one fails.
  chmod((dir_ / "games" / "Closed").c_str(), 0755);
  std::vector<std::string> folders;
  for (const ScanRow& r : rows) folders.push_back(r.folder);
  std::sort(folders.begin(), folders.end());
  if (geteuid() == 0) {
    // Root reads a closed folder anyway.
    EXPECT_EQ(folders, (std::vector<std::string>{"E:\\Closed\\Dota", "E:\\Ok\\Dota"}));
  } else {
    EXPECT_EQ(folders, (std::vector<std::string>{"E:\\Ok\\Dota"}));
  }
}

// The row callback clears running_ at the third row: ++rows < 3 stores false when rows reaches 3.
// The scanner must then stop and report an unfinished walk.
TEST_F(LocalGameScanTest, ClearedFlagStopsTheWalk) {
  AddPackage(20001, "Dota", "bin\\game.exe;data\\", "bin\\game.exe");
  for (int i = 0; i < 20; ++i)
    MakeFolder("F" + std::to_string(i) + "/Dota", {"bin/game.exe", "data/"});
  std::optional<ScanRoot> root = ResolveScanRoot("E:\\");
  ASSERT_TRUE(root);
  int rows = 0;
  CLocalGameScanner scanner(packages_, running_);
  const bool finished = scanner.Scan(
      *root, [&](const ScanRow&) { running_.store(++rows < 3); }, [](const std::string&) {});
  // Scan returns false when the walk was cut short.
  EXPECT_FALSE(finished);
  // No fourth row arrives, so the flag is checked before the next match is reported.
  EXPECT_EQ(rows, 3);
}

// Adds a JsonServer standing in for the cloud, and records the commands the adder sends toward the
// service.
class LocalGameAddTest : public LocalGameScanTest {
 protected:
  // The machine id "AB CD" shows up in the query as "AB+CD". Posts go over real HTTP, and only the
  // response body is handed back.
  CLocalGameAdder Adder() {
    return CLocalGameAdder(
        packages_, CLocalGameAdder::EndpointOf(server_.Url("/api/upgrade.php"), "AB CD"),
        [](const std::string& url, const std::string& body) {
          return HttpPostJson(url, body).body;
        },
        [this](uint32_t command) { commands_.push_back(command); });
  }
  JsonServer server_;
  std::vector<uint32_t> commands_;
};

// The folder already belongs to local game 12. The adder first asks the cloud to delete it
// (del_games), then adds 20001 as an IDC game with that folder, in exactly two requests.
TEST_F(LocalGameAddTest, AddReplacesTheLocalGameOfTheFolderAndMarksTheCloudGame) {
  AddPackage(20001, "Dota", "bin\\game.exe", "bin\\game.exe");
  AddPackage(12, "MyDota", "", "dota.exe", 0, "E:\\Games\\Dota");
  std::string message;
  ASSERT_EQ(Adder().Add({20001, "Dota", "Action", 2048, 0, "E:\\Games\\Dota"}, &message),
            CLocalGameAdder::Outcome::kAdded)
      << message;
  std::vector<JsonServer::Request> requests = server_.Requests();
  // The order matters: the delete request comes first, the add second.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/upgrade.php?type=update-status&machineid=AB+CD");
  EXPECT_EQ(requests[0].body, "{\"ids\":[12],\"type\":\"del_games\"}");
  EXPECT_EQ(
      requests[1].body,
      "{\"pkg_id\":20001,\"pkg_local_path\":\"E:\\\\Games\\\\Dota\",\"type\":\"add_as_idc\"}");
  PackageRecord record;
  // GetPackage returns 0 when the record is gone: the local game left the catalogue.
  EXPECT_EQ(packages_.GetPackage(12, record), 0);
  ASSERT_EQ(packages_.GetPackage(20001, record), 1);
  EXPECT_EQ(record.local_path, "E:\\Games\\Dota");
  // Adoption marks the cloud game as present locally with auto update on.
  EXPECT_GE(record.local_version, 1);
  EXPECT_EQ(record.auto_update, 1);
  // One command 9 goes to the service, after the catalogue changed.
  EXPECT_EQ(commands_, (std::vector<uint32_t>{9}));
}

// Each refusal leaves the catalogue as it was. The first two are decided locally without a
// request. A failed delete stops before the add. A result that is the string "1", or a body that
// is not JSON, counts as a failed add.
TEST_F(LocalGameAddTest, RefusalsLeaveTheCatalogueAsItWas) {
  AddPackage(20001, "Dota", "bin\\game.exe", "bin\\game.exe");
  AddPackage(20002, "Got", "bin\\game.exe", "bin\\game.exe", 2, "E:\\Got");
  AddPackage(20003, "Other", "o.exe", "o.exe", 0, "E:\\Shared");
  AddPackage(12, "MyDota", "", "dota.exe", 0, "E:\\Local");
  struct Case {
    ScanRow row;
    std::string answer;  // the cloud's answer to the first request; empty: none expected
    CLocalGameAdder::Outcome outcome;
    std::string message;
  } cases[] = {
      {{20002, "Got", "", 0, 0, "E:\\Elsewhere"},
       "",
       CLocalGameAdder::Outcome::kAlreadyAdded,
       "Add [20002][Got] failure: the game is already added"},
      // A cloud game already uses the folder.
      {{20001, "Dota", "", 0, 0, "E:\\Shared"},
       "",
       CLocalGameAdder::Outcome::kAlreadyAdded,
       "Add [20001][Dota] failure: the game is already added"},
      {{20001, "Dota", "", 0, 0, "E:\\Local"},
       "{\"result\":0}",
       CLocalGameAdder::Outcome::kDeleteFailed,
       "Delete local game failed: 12,MyDota"},
      {{20001, "Dota", "", 0, 0, "E:\\New"},
       "{\"result\":\"1\"}",
       CLocalGameAdder::Outcome::kAddFailed,
       "Add idc game to cloud failed: 20001,Dota"},
      {{20001, "Dota", "", 0, 0, "E:\\New"},
       "not json",
       CLocalGameAdder::Outcome::kAddFailed,
       "Add idc game to cloud failed: 20001,Dota"},
  };
  // Counts only the cases that answer, so each case may send one request at most.
  size_t expected_requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (!c.answer.empty()) {
      server_.Answer(c.answer);
      ++expected_requests;
    }
    std::string message;
    EXPECT_EQ(Adder().Add(c.row, &message), c.outcome);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(server_.Requests().size(), expected_requests);
  }
  PackageRecord record;
  // The local game still stands, even after its delete request was sent.
  EXPECT_EQ(packages_.GetPackage(12, record), 1);
  ASSERT_EQ(packages_.GetPackage(20001, record), 1);
  // 20001 was never marked as added, so local_version is still 0.
  EXPECT_EQ(record.local_version, 0);
  // A refused add sends no command to the service.
  EXPECT_TRUE(commands_.empty());
}

}  // namespace
}  // namespace corvane
