/*
 * Answers who owns a TCP socket. Each query first asks the kernel through QuerySockDiag, which
 * sends one NETLINK_SOCK_DIAG request and passes each reply to a callback. Only when that call
 * reports failure does the query scan the /proc/net/tcp text tables instead. PortHasListener and
 * ListenerUid dump the listening sockets, and LoopbackPeerUid asks for one exact connection.
 * FileGroup and UserInGroup are separate look-ups of a file's group and of a user's group
 * membership.
 */
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

namespace {

// LISTEN as /proc/net/tcp prints the state in hex; it is the same number as TCP_LISTEN in the
// netlink state mask.
constexpr unsigned kStateListen = 0x0A;

// One parsed /proc/net/tcp row: each address is the raw value the kernel prints, and each port is
// a host-order number.
struct TcpRow {
  uint32_t local_address, remote_address;
  unsigned local_port, remote_port, state;
  unsigned uid;
};

// The kernel's socket diagnostics (what `ss` uses): one netlink request, answered with the
// matching sockets only, so the cost does not grow with the thousands of connections a busy
// tracker or proxy leaves in TIME_WAIT. `visit` sees each answer; false from it ends the read.
// Returns false when the interface cannot be used (then the /proc tables are read instead).
bool QuerySockDiag(const inet_diag_req_v2& request, bool dump,
                   const std::function<bool(const inet_diag_msg&)>& visit) {
  // Each query opens its own socket, and every return path closes it.
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  // The header and the request body go to the kernel (nl_pid 0) as one datagram.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    close(fd);
    return false;
  }
  alignas(nlmsghdr) char buffer[16384];
  bool ok = true;
  // A single receive can carry several messages. Receiving repeats until DONE, an error message,
  // false from visit, or the first answer of a single lookup.
  for (bool more = true; more;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream or a receive error counts as failure, which sends the caller to /proc.
    if (n <= 0) {
      ok = false;
      break;
    }
    // Unsigned, as the netlink macros compare it with the header lengths.
    unsigned int left = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        more = false;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        // An exact lookup of a socket that is not there answers ENOENT: a valid "none".
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // Any other error code, or an error message too short to read, is a failure.
        ok = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT;
        more = false;
        break;
      }
      // Messages of other types, or messages too short for an inet_diag_msg, are skipped.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      if (!visit(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)))) {
        more = false;
        break;
      }
      if (!dump) more = false;
    }
  }
  close(fd);
  return ok;
}

inet_diag_req_v2 ListenRequest(uint8_t family) {
  inet_diag_req_v2 request{};
  request.sdiag_family = family;
  request.sdiag_protocol = IPPROTO_TCP;
  // The mask has one bit per TCP state, so only listening sockets are returned.
  request.idiag_states = 1u << TCP_LISTEN;
  return request;
}

template <typename Match>
std::optional<uid_t> FindTcpRowUid(Match match) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    TcpRow row{};
    // Skips the slot number, the tx:rx queues, the timer fields and the retransmit count to reach
    // the uid column. "%8x:%4x" splits "0100007F:1F90" into the address value and port 8080.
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
  bool found = false;
  bool answered = true;
  // Answers for both IPv4 and IPv6 are needed before "no listener" is trusted. Once one query
  // fails, && skips the other, and both /proc tables are read.
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    answered = answered && QuerySockDiag(ListenRequest(family), true, [&](const inet_diag_msg& m) {
                 found = found || ntohs(m.id.idiag_sport) == port;
                 return !found;
               });
    if (found) return true;
  }
  if (answered) return false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      char local[128] = {0}, remote[128] = {0};
      unsigned state = 0;
      // The local column is kept whole; the port is the hex after its last colon, so IPv6
      // addresses work too.
      if (sscanf(line.c_str(), " %*[^:]: %127s %127s %x", local, remote, &state) != 3) continue;
      if (state != kStateListen) continue;
      const char* colon = strrchr(local, ':');
      if (colon != nullptr && strtol(colon + 1, nullptr, 16) == port) return true;
    }
  }
  return false;
}

std::optional<uid_t> LoopbackPeerUid(const sockaddr_in& peer, const sockaddr_in& local) {
  // The peer's own socket: its source is the peer's address, its destination ours.
  inet_diag_req_v2 request{};
  // An exact lookup of the peer's own socket. Ports and addresses stay in network order, every
  // state is allowed, and NOCOOKIE means no socket cookie has to match.
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = peer.sin_port;
  request.id.idiag_dport = local.sin_port;
  request.id.idiag_src[0] = peer.sin_addr.s_addr;
  request.id.idiag_dst[0] = local.sin_addr.s_addr;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<uid_t> uid;
  // An ENOENT answer counts as success, so the result is nullopt with no /proc scan.
  if (QuerySockDiag(request, false, [&](const inet_diag_msg& m) {
        uid = static_cast<uid_t>(m.idiag_uid);
        return false;
      })) {
    return uid;
  }
  // /proc prints ports in host order, hence ntohs; addresses compare as raw values.
  return FindTcpRowUid([&](const TcpRow& row) {
    return row.local_address == peer.sin_addr.s_addr && row.local_port == ntohs(peer.sin_port) &&
           row.remote_address == local.sin_addr.s_addr && row.remote_port == ntohs(local.sin_port);
  });
}

std::optional<uid_t> ListenerUid(int port) {
  std::optional<uid_t> uid;
  if (QuerySockDiag(ListenRequest(AF_INET), true, [&](const inet_diag_msg& m) {
        if (ntohs(m.id.idiag_sport) == port &&
            (m.id.idiag_src[0] == htonl(INADDR_LOOPBACK) || m.id.idiag_src[0] == 0)) {
          uid = static_cast<uid_t>(m.idiag_uid);
        }
        return !uid;
      })) {
    return uid;
  }
  return FindTcpRowUid([&](const TcpRow& row) {
    return row.state == kStateListen && static_cast<int>(row.local_port) == port &&
           (row.local_address == htonl(INADDR_LOOPBACK) || row.local_address == 0);
  });
}

std::optional<gid_t> FileGroup(const std::filesystem::path& path) {
  struct stat info;
  // stat follows symbolic links, so this is the group of the link's target.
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
  // A match on the primary group answers without building the group list.
  if (entry.pw_gid == gid) return true;
  // There is room for 256 groups; a user with more makes getgrouplist fail, and the answer is then
  // false.
  int count = 256;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) return false;
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

}  // namespace corvane
