// A temporary folder for one test, removed with everything in it at the end of the test.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace corvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `file` (creating parent folders), bytes as given.
void WriteFile(const std::filesystem::path& file, const std::string& content);
// Whole file as bytes; empty when missing.
std::string ReadFile(const std::filesystem::path& file);

// Polls `condition` every 10 ms until it holds or `timeout` passes; returns its last value.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace corvane::testing
