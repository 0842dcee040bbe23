#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <pugixml.hpp>

#include "seeding_fixture.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testing::CloudGame;
using testing::GameListXml;
using testing::SeedingFixture;
using testing::WriteFile;

class CatalogueSyncTest : public SeedingFixture {
 protected:
  bool Queued(int id) { return updates_.IsQueued(id); }
  int QueuedMethod(int id) {
    CppSQLite3Query q = updates_.Db().Query(
        ("SELECT update_method FROM table_update WHERE update_pkg_id=" + std::to_string(id))
            .c_str());
    return q.Eof() ? -1 : q.IntField(0);
  }
  int QueuedStatus(int id) {
    UpdateRecord record;
    return updates_.GetUpdate(id, record) == 1 ? record.status : -1;
  }
  size_t Count(const std::string& text) const {
    const std::string log = LogText();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  void Queue(int id, int version) {
    ASSERT_EQ(updates_.QueueUpdate(id, kFullUpdate, version, 0, 0, -1), 1);
  }
};

TEST_F(CatalogueSyncTest, WaitingUploadsKeepTheListOut) {
  OpenEngines(0);
  server_->QueueUpload(10001);
  EXPECT_EQ(server_->catalogue_sync().SyncCatalogue(GameListXml({CloudGame(10001, 1, 1)}), true),
            1);
  std::vector<PackageRecord> packages;
  packages_.ListPackages(packages);
  EXPECT_TRUE(packages.empty());
  EXPECT_EQ(Count("Start to update game"), 0u);
}

TEST_F(CatalogueSyncTest, BadListWritesTheFailureAndQueuesNothing) {
  OpenEngines(0);
  EXPECT_EQ(server_->catalogue_sync().SyncCatalogue("<Idc><Packages/></Idc>", true), 1);
  EXPECT_EQ(Count("Get configuration information success"), 1u);
  EXPECT_EQ(Count("Start to update game"), 1u);
  EXPECT_EQ(Count("Updates the local database failed"), 1u);
  EXPECT_EQ(Count("game has been updated"), 0u);
}

// A new cloud version outside the update window: the game leaves the queue and the engine,
// and nothing is queued. Inside the window it is queued with the method the quick update
// setting selects.
TEST_F(CatalogueSyncTest, UpdatedGamesLeaveQueueAndEngineAndAreQueuedInsideTheWindow) {
  struct Case {
    bool allowed;
    int quick_update;
    int method;  // stored method; -1: not queued
  } cases[] = {{false, 1, -1}, {true, 1, kQuickUpdate}, {true, 0, kFullUpdate}};
  OpenEngines(1);
  MakeGame(10001);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.allowed << " " << c.quick_update);
    updates_.RemoveUpdates({10001});
    Import({CloudGame(10001, 1, 1)});
    server_->ResumeSeeding(10001);
    Queue(10001, 1);  // an entry for the old version
    ASSERT_EQ(InstancesHolding(10001).size(), 2u);
    CycleConfig config = config_;
    config.quick_update = c.quick_update;
    config.save_data_range = 2;
    SetConfig(config);

    EXPECT_EQ(server_->catalogue_sync().SyncCatalogue(
                  GameListXml({CloudGame(10001, 2, 1, /*auto_update=*/1)}), c.allowed),
              1);
    EXPECT_TRUE(InstancesHolding(10001).empty());
    EXPECT_FALSE(server_->IsSeedingStopped(10001));
    EXPECT_EQ(QueuedMethod(10001), c.method);
    if (c.allowed) {
      UpdateRecord record;
      ASSERT_EQ(updates_.GetUpdate(10001, record), 1);
      EXPECT_EQ(record.version, 2);
    }
  }
  EXPECT_EQ(Count("0 game has been updated"), 1u);
  EXPECT_EQ(Count("1 game has been updated"), 2u);
  EXPECT_EQ(Count("1 games haves been joined the download queue"), 2u);
}

TEST_F(CatalogueSyncTest, CurrentGamesSeedUnlessStoppedOrQueued) {
  OpenEngines(1);
  for (int id : {10002, 10003, 10004, 10005}) MakeGame(id);
  Import({CloudGame(10002, 1, 1), CloudGame(10003, 1, 1), CloudGame(10004, 1, 1),
          CloudGame(10005, 1, 0)});
  server_->StopSeeding(10003);
  Queue(10004, 1);  // queued by hand (a repair), same version

  const std::string list = GameListXml({CloudGame(10002, 1, 1), CloudGame(10003, 1, 1),
                                        CloudGame(10004, 1, 1), CloudGame(10005, 1, 0)});
  EXPECT_EQ(server_->catalogue_sync().SyncCatalogue(list, true), 1);
  EXPECT_EQ(InstancesHolding(10002), (std::vector<int>{0, 1}));
  EXPECT_TRUE(InstancesHolding(10003).empty());  // stopped on request
  EXPECT_TRUE(server_->IsSeedingStopped(10003));
  EXPECT_TRUE(InstancesHolding(10004).empty());  // waiting in the queue
  EXPECT_TRUE(InstancesHolding(10005).empty());  // never downloaded
  EXPECT_EQ(Count("Seeding has been resumed for [10002][Game10002]."), 1u);

  // The upload torrent limit as a cycle derives it from the cloud's values: without one nothing
  // starts seeding; with a seed time the download limit stands in, and current games seed.
  struct Case {
    const char* configure;
    bool seeds;
  };
  for (const Case& c : {Case{"<max_torrents_upload>0</max_torrents_upload>", false},
                        Case{"<max_torrents_upload>0</max_torrents_upload>"
                             "<max_seed_time>3600</max_seed_time>",
                             true}}) {
    server_->RemoveTorrents({10002}, 0);
    pugi::xml_document document;
    ASSERT_TRUE(
        document.load_string((std::string("<configure>") + c.configure + "</configure>").c_str()));
    CycleConfig config = config_;
    ReadCycleConfig(document.child("configure"), config);
    SetConfig(config);
    EXPECT_EQ(server_->catalogue_sync().SyncCatalogue(list, true), 1);
    EXPECT_EQ(InstancesHolding(10002).empty(), !c.seeds) << c.configure;
  }
}

TEST_F(CatalogueSyncTest, SeedingOfGamesNoLongerCurrentStops) {
  OpenEngines(1);
  MakeGame(10006);
  Import({CloudGame(10006, 1, 1)});
  server_->ResumeSeeding(10006);
  ASSERT_EQ(InstancesHolding(10006).size(), 2u);
  // The cloud now reports the game as not downloaded here. The current games are those
  // downloaded before the import, so the first cycle still counts it; the next one does not.
  const std::string list = GameListXml({CloudGame(10006, 1, 0)});
  EXPECT_EQ(server_->catalogue_sync().SyncCatalogue(list, true), 1);
  EXPECT_EQ(InstancesHolding(10006).size(), 2u);
  EXPECT_EQ(server_->catalogue_sync().SyncCatalogue(list, true), 1);
  EXPECT_TRUE(InstancesHolding(10006).empty());
  EXPECT_FALSE(server_->IsSeedingStopped(10006));
}

TEST_F(CatalogueSyncTest, EntryForTheSameVersionStaysAsItIs) {
  OpenEngines(0);
  Import({CloudGame(10007, 2, 1, 1)});
  Queue(10007, 2);
  ASSERT_EQ(updates_.StopUpdates({10007}), 1);  // marks the entry: a re-queue would reset it
  ASSERT_EQ(QueuedStatus(10007), kUpdateStop);

  EXPECT_EQ(server_->catalogue_sync().SyncCatalogue(GameListXml({CloudGame(10007, 2, 1, 1)}), true),
            1);
  EXPECT_EQ(QueuedStatus(10007), kUpdateStop);
  EXPECT_EQ(Count("games haves been joined the download queue"), 0u);
}

TEST_F(CatalogueSyncTest, QueueEntryOfARemovedPackageIsDropped) {
  OpenEngines(1);
  MakeGame(10008);
  Import({CloudGame(10008, 1, 1), CloudGame(10009, 1, 1)});
  server_->ResumeSeeding(10008);
  Queue(10008, 1);
  ASSERT_EQ(packages_.DeletePackages({10008}, 0), 1);  // the queue entry stays behind
  ASSERT_TRUE(Queued(10008));

  EXPECT_EQ(server_->catalogue_sync().SyncCatalogue(GameListXml({CloudGame(10009, 1, 1)}), true),
            1);
  EXPECT_FALSE(Queued(10008));
  EXPECT_TRUE(InstancesHolding(10008).empty());
}

// ---- save data ----

void SetMtime(const fs::path& path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Sets the times of everything below `folder` (children first) and of the folder itself.
void AgeTree(const fs::path& folder, time_t when) {
  std::vector<fs::path> all;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    all.push_back(it->path());
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) SetMtime(*it, when);
  SetMtime(folder, when);
}

class SaveDataTest : public CatalogueSyncTest {
 protected:
  fs::path Item(const std::string& part, const std::string& owner, const std::string& item) {
    return saves() / "CorvaneShare" / part / owner / item;
  }
  // An item folder with a file two levels down, everything written `days` ago.
  fs::path OldItem(const std::string& part, const std::string& owner, const std::string& item,
                   int days) {
    const fs::path folder = Item(part, owner, item);
    WriteFile(folder / "slot1" / "save.dat", "state");
    AgeTree(folder, now_ - days * 86400);
    return folder;
  }
  // Ages the owner folders too, so that only the item rule decides.
  void AgeOwners() {
    for (const char* part : {"users", "pcs"}) {
      const fs::path p = saves() / "CorvaneShare" / part;
      if (!fs::exists(p)) continue;
      for (const auto& owner : fs::directory_iterator(p))
        SetMtime(owner.path(), now_ - 400 * 86400);
    }
  }
  const time_t now_ = time(nullptr);
};

TEST_F(SaveDataTest, AgeLimitFollowsTheRange) {
  struct Case {
    int range;
    int days;
    bool deleted;
    const char* months;  // the announced months; null: no line
  } cases[] = {
      {0, 100, true, "3"}, {0, 80, false, "3"}, {1, 100, false, "6"},
      {1, 200, true, "6"}, {5, 200, true, "6"}, {2, 400, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.range << " " << c.days);
    fs::remove_all(saves() / "CorvaneShare");
    const size_t logged_before = LogText().size();
    const fs::path item = OldItem("users", "alice", "Dota", c.days);
    AgeOwners();
    server_->catalogue_sync().CleanSaveData("F:", c.range, now_);
    EXPECT_EQ(!fs::exists(item), c.deleted);
    EXPECT_TRUE(fs::exists(item.parent_path()));  // the owner's folder stays
    const std::string log = LogText().substr(logged_before);
    if (c.months != nullptr) {
      EXPECT_NE(log.find(std::string("Delete user data after ") + c.months + " months"),
                std::string::npos);
    } else {
      EXPECT_EQ(log.find("Delete user data after"), std::string::npos);
    }
    EXPECT_EQ(log.find("Delete save: F:\\CorvaneShare\\users\\alice\\Dota") != std::string::npos,
              c.deleted);
  }
}

TEST_F(SaveDataTest, OnlyItemsWhollyOlderThanTheLimitGo) {
  const fs::path old_user = OldItem("users", "alice", "Dota", 200);
  const fs::path old_pc = OldItem("pcs", "PC01", "Quake", 200);
  // A fresh file three levels down keeps its item.
  const fs::path fresh = OldItem("users", "bob", "Doom", 200);
  WriteFile(fresh / "a" / "b" / "c.sav", "new");
  AgeTree(fresh / "a" / "b", now_ - 200 * 86400);
  SetMtime(fresh / "a" / "b" / "c.sav", now_ - 86400);
  SetMtime(fresh / "a", now_ - 200 * 86400);
  SetMtime(fresh, now_ - 200 * 86400);
  // A fresh item folder with only old content is kept as well.
  const fs::path touched = OldItem("users", "bob", "Hexen", 200);
  SetMtime(touched, now_ - 86400);
  // A file directly in an owner's folder is not an item.
  WriteFile(saves() / "CorvaneShare" / "users" / "bob" / "notes.txt", "x");
  SetMtime(saves() / "CorvaneShare" / "users" / "bob" / "notes.txt", now_ - 400 * 86400);
  AgeOwners();

  server_->catalogue_sync().CleanSaveData("F:", 0, now_);
  EXPECT_FALSE(fs::exists(old_user));
  EXPECT_FALSE(fs::exists(old_pc));
  EXPECT_TRUE(fs::exists(fresh / "a" / "b" / "c.sav"));
  EXPECT_TRUE(fs::exists(touched / "slot1" / "save.dat"));
  EXPECT_TRUE(fs::exists(saves() / "CorvaneShare" / "users" / "bob" / "notes.txt"));
  const std::string log = LogText();
  EXPECT_NE(log.find("Delete save: F:\\CorvaneShare\\pcs\\PC01\\Quake"), std::string::npos);
  EXPECT_EQ(log.find("Doom"), std::string::npos);
}

TEST_F(SaveDataTest, SymbolicLinksAreNeverFollowed) {
  // Old data outside the share, reached through links from inside it.
  const fs::path outside = tmp_ / "games" / "precious";
  WriteFile(outside / "item" / "keep.dat", "keep");
  AgeTree(outside, now_ - 400 * 86400);

  // An item holding a link: kept whole, and the link's target too.
  const fs::path linked_item = OldItem("users", "alice", "Linked", 400);
  fs::create_directory_symlink(outside, linked_item / "slot1" / "out");
  AgeTree(linked_item, now_ - 400 * 86400);
  // An owner folder that is a link out of the share: its items are not looked at.
  fs::create_directories(saves() / "CorvaneShare" / "pcs");
  fs::create_directory_symlink(outside, saves() / "CorvaneShare" / "pcs" / "PC02");
  // An item that is itself a link.
  fs::create_directories(Item("users", "carol", "x").parent_path());
  fs::create_directory_symlink(outside / "item", Item("users", "carol", "Mirror"));
  SetMtime(Item("users", "carol", "Mirror"), now_ - 400 * 86400);
  AgeOwners();

  server_->catalogue_sync().CleanSaveData("F:", 0, now_);
  EXPECT_TRUE(fs::exists(linked_item / "slot1" / "save.dat"));
  EXPECT_TRUE(fs::exists(outside / "item" / "keep.dat"));
  EXPECT_TRUE(fs::is_symlink(Item("users", "carol", "Mirror")));
  EXPECT_EQ(LogText().find("Delete save:"), std::string::npos);
}

TEST_F(SaveDataTest, MissingShareOrDriveDeletesNothing) {
  server_->catalogue_sync().CleanSaveData("", 0, now_);
  server_->catalogue_sync().CleanSaveData("F:", 0, now_);  // no CorvaneShare yet
  server_->catalogue_sync().CleanSaveData("Q:", 0, now_);  // unmapped drive
  EXPECT_EQ(LogText().find("Delete save:"), std::string::npos);
}

// The cycle cleans with the configured drive and range.
TEST_F(SaveDataTest, SyncCleansWithTheConfiguredRange) {
  OpenEngines(0);
  const fs::path item = OldItem("pcs", "PC03", "Dota", 200);
  AgeOwners();
  CycleConfig config = config_;
  config.save_drive = "F:";
  config.save_data_range = 1;
  SetConfig(config);
  EXPECT_EQ(server_->catalogue_sync().SyncCatalogue(GameListXml({CloudGame(10010, 1, 0)}), true),
            1);
  EXPECT_FALSE(fs::exists(item));
  EXPECT_NE(LogText().find("Delete user data after 6 months"), std::string::npos);
}

}  // namespace
}  // namespace corvane
