// A vaz-standin process for the menu tests (one per test program), and per test a program
// folder whose ZizaViraze.ini sends the cloud hosts to it, a catalogue with the "Lumora"
// package on drive E, the café's identity and the builder under test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_identity.h"
#include "cloud/cloud_settings.h"
#include "cloud/http_client.h"
#include "host/log.h"
#include "host/settings.h"
#include "menu/menu_script.h"
#include "menu/script_values.h"
#include "platform/host_path.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "store/cpp_sqlite3.h"
#include "store/package_database.h"
#include "support/package_rows.h"
#include "support/standin_process.h"
#include "support/temp_dir.h"

namespace corvane::testing {

inline std::string BinDir() {
  const char* dir = std::getenv("CORVANE_BIN_DIR");
  if (dir != nullptr) return dir;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin")
      .string();
}

// vaz-standin --data <temp> --port 0 --domain vaz.test (the shared stand-in process), with the
// sample café the menu is built for.
class MenuStandin {
 public:
  MenuStandin() {
    std::string error;
    started_ =
        process_.Start(BinDir() + "/vaz-standin", data_.path(), {"--domain", "vaz.test"}, &error);
  }

  bool ok() const { return started_; }
  int port() const { return process_.port(); }
  std::string ca() const { return process_.ca(); }
  // The sample café the menu is built for.
  CloudIdentity Cafe() const {
    const Json::Value& c = process_.describe()["cafes"][0];
    return {c["server_code"].asString(), c["ovela_id"].asInt(), c["t"].asInt(),
            c["sid"].asString()};
  }

 private:
  TempDir data_;  // declared first: the process ends before its data goes
  StandinProcess process_;
  bool started_ = false;
};

// Activity lines in the order they were logged, without time and line end.
class ActivityRecorder : public IActivitySink {
 public:
  void OnActivityLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string message = line.size() > 9 ? line.substr(9) : line;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
    lines_.push_back(message);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The managers' side of GameFix as the builder sees it.
class RecordingRunner : public IMenuSessionRunner {
 public:
  void RunInSession(const std::string& command_line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(command_line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline constexpr char kMenuRoot[] = "E:\\Menu\\Lumora";

class MenuTestEnv {
 public:
  explicit MenuTestEnv(const MenuStandin& standin) : standin_(standin) {
    SetProgramFolderForTesting(dir_.path());
    const auto ini = ZizaVirazeIniPath();
    WritePrivateProfileString(kSectionCloud, kKeyCloudDomain, "vaz.test", ini);
    WritePrivateProfileString(kSectionCloud, kKeyCloudCaFile, standin.ca(), ini);
    WritePrivateProfileString(kSectionCloud, kKeyCloudConnectTo,
                              "127.0.0.1:" + std::to_string(standin.port()), ini);
    std::filesystem::create_directories(dir_ / "drive_e");
    WritePrivateProfileString(kSectionDriveMap, "E", (dir_ / "drive_e").string(), ini);
    identity_.Set(standin.Cafe());
    std::filesystem::create_directories(dir_ / "Data");
    packages_.OpenFile(dir_ / "Data" / "PackageCloud.db", settings_, 0);
    builder_ = std::make_unique<CMenuScriptBuilder>(packages_, identity_, settings_, &runner_);
    builder_->SetServerNameForTesting("CAFE-SRV");
    SetActivitySink(&activity_);
    // The stand-in's menu back to its sample, with a known stamp.
    Menu(R"({"reset": true, "stamp": 1700000001})");
  }
  ~MenuTestEnv() { SetActivitySink(nullptr); }

  // A catalogue row; the menu package by default.
  void AddPackage(int id, const std::string& name, int local_version,
                  const std::string& local_path = kMenuRoot) {
    PackageRow(id, name)
        .LocalVersion(local_version)
        .LocalPath(local_path)
        .InsertInto(packages_.Db());
  }

  // POST /standin/menu; the stand-in's menu state after it.
  Json::Value Menu(const std::string& body) {
    return ParseObject(HttpPostJson(ApiUrl("/standin/menu"), body).body);
  }
  Json::Value MenuState() { return ParseObject(HttpGetText(ApiUrl("/standin/menu")).body); }
  int64_t PictureRequests() { return MenuState()["picture_requests"].asInt64(); }

  std::filesystem::path Root() const { return dir_ / "drive_e" / "Menu" / "Lumora"; }
  std::filesystem::path Script() const { return Root() / "html" / "js" / "ovela.js"; }
  std::filesystem::path Poster(const std::string& name) const {
    return Root() / "html" / "posters" / name;
  }
  std::filesystem::path Icon(const std::string& name) const {
    return Root() / "html" / "icons" / name;
  }
  const TempDir& dir() const { return dir_; }

  CMenuScriptBuilder& builder() { return *builder_; }
  CCloudIdentity& identity() { return identity_; }
  CPackageDatabase& packages() { return packages_; }
  CAccountSettings& settings() { return settings_; }
  RecordingRunner& runner() { return runner_; }
  // Activity lines since the last call.
  std::vector<std::string> Activity() { return activity_.Take(); }

  static Json::Value ParseObject(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::Value value;
    std::istringstream in(text);
    Json::parseFromStream(builder, in, &value, &errors);
    return value;
  }

 private:
  std::string ApiUrl(const std::string& path) const {
    return "https://" + standin_.Cafe().server_code + ".vaz.test" + path;
  }

  const MenuStandin& standin_;
  TempDir dir_;
  CAccountSettings settings_;
  CCloudIdentity identity_;
  CPackageDatabase packages_;
  std::unique_ptr<CMenuScriptBuilder> builder_;
  ActivityRecorder activity_;
  RecordingRunner runner_;
};

}  // namespace corvane::testing
