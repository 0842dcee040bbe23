/*
 * Checks that GameFolderHostPath turns a Windows game path into a host folder only through the
 * DriveMap section of ZizaViraze.ini in a test program folder, and refuses every other form.
 */
#include "distribution/engine_bridge.h"

#include <gtest/gtest.h>

#include "host/settings.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

TEST(EngineBridge, GameFoldersOnlyOnMappedDrives) {
  testing::TempDir dir;
  SetProgramFolderForTesting(dir.path());
  std::filesystem::create_directories(dir / "games");
  WritePrivateProfileString("DriveMap", "E", (dir / "games").string(), ZizaVirazeIniPath());

  EXPECT_EQ(GameFolderHostPath("E:\\Games\\Dota"), dir / "games" / "Games" / "Dota");
  // Refused: an empty path, a relative path with a parent step, a mapped drive that climbs upward,
  // a path with no drive letter, and a UNC share.
  for (const char* refused : {"", "..\\x", "E:\\..\\x", "Games\\Dota", "\\\\host\\share\\x"}) {
    EXPECT_FALSE(GameFolderHostPath(refused).has_value()) << refused;
  }
}

}  // namespace
}  // namespace corvane
