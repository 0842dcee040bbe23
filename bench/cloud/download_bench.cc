// Download throughput of HttpDownloadFile and InetDownloadFile for a 256 MiB file over loopback
// HTTPS, beside `curl -o` of the same URL (same server, same CA, same connect-to address).
//
// Each iteration downloads once with the function under test (timed) and once with the curl
// command (right after, so both see the same load on a shared machine). Counters: MBps,
// curl_MBps and ratio_vs_curl = curl's time / ours (aim: at least 0.9). Both write into the same
// temporary folder; ours then renames its file into place.
//
//   cloud_download_bench [--benchmark_filter=...] [--size_mib=N]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "cloud/cloud_settings.h"
#include "cloud/http_client.h"
#include "host/settings.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "standin/core/certificates.h"
#include "standin/core/https_server.h"

namespace corvane {
namespace {

constexpr char kDomain[] = "vaz.test";
size_t g_size_mib = 256;

// One server and one program folder for the whole run.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }

  std::string Url() const { return "https://cp." + std::string(kDomain) + "/big.bin"; }
  std::filesystem::path Target() const { return folder_ / "target.bin"; }
  uint64_t size() const { return body_.size(); }

  // Seconds for one `curl -o` of the URL; negative when curl is missing or fails.
  double CurlSeconds() {
    const std::string out = (folder_ / "curl.bin").string();
    const std::string connect_to =
        "cp." + std::string(kDomain) + ":443:127.0.0.1:" + std::to_string(server_->port());
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      execlp("curl", "curl", "-s", "-f", "-o", out.c_str(), "--cacert", certs_.ca_cert.c_str(),
             "--connect-to", connect_to.c_str(), Url().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return -1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    if (std::filesystem::file_size(out, ec) != body_.size()) return -1;
    std::filesystem::remove(out, ec);
    return seconds;
  }

 private:
  Fixture() {
    char pattern[] = "/tmp/corvane-bench-XXXXXX";
    folder_ = mkdtemp(pattern);
    SetProgramFolderForTesting(folder_);
    std::string error;
    certs_ = *standin::EnsureCertificates(folder_ / "certs", kDomain, &error);
    body_.resize(g_size_mib * 1024 * 1024);
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i * 131 + (i >> 12));
    server_ = std::make_unique<standin::CHttpsServer>(standin::HttpsServerOptions::Tls(certs_));
    server_->Handle("GET", "/big.bin", [this](const standin::HttpRequest&) {
      return standin::HttpResponse::Text(200, body_, "application/octet-stream");
    });
    if (!server_->Start(&error)) {
      fprintf(stderr, "server: %s\n", error.c_str());
      exit(1);
    }
    const auto ini = ZizaVirazeIniPath();
    WritePrivateProfileString(kSectionCloud, kKeyCloudDomain, kDomain, ini);
    WritePrivateProfileString(kSectionCloud, kKeyCloudCaFile, certs_.ca_cert.string(), ini);
    WritePrivateProfileString(kSectionCloud, kKeyCloudConnectTo,
                              "127.0.0.1:" + std::to_string(server_->port()), ini);
  }
  ~Fixture() {
    server_->Stop();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::filesystem::path folder_;
  standin::CertificatePaths certs_;
  std::string body_;
  std::unique_ptr<standin::CHttpsServer> server_;
};

template <uint64_t (*Download)(const std::string&, const std::filesystem::path&, IProgressBar*,
                               const std::string&, const std::string&, const RunFlag*)>
void BM_Download(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  double seconds = 0;
  double curl_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t n = Download(f.Url(), f.Target(), nullptr, "acc", "pw", nullptr);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (n != f.size()) state.SkipWithError("download failed");
    // curl right after, outside the timed part, so both see the same load on the machine.
    state.PauseTiming();
    const double s = f.CurlSeconds();
    if (s < 0) state.SkipWithError("curl failed");
    curl_seconds += s;
    state.ResumeTiming();
  }
  const double bytes = static_cast<double>(state.iterations() * f.size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MBps"] = seconds > 0 ? bytes / seconds / 1e6 : 0;
  state.counters["curl_MBps"] = curl_seconds > 0 ? bytes / curl_seconds / 1e6 : 0;
  state.counters["ratio_vs_curl"] = seconds > 0 ? curl_seconds / seconds : 0;
}

BENCHMARK_TEMPLATE(BM_Download, HttpDownloadFile)
    ->Name("HttpDownloadFile")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_TEMPLATE(BM_Download, InetDownloadFile)
    ->Name("InetDownloadFile")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--size_mib=", 11) == 0) corvane::g_size_mib = std::stoul(argv[i] + 11);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
