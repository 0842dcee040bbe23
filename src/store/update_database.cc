/*
 * Keeps the update queue in its own SQLite file: table_update holds one entry per package with
 * status, priority, method, progress and error text, table_sync_update holds package and drive
 * pairs, and table_log is emptied on each service open. Entries are added singly or in batches,
 * taken by PickNextUpdate in priority order, moved between states by the stop, wait and start
 * operations, and finished and aged out by FinishUpdate and PurgeUpdates. Operations take mu_,
 * recursive because they call one another; the queue calls the package database with mu_ held, so
 * the queue's lock always comes first, and mu_ is dropped before MarkUpdated. Open sets the
 * package database every catalogue lookup goes through.
 */
#include "store/update_database.h"

#include <algorithm>
#include <system_error>

#include "host/language.h"
#include "host/log.h"
#include "host/string_table.h"
#include "platform/host_path.h"
#include "platform/program_folder.h"
#include "platform/text_format.h"
#include "store/package_database.h"
#include "store/store_guard.h"
#include "store/store_text.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Created only when the service opens the file; the index orders the log by time.
constexpr char kCreateLogTable[] =
    "CREATE TABLE [table_log] ([log_id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "[log_time] INT NOT NULL, [log_text] TEXT NOT NULL)";
constexpr char kCreateLogIndex[] = "CREATE INDEX [IDX_LogTime] ON [table_log]([log_time] ASC)";
// Keyed on package and drive together, so one package can have one row per drive.
constexpr char kCreateSyncTable[] =
    "CREATE TABLE [table_sync_update] ([sync_update_pkg_id] INTEGER NOT NULL, "
    "[sync_update_status] INTEGER NOT NULL, [sync_update_drive] TEXT NOT NULL, "
    "PRIMARY KEY ([sync_update_pkg_id],[sync_update_drive]))";
constexpr char kCreateUpdateTable[] =
    "CREATE TABLE [table_update] ([update_pkg_id] INTEGER PRIMARY KEY NOT NULL, "
    "[update_start_time] INTEGER DEFAULT 0 NOT NULL, [update_end_time] INTEGER DEFAULT 0 NOT NULL, "
    "[update_status] INTEGER DEFAULT 0 NOT NULL, [update_method] INTEGER NULL, "
    "[update_priority] INTEGER DEFAULT 0 NOT NULL, [update_version] INTEGER DEFAULT 0 NOT NULL, "
    "[update_down_speed] TEXT NULL, [update_transferred_size_k] INTEGER NULL, "
    "[update_total_size_k] INTEGER NULL, [update_error_message] TEXT NULL)";

// ReadUpdate reads this column order by index; the start and end times at 1 and 2 are selected but
// not read.
constexpr char kSelectUpdateColumns[] =
    "SELECT update_pkg_id, update_start_time, update_end_time, update_down_speed, "
    "update_total_size_k, update_transferred_size_k, update_error_message, update_method, "
    "update_version, update_status, update_priority FROM table_update";

// The queue's base priority for a batch: above every entry, at least 500.
constexpr int kMinBatchPriority = 500;

std::string SizeText(int k) {
  // Sizes are in kilobytes: 1048576 K and above in G, 1024 K and above in M, with two decimals;
  // 1536 gives "1.50M".
  if (k >= 1048576) return Format("%.2fG", k / 1024.0 / 1024.0);
  if (k >= 1024) return Format("%.2fM", k / 1024.0);
  return Format("%dK", k);
}

std::string NameAt(const std::vector<std::string>& names, int code) {
  // A negative or out-of-range code gives empty text rather than reading past the list.
  return (code >= 0 && static_cast<size_t>(code) < names.size()) ? names[code] : std::string();
}

}  // namespace

std::string ProgressText(int transferred_k, int total_k) {
  // A zero or negative total gives no text and no division by zero; widening to long long keeps
  // transferred*100 from overflowing. 512 of 2048 gives "25% 512K/2.00M".
  if (total_k <= 0) return std::string();
  const long long percent = static_cast<long long>(transferred_k) * 100 / total_k;
  return Format("%lld%% %s/%s", percent, SizeText(transferred_k).c_str(),
                SizeText(total_k).c_str());
}

fs::path UpdateDatabasePath() { return ProgramFolder() / kDataFolder / kUpdateDbFile; }

int CUpdateDatabase::Open(CPackageDatabase& packages, int service) {
  return OpenAt(UpdateDatabasePath(), packages, service);
}

int CUpdateDatabase::OpenFile(const fs::path& file, CPackageDatabase& packages, int service) {
  return OpenAt(file, packages, service);
}

int CUpdateDatabase::OpenAt(const fs::path& file, CPackageDatabase& packages, int service) {
  const StoreLock lock(mu_);
  // The name lists are loaded once per instance and kept across a reopen.
  if (method_names_.empty()) {
    method_names_ = SplitResourceList(LoadTranslatedString(kIdsUpdateMethodNames));
  }
  if (status_names_.empty()) {
    status_names_ = SplitResourceList(LoadTranslatedString(kIdsUpdateStatusNames));
  }
  packages_ = &packages;
  packages.SetUpdateDatabase(this);
  std::error_code ec;
  // The error is ignored: a folder that cannot be made shows up as the open's exception, logged by
  // Guarded.
  fs::create_directories(file.parent_path(), ec);
  const int opened = Guarded([&] {
    db_.Open(file.string());
    // Tables are created and reset only in service mode; other openers use the file as it is.
    if (service) PrepareService();
    return 1;
  });
  // A failed open or preparation closes the connection, so IsOpen is false after a 0.
  if (!opened) CloseQuietly(db_);
  return opened;
}

void CUpdateDatabase::PrepareService() {
  if (!db_.TableExists("table_log")) {
    db_.Execute(kCreateLogTable);
    db_.Execute(kCreateLogIndex);
  }
  if (!db_.TableExists("table_sync_update")) db_.Execute(kCreateSyncTable);
  if (!db_.TableExists("table_update")) db_.Execute(kCreateUpdateTable);
  db_.Execute("DELETE FROM table_log");
  bool has_error_column = false;
  {
    // A select's field names show whether update_error_message exists; a table without it gets the
    // column, which the queries below read and write.
    CppSQLite3Query q = db_.Query("select * from table_update");
    for (int i = 0; i < q.FieldCount(); ++i) {
      if (EqualsIgnoreAsciiCase(q.FieldName(i), "update_error_message")) has_error_column = true;
    }
  }
  if (!has_error_column) {
    db_.Execute("ALTER TABLE table_update ADD COLUMN [update_error_message] TEXT NULL");
  }
  // Finished and cancelled entries are dropped; every remaining entry, whatever state it was in,
  // is reset to waiting with cleared times, speed and error, so none stays marked as downloading
  // from before the open.
  db_.Execute(Format("DELETE FROM table_update WHERE update_status=%d OR update_status=%d",
                     kUpdateComplete, kUpdateCancel));
  db_.Execute(
      Format("UPDATE table_update SET update_start_time=0, update_end_time=0, "
             "update_error_message='', update_down_speed='', update_status=%d",
             kUpdateWait));
  // Sync rows at 2, FinishSync's success value, are dropped and all others go back to 0, the value
  // PickNextSync takes.
  db_.Execute(Format("DELETE FROM table_sync_update WHERE sync_update_status=%d", 2));
  db_.Execute(Format("UPDATE table_sync_update SET sync_update_status=%d", 0));
}

int CUpdateDatabase::Close() {
  const StoreLock lock(mu_);
  // A failing close is logged; the answer is 1 either way.
  Guarded([&] { db_.Close(); });
  return 1;
}

bool CUpdateDatabase::IsOpen() const {
  const StoreLock lock(mu_);
  return db_.IsOpen();
}

std::string CUpdateDatabase::MethodName(int method) const {
  const StoreLock lock(mu_);
  return NameAt(method_names_, method);
}

std::string CUpdateDatabase::StatusName(int status) const {
  const StoreLock lock(mu_);
  return NameAt(status_names_, status);
}

UpdateRecord CUpdateDatabase::ReadUpdate(const CppSQLite3Query& q) const {
  UpdateRecord r;
  r.id = q.IntField(0);
  r.speed_text = q.TextField(3);
  const int total = q.IntField(4);
  const int transferred = q.IntField(5);
  const std::string error = q.TextField(6);
  // MethodName and StatusName take mu_ again, which the recursive lock allows.
  r.method_text = MethodName(q.IntField(7));
  r.version = q.IntField(8);
  r.status = q.IntField(9);
  r.priority = q.IntField(10);
  r.status_text = StatusName(r.status);
  r.priority_text = Format("%d", r.priority);
  r.progress_text = ProgressText(transferred, total);
  // Only a failed entry shows its error text, whatever the column holds for others.
  if (r.status == kUpdateFailed) r.error_text = error;
  return r;
}

int CUpdateDatabase::GetUpdate(int id, UpdateRecord& record) {
  const StoreLock lock(mu_);
  return Guarded([&] {
    CppSQLite3Query q = db_.Query(Format("%s WHERE update_pkg_id=%d", kSelectUpdateColumns, id));
    if (q.Eof()) return 0;
    record = ReadUpdate(q);
    return 1;
  });
}

int CUpdateDatabase::ListUpdateIds(std::vector<int>& ids) {
  const StoreLock lock(mu_);
  return Guarded([&] {
    for (CppSQLite3Query q = db_.Query("SELECT update_pkg_id FROM table_update"); !q.Eof();
         q.NextRow()) {
      // Appends to ids without clearing it first.
      ids.push_back(q.IntField(0));
    }
    return 1;
  });
}

int CUpdateDatabase::ListUpdates(std::vector<UpdateRecord>& records) {
  const StoreLock lock(mu_);
  records.clear();
  const int listed = Guarded([&] {
    // Highest priority first, ties by lower package id, the same order PickNextUpdate takes
    // entries in.
    for (CppSQLite3Query q = db_.Query(
             Format("%s ORDER BY update_priority DESC, update_pkg_id", kSelectUpdateColumns));
         !q.Eof(); q.NextRow()) {
      records.push_back(ReadUpdate(q));
    }
    return 1;
  });
  if (!listed) return 0;
  // Adds the catalogue's part of each record under the package database's lock, taken while mu_ is
  // held; without a package database the bare queue rows are returned with 1.
  return packages_ ? packages_->FillUpdateRecords(records) : 1;
}

bool CUpdateDatabase::IsQueued(int id) {
  const StoreLock lock(mu_);
  return Guarded([&] {
    // A query error answers false, the same as not queued.
    return db_.QueryScalar(Format("SELECT count(*) FROM table_update WHERE update_pkg_id=%d", id)) >
           0;
  });
}

bool CUpdateDatabase::IsDownloading(int id) {
  const StoreLock lock(mu_);
  return Guarded([&] {
    return db_.QueryScalar(Format("SELECT count(*) FROM table_update WHERE update_pkg_id=%d AND "
                                  "update_status=%d",
                                  id, kUpdateDownloading)) > 0;
  });
}

int CUpdateDatabase::CountDownloading() {
  const StoreLock lock(mu_);
  return Guarded([&] {
    return db_.QueryScalar(
        Format("SELECT count(*) FROM table_update WHERE update_status=%d", kUpdateDownloading));
  });
}

int CUpdateDatabase::NextPriority() {
  const StoreLock lock(mu_);
  return Guarded(
      [&] { return db_.QueryScalar("select max(update_priority) from table_update") + 1; });
}

int CUpdateDatabase::QueueUpdate(int id, int method, int version, int package_priority,
                                 int recommended, int explicit_priority) {
  const StoreLock lock(mu_);
  // Refused with 0: local ids (9999 and below), packages already queued, and any call before Open
  // has set a package database.
  if (IsLocalPackageId(id) || IsQueued(id) || packages_ == nullptr) return 0;
  PackageRecord record;
  // Unknown packages and match-only packages are never queued.
  if (!packages_->GetPackage(id, record) || record.match_only != 0) return 0;
  int priority = explicit_priority;
  if (priority < 0) {
    // A negative explicit priority means computing one: package priority plus 100 for method 0 or
    // 200 for method 1, and 300 more when recommended; priority 10, method 1, recommended gives
    // 510.
    priority = package_priority + (method == 0 ? 100 : method == 1 ? 200 : 0);
    if (recommended != 0) priority += 300;
  }
  // A failed insert queued nothing and answers 0, so the caller neither counts it nor writes its
  // path.
  return Guarded([&] {
    CppSQLite3Statement stmt = db_.Prepare(
        "INSERT INTO table_update (update_pkg_id, update_method, update_priority, update_version, "
        "update_status, update_start_time, update_end_time, update_error_message, "
        "update_transferred_size_k, update_total_size_k) VALUES (?, ?, ?, ?,0,0,0,'',0,0);");
    stmt.BindInt(1, id);
    stmt.BindInt(2, method);
    stmt.BindInt(3, priority);
    stmt.BindInt(4, version);
    stmt.Execute();
    return 1;
  });
}

// One transaction around a batch of queue entries: `queue` adds the entries and collects the
// folder each queued game goes to; the folders are stored on the packages before the commit, and
// any failure rolls the whole batch back.
int CUpdateDatabase::QueueBatch(
    const std::function<void(std::vector<std::pair<int, std::string>>& paths)>& queue) {
  // Takes no lock itself: each caller holds mu_. SetLocalPaths runs inside this transaction, so
  // its failure rolls back every entry of the batch.
  return GuardedTransaction(db_, [&] {
    std::vector<std::pair<int, std::string>> paths;
    queue(paths);
    // The package database has logged why its write failed.
    return paths.empty() || packages_->SetLocalPaths(paths) != 0;
  });
}

int CUpdateDatabase::QueueUpdates(const std::vector<int>& ids, int descending, int method,
                                  int& count) {
  const StoreLock lock(mu_);
  // count stays 0 on every failure path; it gets the number added only after the commit.
  count = 0;
  if (packages_ == nullptr) return 0;
  std::vector<PackageRecord> records;
  packages_->GetPackages(ids, records);
  // The batch starts above every entry and at least at 500, plus one slot per record so it can
  // count down: queue maximum 700 and three records give 704, then 703 and 702 when descending.
  int base = std::max(NextPriority(), kMinBatchPriority) + static_cast<int>(records.size());
  int added = 0;
  const int queued = QueueBatch([&](std::vector<std::pair<int, std::string>>& paths) {
    for (const PackageRecord& r : records) {
      if (IsLocalPackageId(r.id)) continue;
      std::string path = TrimBlanks(r.local_path);
      if (path.empty()) path = packages_->DefaultLocalPath(r);
      const int priority = base;
      // Without descending the whole batch shares one priority; the slot is used up even when the
      // game is then skipped for lack of a folder.
      if (descending) --base;
      if (path.empty()) continue;  // no folder this game may go to; never queue it without one
      const int stored_method = method == 2 ? 1 : method;
      // Only entries actually inserted get their folder written and are counted; a package already
      // queued is passed over.
      if (QueueUpdate(r.id, stored_method, r.idc_version, r.priority, r.recommended, priority) ==
          1) {
        paths.emplace_back(r.id, path);
        ++added;
      }
    }
  });
  if (!queued) return 0;
  count = added;
  return 1;
}

int CUpdateDatabase::QueueRepair(const std::vector<int>& ids, int full, int delete_resume) {
  std::vector<PackageRecord> records;
  {
    // Records are read under mu_, mu_ is released while resume files are deleted, and taken again
    // for the batch.
    const StoreLock lock(mu_);
    if (packages_ == nullptr) return 0;
    packages_->GetPackages(ids, records);
  }
  // The resume data goes before the queue is locked: deleting files is a disk wait.
  for (const PackageRecord& r : records) {
    if (IsLocalPackageId(r.id)) continue;
    // Only a single-component name becomes a file name, so a ".." name cannot reach outside the
    // folder.
    if (delete_resume && !r.local_path.empty() && IsSingleComponent(r.name)) {
      std::string file = r.local_path;
      if (file.back() != '\\' && file.back() != '/') file += '\\';
      DeleteHostFile(file + r.name + ".Qxresume");
    }
  }
  const StoreLock lock(mu_);
  // Checked again, since the lock was let go while files were deleted.
  if (packages_ == nullptr) return 0;
  // base counts every requested id, found or not.
  int base = std::max(NextPriority(), kMinBatchPriority) + static_cast<int>(ids.size());
  return QueueBatch([&](std::vector<std::pair<int, std::string>>& paths) {
    for (const PackageRecord& r : records) {
      if (IsLocalPackageId(r.id)) continue;
      std::string path = TrimBlanks(r.local_path);
      if (path.empty()) path = packages_->DefaultLocalPath(r);
      // A package never installed (local version 0 or below) always gets method 1; an installed
      // one gets 1 for a full repair and 0 otherwise.
      const int method = r.local_version <= 0 ? 1 : (full ? 1 : 0);
      const int priority = base--;
      if (path.empty()) continue;  // no folder this game may go to
      paths.emplace_back(r.id, path);
      QueueUpdate(r.id, method, r.idc_version, r.priority, r.recommended, priority);
    }
  });
}

int CUpdateDatabase::SetStatusForIds(const std::vector<int>& ids, const char* format, int status) {
  const StoreLock lock(mu_);
  // All statements run in one transaction: one failing id rolls back the change for the whole
  // list.
  return GuardedTransaction(db_, [&] {
    for (int id : ids) {
      // A negative status selects a format that takes only the id, as RemoveUpdates uses.
      db_.Execute(status < 0 ? Format(format, id) : Format(format, status, id));
    }
  });
}

int CUpdateDatabase::StopUpdates(const std::vector<int>& ids) {
  return SetStatusForIds(
      ids, "UPDATE table_update SET update_down_speed='', update_status=%d WHERE update_pkg_id=%d",
      kUpdateStop);
}

int CUpdateDatabase::SetUpdatesWaiting(const std::vector<int>& ids) {
  return SetStatusForIds(
      ids, "UPDATE table_update SET update_down_speed='', update_status=%d WHERE update_pkg_id=%d",
      kUpdateWait);
}

int CUpdateDatabase::RemoveUpdates(const std::vector<int>& ids) {
  return SetStatusForIds(ids, "DELETE from table_update WHERE update_pkg_id=%d", -1);
}

int CUpdateDatabase::StartUpdatesNow(const std::vector<int>& ids, int limit,
                                     std::vector<int>& displaced) {
  const StoreLock lock(mu_);
  std::vector<int> running;
  int count = 0;
  const int moved = GuardedTransaction(db_, [&] {
    // Downloading entries, lowest priority first: the order in which they are displaced below.
    for (CppSQLite3Query q = db_.Query(Format("SELECT update_pkg_id FROM table_update WHERE "
                                              "update_status=%d ORDER BY update_priority",
                                              kUpdateDownloading));
         !q.Eof(); q.NextRow()) {
      running.push_back(q.IntField(0));
    }
    // Requested entries already downloading get top+1 and the others become waiting at top, so
    // both outrank every other entry and the running ones stay ahead.
    const int top = db_.QueryScalar("SELECT max(update_priority) FROM table_update") + 1;
    for (int id : ids) {
      auto it = std::find(running.begin(), running.end(), id);
      if (it != running.end()) {
        // Taken out of running, so a requested download is never displaced.
        running.erase(it);
        db_.Execute(Format("UPDATE table_update SET update_priority=%d WHERE update_pkg_id=%d",
                           top + 1, id));
        continue;
      }
      CppSQLite3Query q =
          db_.Query(Format("SELECT update_status FROM table_update WHERE update_pkg_id=%d", id));
      if (q.Eof()) continue;
      const int status = q.IntField(0);
      q.Finalize();
      // Cancelled and completed entries stay as they are; each other requested entry becomes
      // waiting and is counted.
      if (status == kUpdateCancel || status == kUpdateComplete) continue;
      db_.Execute(
          Format("UPDATE table_update SET update_status=%d, update_priority=%d WHERE "
                 "update_pkg_id=%d",
                 kUpdateWait, top, id));
      ++count;
    }
  });
  if (!moved) return 0;
  size_t first = 0;
  // Unrequested downloads are displaced lowest priority first until the new waiting count plus
  // those left fits the limit: limit 2, running A then B, one new entry gives 1+2>2 so A goes,
  // then 1+1 stops.
  while (first < running.size() && count + static_cast<int>(running.size() - first) > limit) {
    displaced.push_back(running[first++]);
  }
  return 1;
}

int CUpdateDatabase::PickNextUpdate(int limit, int& id, int& method) {
  // A second caller while a pick is under way gets 0 at once instead of waiting; PickNextSync
  // shares this gate.
  std::unique_lock<std::mutex> pick(pick_mu_, std::try_to_lock);
  if (!pick.owns_lock()) return 0;
  const StoreLock lock(mu_);
  return Guarded([&] {
    // A negative limit puts no cap on simultaneous downloads.
    if (limit >= 0 && CountDownloading() >= limit) return 0;
    // Waiting and paused entries are candidates, highest priority first and lower id on ties.
    CppSQLite3Query q = db_.Query(
        Format("SELECT update_pkg_id, update_method FROM table_update WHERE update_status=%d OR "
               "update_status=%d ORDER BY update_priority DESC, update_pkg_id LIMIT 0,1",
               kUpdateWait, kUpdatePause));
    if (q.Eof()) return 0;
    const int picked = q.IntField(0);
    const int picked_method = q.IntField(1);
    q.Finalize();
    // The entry becomes downloading with start time now and end time cleared, under the same lock
    // as the select, so no other call can pick it in between.
    db_.Execute(
        Format("UPDATE table_update SET update_status=%d, update_start_time=%d, "
               "update_end_time=0 WHERE update_pkg_id=%d",
               kUpdateDownloading, NowUnixSeconds(), picked));
    id = picked;
    method = picked_method;
    return 1;
  });
}

int CUpdateDatabase::SetProgress(int id, int total_k, int transferred_k,
                                 const std::string& speed_text) {
  const StoreLock lock(mu_);
  return Guarded([&] {
    CppSQLite3Statement stmt = db_.Prepare(
        "UPDATE table_update SET update_down_speed = ?, update_total_size_k=?, "
        "update_transferred_size_k=? WHERE update_pkg_id = ?");
    stmt.BindText(1, speed_text);
    stmt.BindInt(2, total_k);
    stmt.BindInt(3, transferred_k);
    stmt.BindInt(4, id);
    stmt.Execute();
    return 1;
  });
}

int CUpdateDatabase::FinishUpdate(int id, int mark_updated, int failed,
                                  const std::string& error_text) {
  // A unique_lock so it can be released before MarkUpdated.
  std::unique_lock<StoreMutex> lock(mu_);
  const int finished = Guarded([&] {
    CppSQLite3Query q =
        db_.Query(Format("SELECT update_status FROM table_update WHERE update_pkg_id=%d", id));
    if (q.Eof()) return 0;
    const int status = q.IntField(0);
    q.Finalize();
    // Only a downloading, stopped, paused or cancelled entry can finish; any other status answers
    // 0 and nothing is marked.
    if (status != kUpdateDownloading && status != kUpdateStop && status != kUpdatePause &&
        status != kUpdateCancel) {
      return 0;
    }
    CppSQLite3Statement stmt = db_.Prepare(
        "UPDATE table_update SET update_down_speed='', update_end_time=?, update_status=?, "
        "update_error_message=? WHERE update_pkg_id=?");
    stmt.BindInt(1, NowUnixSeconds());
    // The entry stays in the queue as failed or complete until PurgeUpdates handles it.
    stmt.BindInt(2, failed ? kUpdateFailed : kUpdateComplete);
    stmt.BindText(3, error_text);
    stmt.BindInt(4, id);
    stmt.Execute();
    return 1;
  });
  if (!finished) return 0;
  // Copied while mu_ is held, since it is used after the unlock.
  CPackageDatabase* packages = packages_;
  // The catalogue tells the cloud link about the game: not with the queue held.
  lock.unlock();
  if (mark_updated && packages != nullptr) packages->MarkUpdated(id);
  return 1;
}

int CUpdateDatabase::PurgeUpdates() {
  const StoreLock lock(mu_);
  return Guarded([&] {
    // With now=1000, complete and cancelled entries that ended before 995 are removed, and failed
    // entries that ended before 700 go back to waiting to be picked again.
    const int now = NowUnixSeconds();
    db_.Execute(
        Format("DELETE FROM table_update WHERE (update_status=%d OR update_status=%d) AND "
               "update_end_time < %d",
               kUpdateComplete, kUpdateCancel, now - 5));
    db_.Execute(
        Format("UPDATE table_update SET update_status=%d WHERE update_status=%d AND "
               "update_end_time < %d",
               kUpdateWait, kUpdateFailed, now - 300));
    db_.Execute(Format("DELETE FROM table_sync_update WHERE sync_update_status=%d", 2));
    return 1;
  });
}

int CUpdateDatabase::PickNextSync(int& id, std::string& drive) {
  std::unique_lock<std::mutex> pick(pick_mu_, std::try_to_lock);
  if (!pick.owns_lock()) return 0;
  const StoreLock lock(mu_);
  return Guarded([&] {
    CppSQLite3Query q =
        db_.Query(Format("SELECT sync_update_pkg_id, sync_update_drive FROM "
                         "table_sync_update WHERE sync_update_status = %d ",
                         0));
    if (q.Eof()) return 0;
    const int picked = q.IntField(0);
    const std::string picked_drive = q.TextField(1);
    q.Finalize();
    CppSQLite3Statement stmt = db_.Prepare(
        "UPDATE table_sync_update SET sync_update_status=? WHERE sync_update_pkg_id=? AND "
        "sync_update_drive = ?");
    // 1 marks the row as taken, so the next pick passes it over.
    stmt.BindInt(1, 1);
    stmt.BindInt(2, picked);
    stmt.BindText(3, picked_drive);
    stmt.Execute();
    id = picked;
    drive = picked_drive;
    return 1;
  });
}

int CUpdateDatabase::FinishSync(int id, const std::string& drive, int failed) {
  const StoreLock lock(mu_);
  return Guarded([&] {
    CppSQLite3Statement stmt = db_.Prepare(
        "UPDATE table_sync_update SET sync_update_status = ? WHERE sync_update_pkg_id=? AND "
        "sync_update_drive = ?");
    // 2 on success, which PurgeUpdates deletes; 3 on failure, which PrepareService resets to 0.
    stmt.BindInt(1, failed ? 3 : 2);
    stmt.BindInt(2, id);
    stmt.BindText(3, drive);
    stmt.Execute();
    return 1;
  });
}

int CUpdateDatabase::ImportUpdates(const std::vector<UpdateQueueRecord>& records) {
  const StoreLock lock(mu_);
  // One transaction for all records: one failure rolls back the whole import.
  return GuardedTransaction(db_, [&] {
    for (const UpdateQueueRecord& r : records) {
      // An id already in the queue keeps its entry; the record for it is dropped without error.
      CppSQLite3Statement stmt = db_.Prepare(
          "INSERT OR IGNORE INTO table_update (update_pkg_id, update_start_time, update_end_time, "
          "update_error_message, update_status, update_method, update_priority, update_version, "
          "update_down_speed, update_transferred_size_k, update_total_size_k) VALUES (?, ?, ?, ?, "
          "?, ?, ?, ?, ?, ?, ?);");
      stmt.BindInt(1, r.id);
      stmt.BindInt(2, r.start_time);
      stmt.BindInt(3, r.end_time);
      stmt.BindText(4, r.error_message);
      stmt.BindInt(5, r.status);
      stmt.BindInt(6, r.method);
      stmt.BindInt(7, r.priority);
      stmt.BindInt(8, r.version);
      stmt.BindText(9, r.down_speed);
      stmt.BindInt(10, r.transferred_k);
      stmt.BindInt(11, r.total_k);
      stmt.Execute();
    }
  });
}

}  // namespace corvane
