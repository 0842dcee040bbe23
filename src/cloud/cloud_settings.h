// Settings of the cloud link, kept in section [Cloud] of ZizaViraze.ini:
//
//   Domain     the common suffix of every cloud host name (CloudHost(code) = code "." Domain)
//   CaFile     PEM file of extra trusted certificate authorities, added to the system store
//   ConnectTo  "address:port"; every connection to a cloud host goes there instead, while the
//              host name stays as formed for SNI, the Host header and the certificate check
//   NtpServer  the time server asked by SyncTimeWithNtp, "host" or "host:port"
//
// Every value is read on use, so a changed file takes effect with the next request.
#pragma once

#include <string>

namespace corvane {

inline constexpr char kSectionCloud[] = "Cloud";
inline constexpr char kKeyCloudDomain[] = "Domain";
inline constexpr char kKeyCloudCaFile[] = "CaFile";
inline constexpr char kKeyCloudConnectTo[] = "ConnectTo";
inline constexpr char kKeyCloudNtpServer[] = "NtpServer";

inline constexpr char kDefaultCloudDomain[] = "vaz.corvane.net";
inline constexpr char kDefaultNtpServer[] = "pool.ntp.org";

std::string CloudDomain();
std::string CloudCaFile();
std::string CloudConnectTo();
std::string CloudNtpServer();

}  // namespace corvane
