/*
 * Resolves the program's own path once from /proc/self/exe, falling back to the working folder
 * plus a fixed name. Tests can override that path under a mutex. The folder, application name and
 * file paths are all derived from ProgramPath, and the generation counter rises on every override.
 */
#include "platform/program_folder.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace corvane {
namespace {

std::mutex g_mu;
std::optional<std::filesystem::path> g_test_program;  // guarded by g_mu
std::atomic<uint64_t> g_generation{0};

std::filesystem::path SelfExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path() / "CorvaneServer";
  return p;
}

}  // namespace

std::filesystem::path ProgramPath() {
  {
    std::lock_guard lock(g_mu);
    if (g_test_program) return *g_test_program;
  }
  // The override is checked before this cached value on every call, so a test can still redirect
  // after the real path was resolved.
  static const std::filesystem::path self = SelfExe();
  return self;
}

std::filesystem::path ProgramFolder() { return ProgramPath().parent_path(); }

std::string ApplicationName() { return ProgramPath().stem().string(); }

std::filesystem::path ProgramFile(const std::string& name) { return ProgramFolder() / name; }

void SetProgramFolderForTesting(const std::filesystem::path& folder, const std::string& app_name) {
  std::lock_guard lock(g_mu);
  g_test_program = folder / app_name;
  g_generation.fetch_add(1);
}

uint64_t ProgramFolderGeneration() { return g_generation.load(); }

}  // namespace corvane
