/*
 * Tests account settings kept in ZizaViraze.ini inside a temporary program folder, so each test
 * starts from its own file. They go through the free functions LoadAccountSettings and
 * SaveAccountSettings and through the CAccountSettings wrapper. They check defaults when the file
 * is missing, clamping on save, the hex-protected password and keys outside the record that saves
 * must keep. The game drive lives only in memory.
 */
#include "host/settings.h"

#include <gtest/gtest.h>

#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "platform/protected_data.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class SettingsTest : public ::testing::Test {
 protected:
  // Points the program folder at the temp dir, so both ini paths and the key file resolve there
  // and no test touches another's files.
  void SetUp() override { SetProgramFolderForTesting(dir_.path()); }
  std::string Stored(const char* section, const char* key) const {
    // "<missing>" as the default tells an absent key apart from a key stored empty, as the
    // empty-password check relies on.
    return GetPrivateProfileString(section, key, "<missing>", ZizaVirazeIniPath());
  }
  TempDir dir_;
};

TEST_F(SettingsTest, FilesLieBesideTheProgram) {
  EXPECT_EQ(ZizaVirazeIniPath(), dir_ / "ZizaViraze.ini");
  EXPECT_EQ(OwnIniPath(), dir_ / "CorvaneServer.ini");
}

TEST_F(SettingsTest, MissingFileGivesDefaults) {
  AccountSettings record;
  record.user_name = "stale";
  record.password = "stale";
  record.game_drive = "E:";
  // The record starts with stale values, showing that Load resets every stored field even with no
  // file, while game_drive stays as it was.
  ASSERT_EQ(LoadAccountSettings(record), 1);
  EXPECT_EQ(record.user_name, "");
  EXPECT_EQ(record.password, "");
  EXPECT_EQ(record.port, 3999);
  EXPECT_EQ(record.auto_check_update, 1);
  EXPECT_EQ(record.log_level, 1);
  EXPECT_FALSE(record.password_unreadable);
  EXPECT_EQ(record.game_drive, "E:") << "the game drive is not stored in a file";
  EXPECT_EQ(GetPrivateProfileString(kSectionConfig, kKeyCenterServer, kDefaultCenterServer,
                                    ZizaVirazeIniPath()),
            "cp");
  // A load falls back to defaults without creating the file.
  EXPECT_FALSE(std::filesystem::exists(ZizaVirazeIniPath())) << "loading writes nothing";
}

TEST_F(SettingsTest, SaveNormalisesAndKeepsOtherKeys) {
  // The file mixes "[config]" with lookups under "Config", and extra keys such as EnableVnc and
  // kkmUser must survive every save.
  WriteFile(ZizaVirazeIniPath(),
            "[Authenicate]\r\nUserName=old\r\n"
            "[config]\r\nLogLevel=5\r\nCenterServer=eu3\r\nEnableVnc=0\r\nkkmUser=cashier\r\n");
  struct Case {
    int level, auto_check;
    const char* level_text;
    const char* auto_text;
  } cases[] = {
      {5, 7, "2", "1"}, {2, 1, "2", "1"}, {1, 0, "1", "0"}, {0, -1, "0", "1"}, {-4, 0, "0", "0"}};
  for (const auto& c : cases) {
    AccountSettings record;
    ASSERT_EQ(LoadAccountSettings(record), 1);
    record.log_level = c.level;
    record.auto_check_update = c.auto_check;
    record.port = -12;
    ASSERT_EQ(SaveAccountSettings(record), 1);
    EXPECT_EQ(Stored("Config", "LogLevel"), c.level_text) << c.level;
    EXPECT_EQ(Stored("Config", "AutoCheckUpdate"), c.auto_text) << c.auto_check;
    EXPECT_EQ(Stored("Config", "Port"), "-12");
  }
  EXPECT_EQ(Stored("Config", "CenterServer"), "eu3");
  EXPECT_EQ(Stored("Config", "EnableVnc"), "0");
  EXPECT_EQ(Stored("Config", "kkmUser"), "cashier");
  EXPECT_EQ(Stored("Authenicate", "UserName"), "old");
}

TEST_F(SettingsTest, HandEditedLevelIsLoadedAsWrittenAndStoredAsTwo) {
  // Port "12abc" loads as 12, "x" loads as 0, and LogLevel 5 loads unclamped; only Save clamps it,
  // to 2.
  WriteFile(ZizaVirazeIniPath(), "[Config]\nLogLevel=5\nPort=12abc\nAutoCheckUpdate=x\n");
  CAccountSettings settings;
  ASSERT_EQ(settings.Load(), 1);
  EXPECT_EQ(settings.Get().log_level, 5);
  EXPECT_EQ(settings.Get().port, 12);
  EXPECT_EQ(settings.Get().auto_check_update, 0);
  ASSERT_EQ(settings.Save(), 1);
  EXPECT_EQ(Stored("Config", "LogLevel"), "2");
  EXPECT_EQ(Stored("Config", "Port"), "12");
}

TEST_F(SettingsTest, PasswordIsStoredProtectedAndRoundTrips) {
  AccountSettings record;
  // A 300-character name comes back as 259 characters after the load below.
  record.user_name = std::string(300, 'u');
  record.password = "p\xC3\xA4ss word";
  ASSERT_EQ(SaveAccountSettings(record), 1);
  const std::string stored = Stored("Authenicate", "Password");
  EXPECT_EQ(stored.find("word"), std::string::npos);
  // The password is stored as uppercase hex only, and its plain text appears nowhere in the file.
  EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(UnprotectText(stored), record.password);
  EXPECT_EQ(ReadFile(ZizaVirazeIniPath()).find("ss word"), std::string::npos);

  AccountSettings loaded;
  ASSERT_EQ(LoadAccountSettings(loaded), 1);
  EXPECT_EQ(loaded.password, record.password);
  EXPECT_EQ(loaded.user_name, std::string(259, 'u')) << "the name is read with 259 characters";

  // An empty password is stored empty.
  loaded.password.clear();
  ASSERT_EQ(SaveAccountSettings(loaded), 1);
  EXPECT_EQ(Stored("Authenicate", "Password"), "");
}

TEST_F(SettingsTest, AnUnreadablePasswordIsNeverOverwrittenWithNothing) {
  // Protected under another machine's key.
  std::string foreign;
  {
    TempDir other;
    // Protection depends on the program folder's key, so text protected under another folder
    // cannot be unprotected here.
    SetProgramFolderForTesting(other.path());
    foreign = ProtectText("elsewhere");
    SetProgramFolderForTesting(dir_.path());
  }
  ASSERT_FALSE(foreign.empty());
  WriteFile(ZizaVirazeIniPath(), "[Authenicate]\r\nUserName=cafe\r\nPassword=" + foreign + "\r\n");
  AccountSettings record;
  ASSERT_EQ(LoadAccountSettings(record), 1);
  EXPECT_EQ(record.password, "");
  EXPECT_TRUE(record.password_unreadable);
  // An unreadable password loads empty with the flag set, and saving it keeps the stored text
  // instead of blanking it.
  ASSERT_EQ(SaveAccountSettings(record), 1);
  EXPECT_EQ(Stored("Authenicate", "Password"), foreign);

  // A new password entered by the operator replaces it.
  record.password = "new";
  ASSERT_EQ(SaveAccountSettings(record), 1);
  AccountSettings again;
  LoadAccountSettings(again);
  EXPECT_EQ(again.password, "new");
  EXPECT_FALSE(again.password_unreadable);

  // When protection itself fails (the key file cannot be read), the stored text stays too.
  const auto key = dir_ / "Data" / ".machine.key";
  std::filesystem::remove(key);
  // A directory in place of the key file makes protecting fail; Save still returns 1 but leaves
  // the old password.
  std::filesystem::create_directories(key);
  const std::string before = Stored("Authenicate", "Password");
  again.password = "newer";
  ASSERT_EQ(SaveAccountSettings(again), 1);
  EXPECT_EQ(Stored("Authenicate", "Password"), before);
}

TEST_F(SettingsTest, LoadingARecordKeepsItsGameDrive) {
  // The game drive comes from the cloud's configuration, never from the file: a reload of the
  // account (command 2, every start) must not forget it.
  AccountSettings stored;
  stored.user_name = "cafe7";
  ASSERT_EQ(SaveAccountSettings(stored), 1);
  CAccountSettings record;
  // Set before Load, the drive survives because Load never reads it from the file.
  record.SetGameDrive("D:");
  ASSERT_EQ(record.Load(), 1);
  EXPECT_EQ(record.Get().user_name, "cafe7");
  EXPECT_EQ(record.Get().game_drive, "D:");
}

}  // namespace
}  // namespace corvane
