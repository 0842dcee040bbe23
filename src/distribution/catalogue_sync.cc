// The catalogue synchronisation (catalogue_sync.h).
//
// Locks: the torrent book's lock is taken by the book's own calls only; the import, the package
// and queue database calls, ResumeSeeding and the file deletions run without it (the import
// calls back RemoveTorrents for removed games).
//
// Save data lives on the save drive as
//
//   <save drive>\CorvaneShare\users\<user>\<item>
//   <save drive>\CorvaneShare\pcs\<pc>\<item>
//
// and an <item> folder goes when it and everything below it were last written before the age
// limit. Symbolic links are never followed: an item that holds one (or is one) is kept.
#include "distribution/catalogue_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "distribution/seeding.h"
#include "distribution/server_state.h"
#include "distribution/torrent_book.h"
#include "distribution/upload_worker.h"
#include "host/language.h"
#include "host/log.h"
#include "host/string_table.h"
#include "platform/host_path.h"
#include "store/package_database.h"
#include "store/update_database.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

constexpr int kFirstCloudPackageId = kMaxLocalPackageId + 1;

// Method 2 of the queue: a full update, chosen when quick updates are off.
constexpr int kQueueFullUpdate = 2;

// Pause between two games put to seeding, so the engine's file checks do not all start at
// once.
constexpr auto kResumePause = std::chrono::milliseconds(10);

constexpr char kSaveShareFolder[] = "CorvaneShare";
constexpr const char* kSaveShareParts[] = {"users", "pcs"};
constexpr int kSaveRangeNever = 2;
// Save data range 0 keeps items three months, the other ranges six (the operator is told the
// months; deleting saves cannot be undone, so the longer reading of the limit holds).
constexpr int kSaveMonthsShort = 3;
constexpr int kSaveMonthsLong = 6;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kSaveDaysShort = 90;
constexpr int64_t kSaveDaysLong = 180;
// Save trees deeper than this are kept rather than walked further.
constexpr int kMaxSaveDepth = 64;

constexpr char kDeleteAfterMonths[] = "Delete user data after %d months";
constexpr char kDeleteSave[] = "Delete save: %s\\%s\\%s";

// True when `path` (not followed when it is a link) and everything below it were last written
// before `limit`. Anything that cannot be read, a symbolic link or a tree deeper than the bound
// answers false: the caller then keeps the folder.
bool WrittenBefore(const fs::path& path, int64_t limit, int depth) {
  if (depth > kMaxSaveDepth) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return false;
  if (static_cast<int64_t>(st.st_mtime) >= limit) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  std::error_code ec;
  fs::directory_iterator it(path, fs::directory_options::none, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (!WrittenBefore(it->path(), limit, depth + 1)) return false;
  }
  return !ec;
}

// The sub-folders of `folder` that are real folders (not links) and whose names are single
// logical path components.
std::vector<std::string> RealSubfolders(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::file_status status = it->symlink_status(ec);
    if (ec || status.type() != fs::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    if (IsSingleComponent(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool IsRealFolder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

}  // namespace

CCatalogueSync::CCatalogueSync(CTorrentBook& book, CPackageDatabase& packages,
                               CUpdateDatabase& updates, const CServerState& state,
                               CSeeding& seeding, CUploadWorker& uploads)
    : book_(book),
      packages_(packages),
      updates_(updates),
      state_(state),
      seeding_(seeding),
      uploads_(uploads) {}

int CCatalogueSync::SyncCatalogue(const std::string& game_list_xml, bool update_allowed) {
  // Games wait for upload: the list is not imported.
  if (!uploads_.UploadQueue().empty()) return 1;
  LogActivityText(LoadTranslatedString(kIdsGetConfigSuccess));
  LogActivityText(LoadTranslatedString(kIdsStartUpdateGame));

  std::vector<int> updated;  // cloud games with a new version to fetch
  std::vector<int> current;  // downloaded cloud games that stay as they are
  if (packages_.ImportGameList(game_list_xml, updated, current) != 1) {
    LogActivityText(LoadTranslatedString(kIdsUpdateLocalDbFailed));
    return 1;
  }
  const int count = update_allowed ? static_cast<int>(updated.size()) : 0;
  const CycleConfig config = state_.Config();

  // The engine's upload torrent limit as the cycle derived it: with a seed time and no upload
  // limit of the cloud's it is the download limit, and current games seed again (for their
  // seed time).
  if (config.bt.max_uploading_torrents != 0) {
    for (int id : current) {
      if (!state_.Running()) break;
      if (updates_.IsQueued(id)) continue;
      if (book_.IsStopped(id) || book_.Holds(id)) continue;
      seeding_.ResumeSeeding(id);
      std::this_thread::sleep_for(kResumePause);
    }
  }

  // Seeding torrents of games that are no longer current stop; they are not put in the
  // stopped set, so a later list may seed them again.
  std::vector<int> no_longer_current;
  {
    const std::unordered_set<int> current_set(current.begin(), current.end());
    for (const auto& [id, entry] : book_.Torrents(0)) {
      if (entry.mode != kTorrentSeeding) continue;
      if (current_set.count(id) == 0) no_longer_current.push_back(id);
    }
  }
  for (int id : no_longer_current) seeding_.RemoveTorrents(std::vector<int>{id}, 0);

  // Every cloud game of the catalogue is announced where an instance holds its torrent. Only
  // games of the catalogue have torrents (a game that leaves it leaves the engines), so the ids
  // come from the maps rather than from reading the whole catalogue again, which with thousands
  // of games was a large part of the cycle's own work.
  std::vector<int> cloud_ids = book_.HeldIds();
  std::erase_if(cloud_ids, [](int id) { return id < kFirstCloudPackageId; });
  seeding_.AnnounceTorrents(cloud_ids);

  LogActivityText(FillTranslated(LoadTranslatedString(kIdsGamesUpdated), {count}));

  // A game already queued for the very version the cloud now offers keeps its queue entry.
  std::vector<UpdateRecord> queue;
  updates_.ListUpdates(queue);
  for (size_t i = updated.size(); i-- > 0;) {
    const int id = updated[i];
    auto entry = std::find_if(queue.begin(), queue.end(),
                              [id](const UpdateRecord& r) { return r.id == id; });
    if (entry == queue.end()) continue;
    PackageRecord record;
    if (packages_.GetPackage(id, record) == 1 && entry->version == record.idc_version) {
      updated.erase(updated.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  for (const UpdateRecord& entry : queue) {
    PackageRecord record;
    if (packages_.GetPackage(entry.id, record) == 1) continue;
    updates_.RemoveUpdates(std::vector<int>{entry.id});
    seeding_.RemoveTorrents(std::vector<int>{entry.id}, 0);
  }

  // Games with a new version leave the queue and the engine even outside the update window,
  // so that no old version is seeded or downloaded.
  if (!updated.empty()) {
    updates_.RemoveUpdates(updated);
    seeding_.RemoveTorrents(updated, 0);
  }

  if (count > 0 && !updated.empty()) {
    const int method = config.quick_update == 1 ? kQuickUpdate : kQueueFullUpdate;
    int queued = 0;
    updates_.QueueUpdates(updated, 0, method, queued);
    if (queued > 0)
      LogActivityText(FillTranslated(LoadTranslatedString(kIdsGamesQueued), {queued}));
  }

  updates_.PurgeUpdates();

  CleanSaveData(config.save_drive, config.save_data_range, state_.Now());
  return 1;
}

void CCatalogueSync::CleanSaveData(const std::string& save_drive, int range, int64_t now) {
  if (range == kSaveRangeNever) return;
  WriteLog(0, kDeleteAfterMonths, range == 0 ? kSaveMonthsShort : kSaveMonthsLong);
  const int64_t limit = now - (range == 0 ? kSaveDaysShort : kSaveDaysLong) * kSecondsPerDay;
  if (save_drive.empty()) return;

  const std::string share = save_drive + "\\" + kSaveShareFolder;
  const std::optional<fs::path> share_path = HostPath(share);
  if (!share_path || !IsRealFolder(*share_path)) return;
  for (const char* part : kSaveShareParts) {
    const fs::path part_path = *share_path / part;
    if (!IsRealFolder(part_path)) continue;
    const std::string part_logical = share + "\\" + part;
    for (const std::string& owner : RealSubfolders(part_path)) {
      for (const std::string& item : RealSubfolders(part_path / owner)) {
        if (!WrittenBefore(part_path / owner / item, limit, 0)) continue;
        const std::string logical = part_logical + "\\" + owner + "\\" + item;
        if (DeleteHostTree(logical) == DeleteResult::kDeleted) {
          WriteLog(0, kDeleteSave, part_logical.c_str(), owner.c_str(), item.c_str());
        }
      }
    }
  }
}

}  // namespace corvane
