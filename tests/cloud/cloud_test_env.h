// A program folder in a temporary directory whose ZizaViraze.ini sends every cloud host
// ("<code>.vaz.test") to a local HTTPS server with a test CA, and helpers to look at what the
// server received and what the program logged.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/cloud_settings.h"
#include "host/settings.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "standin/core/certificates.h"
#include "standin/core/https_server.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane::testing {

inline constexpr char kTestDomain[] = "vaz.test";

// Requests as the server saw them, for checks after the call.
class RequestLog {
 public:
  void Add(const standin::HttpRequest& request) {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  std::vector<standin::HttpRequest> All() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  standin::HttpRequest Last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? standin::HttpRequest{} : requests_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<standin::HttpRequest> requests_;
};

class CloudTestEnv {
 public:
  CloudTestEnv() {
    SetProgramFolderForTesting(dir_.path());
    std::string error;
    auto certs = standin::EnsureCertificates(dir_ / "certs", kTestDomain, &error);
    if (!certs) throw std::runtime_error("certificates: " + error);
    certs_ = *certs;
    server_ = std::make_unique<standin::CHttpsServer>(standin::HttpsServerOptions::Tls(certs_));
    WriteCloudSetting(kKeyCloudDomain, kTestDomain);
    WriteCloudSetting(kKeyCloudCaFile, certs_.ca_cert.string());
  }
  ~CloudTestEnv() { server_->Stop(); }

  // Starts the server and points [Cloud] ConnectTo at it. Routes may be added before or after.
  void Start() {
    std::string error;
    if (!server_->Start(&error)) throw std::runtime_error("server: " + error);
    WriteCloudSetting(kKeyCloudConnectTo, "127.0.0.1:" + std::to_string(server_->port()));
  }

  static void WriteCloudSetting(const char* key, const std::string& value) {
    WritePrivateProfileString(kSectionCloud, key, value, ZizaVirazeIniPath());
  }

  standin::CHttpsServer& server() { return *server_; }
  const standin::CertificatePaths& certs() const { return certs_; }
  const TempDir& dir() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

  // "https://<code>.vaz.test<path>": the name the certificate carries, reached via ConnectTo.
  static std::string Url(const std::string& path, const std::string& code = "cp") {
    return "https://" + code + "." + kTestDomain + path;
  }

  // Every log line the program wrote so far.
  std::string LogText() const { return ReadLogFiles(dir_.path()); }

 private:
  TempDir dir_;
  standin::CertificatePaths certs_;
  std::unique_ptr<standin::CHttpsServer> server_;
};

}  // namespace corvane::testing
