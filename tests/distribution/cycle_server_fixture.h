// The game server fixture as the cycle's tests use it: the server made with the engine library
// of the build's bin folder (also when the test program runs by hand), settings a test adds to
// ZizaViraze.ini before the server is made, the account, and the program's log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "game_server_fixture.h"
#include "host/settings.h"
#include "platform/ini_file.h"
#include "support/log_reader.h"

namespace corvane::testing {

// The folder of the programs and libraries the tests use.
inline std::filesystem::path BinDir() {
  const char* dir = std::getenv("CORVANE_BIN_DIR");
  if (dir != nullptr) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

struct IniValue {
  std::string section, key, value;
};

class CycleServerTest : public GameServerTest {
 protected:
  void SetUp() override {
    GameServerTest::SetUp();
    if (HasFatalFailure()) return;
    for (const IniValue& v : ExtraSettings()) {
      WritePrivateProfileString(v.section, v.key, v.value, ZizaVirazeIniPath());
    }
    GameServerOptions options = FreePortOptions();
    options.engine_library = BinDir() / "libLumoraBt.so";
    ASSERT_TRUE(std::filesystem::exists(options.engine_library)) << options.engine_library;
    MakeServer(options);
  }

  // Values written to ZizaViraze.ini before the server is made.
  virtual std::vector<IniValue> ExtraSettings() { return {}; }

  void SetAccount(const std::string& user, const std::string& password) {
    AccountSettings record = settings_.Get();
    record.user_name = user;
    record.password = password;
    settings_.Set(record);
  }

  std::string LogText() const { return ReadLogFiles(dir_.path()); }
};

}  // namespace corvane::testing
