// A temporary program folder for one benchmark run: made on construction (the program's
// settings, databases and log then live in it), removed with everything in it on destruction.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/program_folder.h"

namespace corvane::bench {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
    SetProgramFolderForTesting(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // How many logged lines so far contain `text`.
  long CountInLog(const std::string& text) const {
    long n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path_ / "Log", ec)) {
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    }
    return n;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::bench
