// The cloud's game list through the whole import, into a catalogue in a scratch folder that
// lives for the run. Any input must end in 1 or 0 without a crash, a leak or a write outside the
// scratch folder's mapped drive.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/settings.h"
#include "platform/program_folder.h"
#include "store/package_database.h"

namespace {

corvane::CPackageDatabase* Catalogue() {
  static corvane::CPackageDatabase* db = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    corvane::SetProgramFolderForTesting(pattern);
    std::filesystem::create_directories(std::filesystem::path(pattern) / "drives" / "E");
    static corvane::CAccountSettings settings;
    settings.SetGameDrive("E:");
    auto* d = new corvane::CPackageDatabase;
    if (!d->Open(settings, 1)) abort();
    return d;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<int> update, installed;
  Catalogue()->ImportGameList(std::string(reinterpret_cast<const char*>(data), size), update,
                              installed);
  return 0;
}
