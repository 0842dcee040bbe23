// Logical paths from the cloud through the mapper: any text must map inside a mapped root or be
// refused, never escape it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/host_path.h"
#include "platform/program_folder.h"

namespace {

const std::filesystem::path& Root() {
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    corvane::SetProgramFolderForTesting(pattern);
    const auto drive = std::filesystem::path(pattern) / "drives" / "E";
    std::filesystem::create_directories(drive / "Games" / "Dota");
    return drive;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& root = Root();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const corvane::HostPathResult r = corvane::ResolveHostPath(text);
  if (r.ok()) {
    // Every accepted path lies at or below its root.
    const auto rel = r.path.lexically_relative(r.root);
    if (rel.empty() || *rel.begin() == "..") abort();
    if (r.drive == 'E' && r.root != root) abort();
  }
  corvane::IsSingleComponent(text);
  return 0;
}
