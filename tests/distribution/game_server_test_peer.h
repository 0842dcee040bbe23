// Reaches into CServiceZizaViraze for unit tests: opens the engine instances without a cloud
// cycle, sets the configuration a cycle would have read, and reads the torrent maps.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "distribution/game_server.h"

namespace corvane {

class CGameServerTestPeer {
 public:
  // What StartServer does for the engines, without the client port and the poll task: the
  // library loaded, the server marked running and the main instance created (not yet open).
  static void StartWithoutCycle(CServiceZizaViraze& server) {
    server.LoadEngineLibrary();
    server.SetRunning(true);
    std::lock_guard lock(server.server_mu_);
    if (server.main_ == nullptr) {
      server.main_ = std::make_unique<CEngineInstance>(server.engine_library_);
    }
  }
  static int ApplySeedingLimit(CServiceZizaViraze& server, int package_id,
                               const TorrentEntry& entry) {
    return server.ApplySeedingLimit(package_id, entry);
  }
  // Creates, opens or reconfigures the instances as a cycle does with `config`.
  static bool OpenEngines(CServiceZizaViraze& server, const CycleConfig& config) {
    bool opened = false;
    server.ConfigureEngines(config, &opened);
    return opened;
  }
  static void SetConfig(CServiceZizaViraze& server, const CycleConfig& config) {
    std::lock_guard lock(server.config_mu_);
    server.config_ = config;
  }
  // Loads the engine library as StartServer does (options.engine_library must name it).
  static bool LoadEngine(CServiceZizaViraze& server) { return server.LoadEngineLibrary(); }
  static void SetBusy(CServiceZizaViraze& server, bool busy) { server.busy_.store(busy); }
  static void SetGameListReceived(CServiceZizaViraze& server, bool received) {
    server.game_list_received_.store(received);
  }
  static void SetLastCycleTime(CServiceZizaViraze& server, int64_t when) {
    server.last_cycle_time_.store(when);
  }
  static int64_t LastCycleTime(CServiceZizaViraze& server) {
    return server.last_cycle_time_.load();
  }
  // A copy of the upload status map.
  static std::map<int, std::pair<std::string, std::string>> UploadStatus(
      CServiceZizaViraze& server) {
    std::lock_guard lock(server.server_mu_);
    return server.upload_status_;
  }
  // A copy of the torrent map of the main instance (instance 0) or extra instance k (k + 1).
  static TorrentMap Torrents(CServiceZizaViraze& server, int instance) {
    std::lock_guard lock(server.server_mu_);
    if (instance == 0) return server.main_ != nullptr ? server.main_->torrents() : TorrentMap{};
    const size_t k = static_cast<size_t>(instance - 1);
    return k < server.extras_.size() ? server.extras_[k]->torrents() : TorrentMap{};
  }
  // Puts a game into the stopped set, as a stopped seeding does.
  static void AddStopped(CServiceZizaViraze& server, int package_id) {
    std::lock_guard lock(server.server_mu_);
    server.stopped_.insert(package_id);
  }
  // One pass of the update worker on this thread.
  static bool RunUpdatePass(CServiceZizaViraze& server, WorkerJob& job) {
    return server.RunUpdatePass(job);
  }
  // Runs `fn(main, extras)` under the server lock.
  template <typename Fn>
  static void WithEngines(CServiceZizaViraze& server, Fn fn) {
    std::lock_guard lock(server.server_mu_);
    fn(server.main_.get(), server.extras_);
  }
};

}  // namespace corvane
