// vaz-cafe-account: writes a café account of the stand-in into a program folder's
// ZizaViraze.ini, the password protected with that folder's machine key, as the manager's
// options dialog would. The demo uses it to set up a service without a window.
//
// Usage: vaz-cafe-account <program folder> <account> <password>
#include <cstdio>
#include <filesystem>
#include <string>

#include "host/settings.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <program folder> <account> <password>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  if (!std::filesystem::is_directory(folder)) {
    std::fprintf(stderr, "%s: not a folder\n", argv[1]);
    return 1;
  }
  // The machine key and the settings file are those of that program folder.
  corvane::SetProgramFolderForTesting(std::filesystem::absolute(folder));
  corvane::AccountSettings account;
  corvane::LoadAccountSettings(account);
  account.user_name = argv[2];
  account.password = argv[3];
  corvane::SaveAccountSettings(account);
  const std::string stored = corvane::GetPrivateProfileString(
      corvane::kSectionAuth, corvane::kKeyPassword, "", corvane::ZizaVirazeIniPath());
  if (stored.empty() || stored == argv[3]) {
    std::fprintf(stderr, "the password could not be stored protected\n");
    return 1;
  }
  return 0;
}
