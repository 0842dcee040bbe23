// The cloud channel as the server's parts see it, recording the messages they asked it to send
// instead of sending them. Thread-safe: the server calls it from its own threads while the test
// reads.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "distribution/server_seams.h"

namespace corvane::testing {

class RecordingCloudChannel : public ICloudChannel {
 public:
  void SendClientQuit(const std::string& pc_name) override {
    std::lock_guard lock(mu_);
    quits_.push_back(pc_name);
  }
  void NotifyGameListChanged() override {
    std::lock_guard lock(mu_);
    ++notifications_;
  }
  // Always "went out", as while logged in.
  int SendUploadSucceeded(int local_id, int cloud_id) override {
    std::lock_guard lock(mu_);
    succeeded_.emplace_back(local_id, cloud_id);
    return 1;
  }
  void StopChannel() override {}

  std::vector<std::string> quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }
  int notifications() const {
    std::lock_guard lock(mu_);
    return notifications_;
  }
  // (local id, cloud id) of each upload reported, in order.
  std::vector<std::pair<int, int>> succeeded() const {
    std::lock_guard lock(mu_);
    return succeeded_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> quits_;              // guarded by mu_
  int notifications_ = 0;                       // guarded by mu_
  std::vector<std::pair<int, int>> succeeded_;  // guarded by mu_
};

}  // namespace corvane::testing
