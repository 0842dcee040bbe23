// Cloud addressing and the café's identity at the cloud.
//
// Every cloud host is "<server code>.<[Cloud] Domain>". The server starts from the bootstrap
// codes "cp" (and its backup "cp2"), asks there for the café's own code, and the cloud's
// configuration document then hands out the identity the WebSocket login and the client API
// echo: server code, café id ("ovela_id"), t and sid.
//
// Server codes come from the network and become the first label of a host name, so only a DNS
// label ([A-Za-z0-9-]{1,63}) is ever adopted; anything else keeps the code that was there.
#pragma once

#include <mutex>
#include <string>

namespace pugi {
class xml_node;
}

namespace corvane {

inline constexpr char kBootstrapServerCode[] = "cp";
inline constexpr char kBackupServerCode[] = "cp2";
inline constexpr char kIncompleteConfigText[] = "Incomplete game config XML data, code: 3";

// code + "." + the cloud domain.
std::string CloudHost(const std::string& server_code);

// True for a DNS label: 1 to 63 ASCII letters, digits and '-'.
bool IsServerCode(const std::string& code);

// The café's server code from the bootstrap hosts, or empty text. Asks "cp", and "cp2" when cp
// answers nothing; a refused account (or a failed secure channel) is logged and ends the
// lookup at once. The account name is URL-encoded into
// the query. The no-argument form reads the account name from ZizaViraze.ini.
std::string LookupServerCode();
std::string LookupServerCode(const std::string& account_name);

// The server code of a lookup answer: the text of gamecenter-configure/license_server_code,
// empty when the answer is not XML, lacks the element or names something that is not a code.
std::string ServerCodeFromAnswer(const std::string& answer);

struct CloudIdentity {
  std::string server_code;
  int ovela_id = 0;  // the café id
  int t = 0;
  std::string sid;

  bool IsComplete() const {
    return ovela_id != 0 && !server_code.empty() && t != 0 && !sid.empty();
  }
  bool operator==(const CloudIdentity&) const = default;
};

// Reads the identity out of the configuration document's gamecenter-configure element into
// `identity`: a present license_server_code replaces the code (when it is a valid code), the
// café id, t and sid are always replaced (missing gives 0 or empty). Returns 1 when the document
// carried all four (a valid code, a café id and t other than 0, a sid); otherwise writes
// "Incomplete game config XML data, code: 3" and returns 0. The values read stay, and a code
// the document lacks leaves the one held before, which other threads keep using.
int ApplyConfigIdentity(const pugi::xml_node& gamecenter_configure, CloudIdentity& identity);

// The identity shared by the server's threads: the main loop, the WebSocket monitor and the
// remote commands write it, every thread that builds a cloud URL reads it. Readers get copies.
class CCloudIdentity {
 public:
  CloudIdentity Get() const;
  std::string ServerCode() const;
  void Set(const CloudIdentity& identity);
  // Adopts `code` when it is a valid server code; returns false (and keeps the old one)
  // otherwise.
  bool SetServerCode(const std::string& code);
  // ApplyConfigIdentity on the shared value under the lock.
  int ApplyConfig(const pugi::xml_node& gamecenter_configure);

 private:
  mutable std::mutex mu_;
  CloudIdentity identity_;  // guarded by mu_
};

}  // namespace corvane
