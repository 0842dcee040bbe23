#include "cloud/cloud_settings.h"

#include <mutex>

#include "host/settings.h"
#include "platform/ini_file.h"
#include "platform/log_files.h"

namespace corvane {
namespace {

std::string Read(const std::filesystem::path& ini, const char* section, const char* key,
                 const char* def) {
  std::string value = GetPrivateProfileString(section, key, def, ini, 1023);
  return value.empty() ? def : value;
}

std::shared_ptr<const CloudSettings> ReadCloudSettings(const std::filesystem::path& ini) {
  auto s = std::make_shared<CloudSettings>();
  s->cloud_domain = Read(ini, kSectionCloud, kKeyCloudDomain, kDefaultCloudDomain);
  s->ca_file = Read(ini, kSectionCloud, kKeyCloudCaFile, "");
  s->cloud_connect_to = Read(ini, kSectionCloud, kKeyCloudConnectTo, "");
  s->ntp_server = Read(ini, kSectionCloud, kKeyCloudNtpServer, kDefaultNtpServer);
  s->maker_domain = Read(ini, kSectionMaker, kKeyMakerDomain, kDefaultMakerDomain);
  s->maker_connect_to = Read(ini, kSectionMaker, kKeyMakerConnectTo, "");
  return s;
}

// One version of the file: its path and what stat says of it (a missing file is a version of
// its own).
struct SettingsStamp {
  std::filesystem::path path;
  FileStamp file;

  bool operator==(const SettingsStamp&) const = default;
};

SettingsStamp StampOf(const std::filesystem::path& path) { return {path, StatFile(path)}; }

// The last reading and the version of the file it was made from.
struct SettingsCache {
  std::mutex mu;
  SettingsStamp stamp;                          // guarded by mu
  std::shared_ptr<const CloudSettings> values;  // guarded by mu
};

SettingsCache& Cache() {
  static SettingsCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const CloudSettings> CurrentCloudSettings() {
  const std::filesystem::path ini = ZizaVirazeIniPath();
  const SettingsStamp stamp = StampOf(ini);
  SettingsCache& cache = Cache();
  {
    std::lock_guard lock(cache.mu);
    if (cache.values && cache.stamp == stamp) return cache.values;
  }
  // Read outside the lock (the INI module takes the file's own lock); of two threads that both
  // read, the later store wins, and both readings are of a current file.
  std::shared_ptr<const CloudSettings> values = ReadCloudSettings(ini);
  std::lock_guard lock(cache.mu);
  cache.stamp = stamp;
  cache.values = values;
  return values;
}

std::string CloudDomain() { return CurrentCloudSettings()->cloud_domain; }
std::string CloudCaFile() { return CurrentCloudSettings()->ca_file; }
std::string CloudConnectTo() { return CurrentCloudSettings()->cloud_connect_to; }
std::string CloudNtpServer() { return CurrentCloudSettings()->ntp_server; }
std::string MakerDomain() { return CurrentCloudSettings()->maker_domain; }
std::string MakerConnectTo() { return CurrentCloudSettings()->maker_connect_to; }
std::string MakerUpdateHost() { return "update." + MakerDomain(); }
std::string MakerTorrentBaseUrl() { return "https://torrent." + MakerDomain() + "/torrent/"; }

}  // namespace corvane
