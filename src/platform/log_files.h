// The file operations of the program's log: an append-only file kept open across lines, the
// identity of a file on disk (to notice a settings file that changed or a log file that was
// removed or replaced), and the deletion of old dated files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace corvane {

// What stat says about a file; two equal stamps mean the same file with the same size and last
// write time. A missing file has the stamp {}.
struct FileStamp {
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

FileStamp StatFile(const std::filesystem::path& file);

// A file opened for appending (O_APPEND, close-on-exec), closed when the object goes. Writes
// from many threads and processes may share it: each Write is one write(2) at the end of the
// file, which the kernel keeps whole for a regular file.
class CAppendFile {
 public:
  // Opens `file`, creating it (0664) and its missing parent folders. nullptr when it cannot be
  // opened; errno is then the cause.
  static std::unique_ptr<CAppendFile> Open(const std::filesystem::path& file);
  ~CAppendFile();
  CAppendFile(const CAppendFile&) = delete;
  CAppendFile& operator=(const CAppendFile&) = delete;

  // Appends `bytes` with one write; false when not all of them were written.
  bool Write(std::string_view bytes) const;

  // True while `file` still names the open file: false once it was removed, renamed or
  // replaced by another file.
  bool IsNamedBy(const std::filesystem::path& file) const;

 private:
  explicit CAppendFile(int fd) : fd_(fd) {}
  int fd_;
};

// Deletes the regular files directly in `folder` whose names match one of the shell `patterns`
// and whose last write time is before `limit`. Symbolic links and folders are left alone.
void DeleteFilesOlderThan(const std::filesystem::path& folder,
                          std::initializer_list<const char*> patterns, time_t limit);

}  // namespace corvane
