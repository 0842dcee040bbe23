#include "cloud/cloud_settings.h"

#include "host/settings.h"
#include "platform/ini_file.h"

namespace corvane {
namespace {

std::string Read(const char* key, const char* def) {
  std::string value = GetPrivateProfileString(kSectionCloud, key, def, ZizaVirazeIniPath(), 1023);
  return value.empty() ? def : value;
}

}  // namespace

std::string CloudDomain() { return Read(kKeyCloudDomain, kDefaultCloudDomain); }
std::string CloudCaFile() { return Read(kKeyCloudCaFile, ""); }
std::string CloudConnectTo() { return Read(kKeyCloudConnectTo, ""); }
std::string CloudNtpServer() { return Read(kKeyCloudNtpServer, kDefaultNtpServer); }

}  // namespace corvane
