#include "distribution/engine_bridge.h"

#include <gtest/gtest.h>

#include "host/settings.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

TEST(EngineBridge, CutUtf8NeverSplitsACharacter) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"abc", 10, "abc"},
      {"ab\xC3\xA9", 3, "ab"},          // é would be cut in two
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},  // fits
      {"a\xE2\x82\xAC"
       "b",
       3, "a"},                     // € needs three bytes
      {"\xF0\x9F\x98\x80", 3, ""},  // a four-byte character alone
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CutUtf8(c.text, c.max), c.expected) << c.text;
}

TEST(EngineBridge, GameFoldersOnlyOnMappedDrives) {
  testing::TempDir dir;
  SetProgramFolderForTesting(dir.path());
  std::filesystem::create_directories(dir / "games");
  WritePrivateProfileString("DriveMap", "E", (dir / "games").string(), ZizaVirazeIniPath());

  EXPECT_EQ(GameFolderHostPath("E:\\Games\\Dota"), dir / "games" / "Games" / "Dota");
  for (const char* refused : {"", "..\\x", "E:\\..\\x", "Games\\Dota", "\\\\host\\share\\x"}) {
    EXPECT_FALSE(GameFolderHostPath(refused).has_value()) << refused;
  }
}

}  // namespace
}  // namespace corvane
