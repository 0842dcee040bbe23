/*
 * Implements the log's file operations on plain POSIX calls: stat results become FileStamps,
 * CAppendFile owns one descriptor opened for appending, and DeleteFilesOlderThan sweeps one folder
 * by name pattern and age. IsNamedBy compares the device and inode of the open descriptor with
 * what the path names now, so a caller can tell when to reopen.
 */
#include "platform/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace corvane {
namespace {

FileStamp StampOf(const struct stat& st) {
  // Seconds and nanoseconds are folded into one count: 5 s and 250 ns give 5000000250.
  return {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

int OpenForAppend(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
}

}  // namespace

FileStamp StatFile(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return StampOf(st);
}

std::unique_ptr<CAppendFile> CAppendFile::Open(const std::filesystem::path& file) {
  int fd = OpenForAppend(file);
  // Only a missing path (ENOENT) leads to creating the parent folders and one retry; when that
  // open fails too, errno is the retry's.
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    fd = OpenForAppend(file);
  }
  if (fd < 0) return nullptr;
  return std::unique_ptr<CAppendFile>(new CAppendFile(fd));
}

CAppendFile::~CAppendFile() { ::close(fd_); }

bool CAppendFile::Write(std::string_view bytes) const {
  ssize_t n;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  // A short write is reported as failure and is not continued.
  return n == static_cast<ssize_t>(bytes.size());
}

bool CAppendFile::IsNamedBy(const std::filesystem::path& file) const {
  struct stat open {
  }, named{};
  if (::fstat(fd_, &open) != 0 || ::stat(file.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void DeleteFilesOlderThan(const std::filesystem::path& folder,
                          std::initializer_list<const char*> patterns, time_t limit) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dir_fd = ::dirfd(dir);
  // Pattern by pattern, as the files were always enumerated.
  for (const char* pattern : patterns) {
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (fnmatch(pattern, entry->d_name, 0) != 0) continue;
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW stats a link itself, so S_ISREG skips symbolic links rather than
      // judging their targets.
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode) && st.st_mtime < limit) ::unlinkat(dir_fd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

}  // namespace corvane
