// Outbound TCP connects by host name or dotted IPv4 address, on a socket the caller created
// and keeps owning (it stays open on failure; the caller closes it).
#pragma once

#include <string>

namespace corvane {

// Resolves `host` (a dotted address is used as it is, a name through the system resolver,
// first IPv4 answer) and connects. No socket option is changed. `proxy` is accepted for the
// callers' sake and must be empty: nothing in the system connects through a proxy.
// Returns 1 when connected, else 0.
int ConnectOutbound(int socket, const std::string& host, int port, const std::string& proxy = "");

// The same, then TCP_NODELAY and keep-alive as for accepted connections. Returns 1 when
// connected and tuned, else 0 (an unresolvable name leaves the socket untouched).
int ConnectDirect(int socket, const std::string& host, int port);

}  // namespace corvane
