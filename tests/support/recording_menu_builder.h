// A menu script builder that only records how it was asked to build, for tests of the server
// parts that call it (the update worker, the cycle, the cloud's commands). Thread-safe: the
// server calls it from its own threads while the test reads.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "distribution/server_seams.h"

namespace corvane::testing {

class RecordingMenuBuilder : public IMenuScriptBuilder {
 public:
  using IMenuScriptBuilder::BuildMenuScript;

  struct Call {
    bool force = false;
    bool run_game_fix = false;
  };

  int BuildMenuScript(bool force, bool run_game_fix) override {
    std::lock_guard lock(mu_);
    calls_.push_back({force, run_game_fix});
    return 1;
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The `force` of each call, in order.
  std::vector<bool> Forces() const {
    std::vector<bool> forces;
    for (const Call& call : Calls()) forces.push_back(call.force);
    return forces;
  }
  // How many calls asked for a forced build (true) or an ordinary one (false).
  int Count(bool force) const {
    int count = 0;
    for (const Call& call : Calls()) count += call.force == force ? 1 : 0;
    return count;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
};

}  // namespace corvane::testing
