// Who owns a TCP socket of this machine, asked of the kernel's socket diagnostics (netlink), and
// the group look-ups that decide whether a user is an operator. Where netlink is not available
// the /proc/net/tcp tables are read instead.
//
// /proc/net/tcp rows: "sl: LOCAL:PORT REMOTE:PORT st ... uid ...", IPv4 addresses as the raw
// 32-bit value in hex (network order as the kernel stores it), ports in hex, state 0A = LISTEN.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace corvane {

// True when some socket listens on `port` (IPv4 or IPv6, any address).
bool PortHasListener(int port);
// The owner of the socket at the far end of a loopback connection (`peer` its address,
// `local` ours); nullopt when not found.
std::optional<uid_t> LoopbackPeerUid(const sockaddr_in& peer, const sockaddr_in& local);
// The owner of the IPv4 socket listening on `port` of 127.0.0.1 or any address.
std::optional<uid_t> ListenerUid(int port);

// The group that owns `path`; nullopt when it cannot be read.
std::optional<gid_t> FileGroup(const std::filesystem::path& path);
// True when `gid` is the primary group of user `uid` or one of its supplementary groups.
bool UserInGroup(uid_t uid, gid_t gid);

}  // namespace corvane
