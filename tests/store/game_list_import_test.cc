/*
 * Tests how CPackageDatabase::ImportGameList turns a cloud game-list XML into catalogue rows,
 * class rows and the update and installed id vectors. Game builds one package's attribute map and
 * ListXml wraps maps into a list; PackageXml writes each map as one Package element. The fixture
 * opens the package database and then the update database on it, and attaches a RecordingSeeding
 * so tests can see which torrent removals an import asks for. Each test runs one or more imports
 * in order and reads the results back through Get and Count.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "store/package_database.h"
#include "store/store_test_support.h"
#include "store/update_database.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testing::ReadFile;
using testing::StoreTest;
using testing::WriteFile;

using Attributes = std::map<std::string, std::string>;

// Values go in unescaped, so entity text such as &quot; in a value reaches the parser as written;
// std::map makes the attributes come out sorted by key.
std::string PackageXml(const Attributes& a) {
  std::string xml = "<Package";
  for (const auto& [k, v] : a) xml += " " + k + "=\"" + v + "\"";
  return xml + "/>";
}

// A list with the given packages and, when `classes` is not null, a Classes element.
std::string ListXml(const std::vector<Attributes>& packages, const char* classes = nullptr) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Idc><Packages>";
  for (const Attributes& p : packages) xml += PackageXml(p);
  xml += "</Packages>";
  // A non-null but empty `classes` still emits an empty Classes element. The tests use that to
  // send a complete list, which removes packages it leaves out, while nullptr gives a partial list
  // that touches only the listed packages.
  if (classes) xml += std::string("<Classes>") + classes + "</Classes>";
  return xml + "<configure x=\"1\"/></Idc>";
}

// Defaults describe a listed but not downloaded game (local version 0, no auto update) in the MOBA
// class, e.g. Game(7) has LocalPath E:\MOBA\Game7.
Attributes Game(int id, int version = 1, int local_version = 0, int auto_update = 0) {
  return {{"ID", std::to_string(id)},
          {"Name", "Game" + std::to_string(id)},
          {"Class", "MOBA"},
          {"Version", std::to_string(version)},
          {"LocalVersion", std::to_string(local_version)},
          {"AutoUpdate", std::to_string(auto_update)},
          {"SizeK", "1024"},
          {"LocalPath", "E:\\MOBA\\Game" + std::to_string(id)}};
}

// Stores each RemoveTorrents call as one batch, so a test can check both how many calls there were
// and which ids each one carried.
class RecordingSeeding : public ISeedingControl {
 public:
  void RemoveTorrents(const std::vector<int>& ids) override { removed.push_back(ids); }
  std::vector<std::vector<int>> removed;
};

class GameListImportTest : public StoreTest {
 protected:
  // The update database is opened on db_, so db_ must open first; the seeding control is attached
  // before any import so removals are recorded.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(db_.Open(settings_, 1), 1);
    ASSERT_EQ(updates_.Open(db_, 1), 1);
    db_.SetSeedingControl(&seeding_);
  }
  // The output vectors live in the fixture and are reused by every import in a test; the import
  // itself must reset update_, which ListsThatChangeNothing checks.
  int Import(const std::string& xml) { return db_.ImportGameList(xml, update_, installed_); }
  // `where` is pasted into the SQL text, so callers pass literal conditions only.
  int Count(const std::string& table = "table_package", const std::string& where = "1") {
    return db_.Db().QueryScalar("select count(*) from " + table + " where " + where);
  }
  PackageRecord Get(int id) {
    PackageRecord r;
    (void)db_.GetPackage(id, r);  // a missing row reads as a blank record
    return r;
  }

  CPackageDatabase db_;
  CUpdateDatabase updates_;
  RecordingSeeding seeding_;
  std::vector<int> update_, installed_;
};

// Every known attribute lands in its own column, and the unknown "Ignored" attribute is dropped
// without failing the import. The XML entities in CmdParam arrive decoded.
TEST_F(GameListImportTest, ImportsEveryAttributeIntoItsColumn) {
  Attributes a = Game(12345, 7, 6, 1);
  a.insert({{"UpdateDate", "1700000000"},
            {"RunExe", "bin\\dota.exe"},
            {"Priority", "4"},
            {"CmdParam", "-x &quot;y&quot;"},
            {"Recommended", "1"},
            {"SaveData", "save"},
            {"ShowMode", "2"},
            {"Hot", "99"},
            {"Sha1Hash", "abc"},
            {"Provider", "Valve"},
            {"MatchFiles", "bin\\dota.exe"},
            {"GameType", "3"},
            {"LocalUpdateDate", "1600000000"},
            {"Favorite", "1"},
            {"Rating", "5"},
            {"HasLicense", "1"},
            {"LocalHot", "3"},
            {"Ignored", "x"}});
  // A non-ASCII UTF-8 name must survive the round trip through the catalogue unchanged.
  a["Name"] = "Дота 2";
  ASSERT_EQ(Import(ListXml({a})), 1);
  const PackageRecord r = Get(12345);
  EXPECT_EQ(r.name, "Дота 2");
  EXPECT_EQ(r.class_name, "MOBA");
  EXPECT_EQ(r.size_k, 1024);
  EXPECT_EQ(r.run_exe, "bin\\dota.exe");
  EXPECT_EQ(r.auto_update, 1);
  EXPECT_EQ(r.priority, 4);
  EXPECT_EQ(r.cmd_param, "-x \"y\"");
  EXPECT_EQ(r.idc_version, 7);
  EXPECT_EQ(r.idc_update_date, 1700000000);
  EXPECT_EQ(r.recommended, 1);
  EXPECT_EQ(r.local_version, 6);
  EXPECT_EQ(r.local_update_date, 1600000000);
  EXPECT_EQ(r.local_path, "E:\\MOBA\\Game12345");
  EXPECT_EQ(r.save_data, "save");
  EXPECT_EQ(r.show_mode, 2);
  EXPECT_EQ(r.idc_hot, 99);
  EXPECT_EQ(r.local_hot, 3);
  EXPECT_EQ(r.hash, "abc");
  EXPECT_EQ(r.provider, "Valve");
  EXPECT_EQ(r.match_files, "bin\\dota.exe");
  EXPECT_EQ(r.favorite, 1);
  EXPECT_EQ(r.game_type, 3);
  EXPECT_EQ(r.rating, 5);
  EXPECT_EQ(r.has_license, 1);
  // The list has no menu-exe attribute, so that column stays NULL rather than being copied from
  // RunExe.
  EXPECT_EQ(Count("table_package", "pkg_menu_exe is null"), 1);
}

// Each malformed or foreign list must return 0 and leave the two packages, the one class and the
// seeding control untouched. The cases are: text that is not XML, an unclosed element, Idc with no
// Packages, the wrong root, an empty Packages with Classes present (an empty list must not count
// as complete), and children that are not Package.
TEST_F(GameListImportTest, ListsThatChangeNothing) {
  ASSERT_EQ(Import(ListXml({Game(10001), Game(10002)}, "<Class Name=\"MOBA\"/>")), 1);
  const char* cases[] = {
      "not xml at all",
      "<Idc><Packages><Package ID=\"1\"></Idc>",
      "<Idc><Classes/></Idc>",
      "<Other><Packages><Package ID=\"10003\"/></Packages></Other>",
      "<Idc><Packages></Packages><Classes><Class Name=\"X\"/></Classes></Idc>",
      "<Idc><Packages><Game ID=\"10003\"/></Packages><Classes/></Idc>",
  };
  for (const char* xml : cases) {
    SCOPED_TRACE(xml);
    // Seeding update_ with a value proves that even a refused list leaves it empty.
    update_ = {1};
    EXPECT_EQ(Import(xml), 0);
    EXPECT_EQ(Count(), 2);
    EXPECT_EQ(Count("table_class"), 1);
    EXPECT_TRUE(update_.empty());
  }
  EXPECT_TRUE(seeding_.removed.empty());
}

// A list without Classes updates 10001, adds 10003, keeps 10002 and keeps the class table as it
// was.
TEST_F(GameListImportTest, ListWithoutClassesTouchesOnlyItsPackages) {
  ASSERT_EQ(Import(ListXml({Game(10001), Game(10002)}, "<Class Name=\"MOBA\"/>")), 1);
  Attributes changed = Game(10001, 5);
  changed.erase("LocalPath");
  ASSERT_EQ(Import(ListXml({changed, Game(10003)})), 1);
  EXPECT_EQ(Count(), 3);
  EXPECT_EQ(Get(10001).idc_version, 5);
  // An absent LocalPath keeps the folder the café has (the cloud lists none until told).
  EXPECT_EQ(Get(10001).local_path, "E:\\MOBA\\Game10001");
  EXPECT_EQ(Get(10002).local_path, "E:\\MOBA\\Game10002");
  EXPECT_EQ(Count("table_class"), 1);
}

// A listed LocalPath replaces the stored folder only when it is non-empty; an empty or absent one
// keeps what the row had.
TEST_F(GameListImportTest, EmptyLocalPathNeverClearsAFolderTheCafeHas) {
  struct Case {
    const char* before;  // the row's folder before the import
    const char* listed;  // LocalPath of the list; nullptr: attribute absent
    const char* after;
  };
  const Case cases[] = {
      {"E:\\Games\\Racer", "", "E:\\Games\\Racer"},
      {"E:\\Games\\Racer", nullptr, "E:\\Games\\Racer"},
      {"E:\\Games\\Racer", "F:\\Moved\\Racer", "F:\\Moved\\Racer"},
      {"", "", ""},
      {"", "E:\\Games\\New", "E:\\Games\\New"},
  };
  int id = 10001;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " <- " + (c.listed ? c.listed : "(absent)"));
    // Each case gets its own id, starting at 10002, so rows from earlier cases cannot affect later
    // ones.
    ++id;
    Attributes first = Game(id, 2, 1);
    first["LocalPath"] = c.before;
    ASSERT_EQ(Import(ListXml({first})), 1);
    ASSERT_EQ(Get(id).local_path, c.before);
    Attributes next = Game(id, 3, 1);
    if (c.listed != nullptr) {
      next["LocalPath"] = c.listed;
    } else {
      next.erase("LocalPath");
    }
    ASSERT_EQ(Import(ListXml({next})), 1);
    EXPECT_EQ(Get(id).local_path, c.after);
    EXPECT_EQ(Get(id).idc_version, 3);  // the rest of the row is the list's
  }
}

// The complete list drops 12345. Its row and its queued update go, its files stay on disk, and the
// seeding control gets exactly one removal batch with that id.
TEST_F(GameListImportTest, CompleteListRemovesPackageAndQueueEntryButNotFolder) {
  WriteFile(games() / "MOBA" / "Game12345" / "data.bin", "d");
  ASSERT_EQ(Import(ListXml({Game(10001), Game(12345, 1, 1)}, "")), 1);
  ASSERT_EQ(updates_.QueueUpdate(12345, 0, 1, 0, 0, 5), 1);
  ASSERT_EQ(Import(ListXml({Game(10001)}, "")), 1);
  EXPECT_EQ(Count("table_package", "pkg_id = 12345"), 0);
  EXPECT_FALSE(updates_.IsQueued(12345));
  EXPECT_TRUE(fs::exists(games() / "MOBA" / "Game12345" / "data.bin"));
  ASSERT_EQ(seeding_.removed.size(), 1u);
  EXPECT_EQ(seeding_.removed[0], std::vector<int>{12345});
}

// update_ gets cloud packages whose listed version is newer than the local one and that have auto
// update on. That covers 10001 (7 > 6) and the new 10003, but not 10004 (auto update off) or the
// match-only 10002. installed_ gets downloaded packages that are not queued: 10000 and 10002. The
// local id 5 is in neither.
TEST_F(GameListImportTest, UpdateAndInstalledLists) {
  // Before: 10000, 10001, 10002 downloaded; 5 local.
  Attributes local = Game(5, 3, 1, 1);
  Attributes match = Game(10002, 7, 6, 1);
  match["MatchOnly"] = "1";
  ASSERT_EQ(Import(ListXml({Game(10000, 1, 1), Game(10001, 6, 6, 1), match, local})), 1);
  EXPECT_EQ(update_, std::vector<int>{});

  // Now: 10001 changed on the cloud, 10002 (match only) too, 10003 new and auto updated.
  ASSERT_EQ(Import(ListXml({Game(10000, 1, 1), Game(10001, 7, 6, 1), match, local,
                            Game(10003, 2, 0, 1), Game(10004, 2, 0, 0)})),
            1);
  EXPECT_EQ(update_, (std::vector<int>{10001, 10003}));
  EXPECT_EQ(installed_, (std::vector<int>{10000, 10002}));
}

// Class rows follow the list's order and replace earlier rows. Classes missing from a later list
// are deleted, and a name differing only in case takes over the stored row together with its icon.
TEST_F(GameListImportTest, ClassOrderIconsAndRenamedCase) {
  ASSERT_EQ(Import(ListXml({Game(10001)},
                           "<Class Name=\"Moba\" Icon=\"iVBO\r\nRw==\" "
                           "UpdateDate=\"100\"/><Class Name=\"Old\"/>")),
            1);
  // Yields "(none)" when no row has that name, so a missing class and an empty icon give different
  // results.
  auto icon_of = [&](const std::string& name) {
    CppSQLite3Statement s =
        db_.Db().Prepare("select class_icon from table_class where class_name = ?");
    s.BindText(1, name);
    CppSQLite3Query q = s.Query();
    return q.Eof() ? std::string("(none)") : q.BlobField(0);
  };
  // The Icon text is stored decoded as a blob, and the embedded CR LF does not stop the decoding.
  EXPECT_EQ(icon_of("Moba"), std::string("\x89PNG", 4));
  // The highest class icon date stored so far is 100.
  EXPECT_EQ(db_.MaxClassIconDate(), 100);

  // The cloud now spells the class "MOBA", sends no icon date, and adds "RPG" first.
  ASSERT_EQ(Import(ListXml({Game(10001)},
                           "<Class Name=\"RPG\"/><Class Name=\"MOBA\" Icon=\"\" "
                           "UpdateDate=\"0\"/>")),
            1);
  std::vector<std::pair<std::string, int>> rows;
  for (CppSQLite3Query q = db_.Db().Query("select class_name, class_order from table_class order "
                                          "by class_order");
       !q.Eof(); q.NextRow()) {
    rows.emplace_back(q.TextField(0), q.IntField(1));
  }
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, int>>{{"RPG", 0}, {"MOBA", 1}}));
  EXPECT_EQ(icon_of("MOBA"), std::string("\x89PNG", 4));  // date 0 keeps the stored icon

  // A new date with an empty icon stores NULL.
  ASSERT_EQ(Import(ListXml({Game(10001)}, "<Class Name=\"MOBA\" UpdateDate=\"200\"/>")), 1);
  // The single remaining row shows that RPG, missing from this list, was deleted.
  EXPECT_EQ(Count("table_class", "class_icon is null and class_icon_update_date = 200"), 1);
  EXPECT_EQ(Count("table_class"), 1);
}

// For GameType 5 the import keeps a Steam app id file in the game folder. An existing file whose
// trimmed text already equals SteamAppId is left byte for byte as it was, a different id is
// overwritten, and a missing file is created. The lower-case LocalPath still reaches the
// Shooters/CS folder.
TEST_F(GameListImportTest, SteamAppIdFile) {
  const fs::path folder = games() / "Shooters" / "CS";
  struct Case {
    const char* before;  // nullptr: no file
    const char* after;
  };
  const Case cases[] = {
      {"570\r\n", "570\r\n"}, {" 570 ", " 570 "}, {"440", "570"}, {nullptr, "570"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "(none)");
    // Each case starts with an empty folder so files from the previous case cannot be found.
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.before) WriteFile(folder / "Steam_AppId.TXT", c.before);
    Attributes a = Game(10001, 1, 1);
    a["LocalPath"] = "E:\\shooters\\cs";
    a["GameType"] = "5";
    a["SteamAppId"] = "570";
    ASSERT_EQ(Import(ListXml({a})), 1);
    // An existing file is found whatever its case; a new one gets the usual name.
    const fs::path file = folder / (c.before ? "Steam_AppId.TXT" : "steam_appid.txt");
    EXPECT_EQ(ReadFile(file), c.after);
  }
  // Another game type, an unmapped drive or a ".." path writes nothing.
  for (const char* path : {"G:\\CS", "E:\\..\\..\\x"}) {
    Attributes a = Game(10002, 1, 1);
    a["LocalPath"] = path;
    a["GameType"] = "5";
    a["SteamAppId"] = "570";
    EXPECT_EQ(Import(ListXml({a})), 1);
  }
  // The ".." path would resolve above the temporary directory, so that is where a stray file would
  // appear.
  EXPECT_FALSE(fs::exists(tmp_.path().parent_path() / "x" / "steam_appid.txt"));
}

// The trigger makes the insert of 10002 fail inside SQLite. The import goes on with 10003, returns
// 1, and logs the error with SQLite's code.
TEST_F(GameListImportTest, OneFailingPackageDoesNotStopTheList) {
  db_.Db().Execute(
      "create trigger refuse before insert on table_package when new.pkg_id = 10002 begin "
      "select raise(abort, 'refused'); end");
  ASSERT_EQ(Import(ListXml({Game(10001), Game(10002), Game(10003)})), 1);
  EXPECT_EQ(Count(), 2);
  EXPECT_NE(LogText().find("*** Error *** SQLITE_CONSTRAINT[19]: refused"), std::string::npos);
}

// A second connection holds the write lock, and the 100 ms busy timeout makes the import give up
// quickly. The import must return 0 and roll back all of its changes: 10001 stays at version 1 and
// 10002 is absent. The last import succeeds, which shows that no transaction was left open on db_.
TEST_F(GameListImportTest, LockedCatalogueRollsBackAndStaysUsable) {
  ASSERT_EQ(Import(ListXml({Game(10001)}, "")), 1);
  CppSQLite3DB other;  // the manager's connection, holding a write transaction
  other.Open((data() / "PackageCloud.db").string());
  other.Execute("begin immediate transaction;");
  other.Execute("update table_package set pkg_name = 'held'");
  db_.Db().SetBusyTimeout(100);
  EXPECT_EQ(Import(ListXml({Game(10001, 9), Game(10002)}, "")), 0);
  EXPECT_NE(LogText().find("*** Error *** SQLITE_BUSY[5]"), std::string::npos);
  other.Execute("rollback transaction;");
  other.Close();
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Get(10001).idc_version, 1);
  EXPECT_EQ(Import(ListXml({Game(10001, 9), Game(10002)}, "")), 1);
  EXPECT_EQ(Get(10001).idc_version, 9);
  EXPECT_EQ(Count(), 2);
}

}  // namespace
}  // namespace corvane
