// Download throughput of HttpDownloadFile and InetDownloadFile over loopback HTTPS, beside
// `curl -o` of the same URL (same server, same CA, same connect-to address, same file).
//
// Each iteration is one round: one download with the function under test and one with the curl
// command, in turns (odd rounds start with curl), so both see the same load on a shared machine.
// Both sides are timed whole: our call from the request to the renamed target, curl from fork
// to exit. After each round, untimed, both files are compared byte for byte with the served
// body and removed, so every round starts without a target on either side. Counters (medians
// of the rounds): MBps, curl_MBps, ratio_vs_curl = curl's time / ours (aim: at least 0.95) and
// cpu_ratio_vs_curl = the CPU time of the curl process / that of our calling thread.
//
//   cloud_download_bench [--benchmark_filter=...] [--size_mib=N] [--rounds=N]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
int g_rounds = 5;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// CPU time of the calling thread (libcurl's easy interface works on the caller's thread).
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One server and one program folder for the whole run.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }

  std::string Url() const { return "https://cp." + std::string(kDomain) + "/big.bin"; }
  std::filesystem::path Target() const { return folder_ / "target.bin"; }
  std::filesystem::path CurlTarget() const { return folder_ / "curl.bin"; }
  uint64_t size() const { return body_.size(); }

  // True when `file` holds exactly the served body. Removes the file either way.
  bool TakeIdentical(const std::filesystem::path& file) const {
    bool same = false;
    {
      std::ifstream in(file, std::ios::binary);
      std::vector<char> chunk(1 << 20);
      uint64_t offset = 0;
      same = static_cast<bool>(in);
      while (same && in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto n = static_cast<size_t>(in.gcount());
        same = offset + n <= body_.size() && memcmp(chunk.data(), body_.data() + offset, n) == 0;
        offset += n;
      }
      same = same && offset == body_.size();
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return same;
  }

  // Seconds for one `curl -o` of the URL; negative when curl is missing or fails. `cpu_seconds`:
  // the CPU time (user + system) the curl process used.
  double CurlSeconds(double& cpu_seconds) {
    const std::string out = CurlTarget().string();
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
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return -1;
    }
    cpu_seconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

template <HttpResult (*Download)(const std::string&, const std::filesystem::path&, IProgressBar*,
                                 const std::string&, const std::string&, const RunFlag*)>
void BM_Download(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  std::vector<double> ours_seconds, curl_seconds, ratios, cpu_ratios;
  for (auto _ : state) {
    const bool curl_first = ours_seconds.size() % 2 == 1;
    double curl_cpu = 0;
    double curl = curl_first ? f.CurlSeconds(curl_cpu) : 0;
    const double cpu_start = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = Download(f.Url(), f.Target(), nullptr, "acc", "pw", nullptr);
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double ours_cpu = ThreadCpuSeconds() - cpu_start;
    if (!curl_first) curl = f.CurlSeconds(curl_cpu);
    if (!result.ok || result.bytes != f.size() || !f.TakeIdentical(f.Target())) {
      state.SkipWithError("download failed");
    }
    if (curl < 0 || !f.TakeIdentical(f.CurlTarget())) state.SkipWithError("curl failed");
    ours_seconds.push_back(ours);
    curl_seconds.push_back(curl);
    ratios.push_back(ours > 0 ? curl / ours : 0);
    cpu_ratios.push_back(ours_cpu > 0 ? curl_cpu / ours_cpu : 0);
    state.SetIterationTime(ours);  // the Time column: our download alone
  }
  const double bytes = static_cast<double>(f.size());
  const double ours = Median(ours_seconds);
  const double curl = Median(curl_seconds);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
  state.counters["MBps"] = ours > 0 ? bytes / ours / 1e6 : 0;
  state.counters["curl_MBps"] = curl > 0 ? bytes / curl / 1e6 : 0;
  state.counters["ratio_vs_curl"] = Median(ratios);
  // The client's own CPU time, curl's process against our calling thread: on a machine whose
  // cores are shared, wall time mostly shows the scheduler, this shows the work.
  state.counters["cpu_ratio_vs_curl"] = Median(cpu_ratios);
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--size_mib=", 11) == 0) corvane::g_size_mib = std::stoul(argv[i] + 11);
    if (strncmp(argv[i], "--rounds=", 9) == 0) corvane::g_rounds = std::stoi(argv[i] + 9);
  }
  using corvane::BM_Download;
  benchmark::RegisterBenchmark("HttpDownloadFile", BM_Download<corvane::HttpDownloadFile>)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(corvane::g_rounds);
  benchmark::RegisterBenchmark("InetDownloadFile", BM_Download<corvane::InetDownloadFile>)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(corvane::g_rounds);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
