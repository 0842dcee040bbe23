// The update queue, Data/UpdateCloud.db: one entry per package waiting for, running or just
// finished a download (table_update), a queue of per-drive sync jobs (table_sync_update) and an
// unused log table (table_log) emptied at every start.
//
// Entry life: Wait (0) → Downloading (1) when picked → Complete (2) or Failed (3). Stop (4) and
// Wait can be set at any time; Pause (5) is picked like Wait; Complete and Cancel (6) vanish
// five seconds after their end, Failed returns to Wait after 300 seconds. At every service start
// all surviving entries become Wait, so nothing stays Downloading after a crash.
//
// The instance is shared by the update worker's threads, the main loop and the remote commands.
// Like the catalogue (see package_database.h for why a lock and not a connection per thread) it
// holds one recursive lock (mu_) for each public operation, Close included. The pick operations
// first take the pick lock, and only by try: a caller that finds it taken gets nothing and tries
// again on its next pass, so two workers never take the same entry. Failures follow the store's
// convention: log "*** Error *** <message>", roll back, return 0.
//
// Lock order: the pick lock, then this object's lock, then the catalogue's (CPackageDatabase):
// a batch of queue entries stores the games' folders in the catalogue inside the queue's
// transaction. FinishUpdate marks the game updated with this object's lock released.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/cpp_sqlite3.h"
#include "store/store_guard.h"

namespace corvane {

class CPackageDatabase;

inline constexpr char kUpdateDbFile[] = "UpdateCloud.db";

enum UpdateStatus : int {
  kUpdateWait = 0,
  kUpdateDownloading = 1,
  kUpdateComplete = 2,
  kUpdateFailed = 3,
  kUpdateStop = 4,
  kUpdatePause = 5,
  kUpdateCancel = 6,
};

enum UpdateMethod : int { kQuickUpdate = 0, kFullUpdate = 1 };

// One queue entry prepared for display.
struct UpdateRecord {
  int id = 0;
  std::string name;        // from the catalogue
  std::string class_name;  // from the catalogue
  std::string method_text;
  std::string status_text;
  std::string progress_text;
  std::string auto_update_text;  // from the catalogue
  std::string priority_text;
  std::string speed_text;
  std::string size_text;   // from the catalogue
  std::string local_path;  // from the catalogue
  std::string error_text;  // only for Failed entries
  int status = 0;
  int priority = 0;
  int version = 0;
};

// One raw row for ImportUpdates, fields in the table's import order.
struct UpdateQueueRecord {
  int id = 0;
  int start_time = 0;
  int end_time = 0;
  std::string error_message;
  int status = 0;
  int method = 0;
  int priority = 0;
  int version = 0;
  std::string down_speed;
  int transferred_k = 0;
  int total_k = 0;
};

// "%d%% %s/%s" over KiB sizes shown as "K", "M" or "G"; empty while `total_k` is 0 or less.
std::string ProgressText(int transferred_k, int total_k);

class CUpdateDatabase {
 public:
  CUpdateDatabase() = default;
  CUpdateDatabase(const CUpdateDatabase&) = delete;
  CUpdateDatabase& operator=(const CUpdateDatabase&) = delete;

  // Opens <program folder>/Data/UpdateCloud.db. With `service` also creates the tables,
  // migrates, empties table_log and resets the queue (see the file comment). `packages` must
  // outlive this instance; it learns this queue for the removals of the game-list import.
  int Open(CPackageDatabase& packages, int service);
  int OpenFile(const std::filesystem::path& file, CPackageDatabase& packages, int service);
  int Close();
  bool IsOpen() const;

  std::string MethodName(int method) const;
  std::string StatusName(int status) const;

  // 1 and the entry when the package is queued, else 0 and `record` untouched.
  [[nodiscard]] int GetUpdate(int id, UpdateRecord& record);
  int ListUpdateIds(std::vector<int>& ids);
  int ListUpdates(std::vector<UpdateRecord>& records);
  [[nodiscard]] bool IsQueued(int id);
  [[nodiscard]] bool IsDownloading(int id);
  int CountDownloading();
  int NextPriority();

  // 1 when an entry was inserted; 0 for a local id, an id already queued, a package without a
  // catalogue row or a match-only package, and when the insert fails. A negative
  // `explicit_priority` derives the priority from the package's.
  int QueueUpdate(int id, int method, int version, int package_priority, int recommended,
                  int explicit_priority);
  int QueueUpdates(const std::vector<int>& ids, int descending, int method, int& count);
  int QueueRepair(const std::vector<int>& ids, int full, int delete_resume);
  int StopUpdates(const std::vector<int>& ids);
  int SetUpdatesWaiting(const std::vector<int>& ids);
  int RemoveUpdates(const std::vector<int>& ids);
  // Moves `ids` to the front; `displaced` receives running downloads that must give way so at
  // most `limit` run.
  int StartUpdatesNow(const std::vector<int>& ids, int limit, std::vector<int>& displaced);
  // 1 and the entry that starts now (marked Downloading); 0 when none may start or another
  // thread is picking. A negative `limit` means no limit.
  int PickNextUpdate(int limit, int& id, int& method);
  int SetProgress(int id, int total_k, int transferred_k, const std::string& speed_text);
  int FinishUpdate(int id, int mark_updated, int failed, const std::string& error_text);
  int PurgeUpdates();
  int PickNextSync(int& id, std::string& drive);
  int FinishSync(int id, const std::string& drive, int failed);
  int ImportUpdates(const std::vector<UpdateQueueRecord>& records);

  // The connection itself, without the lock: for tests and tools that are alone on the object.
  CppSQLite3DB& Db() { return db_; }

 private:
  int OpenAt(const std::filesystem::path& file, CPackageDatabase& packages, int service);
  void PrepareService();
  int SetStatusForIds(const std::vector<int>& ids, const char* format, int status);
  int QueueBatch(const std::function<void(std::vector<std::pair<int, std::string>>& paths)>& queue);
  UpdateRecord ReadUpdate(const CppSQLite3Query& q) const;

  std::mutex pick_mu_;  // the pick lock; taken only by try, before mu_
  mutable StoreMutex mu_;
  CPackageDatabase* packages_ = nullptr;   // guarded by mu_
  CppSQLite3DB db_;                        // guarded by mu_
  std::vector<std::string> method_names_;  // guarded by mu_
  std::vector<std::string> status_names_;  // guarded by mu_
};

std::filesystem::path UpdateDatabasePath();

}  // namespace corvane
