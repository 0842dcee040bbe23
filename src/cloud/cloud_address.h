// The addresses of the cloud and of the maker's hosts, formed in one place, and the route a
// connection to one of them takes.
//
//   CloudUrl("s1", "/api/x")      https://s1.<[Cloud] Domain>/api/x
//   CloudWssUrl("s1", "/wss")     wss://s1.<[Cloud] Domain>/wss
//   MakerUpdateUrl("/a")          https://update.<[Maker] Domain>/a
//
// A route sends the TCP connection to the address of [Cloud] ConnectTo (for a cloud host) or
// [Maker] ConnectTo (for a maker host that is not under the cloud domain), while the host name
// stays as formed for SNI, the Host header and the certificate check. Every transport (the HTTP
// clients, the WebSocket client, the self-update child's reachability check) asks ChooseRoute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

std::string CloudUrl(const std::string& server_code, std::string_view path);
std::string CloudWssUrl(const std::string& server_code, std::string_view path);
std::string MakerUpdateUrl(std::string_view path);

// True when `host` is `domain` or a name below it (ASCII case ignored).
bool IsCloudHost(std::string_view host, std::string_view domain);

// Where a connection goes instead of the address its host name resolves to.
struct ConnectRoute {
  std::string address;  // an IP address or a host name, IPv6 without its brackets
  uint16_t port = 0;    // 0: the port of the URL

  bool operator==(const ConnectRoute&) const = default;
};

// A ConnectTo value: "address:port", "[IPv6 address]:port" or "address" (the URL's port kept).
// Nullopt for an empty text, an empty address, an unclosed bracket, an unbracketed address
// with more than one ':' or a port that is not 1..65535 in decimal digits.
std::optional<ConnectRoute> ParseConnectAddress(std::string_view text);

// The route for a connection to `host`: [Cloud] ConnectTo for cloud hosts, [Maker] ConnectTo
// for the maker's, nullopt when none is set (or the value is malformed) or the host is
// neither's.
std::optional<ConnectRoute> ChooseRoute(std::string_view host);

// The same from given settings values (the settings snapshot, tests).
std::optional<ConnectRoute> ChooseRoute(std::string_view host, std::string_view cloud_domain,
                                        std::string_view cloud_connect_to,
                                        std::string_view maker_domain,
                                        std::string_view maker_connect_to);

// "address:port" with brackets around an IPv6 address, as libcurl's connect-to entries and
// log lines write it; the port is left out when it is 0.
std::string RouteText(const ConnectRoute& route);

}  // namespace corvane
