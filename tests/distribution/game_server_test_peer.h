// Helpers of the game server's unit tests. Only StartWithoutCycle and LoadEngine reach into the
// server object (what StartServer does for the engines, without the client port and the poll
// task); the rest goes through the parts the server exposes.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "distribution/game_server.h"

namespace corvane {

class CGameServerTestPeer {
 public:
  // The library loaded, the server marked running and the main instance created (not yet open).
  static void StartWithoutCycle(CServiceZizaViraze& server) {
    server.LoadEngineLibrary();
    server.SetRunning(true);
    server.book().CreateMain();
  }
  // The server's running flag alone, as a stop clears it first.
  static void SetRunning(CServiceZizaViraze& server, bool running) { server.SetRunning(running); }
  // Loads the engine library as StartServer does (options.engine_library must name it).
  static bool LoadEngine(CServiceZizaViraze& server) { return server.LoadEngineLibrary(); }

  static int ApplySeedingLimit(CServiceZizaViraze& server, int package_id,
                               const TorrentEntry& entry) {
    return server.update_worker().ApplySeedingLimit(package_id, entry);
  }
  // Creates, opens or reconfigures the instances as a cycle does with `config`.
  static bool OpenEngines(CServiceZizaViraze& server, const CycleConfig& config) {
    bool opened = false;
    server.cycle().ConfigureEngines(config, &opened);
    return opened;
  }
  static void SetConfig(CServiceZizaViraze& server, const CycleConfig& config) {
    server.state().SetConfig(config);
  }
  static void SetBusy(CServiceZizaViraze& server, bool busy) { server.state().SetBusy(busy); }
  static void SetGameListReceived(CServiceZizaViraze& server, bool received) {
    server.state().SetGameListReceived(received);
  }
  static void SetLastCycleTime(CServiceZizaViraze& server, int64_t when) {
    server.state().SetLastCycleTime(when);
  }
  static int64_t LastCycleTime(CServiceZizaViraze& server) {
    return server.state().LastCycleTime();
  }
  // A copy of the upload status map.
  static std::map<int, std::pair<std::string, std::string>> UploadStatus(
      CServiceZizaViraze& server) {
    return server.upload_worker().UploadStatus();
  }
  // A copy of the torrent map of the main instance (instance 0) or extra instance k (k + 1).
  static TorrentMap Torrents(CServiceZizaViraze& server, int instance) {
    return server.book().Torrents(instance);
  }
  // Puts a game into the stopped set, as a stopped seeding does.
  static void AddStopped(CServiceZizaViraze& server, int package_id) {
    server.book().AddStopped(package_id);
  }
  // Runs `fn(main, extras)` with the instances of the book (main null before StartServer).
  template <typename Fn>
  static void WithEngines(CServiceZizaViraze& server, Fn fn) {
    std::vector<EngineRef> engines = server.book().Instances();
    std::vector<CEngineInstance*> extras;
    for (size_t i = 1; i < engines.size(); ++i) extras.push_back(engines[i].get());
    fn(engines.empty() ? nullptr : engines.front().get(), extras);
  }
  // One pass of the update worker on this thread.
  static bool RunUpdatePass(CServiceZizaViraze& server, WorkerJob& job) {
    return server.update_worker().RunPass(job);
  }
};

}  // namespace corvane
