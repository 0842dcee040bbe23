/*
 * Reads and writes the account record in ZizaViraze.ini and keeps a mutex-guarded copy for threads
 * that share it. Load starts from the current copy so the unstored game drive survives, fills the
 * stored fields from the file, then replaces the copy; Save writes a snapshot taken under the
 * lock. The password goes through UnprotectText on load and ProtectText on save, and a failure
 * either way leaves the file's stored text in place.
 */
#include "host/settings.h"

#include "host/log.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "platform/protected_data.h"

namespace corvane {

std::filesystem::path ZizaVirazeIniPath() { return ProgramFile("ZizaViraze.ini"); }
std::filesystem::path OwnIniPath() { return ProgramFile(ApplicationName() + ".ini"); }

int LoadAccountSettings(AccountSettings& record) {
  const auto ini = ZizaVirazeIniPath();
  record.user_name = GetPrivateProfileString(kSectionAuth, kKeyUserName, "", ini, 259);
  const std::string stored = GetPrivateProfileString(kSectionAuth, kKeyPassword, "", ini, 4095);
  record.password = UnprotectText(stored);
  // An empty result from non-empty stored text means unprotecting failed; an empty stored value
  // just means no password and is not flagged.
  record.password_unreadable = !stored.empty() && record.password.empty();
  if (record.password_unreadable) {
    WriteLog(1, "*** Error *** The stored password cannot be read on this machine; enter it again");
  }
  record.port = GetPrivateProfileInt(kSectionConfig, kKeyPort, kDefaultBtPort, ini);
  record.auto_check_update = GetPrivateProfileInt(kSectionConfig, kKeyAutoCheckUpdate, 1, ini);
  record.log_level = GetPrivateProfileInt(kSectionConfig, kKeyLogLevel, 1, ini);
  return 1;
}

int SaveAccountSettings(const AccountSettings& record) {
  const auto ini = ZizaVirazeIniPath();
  // Clamps the level to 0, 1 or 2: -3 is written as 0 and 7 as 2.
  const int level = record.log_level <= 0 ? 0 : record.log_level == 1 ? 1 : 2;
  WritePrivateProfileString(kSectionAuth, kKeyUserName, record.user_name, ini);
  // An empty password clears the stored one only when loading read it cleanly; after a failed
  // unprotect the stored text is left untouched.
  if (record.password.empty()) {
    if (!record.password_unreadable) {
      WritePrivateProfileString(kSectionAuth, kKeyPassword, "", ini);
    }
  } else if (std::string protected_text = ProtectText(record.password); !protected_text.empty()) {
    WritePrivateProfileString(kSectionAuth, kKeyPassword, protected_text, ini);
  } else {
    WriteLog(1, "*** Error *** Cannot protect the password; the stored one is kept");
  }
  WritePrivateProfileString(kSectionConfig, kKeyPort, std::to_string(record.port), ini);
  WritePrivateProfileString(kSectionConfig, kKeyAutoCheckUpdate,
                            record.auto_check_update ? "1" : "0", ini);
  WritePrivateProfileString(kSectionConfig, kKeyLogLevel, std::to_string(level), ini);
  return 1;
}

int CAccountSettings::Load() {
  // Starts from the current copy rather than a default record, so game_drive, which the file does
  // not hold, is kept.
  AccountSettings fresh = Get();
  LoadAccountSettings(fresh);
  Set(fresh);
  return 1;
}

// Writes a snapshot, so the file is written without holding mu_.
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

}  // namespace corvane
