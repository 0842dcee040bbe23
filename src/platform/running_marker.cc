/*
 * Marks a running process by holding an exclusive, non-blocking flock on a lock file. Create opens
 * the file, creating its folder if needed, and takes the lock. WaitCreate retries Create until a
 * deadline. Release, also run by the destructor, closes the descriptor and so drops the lock; fd_
 * is -1 whenever nothing is held.
 */
#include "platform/running_marker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/last_error.h"
#include "platform/program_folder.h"

namespace corvane {

CRunningMarker::CRunningMarker(std::filesystem::path lock_file)
    : lock_file_(lock_file.empty() ? ProgramFolder() / "Data" / ".running.lock"
                                   : std::move(lock_file)) {}

CRunningMarker::~CRunningMarker() { Release(); }

bool CRunningMarker::Create() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  // The error is ignored here: if the folder is missing, the open below fails and reports errno.
  std::filesystem::create_directories(lock_file_.parent_path(), ec);
  // Group-writable: the service (root) and the operator's manager both open it.
  int fd = ::open(lock_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664);
  if (fd < 0) {
    SetLastSystemError(errno);
    return false;
  }
  ::fchmod(fd, 0664);  // whatever the umask: both roles must open it again
  // LOCK_NB makes a lock held elsewhere fail at once instead of blocking. Closing the descriptor
  // on failure leaves fd_ at -1.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    SetLastSystemError(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool CRunningMarker::WaitCreate(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Create()) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return false;
    // A timeout of 2500 ms gives tries at about 0, 1000, 2000 and 2500 ms.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(1)));
  }
}

void CRunningMarker::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // drops the lock
  fd_ = -1;
}

}  // namespace corvane
