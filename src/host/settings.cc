#include "host/settings.h"

#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "platform/protected_data.h"

namespace corvane {

std::filesystem::path ZizaVirazeIniPath() { return ProgramFile("ZizaViraze.ini"); }
std::filesystem::path OwnIniPath() { return ProgramFile(ApplicationName() + ".ini"); }

int LoadAccountSettings(AccountSettings& record) {
  const auto ini = ZizaVirazeIniPath();
  record.user_name = GetPrivateProfileString(kSectionAuth, kKeyUserName, "", ini, 259);
  record.password = UnprotectText(GetPrivateProfileString(kSectionAuth, kKeyPassword, "", ini, 4095));
  record.port = GetPrivateProfileInt(kSectionConfig, kKeyPort, kDefaultBtPort, ini);
  record.auto_check_update = GetPrivateProfileInt(kSectionConfig, kKeyAutoCheckUpdate, 1, ini);
  record.log_level = GetPrivateProfileInt(kSectionConfig, kKeyLogLevel, 1, ini);
  return 1;
}

int SaveAccountSettings(const AccountSettings& record) {
  const auto ini = ZizaVirazeIniPath();
  const int level = record.log_level <= 0 ? 0 : record.log_level == 1 ? 1 : 2;
  WritePrivateProfileString(kSectionAuth, kKeyUserName, record.user_name, ini);
  WritePrivateProfileString(kSectionAuth, kKeyPassword, ProtectText(record.password), ini);
  WritePrivateProfileString(kSectionConfig, kKeyPort, std::to_string(record.port), ini);
  WritePrivateProfileString(kSectionConfig, kKeyAutoCheckUpdate,
                            record.auto_check_update ? "1" : "0", ini);
  WritePrivateProfileString(kSectionConfig, kKeyLogLevel, std::to_string(level), ini);
  return 1;
}

int CAccountSettings::Load() {
  AccountSettings fresh = Get();
  LoadAccountSettings(fresh);
  Set(fresh);
  return 1;
}

int CAccountSettings::Save() const { return SaveAccountSettings(Get()); }

AccountSettings CAccountSettings::Get() const {
  std::lock_guard lock(mu_);
  return record_;
}

void CAccountSettings::Set(const AccountSettings& record) {
  std::lock_guard lock(mu_);
  record_ = record;
}

void CAccountSettings::SetGameDrive(const std::string& drive) {
  std::lock_guard lock(mu_);
  record_.game_drive = drive;
}

CAccountSettings& ServiceAccountSettings() {
  static CAccountSettings* record = new CAccountSettings;
  return *record;
}

CAccountSettings& ManagerAccountSettings() {
  static CAccountSettings* record = new CAccountSettings;
  return *record;
}

}  // namespace corvane
