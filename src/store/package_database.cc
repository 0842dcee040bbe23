/*
 * Keeps the game catalogue in an SQLite file with two tables: packages, one row per game, and
 * classes, the categories the games are filed under. Open must run first: it creates or migrates
 * the file and stores the account settings that GameDrive reads. Every public method takes mu_
 * before touching db_, and methods call one another with it already held (GetPackages calls
 * GetPackage, DefaultLocalPathOf calls both GetPackage and DefaultLocalPath). Reads use "SELECT *"
 * and find each column by name through PackageColumns, so a file that lacks a column still reads,
 * with that field left at 0 or empty.
 */
#include "store/package_database.h"

#include <algorithm>
#include <system_error>

#include "host/log.h"
#include "host/settings.h"
#include "host/string_table.h"
#include "platform/host_path.h"  // IsSingleComponent
#include "platform/program_folder.h"
#include "platform/text_format.h"
#include "store/package_file_deletion.h"
#include "store/store_guard.h"
#include "store/store_text.h"
#include "store/update_database.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Classes are keyed by name; class_order holds the position the class had in the imported list.
// Both icon columns may be NULL, because a class can be stored without an icon.
constexpr char kCreateClassTable[] =
    "CREATE TABLE [table_class] ([class_name] TEXT NOT NULL PRIMARY KEY, "
    "[class_order] INTEGER NOT NULL, [class_icon] BLOB NULL, [class_icon_update_date] INTEGER "
    "NULL)";

// pkg_id is the INTEGER PRIMARY KEY, so each id holds one row at most. pkg_menu_exe is written
// only by EditPackage and AddLocalPackage, and each of them stores the run_exe value in it.
constexpr char kCreatePackageTable[] =
    "CREATE TABLE [table_package] ([pkg_id] INTEGER PRIMARY KEY NULL, [pkg_name] TEXT NULL, "
    "[pkg_idc_class] TEXT NULL, [pkg_size_k] INTEGER NULL, [pkg_menu_exe] TEXT NULL, "
    "[pkg_run_exe] TEXT NULL, [pkg_idc_version] INTEGER NULL, [pkg_local_version] INTEGER NULL, "
    "[pkg_idc_update_date] INTEGER NULL, [pkg_local_update_date] INTEGER NULL, "
    "[pkg_local_path] TEXT NULL, [pkg_auto_update] INTEGER NULL, [pkg_priority] INTEGER NULL, "
    "[pkg_cmd_param] TEXT NULL, [pkg_is_recommended] INTEGER NULL, "
    "[pkg_idc_hot] INTEGER DEFAULT 0 NULL, [pkg_local_hot] INTEGER DEFAULT 0 NULL, "
    "[pkg_sha1_hash] TEXT NULL, [pkg_save_data] TEXT NULL, [pkg_show_mode] INTEGER NULL, "
    "[pkg_provider] TEXT NULL, [pkg_match_only] INTEGER DEFAULT 0, [pkg_match_files] TEXT NULL, "
    "[pkg_favorite] INTEGER DEFAULT 0, [pkg_game_type] INTEGER DEFAULT 0, "
    "[pkg_rating] INTEGER DEFAULT 0, [pkg_has_license] INTEGER DEFAULT 0)";

// Run only when Migrate creates the package table, right after creating it.
constexpr const char* kCreatePackageIndexes[] = {
    "CREATE INDEX [idx_IdcClass] ON [table_package]([pkg_idc_class]  ASC)",
    "CREATE INDEX [idx_LocalVersion] ON [table_package]([pkg_local_version]  ASC)",
};

// A column to look for, and the ALTER statement that adds it when it is absent.
struct Migration {
  const char* column;
  const char* sql;
};

// Only the icon columns are checked; class_order is taken to be present in any existing class
// table.
constexpr Migration kClassMigrations[] = {
    {"class_icon", "ALTER TABLE table_class ADD COLUMN [class_icon] BLOB NULL"},
    {"class_icon_update_date",
     "ALTER TABLE table_class ADD COLUMN [class_icon_update_date] INTEGER NULL"},
};

// In this order: a file from before these columns gets them in the catalogue's column order.
constexpr Migration kPackageMigrations[] = {
    {"pkg_idc_hot", "ALTER TABLE table_package ADD COLUMN [pkg_idc_hot] INTEGER DEFAULT 0 NULL"},
    {"pkg_local_hot",
     "ALTER TABLE table_package ADD COLUMN [pkg_local_hot] INTEGER DEFAULT 0 NULL"},
    {"pkg_sha1_hash", "ALTER TABLE table_package ADD COLUMN [pkg_sha1_hash] TEXT NULL"},
    {"pkg_provider", "ALTER TABLE table_package ADD COLUMN [pkg_provider] TEXT NULL"},
    {"pkg_match_only", "ALTER TABLE table_package ADD COLUMN [pkg_match_only] INTEGER DEFAULT 0"},
    {"pkg_match_files", "ALTER TABLE table_package ADD COLUMN [pkg_match_files] TEXT NULL"},
    {"pkg_favorite", "ALTER TABLE table_package ADD COLUMN [pkg_favorite] INTEGER DEFAULT 0"},
    {"pkg_game_type", "ALTER TABLE table_package ADD COLUMN [pkg_game_type] INTEGER DEFAULT 0"},
    {"pkg_rating", "ALTER TABLE table_package ADD COLUMN [pkg_rating] INTEGER DEFAULT 0"},
    {"pkg_has_license", "ALTER TABLE table_package ADD COLUMN [pkg_has_license] INTEGER DEFAULT 0"},
};

// The drive is bound: a cloud-given drive text with a quote must neither break the statement
// nor reach other rows.
constexpr char kFixupPaths[] =
    "update table_package set pkg_local_path = ? || pkg_local_path where pkg_local_path is not "
    "null and length(pkg_local_path) > 0 and SUBSTR (pkg_local_path, 1, 1) = '\\' and "
    "SUBSTR(pkg_local_path, 2, 1) <> '\\'";

// Reads only the result's column names, so a table with no rows still answers. Names are compared
// without regard to ASCII case.
bool HasColumn(const CppSQLite3Query& q, const char* name) {
  for (int i = 0; i < q.FieldCount(); ++i) {
    if (EqualsIgnoreAsciiCase(q.FieldName(i), name)) return true;
  }
  return false;
}

// Column positions of "SELECT *" over table_package, found once per query.
struct PackageColumns {
  // Each entry of index gets the position of its column in q, or -1 when q has no column of that
  // name.
  explicit PackageColumns(const CppSQLite3Query& q) {
    auto at = [&](const char* name) {
      for (int i = 0; i < q.FieldCount(); ++i) {
        if (EqualsIgnoreAsciiCase(q.FieldName(i), name)) return i;
      }
      return -1;
    };
    for (size_t i = 0; i < std::size(kNames); ++i) index[i] = at(kNames[i]);
  }
  // The order here must match the order of the i() and t() calls in ReadRecord, because both walk
  // index with one shared counter.
  static constexpr const char* kNames[] = {"pkg_id",
                                           "pkg_name",
                                           "pkg_idc_class",
                                           "pkg_size_k",
                                           "pkg_run_exe",
                                           "pkg_auto_update",
                                           "pkg_priority",
                                           "pkg_cmd_param",
                                           "pkg_idc_version",
                                           "pkg_idc_update_date",
                                           "pkg_is_recommended",
                                           "pkg_local_version",
                                           "pkg_local_update_date",
                                           "pkg_local_path",
                                           "pkg_save_data",
                                           "pkg_show_mode",
                                           "pkg_idc_hot",
                                           "pkg_local_hot",
                                           "pkg_sha1_hash",
                                           "pkg_provider",
                                           "pkg_match_only",
                                           "pkg_match_files",
                                           "pkg_favorite",
                                           "pkg_game_type",
                                           "pkg_rating",
                                           "pkg_has_license"};
  // A position in the query's result, or -1 for a column the file does not have.
  int index[std::size(kNames)];
};

// Reads one row. A missing column yields 0 or an empty string, and the defaults passed to IntField
// and TextField cover NULL fields. Locally added packages have no cloud side, so their cloud
// fields are forced to neutral values and local_version to 1, which makes them count as installed.
PackageRecord ReadRecord(const CppSQLite3Query& q, const PackageColumns& c) {
  size_t k = 0;
  auto i = [&]() {
    const int at = c.index[k++];
    return at < 0 ? 0 : q.IntField(at, 0);
  };
  auto t = [&]() {
    const int at = c.index[k++];
    return at < 0 ? std::string() : q.TextField(at, "");
  };
  PackageRecord r;
  r.id = i();
  r.name = t();
  r.class_name = t();
  r.size_k = i();
  r.run_exe = t();
  r.auto_update = i();
  r.priority = i();
  r.cmd_param = t();
  r.idc_version = i();
  r.idc_update_date = i();
  r.recommended = i();
  r.local_version = i();
  r.local_update_date = i();
  r.local_path = t();
  r.save_data = t();
  r.show_mode = i();
  r.idc_hot = i();
  r.local_hot = i();
  r.hash = t();
  r.provider = t();
  r.match_only = i();
  r.match_files = t();
  r.favorite = i();
  r.game_type = i();
  r.rating = i();
  r.has_license = i();
  if (IsLocalPackageId(r.id)) {
    r.auto_update = 0;
    r.priority = 0;
    r.idc_version = 0;
    r.idc_update_date = 0;
    r.recommended = 0;
    r.local_version = 1;
    r.provider = "Local";
    r.hash.clear();
  }
  return r;
}

}  // namespace

// Ids up to kMaxLocalPackageId belong to packages added on this server; higher ids come from the
// cloud list. ImportGameList uses this test to keep local ids out of the update list.
bool IsLocalPackageId(int id) { return id <= kMaxLocalPackageId; }

fs::path PackageDatabasePath() { return ProgramFolder() / kDataFolder / kPackageDbFile; }

// Returns an empty string until Open or OpenFile has stored settings.
std::string CPackageDatabase::GameDrive() const {
  return settings_ ? settings_->Get().game_drive : std::string();
}

int CPackageDatabase::Open(const CAccountSettings& settings, int fixup) {
  return OpenAt(PackageDatabasePath(), settings, fixup);
}

int CPackageDatabase::OpenFile(const fs::path& file, const CAccountSettings& settings, int fixup) {
  return OpenAt(file, settings, fixup);
}

// Only the address of settings is kept, so the settings object must outlive this catalogue. A
// failure to create the folder is ignored here, and db_.Open then reports the error. When opening
// or migrating fails, the handle is closed, so IsOpen reports false afterwards.
int CPackageDatabase::OpenAt(const fs::path& file, const CAccountSettings& settings, int fixup) {
  const StoreLock lock(mu_);
  settings_ = &settings;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const int opened = Guarded([&] {
    db_.Open(file.string());
    Migrate(fixup);
    return 1;
  });
  if (!opened) CloseQuietly(db_);
  return opened;
}

// An existing package table is brought up to date column by column. A new one is created whole,
// with its indexes, and the path fixup is skipped because the table has no rows yet.
void CPackageDatabase::Migrate(int fixup) {
  if (!db_.TableExists("table_class")) db_.Execute(kCreateClassTable);
  if (db_.TableExists("table_package")) {
    {
      // The query is finalized before any ALTER runs, so no statement that reads the table is
      // still open while its schema changes.
      CppSQLite3Query q = db_.Query("select * from table_class");
      std::vector<const char*> missing;
      for (const Migration& m : kClassMigrations) {
        if (!HasColumn(q, m.column)) missing.push_back(m.sql);
      }
      q.Finalize();
      for (const char* sql : missing) db_.Execute(sql);
    }
    {
      CppSQLite3Query q = db_.Query("select * from table_package");
      std::vector<const char*> missing;
      for (const Migration& m : kPackageMigrations) {
        if (!HasColumn(q, m.column)) missing.push_back(m.sql);
      }
      q.Finalize();
      for (const char* sql : missing) db_.Execute(sql);
    }
    const std::string drive = GameDrive();
    // With drive "D:", the path "\Games\Dota" becomes "D:\Games\Dota". A path that starts with two
    // backslashes is left as it is, as are NULL and empty paths.
    if (fixup && !drive.empty()) {
      CppSQLite3Statement stmt = db_.Prepare(kFixupPaths);
      stmt.BindText(1, drive);
      stmt.Execute();
    }
  } else {
    db_.Execute(kCreatePackageTable);
    for (const char* sql : kCreatePackageIndexes) db_.Execute(sql);
  }
}

bool CPackageDatabase::IsOpen() const {
  const StoreLock lock(mu_);
  return db_.IsOpen();
}

int CPackageDatabase::Close() {
  const StoreLock lock(mu_);
  Guarded([&] { db_.Close(); });
  return 1;
}

int CPackageDatabase::GetPackage(int id, PackageRecord& record) {
  const StoreLock lock(mu_);
  return Guarded([&] {
    // The id is formatted as an integer, so no text from outside reaches the statement.
    CppSQLite3Query q = db_.Query(Format("SELECT * FROM table_package WHERE pkg_id=%d", id));
    if (q.Eof()) return 0;
    record = ReadRecord(q, PackageColumns(q));
    return 1;
  });
}

int CPackageDatabase::GetPackages(const std::vector<int>& ids,
                                  std::vector<PackageRecord>& records) {
  const StoreLock lock(mu_);
  for (int id : ids) {
    PackageRecord r;
    if (GetPackage(id, r)) records.push_back(std::move(r));
  }
  return 1;
}

int CPackageDatabase::ListPackages(std::vector<PackageRecord>& records) {
  const StoreLock lock(mu_);
  records.clear();
  return Guarded([&] {
    // Builds one PackageColumns for the whole query, since every row has the same columns.
    CppSQLite3Query q = db_.Query("SELECT * FROM table_package ");
    const PackageColumns columns(q);
    for (; !q.Eof(); q.NextRow()) records.push_back(ReadRecord(q, columns));
    return 1;
  });
}

// " D:/Games/Dota/ " is trimmed, its slashes are turned into backslashes, and one trailing
// backslash is dropped, giving "D:\Games\Dota". That text must equal the stored path byte for
// byte. The result is true whenever ids ends up non-empty, including ids that were already in it
// before the call.
bool CPackageDatabase::FindIdsByLocalPath(const std::string& path, std::vector<int>& ids) {
  std::string p = TrimBlanks(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  if (!p.empty() && p.back() == '\\') p.pop_back();
  if (p.empty()) return false;
  const StoreLock lock(mu_);
  Guarded([&] {
    CppSQLite3Statement stmt =
        db_.Prepare("SELECT pkg_id FROM table_package WHERE pkg_local_path = ?;");
    stmt.BindText(1, p);
    for (CppSQLite3Query q = stmt.Query(); !q.Eof(); q.NextRow()) ids.push_back(q.IntField(0));
  });
  return !ids.empty();
}

// Class and name must each be a single path component, so neither can leave the drive's folder.
// For example, drive "D:", class "MOBA" and name "Dota" give "D:\MOBA\Dota". Any refusal is logged
// and returns an empty string.
std::string CPackageDatabase::DefaultLocalPath(const PackageRecord& record) const {
  const StoreLock lock(mu_);
  if (!IsSingleComponent(record.class_name) || !IsSingleComponent(record.name)) {
    WriteLog(0, "*** Error *** Refused game folder for package %d: class \"%s\", name \"%s\"",
             record.id, record.class_name.c_str(), record.name.c_str());
    return std::string();
  }
  return GameDrive() + "\\" + record.class_name + "\\" + record.name;
}

// When the id has no row, GetPackage fails and r keeps empty names, so DefaultLocalPath refuses
// the folder.
std::string CPackageDatabase::DefaultLocalPathOf(int id) {
  const StoreLock lock(mu_);
  PackageRecord r;
  r.id = id;
  (void)GetPackage(id, r);  // an id without a row has empty fields (and so no folder)
  return DefaultLocalPath(r);
}

// Copies pkg_idc_version into pkg_local_version, so after this call the row's local version equals
// its cloud version.
int CPackageDatabase::MarkInstalled(int id, const std::string& path, int auto_update) {
  const StoreLock lock(mu_);
  return Guarded([&] {
    CppSQLite3Statement stmt = db_.Prepare(
        "UPDATE table_package SET pkg_local_path=?, pkg_auto_update=?, "
        "pkg_local_version=pkg_idc_version, pkg_idc_update_date=? WHERE pkg_id=?;");
    stmt.BindText(1, path);
    stmt.BindInt(2, auto_update);
    stmt.BindInt(3, NowUnixSeconds());
    stmt.BindInt(4, id);
    stmt.Execute();
    return 1;
  });
}

// The lock is released before the report, and the report is sent only after the row has been
// written.
int CPackageDatabase::MarkUpdated(int id) {
  std::unique_lock<StoreMutex> lock(mu_);
  const int marked = Guarded([&] {
    CppSQLite3Statement stmt = db_.Prepare(
        "UPDATE table_package SET pkg_local_version=pkg_idc_version, pkg_local_update_date=? "
        "WHERE pkg_id=?;");
    stmt.BindInt(1, NowUnixSeconds());
    stmt.BindInt(2, id);
    stmt.Execute();
    return 1;
  });
  if (!marked) return 0;
  lock.unlock();  // the report reaches the cloud link: not with the catalogue held
  if (IChangedGameReport* report = changed_report_.load()) report->ReportChangedGame(id);
  return 1;
}

// A negative auto_update or priority, or an empty path, leaves that column unchanged. Each column
// has its own statement, so any subset can be changed. Local packages are refused and the call
// returns 0.
int CPackageDatabase::SetUpdateOptions(int id, int auto_update, int priority,
                                       const std::string& path) {
  const StoreLock lock(mu_);
  if (IsLocalPackageId(id)) return 0;
  return Guarded([&] {
    auto set_int = [&](const char* sql, int value) {
      CppSQLite3Statement stmt = db_.Prepare(sql);
      stmt.BindInt(1, value);
      stmt.BindInt(2, id);
      stmt.Execute();
      stmt.Finalize();
    };
    if (auto_update >= 0)
      set_int("UPDATE table_package SET pkg_auto_update=? WHERE pkg_id=?;", auto_update);
    if (priority >= 0) set_int("UPDATE table_package SET pkg_priority=? WHERE pkg_id=?;", priority);
    if (!path.empty()) {
      CppSQLite3Statement stmt =
          db_.Prepare("UPDATE table_package SET pkg_local_path=? WHERE pkg_id=?;");
      stmt.BindText(1, path);
      stmt.BindInt(2, id);
      stmt.Execute();
      stmt.Finalize();
    }
    return 1;
  });
}

// All pairs are written in one transaction, so either every path is stored or none is.
int CPackageDatabase::SetLocalPaths(const std::vector<std::pair<int, std::string>>& pairs) {
  const StoreLock lock(mu_);
  return GuardedTransaction(db_, [&] {
    CppSQLite3Statement stmt =
        db_.Prepare("UPDATE table_package SET pkg_local_path = ? WHERE pkg_id=?");
    for (const auto& [id, path] : pairs) {
      stmt.BindText(1, path);
      stmt.BindInt(2, id);
      stmt.Execute();
    }
    stmt.Finalize();
  });
}

int CPackageDatabase::ResetLocalHot(int id) {
  const StoreLock lock(mu_);
  return Guarded([&] {
    CppSQLite3Statement stmt =
        db_.Prepare("UPDATE table_package SET pkg_local_hot = ? WHERE pkg_id=?");
    stmt.BindInt(1, 0);
    stmt.BindInt(2, id);
    stmt.Execute();
    return 1;
  });
}

// run_exe is bound to both pkg_menu_exe and pkg_run_exe, so the two columns always hold the same
// value after an edit.
int CPackageDatabase::EditPackage(const PackageEdit& edit) {
  const StoreLock lock(mu_);
  return Guarded([&] {
    CppSQLite3Statement stmt = db_.Prepare(
        "UPDATE table_package SET pkg_name=?, pkg_local_path=?, pkg_menu_exe=?, pkg_run_exe=?, "
        "pkg_cmd_param=?, pkg_save_data=?, pkg_idc_class=?, pkg_size_k=?, pkg_match_only=?, "
        "pkg_match_files=?, pkg_favorite=? WHERE pkg_id=?;");
    stmt.BindText(1, edit.name);
    stmt.BindText(2, edit.local_path);
    stmt.BindText(3, edit.run_exe);
    stmt.BindText(4, edit.run_exe);
    stmt.BindText(5, edit.cmd_param);
    stmt.BindText(6, edit.save_data);
    stmt.BindText(7, edit.class_name);
    stmt.BindInt(8, edit.size_k);
    stmt.BindInt(9, edit.match_only);
    stmt.BindText(10, edit.match_files);
    stmt.BindInt(11, edit.favorite);
    stmt.BindInt(12, edit.id);
    stmt.Execute();
    return 1;
  });
}

// Local version 1 marks the new package as installed. Cloud columns that are not listed keep their
// defaults or stay NULL.
int CPackageDatabase::AddLocalPackage(const PackageEdit& p) {
  const StoreLock lock(mu_);
  return Guarded([&] {
    CppSQLite3Statement stmt = db_.Prepare(
        "INSERT INTO table_package (pkg_id, pkg_name, pkg_idc_class, pkg_size_k, pkg_menu_exe, "
        "pkg_run_exe, pkg_local_version, pkg_local_update_date, pkg_local_path, pkg_cmd_param, "
        "pkg_save_data, pkg_priority, pkg_match_only, pkg_match_files, pkg_favorite) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
    stmt.BindInt(1, p.id);
    stmt.BindText(2, p.name);
    stmt.BindText(3, p.class_name);
    stmt.BindInt(4, p.size_k);
    stmt.BindText(5, p.run_exe);
    stmt.BindText(6, p.run_exe);
    stmt.BindInt(7, 1);
    stmt.BindInt(8, NowUnixSeconds());
    stmt.BindText(9, p.local_path);
    stmt.BindText(10, p.cmd_param);
    stmt.BindText(11, p.save_data);
    stmt.BindInt(12, p.priority);
    stmt.BindInt(13, p.match_only);
    stmt.BindText(14, p.match_files);
    stmt.BindInt(15, p.favorite);
    stmt.Execute();
    return 1;
  });
}

// The manager's second form of the edit: it names the same columns with the same values, so it
// is the same statement.
int CPackageDatabase::EditLocalPackage(const PackageEdit& edit) { return EditPackage(edit); }

// The files are deleted first, while the rows still exist to look them up. The row deletions then
// run in a single transaction.
int CPackageDatabase::DeletePackages(std::vector<int> ids, int delete_files) {
  // The files first, with no lock held: they read the catalogue through the public operations
  // and deleting a folder is a long disk wait.
  if (delete_files) DeletePackageFolders(*this, ids);
  // Resume files are removed even when delete_files is 0.
  DeleteResumeFiles(*this, ids);
  const StoreLock lock(mu_);
  return GuardedTransaction(db_, [&] {
    for (int id : ids) db_.Execute(Format("DELETE FROM table_package WHERE pkg_id=%d", id));
  });
}

int CPackageDatabase::MaxClassIconDate() {
  const StoreLock lock(mu_);
  return Guarded(
      [&] { return db_.QueryScalar("select max(class_icon_update_date) from table_class"); });
}

// Fills name, class, auto-update text, size text and local path for every record whose id has a
// row. Records whose id has no row keep the fields they had.
int CPackageDatabase::FillUpdateRecords(std::vector<UpdateRecord>& records) {
  const StoreLock lock(mu_);
  if (records.empty()) return 1;
  std::string sql =
      "SELECT pkg_id, pkg_name, pkg_idc_class, pkg_auto_update, pkg_priority, pkg_size_k, "
      "pkg_local_path FROM table_package WHERE ";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) sql += " OR ";
    sql += Format(" pkg_id=%d", records[i].id);
  }
  return Guarded([&] {
    for (CppSQLite3Query q = db_.Query(sql); !q.Eof(); q.NextRow()) {
      const int id = q.IntField(0);
      auto it = std::find_if(records.begin(), records.end(),
                             [id](const UpdateRecord& r) { return r.id == id; });
      if (it == records.end()) continue;
      it->name = q.TextField(1);
      it->class_name = q.TextField(2);
      // The "on" text is used only when the value is exactly 1; every other value counts as off.
      it->auto_update_text =
          LoadResourceString(q.IntField(3) == 1 ? kIdsAutoUpdateOn : kIdsAutoUpdateOff);
      const int size_k = q.IntField(5);
      // size_k 2048 gives "2.00" and 512 gives "0.500". The field is padded to ten characters and
      // then trimmed, and a size of 0 gives an empty string.
      it->size_text =
          size_k == 0 ? std::string()
                      : TrimBlanks(Format(size_k >= 1024 ? "%-10.2f" : "%-10.3f", size_k / 1024.0));
      it->local_path = q.TextField(6);
    }
    return 1;
  });
}

}  // namespace corvane
