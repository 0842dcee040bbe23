#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace corvane {

namespace {

constexpr unsigned kStateListen = 0x0A;

struct TcpRow {
  uint32_t local_address, remote_address;
  unsigned local_port, remote_port, state;
  unsigned uid;
};

template <typename Match>
std::optional<uid_t> FindTcpRowUid(Match match) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    TcpRow row{};
    if (sscanf(line.c_str(), " %*u: %8x:%4x %8x:%4x %2x %*x:%*x %*x:%*x %*x %u", &row.local_address,
               &row.local_port, &row.remote_address, &row.remote_port, &row.state, &row.uid) != 6) {
      continue;
    }
    if (match(row)) return static_cast<uid_t>(row.uid);
  }
  return std::nullopt;
}

}  // namespace

bool PortHasListener(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      char local[128] = {0}, remote[128] = {0};
      unsigned state = 0;
      if (sscanf(line.c_str(), " %*[^:]: %127s %127s %x", local, remote, &state) != 3) continue;
      if (state != kStateListen) continue;
      const char* colon = strrchr(local, ':');
      if (colon != nullptr && strtol(colon + 1, nullptr, 16) == port) return true;
    }
  }
  return false;
}

std::optional<uid_t> LoopbackPeerUid(const sockaddr_in& peer, const sockaddr_in& local) {
  return FindTcpRowUid([&](const TcpRow& row) {
    return row.local_address == peer.sin_addr.s_addr && row.local_port == ntohs(peer.sin_port) &&
           row.remote_address == local.sin_addr.s_addr && row.remote_port == ntohs(local.sin_port);
  });
}

std::optional<uid_t> ListenerUid(int port) {
  return FindTcpRowUid([&](const TcpRow& row) {
    return row.state == kStateListen && static_cast<int>(row.local_port) == port &&
           (row.local_address == htonl(INADDR_LOOPBACK) || row.local_address == 0);
  });
}

std::optional<gid_t> FileGroup(const std::filesystem::path& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_gid;
}

bool UserInGroup(uid_t uid, gid_t gid) {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  if (entry.pw_gid == gid) return true;
  int count = 256;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) return false;
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

}  // namespace corvane
