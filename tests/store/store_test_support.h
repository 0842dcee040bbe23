// Shared fixture of the store tests: a program folder in a temporary folder, drive E: mapped to
// <tmp>/games, a game drive "E:" in the service's settings, and helpers to read the log.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/settings.h"
#include "platform/program_folder.h"
#include "store/cpp_sqlite3.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(tmp_.path());
    std::filesystem::create_directories(games());
    WriteFile(tmp_ / "ZizaViraze.ini", "[DriveMap]\r\nE=" + games().string() + "\r\n");
    settings_.SetGameDrive("E:");
  }

  std::filesystem::path games() const { return tmp_ / "games"; }
  std::filesystem::path data() const { return tmp_ / "Data"; }

  // Everything the log files hold so far.
  std::string LogText() const { return ReadLogFiles(tmp_.path()); }

  // Runs `sql` on a second connection to `file`.
  static void ExecOn(const std::filesystem::path& file, const std::string& sql) {
    CppSQLite3DB db;
    db.Open(file.string());
    db.Execute(sql);
  }

  TempDir tmp_;
  CAccountSettings settings_;
};

}  // namespace corvane::testing
