#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/last_error.h"

namespace corvane {
namespace {

// 0 when all of `content` is written, else the errno.
int WriteAll(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Flushes the folder's entries, so a rename or link done in it is on the disk. Its failure is
// not the caller's: the new content is in place and readable whatever this answers.
void SyncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool WriteFileAtomically(const std::filesystem::path& file, std::string_view content,
                         const AtomicWriteOptions& options) {
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..") {
    SetLastSystemError(EINVAL);
    return false;
  }
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  // A hidden name in the same folder (rename and link work only within one file system), made
  // unique by mkostemp, so writers of one file never share a temporary file.
  std::string tmp = (folder / ("." + name + ".XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    SetLastSystemError(errno);
    return false;
  }
  int err = ::fchmod(fd, options.mode) == 0 ? 0 : errno;
  if (err == 0) err = WriteAll(fd, content);
  if (err == 0 && options.sync && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    const int r =
        options.replace ? ::rename(tmp.c_str(), file.c_str()) : ::link(tmp.c_str(), file.c_str());
    if (r != 0) err = errno;
  }
  // After a rename the temporary name is gone; after a link or a failure it is still there.
  if (err != 0 || !options.replace) ::unlink(tmp.c_str());
  if (err != 0) {
    SetLastSystemError(err);
    return false;
  }
  if (options.sync) SyncFolder(folder);
  return true;
}

}  // namespace corvane
