// Settings of the cloud link, kept in section [Cloud] of ZizaViraze.ini:
//
//   Domain     the common suffix of every cloud host name (CloudHost(code) = code "." Domain)
//   CaFile     PEM file of extra trusted certificate authorities, added to the system store
//   ConnectTo  "address:port"; every connection to a cloud host goes there instead, while the
//              host name stays as formed for SNI, the Host header and the certificate check
//   NtpServer  the time server asked by SyncTimeWithNtp, "host" or "host:port"
//
// and the same pair for the maker's own hosts (update service, torrent server) in [Maker]:
//
//   Domain     the common suffix of the maker's host names
//   ConnectTo  "address:port" for every connection to a maker host (hosts under the cloud
//              domain follow the [Cloud] rule only)
//
// The file is read once and again only when it changed (another path, inode, size or
// modification time: the INI module replaces the file on every write), so a value written by the
// manager or a test takes effect with the next request, and a request costs one stat.
#pragma once

#include <memory>
#include <string>

namespace corvane {

inline constexpr char kSectionCloud[] = "Cloud";
inline constexpr char kKeyCloudDomain[] = "Domain";
inline constexpr char kKeyCloudCaFile[] = "CaFile";
inline constexpr char kKeyCloudConnectTo[] = "ConnectTo";
inline constexpr char kKeyCloudNtpServer[] = "NtpServer";

inline constexpr char kSectionMaker[] = "Maker";
inline constexpr char kKeyMakerDomain[] = "Domain";
inline constexpr char kKeyMakerConnectTo[] = "ConnectTo";

inline constexpr char kDefaultCloudDomain[] = "vaz.corvane.net";
inline constexpr char kDefaultMakerDomain[] = "corvane.net";
inline constexpr char kDefaultNtpServer[] = "pool.ntp.org";

// One reading of both sections, with the defaults filled in.
struct CloudSettings {
  std::string cloud_domain;
  std::string ca_file;
  std::string cloud_connect_to;
  std::string ntp_server;
  std::string maker_domain;
  std::string maker_connect_to;
};

// The settings as ZizaViraze.ini holds them now. Safe from any thread.
std::shared_ptr<const CloudSettings> CurrentCloudSettings();

std::string CloudDomain();
std::string CloudCaFile();
std::string CloudConnectTo();
std::string CloudNtpServer();
std::string MakerDomain();
std::string MakerConnectTo();
// The maker's hosts under its domain: "update.<domain>" serves helper files and program
// updates, "https://torrent.<domain>/torrent/" is the base address the engine keeps for
// torrents it fetches by name.
std::string MakerUpdateHost();
std::string MakerTorrentBaseUrl();

}  // namespace corvane
