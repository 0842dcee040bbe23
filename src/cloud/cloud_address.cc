/*
 * Builds the HTTPS and WSS URLs of cloud and maker hosts from the current settings, and decides
 * for each host name whether its connection goes to a ConnectTo address. The one-argument
 * ChooseRoute reads one settings snapshot and matches the host against the cloud domain, then the
 * maker domain. It parses the matching ConnectTo value with ParseConnectAddress, and RouteText
 * writes a route back in the syntax that function accepts.
 */
#include "cloud/cloud_address.h"

#include <memory>

#include "cloud/cloud_identity.h"
#include "cloud/cloud_settings.h"
#include "platform/ascii.h"

namespace corvane {

std::string CloudUrl(const std::string& server_code, std::string_view path) {
  std::string url = "https://" + CloudHost(server_code);
  url.append(path);
  return url;
}

std::string CloudWssUrl(const std::string& server_code, std::string_view path) {
  std::string url = "wss://" + CloudHost(server_code);
  url.append(path);
  return url;
}

std::string MakerUpdateUrl(std::string_view path) {
  std::string url = "https://" + MakerUpdateHost();
  url.append(path);
  return url;
}

bool IsCloudHost(std::string_view host, std::string_view domain) {
  if (domain.empty() || host.size() < domain.size()) return false;
  if (host.size() == domain.size()) return EqualsIgnoreAsciiCase(host, domain);
  // Index of the character just before the domain suffix: for "s1.vaz.corvane.net" (18) under
  // "vaz.corvane.net" (15) it is 2, a '.', so it matches; "xvaz.corvane.net" gives index 0, an
  // 'x', and is refused.
  const size_t dot = host.size() - domain.size() - 1;
  return host[dot] == '.' && EqualsIgnoreAsciiCase(host.substr(dot + 1), domain);
}

std::optional<ConnectRoute> ParseConnectAddress(std::string_view text) {
  ConnectRoute route;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:443" gives close 4, address "::1" and rest ":443"; "[]" leaves an empty address,
    // refused below.
    route.address = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    const size_t colon = text.find(':');
    // A second ':' means an unbracketed IPv6 address, which cannot be told apart from an address
    // with a port.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;  // an IPv6 address needs its brackets
    }
    route.address = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (route.address.empty()) return std::nullopt;
  if (rest.empty()) return route;
  const std::string_view digits = rest.substr(1);
  // At most five digits keep the sum below 100000, so the loop cannot overflow; a lone ':' leaves
  // no digits and is refused.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  route.port = static_cast<uint16_t>(port);
  return route;
}

std::optional<ConnectRoute> ChooseRoute(std::string_view host, std::string_view cloud_domain,
                                        std::string_view cloud_connect_to,
                                        std::string_view maker_domain,
                                        std::string_view maker_connect_to) {
  std::string_view address;
  // The cloud domain is tested first: with the default domains, cloud hosts also lie under the
  // maker domain, and an empty [Cloud] ConnectTo then gives no route rather than the maker's.
  if (IsCloudHost(host, cloud_domain)) {
    address = cloud_connect_to;
  } else if (IsCloudHost(host, maker_domain)) {
    address = maker_connect_to;
  }
  if (address.empty()) return std::nullopt;
  return ParseConnectAddress(address);
}

std::optional<ConnectRoute> ChooseRoute(std::string_view host) {
  const std::shared_ptr<const CloudSettings> s = CurrentCloudSettings();
  return ChooseRoute(host, s->cloud_domain, s->cloud_connect_to, s->maker_domain,
                     s->maker_connect_to);
}

std::string RouteText(const ConnectRoute& route) {
  // Any ':' marks an IPv6 address, which is bracketed so the port separator stays unambiguous.
  std::string text =
      route.address.find(':') != std::string::npos ? "[" + route.address + "]" : route.address;
  if (route.port != 0) text += ":" + std::to_string(route.port);
  return text;
}

}  // namespace corvane
