// The picture pass of BuildMenuScript for a menu of 1 000 games (2 000 pictures of 20 KiB:
// a poster and an icon each) from the stand-in over loopback HTTPS, beside one `curl` process
// fetching the same 2 000 URLs over one kept-alive connection (same server, CA and connect-to
// address).
//
//   BM_FirstRun      an empty menu folder, a forced run: the script and every picture. Each
//                    iteration also runs curl right after (same load on a shared machine).
//                    Counters: pictures, curl_s, ratio_vs_curl = our time / curl's (aim: at most
//                    1.5).
//   BM_UnchangedRun  an unforced run over a complete folder: the script answers "not modified"
//                    and every picture is a file-existence check.
//
// Both sides must have done the same work: 2 000 files of 20 KiB each, the same names' bytes
// equal; otherwise the benchmark stops with an error.
//
//   menu_picture_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cloud/cloud_identity.h"
#include "cloud/cloud_settings.h"
#include "cloud/http_client.h"
#include "host/settings.h"
#include "menu/menu_script.h"
#include "platform/host_path.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "standin/standin.h"
#include "store/cpp_sqlite3.h"
#include "store/package_database.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr char kDomain[] = "vaz.test";
constexpr int kGames = 1000;
constexpr int kPictureBytes = 20 * 1024;

// One stand-in, program folder and builder for the whole run.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }

  bool ok() const { return ok_; }
  CMenuScriptBuilder& builder() { return *builder_; }
  fs::path Html() const { return folder_ / "drive_e" / "Lumora" / "html"; }

  // Seconds for one curl process fetching every picture URL into curl/; negative on failure.
  double CurlSeconds() {
    fs::remove_all(folder_ / "curl");
    fs::create_directories(folder_ / "curl");
    const CloudIdentity id = identity_.Get();
    const std::string host = id.server_code + "." + kDomain;
    const fs::path config = folder_ / "curl.cfg";
    {
      std::ofstream out(config);
      for (int game = 1; game <= kGames; ++game) {
        for (const char* type : {"poster", "icon"}) {
          out << "url = \"https://" << host << "/api/clientapi.php?type=" << type << "&id=" << game
              << "&ovela_id=" << id.ovela_id << "&pc_name=corvaneserver&t=" << id.t
              << "&sid=" << id.sid << "\"\n"
              << "output = \"" << (folder_ / "curl").string() << "/" << type << "-" << game
              << "\"\n";
        }
      }
    }
    const std::string connect_to = host + ":443:127.0.0.1:" + std::to_string(standin_->port());
    const std::string ca = standin_->certificates().ca_cert.string();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("curl", "curl", "-s", "-f", "--cacert", ca.c_str(), "--connect-to", connect_to.c_str(),
             "-K", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
  }

  // Empty when both sides hold the same 2 000 pictures of the right size; else what differs.
  std::string CompareWithCurl() {
    for (int game = 1; game <= kGames; ++game) {
      const std::string n = std::to_string(game);
      const fs::path ours[] = {Html() / "posters" / (n + ".jpg"), Html() / "icons" / (n + ".png")};
      const fs::path theirs[] = {folder_ / "curl" / ("poster-" + n),
                                 folder_ / "curl" / ("icon-" + n)};
      for (int i = 0; i < 2; ++i) {
        std::error_code ec;
        if (fs::file_size(ours[i], ec) != static_cast<uintmax_t>(kPictureBytes)) {
          return "size of " + ours[i].string();
        }
        if (Read(ours[i]) != Read(theirs[i])) return "bytes of " + ours[i].string();
      }
    }
    return {};
  }

  // Files below html/posters and html/icons.
  int PictureCount() const {
    int n = 0;
    for (const char* sub : {"posters", "icons"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(Html() / sub, ec))
        n += entry.is_regular_file();
    }
    return n;
  }

 private:
  Fixture() {
    folder_ = fs::temp_directory_path() / ("menu_bench." + std::to_string(getpid()));
    fs::create_directories(folder_ / "drive_e");
    SetProgramFolderForTesting(folder_);
    standin::StandinOptions options;
    options.data = folder_ / "standin";
    options.port = 0;
    options.domain = kDomain;
    standin_ = std::make_unique<standin::CStandin>(options);
    std::string error;
    if (!standin_->Start(&error)) {
      std::fprintf(stderr, "stand-in: %s\n", error.c_str());
      return;
    }
    const Json::Value cafe = standin_->Describe()["cafes"][0];
    identity_.Set({cafe["server_code"].asString(), cafe["ovela_id"].asInt(), cafe["t"].asInt(),
                   cafe["sid"].asString()});
    const fs::path ini = ZizaVirazeIniPath();
    WritePrivateProfileString(kSectionCloud, kKeyCloudDomain, kDomain, ini);
    WritePrivateProfileString(kSectionCloud, kKeyCloudCaFile,
                              standin_->certificates().ca_cert.string(), ini);
    WritePrivateProfileString(kSectionCloud, kKeyCloudConnectTo,
                              "127.0.0.1:" + std::to_string(standin_->port()), ini);
    WritePrivateProfileString(kSectionDriveMap, "E", (folder_ / "drive_e").string(), ini);

    // A menu of 1 000 games and nothing else with pictures.
    Json::Value games(Json::arrayValue);
    for (int game = 1; game <= kGames; ++game) {
      Json::Value g;
      g["pkg_id"] = game;
      g["pkg_update_time"] = 1700000000 + game;
      games.append(g);
    }
    Json::Value body;
    body["picture_bytes"] = kPictureBytes;
    body["set"]["theGames"] = games;
    for (const char* name : {"theSettings", "theMemberGroup", "theCafeNews", "theProductGroupList",
                             "theProductList"}) {
      body["set"][name] = Json::Value();
    }
    Json::StreamWriterBuilder writer;
    const std::string host = "https://" + cafe["server_code"].asString() + "." + kDomain;
    if (HttpPostJson(host + "/standin/menu", Json::writeString(writer, body)).body.empty()) {
      std::fprintf(stderr, "stand-in: menu not set\n");
      return;
    }

    fs::create_directories(folder_ / "Data");
    packages_.OpenFile(folder_ / "Data" / kPackageDbFile, settings_, 0);
    packages_.Db().Execute(
        "INSERT INTO table_package (pkg_id, pkg_name, pkg_local_version, pkg_local_path) "
        "VALUES (50001, 'Lumora', 1, 'E:\\Lumora')");
    builder_ = std::make_unique<CMenuScriptBuilder>(packages_, identity_, settings_);
    ok_ = true;
  }
  ~Fixture() {
    builder_.reset();
    packages_.Close();
    if (standin_) standin_->Stop();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  static std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder_;
  std::unique_ptr<standin::CStandin> standin_;
  CAccountSettings settings_;
  CCloudIdentity identity_;
  CPackageDatabase packages_;
  std::unique_ptr<CMenuScriptBuilder> builder_;
  bool ok_ = false;
};

void BM_FirstRun(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  if (!f.ok()) return state.SkipWithError("no stand-in");
  double ours_total = 0;
  double curl_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.Html());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const int result = f.builder().BuildMenuScript(true);
    ours_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    const double curl = f.CurlSeconds();
    if (result != 1 || f.PictureCount() != 2 * kGames) {
      return state.SkipWithError("the run did not fetch every picture");
    }
    if (curl < 0) return state.SkipWithError("curl failed");
    if (const std::string diff = f.CompareWithCurl(); !diff.empty()) {
      return state.SkipWithError(("ours and curl's differ: " + diff).c_str());
    }
    curl_total += curl;
    state.ResumeTiming();
  }
  state.counters["pictures"] = 2 * kGames;
  state.counters["curl_s"] = curl_total / static_cast<double>(state.iterations());
  state.counters["ratio_vs_curl"] = ours_total / curl_total;
}
BENCHMARK(BM_FirstRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UnchangedRun(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  if (!f.ok()) return state.SkipWithError("no stand-in");
  if (f.builder().BuildMenuScript(true) != 1 || f.PictureCount() != 2 * kGames) {
    return state.SkipWithError("the first run did not fetch every picture");
  }
  for (auto _ : state) {
    if (f.builder().BuildMenuScript(false) != 1) return state.SkipWithError("run failed");
  }
  state.counters["pictures_checked"] = 2 * kGames;
}
BENCHMARK(BM_UnchangedRun)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
