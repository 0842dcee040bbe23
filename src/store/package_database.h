// The local game catalogue, Data/PackageCloud.db: one row per game package (table_package) and
// one per game class (table_class). The cloud is its master: ImportGameList overwrites the rows
// from the cloud's game list; the editing operations serve the control channel and the local
// game scan.
//
// Ids of 9999 and below are games added on this server; 10000 and above are cloud games.
// Paths in the catalogue are logical Windows paths ("E:\Games\Dota"); files are touched only
// through platform/host_path.h.
//
// Every operation catches CppSQLite3Exception, logs "*** Error *** <message>" and returns 0,
// rolling back a transaction it began (store_guard.h). The service and the manager (two
// processes) each hold one instance on the same file; SQLite's file locking and the busy timeout
// arbitrate between them.
//
// Threads. Within the service one instance, one connection, is shared by the control channel,
// the update worker, the main loop and the remote commands. A transaction belongs to the
// connection, not to the thread, so the instance holds one lock (mu_) for each public operation:
// no statement of one thread lands inside another thread's transaction, and a change count or an
// error text is read under the lock of the statement it belongs to. The lock is recursive
// because operations call one another (GetPackages calls GetPackage). Close takes it too, so it
// closes only after the callers inside have left; a later call finds the connection closed and
// answers 0, as a closed database always has.
//
// A lock rather than one connection per thread: SQLite lets one writer at a time into a file
// whatever the number of connections, so per-thread connections would buy no write concurrency;
// they would turn "inside another thread's transaction" into SQLITE_BUSY between our own
// connections (a deferred transaction that must upgrade its read lock fails at once, the busy
// timeout does not help), the queue's batch transaction would span two files locked in either
// order, and Close would need to find every thread's connection. bench/store/
// store_sharing_bench.cc measures both ways: with 2 and 4 threads both complete about the same
// rounds per second (the file's syncs set the pace either way), but per-thread connections lose
// a fifth to nearly half of their rounds to SQLITE_BUSY, the shared pair none.
//
// Lock order: the update queue's lock (CUpdateDatabase), then this one. This object never calls
// the queue (ImportGameList removes entries), the changed-game report or the seeding control with
// its lock held, and deletes files with it released (package_file_deletion.h).
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "store/cpp_sqlite3.h"
#include "store/store_guard.h"

namespace corvane {

class CAccountSettings;
class CUpdateDatabase;
struct UpdateRecord;

inline constexpr int kMaxLocalPackageId = 9999;
inline constexpr char kPackageDbFile[] = "PackageCloud.db";
inline constexpr char kDataFolder[] = "Data";

// One catalogue row in memory. pkg_menu_exe has no field.
struct PackageRecord {
  int id = 0;
  std::string name;
  std::string class_name;
  int size_k = 0;
  std::string run_exe;
  int auto_update = 0;
  int priority = 0;
  std::string cmd_param;
  int idc_version = 0;
  int idc_update_date = 0;
  int recommended = 0;
  int local_version = 0;
  int local_update_date = 0;
  std::string local_path;
  std::string save_data;
  int show_mode = 0;
  int idc_hot = 0;
  int local_hot = 0;
  std::string hash;
  std::string provider;
  int match_only = 0;
  std::string match_files;
  int favorite = 0;
  int game_type = 0;
  int rating = 0;
  int has_license = 0;
};

// The record of control commands 13 and 15 (and, with `priority`, 14; parsed in
// store_control_commands.h). The icon file is carried but stored nowhere.
struct PackageEdit {
  int id = 0;
  std::string name;
  int size_k = 0;
  std::string local_path;
  std::string run_exe;
  std::string cmd_param;
  std::string class_name;
  std::string save_data;
  std::string icon_file;
  int match_only = 0;
  std::string match_files;
  int favorite = 0;
  int priority = 0;  // command 14 only
};

// Told about a package whose local copy was just brought up to date; the cloud link implements
// it with its changed-game report. Called on the thread of MarkUpdated; must not block long.
class IChangedGameReport {
 public:
  virtual ~IChangedGameReport() = default;
  virtual void ReportChangedGame(int package_id) = 0;
};

// Drops the torrents of packages that left the catalogue, without deleting their files; the
// seeding control implements it.
class ISeedingControl {
 public:
  virtual ~ISeedingControl() = default;
  virtual void RemoveTorrents(const std::vector<int>& package_ids) = 0;
};

bool IsLocalPackageId(int id);

class CPackageDatabase {
 public:
  CPackageDatabase() = default;
  CPackageDatabase(const CPackageDatabase&) = delete;
  CPackageDatabase& operator=(const CPackageDatabase&) = delete;

  // Opens or creates <program folder>/Data/PackageCloud.db and brings the schema up to date.
  // `settings` (kept; must outlive the instance) supplies the game drive. `fixup` (service
  // only) prefixes the game drive to stored paths that start with exactly one backslash.
  int Open(const CAccountSettings& settings, int fixup);
  // Same, on an explicit file (tests, tools).
  int OpenFile(const std::filesystem::path& file, const CAccountSettings& settings, int fixup);
  int Close();
  bool IsOpen() const;

  // 1 and the row when the package exists, else 0 and `record` untouched.
  [[nodiscard]] int GetPackage(int id, PackageRecord& record);
  int GetPackages(const std::vector<int>& ids, std::vector<PackageRecord>& records);
  int ListPackages(std::vector<PackageRecord>& records);
  // Trims blanks, turns '/' into '\', drops one trailing '\', and finds exact matches.
  bool FindIdsByLocalPath(const std::string& path, std::vector<int>& ids);
  // "<game drive>\<class>\<name>"; empty when the class or the name is not a single path
  // component (a cloud-given ".." must never become a folder).
  std::string DefaultLocalPath(const PackageRecord& record) const;
  std::string DefaultLocalPathOf(int id);

  int MarkInstalled(int id, const std::string& path, int auto_update);
  int MarkUpdated(int id);
  int SetUpdateOptions(int id, int auto_update, int priority, const std::string& path);
  int SetLocalPaths(const std::vector<std::pair<int, std::string>>& pairs);
  int ResetLocalHot(int id);
  int EditPackage(const PackageEdit& edit);
  int AddLocalPackage(const PackageEdit& package);
  int EditLocalPackage(const PackageEdit& edit);
  // Removes the packages; with `delete_files` also their folders or shortcut files (never on
  // drive C, never a drive root or anything outside a mapped root).
  int DeletePackages(std::vector<int> ids, int delete_files);
  int MaxClassIconDate();

  // Makes the catalogue equal to the cloud's game list. Called with no lock of the store held
  // (the lock is released around the calls to the update queue and the seeding control).
  // `update_ids` receives the packages to queue for an automatic update, `installed_ids` the
  // downloaded cloud games that stay as they are (to keep seeding).
  int ImportGameList(const std::string& xml, std::vector<int>& update_ids,
                     std::vector<int>& installed_ids);

  int FillUpdateRecords(std::vector<UpdateRecord>& records);
  // Status line of the manager (catalogue_summary.cc); `speed_text` is the service's current
  // transfer speed text.
  std::string CatalogueSummary(const std::string& class_name, const std::string& speed_text);

  // Collaborators set by the layers above (may stay null: nothing is reported or removed then).
  void SetChangedGameReport(IChangedGameReport* report) { changed_report_ = report; }
  void SetSeedingControl(ISeedingControl* seeding) { seeding_ = seeding; }
  void SetUpdateDatabase(CUpdateDatabase* updates) { updates_ = updates; }

  // The connection itself, without the lock: for tests and tools that are alone on the object.
  CppSQLite3DB& Db() { return db_; }

 private:
  int OpenAt(const std::filesystem::path& file, const CAccountSettings& settings, int fixup);
  void Migrate(int fixup);
  std::string GameDrive() const;

  mutable StoreMutex mu_;
  CppSQLite3DB db_;                                           // guarded by mu_
  const CAccountSettings* settings_ = nullptr;                // guarded by mu_
  std::atomic<IChangedGameReport*> changed_report_{nullptr};  // atomic, no lock
  std::atomic<ISeedingControl*> seeding_{nullptr};            // atomic, no lock
  std::atomic<CUpdateDatabase*> updates_{nullptr};            // atomic, no lock
};

// Path of the catalogue: <program folder>/Data/PackageCloud.db.
std::filesystem::path PackageDatabasePath();

}  // namespace corvane
