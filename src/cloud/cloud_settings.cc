#include "cloud/cloud_settings.h"

#include "host/settings.h"
#include "platform/ini_file.h"

namespace corvane {
namespace {

std::string Read(const char* key, const char* def, const char* section = kSectionCloud) {
  std::string value = GetPrivateProfileString(section, key, def, ZizaVirazeIniPath(), 1023);
  return value.empty() ? def : value;
}

}  // namespace

std::string CloudDomain() { return Read(kKeyCloudDomain, kDefaultCloudDomain); }
std::string CloudCaFile() { return Read(kKeyCloudCaFile, ""); }
std::string CloudConnectTo() { return Read(kKeyCloudConnectTo, ""); }
std::string CloudNtpServer() { return Read(kKeyCloudNtpServer, kDefaultNtpServer); }
std::string MakerDomain() { return Read(kKeyMakerDomain, kDefaultMakerDomain, kSectionMaker); }
std::string MakerConnectTo() { return Read(kKeyMakerConnectTo, "", kSectionMaker); }
std::string MakerUpdateHost() { return "update." + MakerDomain(); }
std::string MakerTorrentBaseUrl() { return "https://torrent." + MakerDomain() + "/torrent/"; }

}  // namespace corvane
