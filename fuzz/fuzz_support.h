// What the harnesses share: a scratch program folder made once per run and removed at its end,
// with logging switched off so that no input costs a write to the log.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/program_folder.h"

namespace corvane::fuzz {

// Stops the run like a crash, so that the fuzzer keeps the input, naming the broken property.
inline void Check(bool holds, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (holds) return;
  std::fprintf(stderr, "property broken at %s:%d\n", file, line);
  abort();
}

inline std::filesystem::path& ScratchFolderSlot() {
  static std::filesystem::path folder;
  return folder;
}

// Where scratch files go: memory (/dev/shm) where there is one, as a harness that writes files
// on every input spends most of its time in the disk's file system otherwise; else <tmp>.
inline std::filesystem::path ScratchParent() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// <scratch parent>/corvane-fuzz-XXXXXX as the program folder, its INI file saying SaveLog=0.
inline const std::filesystem::path& ScratchProgramFolder() {
  static const std::filesystem::path& folder = []() -> const std::filesystem::path& {
    std::string pattern = (ScratchParent() / "corvane-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    ScratchFolderSlot() = pattern;
    SetProgramFolderForTesting(pattern);
    const std::filesystem::path ini = ProgramFile(ApplicationName() + ".ini");
    FILE* f = std::fopen(ini.c_str(), "wb");
    if (!f) abort();
    std::fputs("[Config]\r\nSaveLog=0\r\n", f);
    std::fclose(f);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchFolderSlot(), ec);
    });
    return ScratchFolderSlot();
  }();
  return folder;
}

}  // namespace corvane::fuzz
