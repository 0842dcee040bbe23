#include "standin/seeder.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "lumora_bt_library.h"

namespace corvane::standin {
namespace {

// The status callback answers 1 to every report, and the log callback discards every engine log
// line.
int KeepReporting(const BtTorrentStatus*, int32_t, int32_t) { return 1; }
void IgnoreLog(const char*, ...) {}

// Every game seeds at once: the engine's default keeps only a few seeds active and rotates the
// rest, so a peer asking for a queued game would wait for its turn.
void AllGamesActive(BtSettings& settings) {
  // Both caps are set far above any catalogue size, so the engine never has to queue a game.
  settings.max_uploading_torrents = 100000;
  settings.max_active_torrents = 100000;
}

}  // namespace

struct CSeeder::Engine {
  CLumoraBtLibrary library;
  BtInstanceBlock block;
  bool open = false;
};

// The instance block starts zeroed; the engine fills it in Open, and listen_port reads it
// afterwards.
CSeeder::CSeeder() : engine_(std::make_unique<Engine>()) {
  std::memset(&engine_->block, 0, sizeof engine_->block);
}

CSeeder::~CSeeder() {
  // Close runs only after a successful Open, so a seeder discarded by a failed Open never closes
  // an instance that was never opened.
  if (engine_->open) engine_->library.Close(&engine_->block);
}

std::unique_ptr<CSeeder> CSeeder::Open(const std::filesystem::path& library, int upload_kb,
                                       std::string* error) {
  // The seeder exists before the checks, so every early return destroys it with open still false.
  std::unique_ptr<CSeeder> seeder(new CSeeder());
  if (!std::filesystem::exists(library)) {
    *error = "no engine library at " + library.string();
    return nullptr;
  }
  // The library is loaded through its absolute path, so a relative --engine argument names a file
  // and not a name to be searched for.
  if (!seeder->engine_->library.Load(std::filesystem::absolute(library).string())) {
    *error = seeder->engine_->library.error();
    return nullptr;
  }
  BtSettings settings;
  std::memset(&settings, 0, sizeof settings);
  // Zero or less becomes -1 for the engine and 0 for upload_limit(): upload_kb -5 gives the engine
  // -1 and reports 0.
  settings.max_upload_speed_kb = upload_kb > 0 ? upload_kb : -1;
  AllGamesActive(settings);
  seeder->upload_kb_ = upload_kb > 0 ? upload_kb : 0;
  if (seeder->engine_->library.Open(&seeder->engine_->block, 0, 0, 0, &settings, KeepReporting,
                                    IgnoreLog) != 1) {
    *error = "the engine did not open";
    return nullptr;
  }
  seeder->engine_->open = true;
  return seeder;
}

bool CSeeder::MakeTorrent(const std::filesystem::path& folder,
                          const std::filesystem::path& torrent_file, bool match_only,
                          std::string* error) {
  if (engine_->library.Make(nullptr, folder.c_str(), torrent_file.c_str(), nullptr,
                            match_only ? 1 : 0, 524288, 262144) != 1) {
    *error = "the engine could not make a torrent of " + folder.string();
    return false;
  }
  return true;
}

bool CSeeder::Seed(int32_t id, const std::filesystem::path& torrent_file,
                   const std::filesystem::path& folder, std::string* error) {
  std::lock_guard lock(mu_);
  auto old = seeded_.find(id);
  if (old != seeded_.end()) {
    if (old->second.handle >= 0) {
      // The older torrent goes before the new one is added, so an id never has two torrents in the
      // engine.
      engine_->library.Remove(&engine_->block, old->second.handle, LUMORA_BT_REMOVE_KEEP_NOTHING);
    }
    seeded_.erase(old);
  }
  Seeded seeded{torrent_file, folder, -1};
  // With seeding off the record is kept with handle -1, for SetSeeding(true) to add later; if the
  // add fails, the old entry is already gone and the id is no longer recorded.
  if (seeding_ && !AddLocked(id, seeded, error)) return false;
  seeded_[id] = seeded;
  return true;
}

bool CSeeder::AddLocked(int32_t id, Seeded& seeded, std::string* error) {
  const int32_t handle =
      engine_->library.Download(&engine_->block, nullptr, seeded.torrent_file.c_str(), nullptr,
                                seeded.folder.c_str(), id, 1, nullptr, 0, 0, 0);
  if (handle < 0) {
    *error = "the engine refused to seed " + seeded.torrent_file.string();
    return false;
  }
  // The handle is written into the caller's record, which Seed then stores and SetSeeding updates
  // in place.
  seeded.handle = handle;
  return true;
}

bool CSeeder::SetUploadLimit(int upload_kb) {
  std::lock_guard lock(mu_);
  BtSettings settings;
  std::memset(&settings, 0, sizeof settings);
  settings.max_upload_speed_kb = upload_kb > 0 ? upload_kb : -1;
  AllGamesActive(settings);
  // upload_kb_ changes only when the engine accepted the new settings.
  if (engine_->library.ChangeSettings(&engine_->block, &settings) != 1) return false;
  upload_kb_ = upload_kb > 0 ? upload_kb : 0;
  return true;
}

int CSeeder::upload_limit() const {
  std::lock_guard lock(mu_);
  return upload_kb_;
}

bool CSeeder::SetSeeding(bool on, std::string* error) {
  std::lock_guard lock(mu_);
  // Asking for the current state touches nothing in the engine.
  if (on == seeding_) return true;
  seeding_ = on;
  bool ok = true;
  // A failed add does not stop the loop: the other games are still added, seeding_ stays on and
  // `error` holds the last failure.
  for (auto& [id, seeded] : seeded_) {
    if (!on && seeded.handle >= 0) {
      engine_->library.Remove(&engine_->block, seeded.handle, LUMORA_BT_REMOVE_KEEP_NOTHING);
      seeded.handle = -1;
    } else if (on && seeded.handle < 0 && !AddLocked(id, seeded, error)) {
      ok = false;
    }
  }
  return ok;
}

bool CSeeder::seeding() const {
  std::lock_guard lock(mu_);
  return seeding_;
}

bool CSeeder::WaitUntilServing(int timeout_ms, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Each pass takes mu_ only while reading statuses and sleeps 20 ms without it; records with
  // handle -1 are skipped, so with seeding off the first pass succeeds. The deadline is checked
  // after a full pass, so a timeout of 0 still checks once.
  while (true) {
    std::string waiting;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, seeded] : seeded_) {
        if (seeded.handle < 0) continue;
        BtTorrentStatus status;
        std::memset(&status, 0, sizeof status);
        if (engine_->library.GetTorrentStatus(&engine_->block, seeded.handle, &status) != 1) {
          *error = "the engine lost the torrent of game " + std::to_string(id);
          return false;
        }
        if (status.hash_error != 0) {
          *error = "the files of game " + std::to_string(id) + " do not match its torrent";
          return false;
        }
        if (status.finished == 0) waiting = std::to_string(id);
      }
    }
    if (waiting.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "game " + waiting + " is still being checked";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Reads the engine block without mu_.
int CSeeder::listen_port() const { return engine_->block.listen_port; }

}  // namespace corvane::standin
