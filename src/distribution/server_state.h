// CServerState: what the game server's parts share besides the torrent book and the store —
// whether the server runs, the configuration of the last cycle, the cycle's flags, the cloud
// identity and the clocks. The server object owns it; each part takes it by reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "cloud/cloud_identity.h"
#include "distribution/cycle_config.h"

namespace corvane {

class CServerState {
 public:
  // `running` is the server's running flag; it must outlive the state.
  explicit CServerState(const std::atomic<bool>& running) : running_(running) {}
  CServerState(const CServerState&) = delete;
  CServerState& operator=(const CServerState&) = delete;

  bool Running() const { return running_.load(); }
  const std::atomic<bool>& RunningFlag() const { return running_; }

  // The configuration of the last cycle: written by the poll task, read by any thread.
  CycleConfig Config() const;
  void SetConfig(const CycleConfig& config);

  // Start of the last cycle (Unix seconds); 0: a cycle runs at the next tick.
  int64_t LastCycleTime() const { return last_cycle_time_.load(); }
  void SetLastCycleTime(int64_t when) { last_cycle_time_.store(when); }
  // Set once a game list was downloaded; the workers wait for it.
  bool GameListReceived() const { return game_list_received_.load(); }
  void SetGameListReceived(bool received) { game_list_received_.store(received); }
  // Set while no WebSocket monitor task runs.
  bool MonitorIdle() const { return monitor_idle_.load(); }
  void SetMonitorIdle(bool idle) { monitor_idle_.store(idle); }
  // Set until the first cycle starts; the status queries answer empty texts meanwhile.
  bool Busy() const { return busy_.load(); }
  void SetBusy(bool busy) { busy_.store(busy); }

  CCloudIdentity& identity() { return identity_; }
  CloudIdentity Identity() const { return identity_.Get(); }

  // The tick clock (seconds) and the wall clock (Unix seconds) the cycle and the seeding limit
  // use. Null restores the real clocks.
  void SetClocksForTesting(int64_t (*tick_seconds)(), int64_t (*now)());
  int64_t TickSeconds() const;
  int64_t Now() const;

 private:
  const std::atomic<bool>& running_;
  mutable std::mutex config_mu_;
  CycleConfig config_;  // guarded by config_mu_
  std::atomic<int64_t> last_cycle_time_{0};
  std::atomic<bool> game_list_received_{false};
  std::atomic<bool> monitor_idle_{true};
  std::atomic<bool> busy_{true};
  CCloudIdentity identity_;
  std::atomic<int64_t (*)()> tick_clock_{nullptr};
  std::atomic<int64_t (*)()> wall_clock_{nullptr};
};

}  // namespace corvane
