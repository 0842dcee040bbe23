#include "standin/seeder.h"

#include <cstring>

#include "lumora_bt_library.h"

namespace corvane::standin {
namespace {

int KeepReporting(const BtTorrentStatus*, int32_t, int32_t) { return 1; }
void IgnoreLog(const char*, ...) {}

}  // namespace

struct CSeeder::Engine {
  CLumoraBtLibrary library;
  BtInstanceBlock block;
  bool open = false;
};

CSeeder::CSeeder() : engine_(std::make_unique<Engine>()) {
  std::memset(&engine_->block, 0, sizeof engine_->block);
}

CSeeder::~CSeeder() {
  if (engine_->open) engine_->library.Close(&engine_->block);
}

std::unique_ptr<CSeeder> CSeeder::Open(const std::filesystem::path& library, std::string* error) {
  std::unique_ptr<CSeeder> seeder(new CSeeder());
  if (!std::filesystem::exists(library)) {
    *error = "no engine library at " + library.string();
    return nullptr;
  }
  if (!seeder->engine_->library.Load(std::filesystem::absolute(library).string())) {
    *error = seeder->engine_->library.error();
    return nullptr;
  }
  BtSettings settings;
  std::memset(&settings, 0, sizeof settings);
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
  auto old = handles_.find(id);
  if (old != handles_.end()) {
    engine_->library.Remove(&engine_->block, old->second, LUMORA_BT_REMOVE_KEEP_NOTHING);
    handles_.erase(old);
  }
  int32_t handle = engine_->library.Download(&engine_->block, nullptr, torrent_file.c_str(),
                                             nullptr, folder.c_str(), id, 1, nullptr, 0, 0, 0);
  if (handle < 0) {
    *error = "the engine refused to seed " + torrent_file.string();
    return false;
  }
  handles_[id] = handle;
  return true;
}

int CSeeder::listen_port() const { return engine_->block.listen_port; }

}  // namespace corvane::standin
