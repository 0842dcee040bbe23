/*
 * HTTPS connections made by HttpGetText and InetDownloadFile are checked against the CA file named
 * in the cloud settings. The file is rewritten or removed between steps to show that each new
 * connection reads its current content.
 */
#include "cloud/trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cloud/cloud_settings.h"
#include "cloud/curl_transfer.h"
#include "cloud/http_client.h"
#include "cloud_test_env.h"

namespace corvane {
namespace {

using standin::HttpRequest;
using standin::HttpResponse;
using testing::CloudTestEnv;
using testing::ReadFile;
using testing::WriteFile;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The next search starts one past the last hit, so overlapping matches are counted.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The connections share one store per CA file, yet every change of the file counts from the
// next connection on: a rewrite in place (same path, maybe the same size and times), a removal.
TEST(TrustStoreTest, FollowsTheCaFileFromConnectionToConnection) {
  CloudTestEnv env;
  env.server().Handle("GET", "/x",
                      [](const HttpRequest&) { return HttpResponse::Text(200, "hi"); });
  env.Start();
  std::string error;
  // A second CA, which did not sign the server's certificate.
  auto other = standin::EnsureCertificates(env / "other-ca", testing::kTestDomain, &error);
  ASSERT_TRUE(other) << error;
  const std::string server_ca = ReadFile(env.certs().ca_cert);
  const std::string other_ca = ReadFile(other->ca_cert);
  const std::filesystem::path ca_file = env / "trusted.pem";
  CloudTestEnv::WriteCloudSetting(kKeyCloudCaFile, ca_file.string());
  const std::string unreadable = "Cannot read the CA file " + ca_file.string();

  struct Step {
    const char* name;
    std::optional<std::string> content;  // nullopt: the file is removed
    bool trusted;
  };
  const Step steps[] = {
      {"the server's CA", server_ca, true},
      {"the same again", server_ca, true},
      {"another CA, same path", other_ca, false},
      {"the server's CA back", server_ca, true},
      {"removed", std::nullopt, false},
      {"still removed", std::nullopt, false},
      {"back again", server_ca, true},
  };
  size_t unreadable_steps = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::error_code ec;
    // The file is removed first, so every step starts from no file; a missing file is not an error
    // here.
    std::filesystem::remove(ca_file, ec);
    if (step.content) WriteFile(ca_file, *step.content);
    const HttpResult text = HttpGetText(CloudTestEnv::Url("/x"));
    EXPECT_EQ(text.ok, step.trusted);
    EXPECT_EQ(text.Refused(), !step.trusted);
    // A refused connection gives kTlsFailureText as its text instead of a body.
    EXPECT_EQ(text.Text(), step.trusted ? "hi" : kTlsFailureText);
    const HttpResult download = InetDownloadFile(CloudTestEnv::Url("/x"), env / "x.bin");
    EXPECT_EQ(download.ok, step.trusted);
    // Each step makes two connections, and each one logs the unreadable file once, so the count
    // grows by 2 per step without a file.
    if (!step.content) unreadable_steps += 2;  // each connection says so
    EXPECT_EQ(Count(env.LogText(), unreadable), unreadable_steps);
  }
}

}  // namespace
}  // namespace corvane
