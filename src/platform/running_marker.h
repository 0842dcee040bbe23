// The running marker: held by the first service or manager process of this program folder.
//
// It stands in for a named mutex. The first process to create it keeps it for its lifetime;
// later ones find it taken and let go of their attempt. It never stops a second instance from
// running: only "-uninstall" waits on it, to know that no instance is left.
//
// Kept as an exclusive flock on Data/.running.lock. The lock belongs to the open descriptor,
// which is close-on-exec, so programs the service starts never hold the marker, and the kernel
// drops it when the holder dies however it ends.
#pragma once

#include <chrono>
#include <filesystem>

namespace corvane {

class CRunningMarker {
 public:
  // `lock_file` empty: Data/.running.lock in the program folder.
  explicit CRunningMarker(std::filesystem::path lock_file = {});
  ~CRunningMarker();
  CRunningMarker(const CRunningMarker&) = delete;
  CRunningMarker& operator=(const CRunningMarker&) = delete;

  // Tries once to take the marker. True when this object now holds it (also when it already
  // did); false when another process (or another CRunningMarker) holds it or the file cannot
  // be opened.
  bool Create();
  // Tries once a second until Create succeeds or `timeout` passes.
  bool WaitCreate(std::chrono::milliseconds timeout);
  bool held() const { return fd_ >= 0; }
  void Release();

  const std::filesystem::path& lock_file() const { return lock_file_; }

 private:
  std::filesystem::path lock_file_;
  int fd_ = -1;
};

}  // namespace corvane
