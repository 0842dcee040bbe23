// Throughput of the torrent upload's request: GenericHTTPClient posting the four fields of the
// upload form (SizeK, Sha1Hash, Submit, BtFile) as multipart over loopback HTTPS, beside `curl`
// posting the very same body bytes (written out once by the same multipart writer) with the
// same headers to the same server, trusting the same certificates (system store + test CA).
//
// The server compares every body it receives with the expected bytes and answers the cloud's
// success document only when they are equal; each side's iteration counts only when the status
// is 200 and the answer names the package, so both did the same, complete work. Counters:
// MBps, curl_MBps and ratio_vs_curl = curl's time / ours (aim: at least 0.9).
//
//   upload_bench [--benchmark_filter=...] [--size_mib=N]   (BtFile size, default 64 MiB)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_settings.h"
#include "cloud/generic_http_client.h"
#include "distribution/upload_worker.h"
#include "host/settings.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "standin/core/certificates.h"
#include "standin/core/https_server.h"

namespace corvane {
namespace {

constexpr char kDomain[] = "vaz.test";
constexpr char kAnswer[] =
    "<Idc><result>Ok</result><Packages><Package ID=\"20001\"/></Packages></Idc>";
size_t g_size_mib = 64;

class Fixture {
 public:
  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }

  std::string Url() const {
    return "https://s1." + std::string(kDomain) + "/api/gamelist.php?type=upload-bt&id=7";
  }
  uint64_t body_size() const { return expected_body_.size(); }
  const std::vector<FormField>& fields() const { return fields_; }
  uint64_t matched() const { return matched_.load(); }

  // The upload as UploadToCloud sends it; true when the server took the exact body.
  bool OurUpload() {
    GenericHTTPClient client(0);
    client.AddFormField("SizeK", 65536u);
    client.AddFormField("Sha1Hash", std::string(40, 'a'));
    client.AddFormField("Submit", "Submit");
    client.AddFormField("BtFile", file_.string(), true);
    return client.Send(nullptr, Url(), "cafe1", "secret", kHttpRequestPostMultipart,
                       kUploadUserAgent) == 1 &&
           client.StatusCode() == 200 && client.ResponseBody() == kAnswer;
  }

  // Seconds for one curl POST of the same body; negative when curl fails or the answer is not
  // the success document.
  double CurlSeconds() {
    const std::string out = (folder_ / "curl.out").string();
    const std::string connect_to =
        "s1." + std::string(kDomain) + ":443:127.0.0.1:" + std::to_string(server_->port());
    const std::string content_type =
        std::string("Content-Type: multipart/form-data; boundary=") + kMultipartBoundary;
    const std::string data = "@" + body_file_.string();
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      execlp("curl", "curl", "-s", "-f", "-o", out.c_str(), "--cacert", ca_bundle_.c_str(),
             "--connect-to", connect_to.c_str(), "-u", "cafe1:secret", "-A", kUploadUserAgent, "-H",
             content_type.c_str(), "-H", "Expect:", "--data-binary", data.c_str(), Url().c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return -1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream in(out, std::ios::binary);
    std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return answer == kAnswer ? seconds : -1;
  }

 private:
  Fixture() {
    char pattern[] = "/tmp/corvane-bench-XXXXXX";
    folder_ = mkdtemp(pattern);
    SetProgramFolderForTesting(folder_);
    std::string error;
    certs_ = *standin::EnsureCertificates(folder_ / "certs", kDomain, &error);

    file_ = folder_ / "QxPkg.torrent";
    {
      std::string bytes(g_size_mib * 1024 * 1024, '\0');
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 12));
      std::ofstream(file_, std::ios::binary).write(bytes.data(), bytes.size());
    }
    // The expected body, by the same writer the client streams from.
    GenericHTTPClient layout(0);
    layout.AddFormField("SizeK", 65536u);
    layout.AddFormField("Sha1Hash", std::string(40, 'a'));
    layout.AddFormField("Submit", "Submit");
    layout.AddFormField("BtFile", file_.string(), true);
    fields_ = layout.form_fields();
    CMultipartBody body(fields_);
    expected_body_.resize(body.Count());
    size_t at = 0;
    int read_error = 0;
    for (long n;
         (n = body.Read(expected_body_.data() + at, expected_body_.size() - at, read_error)) > 0;) {
      at += static_cast<size_t>(n);
    }
    if (at != expected_body_.size()) {
      fprintf(stderr, "multipart body: %zu of %zu bytes\n", at, expected_body_.size());
      exit(1);
    }
    // Our client trusts the system store plus the test CA; curl gets the same certificates
    // in one bundle, so both verify against the same store.
    ca_bundle_ = folder_ / "bundle.pem";
    {
      std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
      std::ifstream test_ca(certs_.ca_cert, std::ios::binary);
      std::ofstream bundle(ca_bundle_, std::ios::binary);
      bundle << system.rdbuf() << "\n" << test_ca.rdbuf();
    }
    body_file_ = folder_ / "body.bin";
    std::ofstream(body_file_, std::ios::binary).write(expected_body_.data(), expected_body_.size());

    auto options = standin::HttpsServerOptions::Tls(certs_);
    options.max_body_size = expected_body_.size() + 1024;
    server_ = std::make_unique<standin::CHttpsServer>(options);
    server_->Handle("POST", "/api/gamelist.php", [this](const standin::HttpRequest& r) {
      if (r.body != expected_body_ || r.Header("User-Agent") != kUploadUserAgent) {
        return standin::HttpResponse::Xml(200, "<Idc><result>body differs</result></Idc>");
      }
      matched_.fetch_add(1);
      return standin::HttpResponse::Xml(200, kAnswer);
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
  std::filesystem::path file_;
  std::filesystem::path body_file_;
  std::filesystem::path ca_bundle_;
  standin::CertificatePaths certs_;
  std::vector<FormField> fields_;
  std::string expected_body_;
  std::atomic<uint64_t> matched_{0};
  std::unique_ptr<standin::CHttpsServer> server_;
};

void BM_Upload(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const uint64_t matched_before = f.matched();
  double seconds = 0;
  double curl_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = f.OurUpload();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) state.SkipWithError("upload failed");
    // curl right after, outside the timed part, so both see the same load on the machine.
    state.PauseTiming();
    const double s = f.CurlSeconds();
    if (s < 0) state.SkipWithError("curl failed");
    curl_seconds += s;
    state.ResumeTiming();
  }
  // Every request of both sides delivered the exact body.
  if (f.matched() - matched_before != 2 * static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("the server did not receive every body intact");
  }
  const double bytes = static_cast<double>(state.iterations() * f.body_size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MBps"] = seconds > 0 ? bytes / seconds / 1e6 : 0;
  state.counters["curl_MBps"] = curl_seconds > 0 ? bytes / curl_seconds / 1e6 : 0;
  state.counters["ratio_vs_curl"] = seconds > 0 ? curl_seconds / seconds : 0;
}

BENCHMARK(BM_Upload)
    ->Name("UploadMultipart")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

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
