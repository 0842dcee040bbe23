// The settings files beside the executable and the café account record.
//
//   ZizaViraze.ini       the account, levels and small per-feature settings
//   <application>.ini    log retention, the update check, LegacyCodePage, window size
//
// Keys other than the account record's are read where they are used, with the names and
// defaults below.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace corvane {

std::filesystem::path ZizaVirazeIniPath();
std::filesystem::path OwnIniPath();

// Sections and keys of ZizaViraze.ini. The account section is spelled so.
inline constexpr char kSectionAuth[] = "Authenicate";
inline constexpr char kSectionConfig[] = "Config";
inline constexpr char kKeyUserName[] = "UserName";
inline constexpr char kKeyPassword[] = "Password";
inline constexpr char kKeyPort[] = "Port";
inline constexpr char kKeyAutoCheckUpdate[] = "AutoCheckUpdate";
inline constexpr char kKeyLogLevel[] = "LogLevel";
inline constexpr char kKeyCenterServer[] = "CenterServer";
inline constexpr char kDefaultCenterServer[] = "cp";
inline constexpr int kDefaultBtPort = 3999;

// One account record; the service and the manager window each keep one.
struct AccountSettings {
  std::string user_name;   // at most 259 characters
  std::string password;    // clear text in memory, protected in the file
  std::string game_drive;  // from the cloud configuration, never stored
  int port = kDefaultBtPort;
  int auto_check_update = 1;
  int log_level = 1;
  // Set by loading when the file holds a password this machine cannot unprotect (protected
  // under another key, or the key file unreadable). Saving then keeps the stored text instead
  // of overwriting it with an empty password.
  bool password_unreadable = false;
};

// Reads the six stored fields from ZizaViraze.ini (the game drive is kept). Returns 1.
int LoadAccountSettings(AccountSettings& record);

// Writes the record back normalised: AutoCheckUpdate "1"/"0", LogLevel "0", "1" or "2".
// A password that cannot be protected is not written (the stored one stays; an error line says
// so). Returns 1.
int SaveAccountSettings(const AccountSettings& record);

// A record shared between threads: copies out, copies in. The application object owns one for
// the service role and one for the manager role.
class CAccountSettings {
 public:
  int Load();
  int Save() const;
  AccountSettings Get() const;
  void Set(const AccountSettings& record);
  void SetGameDrive(const std::string& drive);

 private:
  mutable std::mutex mu_;
  AccountSettings record_;  // guarded by mu_
};

}  // namespace corvane
