/*
 * Tests CPackageDatabase apart from list import: creating or migrating the PackageCloud.db file,
 * fixing up paths at open, lookups by path, reading local and cloud rows, default paths, option
 * and local-package edits, update marking, deletion with its folder rules, the summary text and
 * failure handling. The fixture opens the file from StoreTest settings. AddRow writes cloud-style
 * rows straight into the database through the PackageRow builder, bypassing the class's own
 * writers. PathOf reads a row's folder back.
 */
#include "store/package_database.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/store_test_support.h"
#include "store/update_database.h"
#include "support/package_rows.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testing::InsertPackageRows;
using testing::PackageRow;
using testing::ReadFile;
using testing::StoreTest;
using testing::WriteFile;

class PackageDatabaseTest : public StoreTest {
 protected:
  fs::path db_file() const { return data() / "PackageCloud.db"; }

  // `fixup` goes straight to Open; PathFixupPrefixesTheGameDriveOnly passes 0 to seed rows without
  // changing them.
  void OpenFresh(int fixup = 1) { ASSERT_EQ(db_.Open(settings_, fixup), 1); }

  // A cloud package row with the given path and run exe.
  void AddRow(int id, const std::string& name, const std::string& path,
              const std::string& run_exe = "game.exe", int local_version = 1) {
    // These fixed values (listed version 7, priority 9, provider, hash, 2048 KiB) are what later
    // tests expect to read back or see replaced.
    PackageRow(id, name)
        .Class("MOBA")
        .LocalPath(path)
        .RunExe(run_exe)
        .IdcVersion(7)
        .LocalVersion(local_version)
        .AutoUpdate(1)
        .Priority(9)
        .Provider("Cloud")
        .Sha1Hash("abc")
        .SizeK(2048)
        .InsertInto(db_.Db());
  }

  int Count(const std::string& where = "1") {
    return db_.Db().QueryScalar("select count(*) from table_package where " + where);
  }

  std::string PathOf(int id) {
    PackageRecord r;
    (void)db_.GetPackage(id, r);  // a missing row reads as a blank record
    return r.local_path;
  }

  CPackageDatabase db_;
};

// A new file gets both tables, the two named indexes, UTF-16le text encoding and 27 package
// columns.
TEST_F(PackageDatabaseTest, NewFileHasSchemaIndexesAndUtf16le) {
  OpenFresh();
  EXPECT_TRUE(fs::exists(db_file()));
  CppSQLite3DB& db = db_.Db();
  EXPECT_TRUE(db.TableExists("table_package"));
  EXPECT_TRUE(db.TableExists("table_class"));
  EXPECT_EQ(db.QueryScalar("select count(*) from sqlite_master where type='index' and name in "
                           "('idx_IdcClass','idx_LocalVersion')"),
            2);
  EXPECT_EQ(db.Query("PRAGMA encoding").TextField(0), "UTF-16le");
  EXPECT_EQ(db.QueryScalar("select count(*) from pragma_table_info('table_package')"), 27);
}

// The old file has the 15 original package columns and no icon columns on table_class. Opening it
// must keep both rows and append ten columns after the old ones, in a fixed order, giving 25.
TEST_F(PackageDatabaseTest, MigratesAnOldFileKeepingRowsAndAddingColumnsInOrder) {
  fs::create_directories(data());
  {
    CppSQLite3DB old;
    old.Open(db_file().string());
    old.Execute(
        "CREATE TABLE [table_class] ([class_name] TEXT NOT NULL PRIMARY KEY, "
        "[class_order] INTEGER NOT NULL)");
    old.Execute(
        "CREATE TABLE [table_package] ([pkg_id] INTEGER PRIMARY KEY NULL, [pkg_name] TEXT NULL, "
        "[pkg_idc_class] TEXT NULL, [pkg_size_k] INTEGER NULL, [pkg_menu_exe] TEXT NULL, "
        "[pkg_run_exe] TEXT NULL, [pkg_idc_version] INTEGER NULL, [pkg_local_version] INTEGER "
        "NULL, [pkg_idc_update_date] INTEGER NULL, [pkg_local_update_date] INTEGER NULL, "
        "[pkg_local_path] TEXT NULL, [pkg_auto_update] INTEGER NULL, [pkg_priority] INTEGER "
        "NULL, [pkg_cmd_param] TEXT NULL, [pkg_is_recommended] INTEGER NULL)");
    old.Execute("insert into table_class values ('MOBA', 0)");
    InsertPackageRows(old, {PackageRow(10001, "Dota").LocalPath("D:\\Games\\Dota"),
                            PackageRow(10002, "CS").LocalPath("D:\\Games\\CS")});
  }
  OpenFresh();
  std::vector<std::string> columns;
  for (CppSQLite3Query q = db_.Db().Query("select name from pragma_table_info('table_package') "
                                          "order by cid");
       !q.Eof(); q.NextRow()) {
    columns.push_back(q.TextField(0));
  }
  ASSERT_EQ(columns.size(), 25u);
  const std::vector<std::string> added(columns.begin() + 15, columns.end());
  EXPECT_EQ(added, (std::vector<std::string>{"pkg_idc_hot", "pkg_local_hot", "pkg_sha1_hash",
                                             "pkg_provider", "pkg_match_only", "pkg_match_files",
                                             "pkg_favorite", "pkg_game_type", "pkg_rating",
                                             "pkg_has_license"}));
  EXPECT_EQ(Count(), 2);
  // Added columns read 0 for the numeric flags and NULL for the hash and provider on the existing
  // rows.
  EXPECT_EQ(Count("pkg_match_only = 0 and pkg_idc_hot = 0 and pkg_has_license = 0 and "
                  "pkg_sha1_hash is null and pkg_provider is null"),
            2);
  EXPECT_EQ(PathOf(10002), "D:\\Games\\CS");
  EXPECT_EQ(db_.Db().QueryScalar("select count(*) from pragma_table_info('table_class') where "
                                 "name in ('class_icon','class_icon_update_date')"),
            2);
  // A second open finds nothing to migrate.
  db_.Close();
  OpenFresh();
  EXPECT_EQ(Count(), 2);
}

// With fixup 1, only paths that begin with a single backslash get the game drive put in front.
// UNC, drive-lettered and empty paths never change. With fixup 0, or an empty drive, every path
// stays as stored. The quoted drive ends up as literal text in front of the path.
TEST_F(PackageDatabaseTest, PathFixupPrefixesTheGameDriveOnly) {
  struct Case {
    const char* drive;
    int fixup;
  };
  // The drive text from the cloud is bound: one with a quote neither breaks the statement nor
  // touches other rows.
  const Case cases[] = {{"E:", 1}, {"E:' || 'X", 1}, {"E:", 0}, {"", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive);
    // Each case starts from a fresh file with no game drive, so the rows are seeded unchanged
    // before the reopen that is under test.
    fs::remove_all(data());
    settings_.SetGameDrive("");
    OpenFresh(0);
    AddRow(10001, "Dota", "\\Games\\Dota");
    AddRow(10002, "Nas", "\\\\nas\\games\\Dota");
    AddRow(10003, "D", "D:\\Games\\Dota");
    AddRow(10004, "Empty", "");
    db_.Close();
    settings_.SetGameDrive(c.drive);
    ASSERT_EQ(db_.Open(settings_, c.fixup), 1);
    const std::string fixed = c.fixup ? std::string(c.drive) + "\\Games\\Dota" : "\\Games\\Dota";
    EXPECT_EQ(PathOf(10001), fixed);
    EXPECT_EQ(PathOf(10002), "\\\\nas\\games\\Dota");
    EXPECT_EQ(PathOf(10003), "D:\\Games\\Dota");
    EXPECT_EQ(PathOf(10004), "");
    db_.Close();
  }
}

// The query is trimmed, forward slashes become backslashes and the trailing separator is dropped.
// The match is then case-sensitive, so 10003 is not found. A blank or separator-only path returns
// false and adds nothing.
TEST_F(PackageDatabaseTest, FindIdsByLocalPathNormalises) {
  OpenFresh();
  AddRow(10001, "Dota", "D:\\Games\\Dota");
  AddRow(10002, "Dota2", "D:\\Games\\Dota");
  AddRow(10003, "Other", "d:\\games\\dota");
  std::vector<int> ids;
  EXPECT_TRUE(db_.FindIdsByLocalPath(" D:/Games/Dota/ ", ids));
  EXPECT_EQ(ids, (std::vector<int>{10001, 10002}));
  ids.clear();
  EXPECT_FALSE(db_.FindIdsByLocalPath("   ", ids));
  EXPECT_FALSE(db_.FindIdsByLocalPath("\\", ids));
  EXPECT_TRUE(ids.empty());
}

// Id 5 is read as a local package: provider "Local", zero listed version, auto update and
// priority, and no hash, whatever the row stores. Id 12345 reads back its stored values, with a
// NULL provider read as "".
TEST_F(PackageDatabaseTest, LocalIdsReadWithFixedValues) {
  OpenFresh();
  AddRow(5, "Mine", "E:\\Mine");
  AddRow(12345, "Cloud", "E:\\Cloud");
  db_.Db().Execute("update table_package set pkg_provider = NULL where pkg_id = 12345");
  PackageRecord local, cloud;
  ASSERT_EQ(db_.GetPackage(5, local), 1);
  EXPECT_EQ(local.provider, "Local");
  EXPECT_EQ(local.local_version, 1);
  EXPECT_EQ(local.idc_version, 0);
  EXPECT_EQ(local.auto_update, 0);
  EXPECT_EQ(local.priority, 0);
  EXPECT_EQ(local.hash, "");
  EXPECT_EQ(local.local_path, "E:\\Mine");
  ASSERT_EQ(db_.GetPackage(12345, cloud), 1);
  EXPECT_EQ(cloud.provider, "");
  EXPECT_EQ(cloud.idc_version, 7);
  EXPECT_EQ(cloud.priority, 9);
  EXPECT_EQ(cloud.hash, "abc");
  EXPECT_EQ(db_.GetPackage(777, cloud), 0);

  std::vector<PackageRecord> list;
  // GetPackages keeps the requested order and skips ids with no row; ListPackages lists both rows
  // with 5 first.
  db_.GetPackages({12345, 777, 5}, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 12345);
  EXPECT_EQ(list[1].id, 5);
  db_.ListPackages(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 5);
}

// The default folder is E:\<class>\<name>. A name that is empty, contains a separator, is "..", or
// looks like a drive gives "", so no path can leave the class folder.
TEST_F(PackageDatabaseTest, DefaultLocalPathRefusesNamesThatAreNotOneComponent) {
  OpenFresh();
  PackageRecord r;
  r.class_name = "MOBA";
  r.name = "Dota 2";
  EXPECT_EQ(db_.DefaultLocalPath(r), "E:\\MOBA\\Dota 2");
  for (const char* bad : {"..", "..\\..", "a/b", "", "C:"}) {
    r.name = bad;
    EXPECT_EQ(db_.DefaultLocalPath(r), "") << bad;
  }
}

// -1 keeps auto update and an empty path keeps the folder, so only the priority changes. For the
// local id 5 the call returns 0 and the row is not touched.
TEST_F(PackageDatabaseTest, SetUpdateOptionsChangesOnlyGivenValues) {
  OpenFresh();
  AddRow(12345, "Dota", "E:\\Dota");
  AddRow(5, "Mine", "E:\\Mine");
  EXPECT_EQ(db_.SetUpdateOptions(12345, -1, 7, ""), 1);
  PackageRecord r;
  ASSERT_EQ(db_.GetPackage(12345, r), 1);
  EXPECT_EQ(r.priority, 7);
  EXPECT_EQ(r.auto_update, 1);
  EXPECT_EQ(r.local_path, "E:\\Dota");
  EXPECT_EQ(db_.SetUpdateOptions(5, 1, 1, "E:\\Else"), 0);
  EXPECT_EQ(PathOf(5), "E:\\Mine");
  EXPECT_EQ(db_.Db().QueryScalar("select pkg_priority from table_package where pkg_id=5"), 9);
}

// AddLocalPackage stores run_exe as the menu exe with local version 1. A second add with the same
// id fails on the key, logs SQLite's constraint error, and keeps the first row. EditLocalPackage
// then rewrites the fields, including the match-only flag and match files.
TEST_F(PackageDatabaseTest, LocalPackageAddDuplicateAndEdit) {
  OpenFresh();
  PackageEdit add;
  add.id = 7;
  add.name = "Mine";
  add.size_k = 100;
  add.local_path = "E:\\Mine";
  add.run_exe = "mine.exe";
  add.cmd_param = "-x";
  add.class_name = "Tools";
  add.save_data = "save";
  add.icon_file = "E:\\Mine\\MenuLoader.ico";
  add.favorite = 1;
  add.priority = 3;
  ASSERT_EQ(db_.AddLocalPackage(add), 1);
  EXPECT_EQ(db_.Db().QueryScalar("select count(*) from table_package where pkg_menu_exe = "
                                 "'mine.exe' and pkg_local_version = 1 and pkg_priority = 3"),
            1);

  PackageEdit again = add;
  again.name = "Replaced";
  EXPECT_EQ(db_.AddLocalPackage(again), 0);
  EXPECT_NE(LogText().find("*** Error *** SQLITE_CONSTRAINT[19]"), std::string::npos);
  PackageRecord r;
  ASSERT_EQ(db_.GetPackage(7, r), 1);
  EXPECT_EQ(r.name, "Mine");

  PackageEdit edit = add;
  edit.name = "Mine2";
  edit.size_k = 200;
  edit.local_path = "E:\\Mine2";
  edit.match_only = 1;
  edit.match_files = "bin\\a.exe";
  ASSERT_EQ(db_.EditLocalPackage(edit), 1);
  ASSERT_EQ(db_.GetPackage(7, r), 1);
  EXPECT_EQ(r.name, "Mine2");
  EXPECT_EQ(r.match_files, "bin\\a.exe");
  EXPECT_EQ(r.match_only, 1);
}

class CountingReport : public IChangedGameReport {
 public:
  void ReportChangedGame(int id) override { ids.push_back(id); }
  std::vector<int> ids;
};

// MarkUpdated raises the local version to the listed one (3 to 7), stamps a local update date and
// reports the id once. A call on a closed database returns 0, logs "not open" and reports nothing.
TEST_F(PackageDatabaseTest, MarkUpdatedReportsTheGame) {
  OpenFresh();
  CountingReport report;
  db_.SetChangedGameReport(&report);
  AddRow(12345, "Dota", "E:\\Dota", "game.exe", 3);
  ASSERT_EQ(db_.MarkUpdated(12345), 1);
  PackageRecord r;
  ASSERT_EQ(db_.GetPackage(12345, r), 1);
  EXPECT_EQ(r.local_version, 7);
  EXPECT_GT(r.local_update_date, 0);
  EXPECT_EQ(report.ids, std::vector<int>{12345});
  // A failed update reports nothing.
  db_.Close();
  EXPECT_EQ(db_.MarkUpdated(12345), 0);
  EXPECT_EQ(report.ids.size(), 1u);
  EXPECT_NE(LogText().find("*** Error *** CPPSQLITE_ERROR[1000]: Database not open"),
            std::string::npos);
}

// Sets up a symlink from the game drive to a folder outside it, an ini mapping both E and C, and
// rows covering each folder rule, then deletes most of the rows with file deletion on.
TEST_F(PackageDatabaseTest, DeletePackagesFolderRules) {
  OpenFresh();
  WriteFile(tmp_ / "outside" / "keep.txt", "k");
  fs::create_directory_symlink(tmp_ / "outside", games() / "escape");
  WriteFile(games() / "Games" / "Url" / "Play.url", "u");
  WriteFile(games() / "Games" / "Url" / "data.bin", "d");
  WriteFile(games() / "Games" / "Url" / "Url.Qxresume", "r");
  WriteFile(games() / "Games" / "Shared" / "data.bin", "d");
  WriteFile(games() / "Games" / "Own" / "data.bin", "d");
  WriteFile(games() / "Games" / "Own" / "Mine.ico", "i");
  WriteFile(games() / "Games" / "root.txt", "r");
  // Drive C mapped too: its folders are never deleted.
  WriteFile(tmp_ / "ZizaViraze.ini",
            "[DriveMap]\r\nE=" + games().string() + "\r\nC=" + (tmp_ / "c").string() + "\r\n");
  WriteFile(tmp_ / "c" / "Games" / "X" / "x.exe", "x");

  AddRow(10001, "Url", "E:\\Games\\Url", "Play.url");
  AddRow(10002, "SharedA", "E:\\Games\\Shared");
  AddRow(10003, "SharedB", "e:\\games\\shared");
  AddRow(10004, "OnC", "C:\\Games\\X");
  AddRow(10005, "OnC2", "c:/Games/X");
  AddRow(10006, "Root", "E:\\");
  AddRow(10007, "Escape", "E:\\escape");
  AddRow(10008, "Own", "E:\\Games\\Own");
  AddRow(9, "Mine", "E:\\Games\\Own");

  // Seven ids are listed; 10003 also goes because it shares the deleted folder, so of nine rows
  // only 10008 stays.
  ASSERT_EQ(db_.DeletePackages({10001, 10002, 10004, 10005, 10006, 10007, 9}, 1), 1);

  // The shortcut game loses only its shortcut (and its resume data), never the folder.
  EXPECT_FALSE(fs::exists(games() / "Games" / "Url" / "Play.url"));
  EXPECT_FALSE(fs::exists(games() / "Games" / "Url" / "Url.Qxresume"));
  EXPECT_TRUE(fs::exists(games() / "Games" / "Url" / "data.bin"));
  // The shared folder goes, and with it the other game that used it.
  EXPECT_FALSE(fs::exists(games() / "Games" / "Shared"));
  EXPECT_EQ(Count("pkg_id = 10003"), 0);
  // Drive C, a drive root and a link out of the drive keep everything.
  EXPECT_TRUE(fs::exists(tmp_ / "c" / "Games" / "X" / "x.exe"));
  EXPECT_TRUE(fs::exists(games() / "Games" / "root.txt"));
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / "keep.txt"));
  // A local game sharing a folder loses only its icon file.
  EXPECT_FALSE(fs::exists(games() / "Games" / "Own" / "Mine.ico"));
  EXPECT_TRUE(fs::exists(games() / "Games" / "Own" / "data.bin"));

  EXPECT_EQ(Count(), 1);  // only 10008 is left
  EXPECT_EQ(Count("pkg_id = 10008"), 1);
}

// With flag 0 only the row goes; the folder and its files stay.
TEST_F(PackageDatabaseTest, DeleteWithoutFilesKeepsFolders) {
  OpenFresh();
  WriteFile(games() / "Dota" / "data.bin", "d");
  AddRow(10001, "Dota", "E:\\Dota");
  ASSERT_EQ(db_.DeletePackages({10001}, 0), 1);
  EXPECT_TRUE(fs::exists(games() / "Dota" / "data.bin"));
  EXPECT_EQ(Count(), 0);
}

// The summary counts and sizes all packages, or only one class's packages when a class is given,
// and then the downloaded ones. Sizes are KiB shown in GiB: (2048 + 3145728) / 1048576 is about
// 3.002, shown as 3.00, and 2048 alone is 0.00. The speed text is appended as given, and a class
// name with a quote still matches nothing without breaking the query.
TEST_F(PackageDatabaseTest, CatalogueSummaryTexts) {
  OpenFresh();
  EXPECT_EQ(db_.CatalogueSummary("", "D:1.0KB/U:0.0KB"),
            "VAZ Game Center: Total 0 [Size: 0.00 G], Local Games: Total 0 [Size: 0.00 G] "
            "Speed: D:1.0KB/U:0.0KB");
  AddRow(10001, "A", "E:\\A", "a.exe", 1);  // 2048 KiB each, MOBA
  AddRow(10002, "B", "E:\\B", "b.exe", 0);
  db_.Db().Execute("update table_package set pkg_size_k = 3145728 where pkg_id = 10002");
  EXPECT_EQ(db_.CatalogueSummary("MOBA", "x"),
            "[MOBA] VAZ Game Center: Total 2 [Size: 3.00 G], Local Games: Total 1 [Size: 0.00 G] "
            "Speed: x");
  EXPECT_EQ(db_.CatalogueSummary("it's", ""),
            "[it's] VAZ Game Center: Total 0 [Size: 0.00 G], Local Games: Total 0 [Size: 0.00 G] "
            "Speed: ");
}

// Open returns 0 and logs SQLite's error for a file filled with one repeated byte. Later calls
// fail with "not open" instead of touching the file, which must stay byte for byte as written.
TEST_F(PackageDatabaseTest, DamagedFileFailsOpenAndLaterCallsSayNotOpen) {
  WriteFile(db_file(), std::string(8192, '\x5a'));
  EXPECT_EQ(db_.Open(settings_, 1), 0);
  EXPECT_NE(LogText().find("*** Error *** UNKNOWN_ERROR[26]: file is not a database"),
            std::string::npos);
  PackageRecord r;
  EXPECT_EQ(db_.GetPackage(10001, r), 0);
  EXPECT_NE(LogText().find("CPPSQLITE_ERROR[1000]: Database not open"), std::string::npos);
  // The damaged file is left as it was.
  EXPECT_EQ(ReadFile(db_file()), std::string(8192, '\x5a'));
}

// Both writes are refused and logged as read-only, and the path stays as it was. The write that
// succeeds after query_only is lifted shows that the refused calls left no transaction open.
TEST_F(PackageDatabaseTest, ReadOnlyDatabaseRefusesWritesAndLeavesNoTransaction) {
  OpenFresh();
  AddRow(10001, "Dota", "E:\\Dota");
  // Root ignores file modes; query_only gives SQLite's read-only refusal either way.
  db_.Db().Execute("PRAGMA query_only = 1");
  EXPECT_EQ(db_.SetLocalPaths({{10001, "E:\\New"}}), 0);
  EXPECT_EQ(db_.DeletePackages({10001}, 0), 0);
  EXPECT_NE(LogText().find("*** Error *** SQLITE_READONLY[8]"), std::string::npos);
  db_.Db().Execute("PRAGMA query_only = 0");
  EXPECT_EQ(PathOf(10001), "E:\\Dota");
  // No transaction was left open: a write now commits at once.
  EXPECT_EQ(db_.SetLocalPaths({{10001, "E:\\New"}}), 1);
  EXPECT_EQ(PathOf(10001), "E:\\New");
}

}  // namespace
}  // namespace corvane
