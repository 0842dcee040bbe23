#include "cloud/cloud_settings.h"

#include <sys/stat.h>

#include <mutex>

#include "host/settings.h"
#include "platform/ini_file.h"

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

// What identifies one version of the file. A missing file is a version of its own (all zero).
struct FileStamp {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const FileStamp& o) const {
    return path == o.path && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileStamp StampOf(const std::filesystem::path& path) {
  FileStamp stamp;
  stamp.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
  }
  return stamp;
}

// The last reading and the version of the file it was made from.
struct SettingsCache {
  std::mutex mu;
  FileStamp stamp;                              // guarded by mu
  std::shared_ptr<const CloudSettings> values;  // guarded by mu
};

SettingsCache& Cache() {
  static SettingsCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const CloudSettings> CurrentCloudSettings() {
  const std::filesystem::path ini = ZizaVirazeIniPath();
  const FileStamp stamp = StampOf(ini);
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
