// The maker's update service on the stand-in: the host "update.<domain>" answers
//
//   GET /updatesystem/update.php?<query>     the update description (XML, with Content-MD5)
//   GET /updatesystem/files/<name>           the installer of that name
//
// and its test API, on any host of the stand-in:
//
//   POST /standin/maker   {"description"?: text, "installer_name"?: text, "installer"?: bytes
//                          as text, "cut_after"?: n (the installer's body stops after n bytes;
//                          -1 for never)}; answers the state below
//   GET  /standin/maker   {"queries": [the description requests' query texts, oldest first],
//                          "downloads": installer requests}
//
// Nothing is served until a test sets it: without a description update.php answers 404.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standin/core/https_server.h"

namespace corvane::standin {

class CMakerUpdateService {
 public:
  explicit CMakerUpdateService(std::string domain);
  CMakerUpdateService(const CMakerUpdateService&) = delete;
  CMakerUpdateService& operator=(const CMakerUpdateService&) = delete;

  // Registers the routes; the service must outlive the server's handling.
  void Register(CHttpsServer& server);

  void SetDescription(std::string xml);
  void SetInstaller(std::string name, std::string bytes);
  // The installer's body stops after this many bytes (nullopt: sent whole).
  void SetCutAfter(std::optional<size_t> bytes);

  std::vector<std::string> Queries() const;
  int Downloads() const;
  std::string Host() const { return "update." + domain_; }

 private:
  HttpResponse Description(const HttpRequest& request);
  HttpResponse Installer(const HttpRequest& request);
  HttpResponse TestApi(const HttpRequest& request);

  const std::string domain_;
  mutable std::mutex mu_;
  std::optional<std::string> description_;  // guarded by mu_
  std::string installer_name_;              // guarded by mu_
  std::string installer_;                   // guarded by mu_
  std::optional<size_t> cut_after_;         // guarded by mu_
  std::vector<std::string> queries_;        // guarded by mu_
  int downloads_ = 0;                       // guarded by mu_
};

}  // namespace corvane::standin
