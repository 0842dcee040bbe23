/*
 * Collects the files in the Log folder whose names start with the prefix, sorts their paths and
 * concatenates their bytes. When the folder is missing, ec leaves the iterator empty and the
 * result is an empty string.
 */
#include "support/log_reader.h"

#include <algorithm>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::testing {

std::string ReadLogFiles(const std::filesystem::path& program_folder, const std::string& prefix) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(program_folder / "Log", ec)) {
    if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& file : files) text += ReadFile(file);
  return text;
}

}  // namespace corvane::testing
