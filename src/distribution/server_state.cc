/*
 * Copies the cycle configuration in and out under its mutex, and reads time from test clocks when
 * set, else from the real tick and wall clocks.
 */
#include "distribution/server_state.h"

#include <ctime>

#include "platform/tick.h"

namespace corvane {

CycleConfig CServerState::Config() const {
  std::lock_guard lock(config_mu_);
  return config_;
}

void CServerState::SetConfig(const CycleConfig& config) {
  std::lock_guard lock(config_mu_);
  config_ = config;
}

void CServerState::SetClocksForTesting(int64_t (*tick_seconds)(), int64_t (*now)()) {
  tick_clock_.store(tick_seconds);
  wall_clock_.store(now);
}

int64_t CServerState::TickSeconds() const {
  // Loaded once, so a concurrent reset to null cannot land between the check and the call.
  auto clock = tick_clock_.load();
  return clock != nullptr ? clock() : static_cast<int64_t>(GetTickSeconds());
}

int64_t CServerState::Now() const {
  auto clock = wall_clock_.load();
  return clock != nullptr ? clock() : static_cast<int64_t>(std::time(nullptr));
}

}  // namespace corvane
