// Writes a whole file so that readers see the old content or the new, never a mix: the bytes go
// to a fresh temporary file in the same folder, are flushed to the disk, and the temporary file
// then takes the target's name in one step (rename, or link when an existing file must stay).
// The folder is flushed too, so the new name survives a power cut (both flushes can be left out
// for content that is fetched again, see AtomicWriteOptions::sync).
//
// The writer takes no lock: callers that read, change and write back (the INI module) hold
// their own across the whole edit.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace corvane {

struct AtomicWriteOptions {
  // Permission bits of the new file, exactly (the umask does not apply).
  mode_t mode = 0644;
  // False: the file is created only when no file of that name exists; an existing one is left
  // as it is and the write fails with EEXIST (of two writers racing, the first one wins).
  bool replace = true;
  // False: neither the file nor the folder is flushed to the disk, for content that is fetched
  // again when a power cut loses it (a picture cache); readers still see old or new, never a mix.
  bool sync = true;
};

// Writes `content` as the whole of `file`. False on failure with the errno in the thread's
// last error; no temporary file is left behind either way.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view content,
                         const AtomicWriteOptions& options = {});

}  // namespace corvane
