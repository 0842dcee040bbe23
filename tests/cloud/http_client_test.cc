/*
 * Tests the free functions of the HTTP client against a local HTTPS server: the HttpGetText and
 * HttpDownloadFile family, the Inet family (InetGetText, InetDownloadFile) that adds fixed
 * headers, decompression and Content-MD5 checks, and HttpPostJson. Each call returns an HttpResult
 * whose ok, status, body, error_text, bytes, error and Refused() are checked, and a refusal also
 * shows in the thread's last error. Downloads write into target_, which SetUp seeds with "old
 * content", so a failed or stopped download shows by that text surviving and by no file at Temp().
 * Routes come from Serve, unrouted paths fall to a logger answering 404, and settings written
 * through CloudTestEnv redirect connections or swap the CA before a call.
 */
#include "cloud/http_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "cloud/cloud_settings.h"
#include "cloud/curl_transfer.h"
#include "cloud_test_env.h"
#include "host/text_utils.h"
#include "platform/last_error.h"

namespace corvane {
namespace {

using standin::HttpRequest;
using standin::HttpResponse;
using testing::CloudTestEnv;
using testing::ReadFile;
using testing::RequestLog;
using testing::WriteFile;

// Builds a deterministic letter sequence whose step of 7 is shifted by one every 251 bytes, so it
// does not repeat every 26 bytes and a misplaced or duplicated chunk changes the content; for
// example i = 0 gives 'a', i = 1 gives 'h' and i = 251 gives 'q'.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// gzip (window bits 31) or zlib "deflate" (15) of `text`.
std::string Compress(const std::string& text, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus slack is enough room for a single Z_FINISH call to finish the stream, which
  // the Z_STREAM_END check then confirms.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes deflate actually produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A Content-MD5 value is the Base64 of the raw 16-byte digest, not of its hex text.
std::string ContentMd5Of(const std::string& bytes) {
  auto digest = Md5OfText(bytes);
  return Base64Encode(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests to paths that no Serve call registered are still logged and answered 404 with "no
    // route".
    env_.server().HandleAny([this](const HttpRequest& r) {
      log_.Add(r);
      return HttpResponse::Text(404, "no route");
    });
    env_.Start();
    target_ = env_ / "game" / "QxPkgNew.torrent";
    // Every download test starts from this content, so it can tell whether the target was
    // replaced.
    WriteFile(target_, "old content");
  }

  // Registers a route for any method on path; the response is copied into the handler, so every
  // request gets the same answer and is logged first.
  void Serve(const std::string& path, HttpResponse response) {
    env_.server().Handle("*", path, [this, response](const HttpRequest& r) {
      log_.Add(r);
      return response;
    });
  }

  // The name beside the target with ".tmp" appended; tests require that nothing is left under it
  // after a download, whether it succeeded or not.
  std::filesystem::path Temp() const {
    auto temp = target_;
    temp += ".tmp";
    return temp;
  }

  CloudTestEnv env_;
  RequestLog log_;
  std::filesystem::path target_;
};

// --- the GET family: text calls -------------------------------------------------------------

TEST_F(HttpClientTest, HttpGetTextSendsPlainGetAndReturnsBody) {
  Serve("/api/gamelist.php", HttpResponse::Text(200, "Grüße <ok/>"));
  const HttpResult result =
      HttpGetText(CloudTestEnv::Url("/api/gamelist.php?type=x"), nullptr, "acc", "pw1");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "Grüße <ok/>");
  EXPECT_EQ(result.Text(), "Grüße <ok/>");
  EXPECT_FALSE(result.error.IsSet());
  EXPECT_FALSE(GetLastErrorValue().IsSet());
  HttpRequest r = log_.Last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/gamelist.php?type=x");
  // The TLS server name is the host taken from the URL.
  EXPECT_EQ(r.sni, "cp.vaz.test");
  // The Http family sends no User-Agent of its own, unlike the Inet family.
  EXPECT_FALSE(r.HasHeader("User-Agent"));
  // Credentials go out as Basic authentication over "user:password".
  EXPECT_EQ(r.Header("Authorization"), "Basic " + Base64Encode("acc:pw1"));

  EXPECT_TRUE(HttpGetText(CloudTestEnv::Url("/api/gamelist.php")).ok);
  EXPECT_FALSE(log_.Last().HasHeader("Authorization")) << "no credentials, no header";
}

// A status the server answers with, and whether the client must read it as a refusal.
struct StatusCase {
  int status;
  bool refused;
};

// The bool parameter selects InetGetText when true and HttpGetText when false, so each status is
// checked against both families.
class GetTextStatusTest : public HttpClientTest,
                          public ::testing::WithParamInterface<std::tuple<StatusCase, bool>> {};

// Every status other than 200 fails with the server's own text; only 401/402/403 read as
// refused. The thread's last error follows the result (an error line logged next shows it).
TEST_P(GetTextStatusTest, ReturnsServerTextAndMarksRefusal) {
  const auto [c, inet] = GetParam();
  Serve("/s", HttpResponse::Text(c.status, "server says " + std::to_string(c.status)));
  // Set before the call: for 404 and 500 the call must clear it, and for 401 to 403 it must set it
  // again.
  SetLastApplicationError(kErrorNetworkAccessDenied);  // a stale value must not survive
  const std::string url = CloudTestEnv::Url("/s");
  const HttpResult result = inet ? InetGetText(url) : HttpGetText(url);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.status, c.status);
  // A non-200 answer leaves body empty and moves the server text to error_text, which Text() then
  // returns.
  EXPECT_EQ(result.body, "");
  EXPECT_EQ(result.error_text, "server says " + std::to_string(c.status));
  EXPECT_EQ(result.Text(), result.error_text);
  EXPECT_EQ(result.Refused(), c.refused);
  EXPECT_EQ(LastErrorIsNetworkAccessDenied(), c.refused);
}

// Five statuses for each of the two families give ten cases.
INSTANTIATE_TEST_SUITE_P(
    Statuses, GetTextStatusTest,
    ::testing::Combine(::testing::Values(StatusCase{401, true}, StatusCase{402, true},
                                         StatusCase{403, true}, StatusCase{404, false},
                                         StatusCase{500, false}),
                       ::testing::Bool()));

TEST_F(HttpClientTest, BodyWithoutContentLengthIsReadToTheEnd) {
  const std::string body = Pattern(300 * 1024);
  HttpResponse response = HttpResponse::Text(200, body);
  // The server sends no Content-Length and ends the body by closing, so each reader must read
  // until the connection ends; the 300 KiB body spans many reads.
  response.framing = HttpResponse::Framing::kUntilClose;
  Serve("/close", response);
  EXPECT_EQ(HttpGetText(CloudTestEnv::Url("/close")).body, body);
  EXPECT_EQ(InetGetText(CloudTestEnv::Url("/close")).body, body);
  EXPECT_EQ(HttpDownloadFile(CloudTestEnv::Url("/close"), target_).bytes, body.size());
  EXPECT_EQ(ReadFile(target_), body);
}

TEST_F(HttpClientTest, BodyCutMidway) {
  const std::string body = Pattern(200 * 1024);
  HttpResponse response = HttpResponse::Text(200, body);
  // The server drops the connection after 50 KiB of the 200 KiB body.
  response.abort_after_body_bytes = 50 * 1024;
  Serve("/cut", response);
  // WinHTTP-style: a failed read aborts. WinINet-style: it ends the body like its end.
  const HttpResult broken = HttpGetText(CloudTestEnv::Url("/cut"));
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.Text(), "");
  EXPECT_FALSE(broken.Refused());
  const HttpResult inet = InetGetText(CloudTestEnv::Url("/cut"));
  EXPECT_TRUE(inet.ok);
  const std::string& partial = inet.body;
  // Only a prefix of the body arrived; its exact size depends on where the read stopped.
  EXPECT_LT(partial.size(), body.size());
  EXPECT_EQ(partial, body.substr(0, partial.size()));
}

TEST_F(HttpClientTest, CertificateOfAnotherCaIsASecureChannelFailure) {
  std::string error;
  auto other = standin::EnsureCertificates(env_ / "other-ca", testing::kTestDomain, &error);
  ASSERT_TRUE(other) << error;
  // The cloud CA file now names a CA that did not sign the server certificate, so every handshake
  // must fail verification.
  CloudTestEnv::WriteCloudSetting(kKeyCloudCaFile, other->ca_cert.string());
  Serve("/x", HttpResponse::Text(200, "secret"));

  for (const HttpResult& text :
       {HttpGetText(CloudTestEnv::Url("/x")), InetGetText(CloudTestEnv::Url("/x"))}) {
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.Text(), kTlsFailureText);
    EXPECT_TRUE(text.Refused());
  }
  const HttpResult download = InetDownloadFile(CloudTestEnv::Url("/x"), target_);
  EXPECT_EQ(download.bytes, 0u);
  EXPECT_TRUE(download.Refused());
  // A JSON post is also refused but returns an empty Text() rather than the failure text.
  const HttpResult post = HttpPostJson(CloudTestEnv::Url("/x"), "{}\n");
  EXPECT_EQ(post.Text(), "");
  EXPECT_TRUE(post.Refused());
  EXPECT_EQ(ReadFile(target_), "old content");
  // The failure text is also written to the environment log.
  EXPECT_NE(env_.LogText().find(kTlsFailureText), std::string::npos);
  EXPECT_EQ(log_.size(), 0u) << "nothing may reach an unverified server";
}

TEST_F(HttpClientTest, UnreachableServerIsAnOutageNotARefusal) {
  CloudTestEnv::WriteCloudSetting(kKeyCloudConnectTo, "127.0.0.1:1");
  const HttpResult text = HttpGetText(CloudTestEnv::Url("/x"));
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.Text(), "");
  EXPECT_EQ(text.error.space, ErrorSpace::kSystem);
  EXPECT_TRUE(text.error.IsSet());
  EXPECT_FALSE(text.Refused());
  const HttpResult download = HttpDownloadFile(CloudTestEnv::Url("/x"), target_);
  EXPECT_EQ(download.bytes, 0u);
  EXPECT_FALSE(download.Refused());
  EXPECT_EQ(ReadFile(target_), "old content");
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyToHttps) {
  Serve("/final", HttpResponse::Text(200, "arrived"));
  // A relative Location resolves against the https origin and is followed.
  Serve("/to-https", HttpResponse::Text(302, "").SetHeader("Location", "/final"));
  Serve("/to-http", HttpResponse::Text(302, "").SetHeader("Location", "http://cp.vaz.test/final"));

  EXPECT_EQ(HttpGetText(CloudTestEnv::Url("/to-https")).body, "arrived");
  EXPECT_EQ(InetGetText(CloudTestEnv::Url("/to-https")).body, "arrived");

  // Each of the two calls below is logged once, at /to-http, hence before + 2.
  const size_t before = log_.size();
  const HttpResult text = HttpGetText(CloudTestEnv::Url("/to-http"));
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.Text(), "");
  const HttpResult download = InetDownloadFile(CloudTestEnv::Url("/to-http"), target_);
  EXPECT_FALSE(download.ok);
  EXPECT_FALSE(download.Refused());
  EXPECT_EQ(ReadFile(target_), "old content");
  EXPECT_EQ(log_.size(), before + 2) << "the http target must never be asked";
}

TEST_F(HttpClientTest, CredentialsStayWithTheOriginalHost) {
  Serve("/elsewhere", HttpResponse::Text(200, "other host"));
  // The same server and port under the name localhost, which counts as another host.
  const std::string other = "https://localhost:" + std::to_string(env_.server().port());
  Serve("/away", HttpResponse::Text(302, "").SetHeader("Location", other + "/elsewhere"));

  // The redirect is followed, but the Authorization header is dropped at the new host.
  EXPECT_EQ(HttpGetText(CloudTestEnv::Url("/away"), nullptr, "acc", "pw").body, "other host");
  EXPECT_FALSE(log_.Last().HasHeader("Authorization"));
  EXPECT_EQ(InetGetText(CloudTestEnv::Url("/away"), nullptr, "acc", "pw").body, "other host");
  EXPECT_FALSE(log_.Last().HasHeader("Authorization"));
}

// --- downloads --------------------------------------------------------------------------------

TEST_F(HttpClientTest, DownloadsReplaceTheTargetOnlyWhenComplete) {
  const std::string body = Pattern(700 * 1024);
  Serve("/file", HttpResponse::Text(200, body, "application/x-bittorrent"));
  // A 700 KiB body through HttpDownloadFile; bytes reports the count written, and the target ends
  // up holding exactly the body.
  const HttpResult result = HttpDownloadFile(CloudTestEnv::Url("/file"), target_);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.bytes, body.size());
  EXPECT_EQ(ReadFile(target_), body);
  EXPECT_FALSE(std::filesystem::exists(Temp()));

  // Reset so the Inet family has to replace the target itself.
  WriteFile(target_, "old content");
  EXPECT_EQ(InetDownloadFile(CloudTestEnv::Url("/file"), target_).bytes, body.size());
  EXPECT_EQ(ReadFile(target_), body);
  EXPECT_FALSE(std::filesystem::exists(Temp()));
}

// An answer a download must reject, and whether that rejection reads as refused.
struct BadAnswer {
  const char* name;
  HttpResponse response;
  bool refused;
};

TEST_F(HttpClientTest, BadAnswersLeaveTheTargetAlone) {
  // The cut case declares the full 256 KiB but drops after 100 KiB; the chunked copy cuts at the
  // same point without a declared length.
  HttpResponse cut = HttpResponse::Text(200, Pattern(256 * 1024));
  cut.abort_after_body_bytes = 100 * 1024;
  HttpResponse cut_chunked = cut;
  cut_chunked.framing = HttpResponse::Framing::kChunked;
  HttpResponse wrong_md5 = HttpResponse::Text(200, "payload");
  // The header holds the digest of other text, so the digest check fails.
  wrong_md5.SetHeader("Content-MD5", ContentMd5Of("another payload"));
  // Only the 403 and the digest mismatch count as refused; a 200 with an empty body is rejected as
  // well.
  const BadAnswer cases[] = {
      {"500", HttpResponse::Text(500, "boom"), false},
      {"403", HttpResponse::Text(403, "account refused"), true},
      {"empty 200", HttpResponse::Text(200, ""), false},
      {"cut with length", cut, false},
      {"cut chunked", cut_chunked, false},
      {"wrong Content-MD5", wrong_md5, true},
  };
  for (const BadAnswer& c : cases) {
    Serve("/bad", c.response);
    for (bool inet : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (inet ? " inet" : " http"));
      if (!inet && std::string(c.name) == "wrong Content-MD5") continue;  // inet checks digests
      const std::string url = CloudTestEnv::Url("/bad");
      const HttpResult result =
          inet ? InetDownloadFile(url, target_) : HttpDownloadFile(url, target_);
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.bytes, 0u);
      EXPECT_EQ(result.Refused(), c.refused);
      // Whatever the failure, the old content must survive and no temporary file may remain.
      EXPECT_EQ(ReadFile(target_), "old content");
      EXPECT_FALSE(std::filesystem::exists(Temp()));
    }
  }
  // Failed statuses are logged with the status and the server text.
  EXPECT_NE(env_.LogText().find("Http return 500: boom"), std::string::npos);
  EXPECT_NE(env_.LogText().find("Http return 403: account refused"), std::string::npos);
}

TEST_F(HttpClientTest, DownloadIntoMissingFolderFails) {
  Serve("/file", HttpResponse::Text(200, "data"));
  // The parent folders do not exist, so the call fails with ENOENT before any request is sent.
  const HttpResult result =
      HttpDownloadFile(CloudTestEnv::Url("/file"), env_ / "no" / "such" / "file");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, (LastError{ErrorSpace::kSystem, ENOENT}));
  EXPECT_EQ(log_.size(), 0u) << "nothing is asked when there is nowhere to write";
}

// Records the bar and clears the run flag once the first chunk has arrived.
class StoppingBar : public IProgressBar {
 public:
  explicit StoppingBar(RunFlag* flag) : flag_(flag) {}
  int GetPos() override { return pos_; }
  void SetRange(int low, int high) override {
    low_ = low;
    high_ = high;
  }
  // Each position must be at least the previous one, and every call is counted in updates_, which
  // the stop test checks.
  void SetPos(int pos) override {
    EXPECT_GE(pos, pos_);
    pos_ = pos;
    ++updates_;
    if (flag_) flag_->store(false);
  }
  // low_ and high_ start at -1, so a missing SetRange call shows.
  int low_ = -1, high_ = -1, pos_ = 0, updates_ = 0;

 private:
  RunFlag* flag_;
};

TEST_F(HttpClientTest, ProgressRunsFromZeroToHundred) {
  const std::string body = Pattern(1024 * 1024);
  Serve("/big", HttpResponse::Text(200, body));
  // A bar without a flag, so the download runs to the end.
  StoppingBar bar(nullptr);
  RunFlag running{true};
  EXPECT_EQ(HttpDownloadFile(CloudTestEnv::Url("/big"), target_, &bar, "", "", &running).bytes,
            body.size());
  // The range is 0 to 100 and the final position is 100, reached over more than one update.
  EXPECT_EQ(bar.low_, 0);
  EXPECT_EQ(bar.high_, 100);
  EXPECT_EQ(bar.pos_, 100);
  EXPECT_GT(bar.updates_, 1);
}

TEST_F(HttpClientTest, ClearedRunFlagAbortsAtTheNextChunk) {
  // 8 MiB keeps the transfer going well past the first chunk, so only the stop can end it early.
  const std::string body = Pattern(8 * 1024 * 1024);
  Serve("/big", HttpResponse::Text(200, body));
  for (int family = 0; family < 4; ++family) {
    SCOPED_TRACE(family);
    RunFlag running{true};
    // The bar clears running on its first SetPos, so exactly one update happens before the call
    // gives up.
    StoppingBar bar(&running);
    const std::string url = CloudTestEnv::Url("/big");
    HttpResult result;
    switch (family) {
      case 0:
        result = HttpDownloadFile(url, target_, &bar, "", "", &running);
        break;
      case 1:
        result = InetDownloadFile(url, target_, &bar, "", "", &running);
        break;
      case 2:
        result = HttpGetText(url, &bar, "", "", &running);
        break;
      case 3:
        result = InetGetText(url, &bar, "", "", &running);
        break;
    }
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_EQ(result.Text(), "");
    EXPECT_FALSE(result.error.IsSet()) << "a stop is no failure of the transfer";
    EXPECT_EQ(bar.updates_, 1);
    EXPECT_EQ(ReadFile(target_), "old content");
    EXPECT_FALSE(std::filesystem::exists(Temp()));
  }
  // A flag cleared before the call stops it before any body is taken.
  RunFlag stopped{false};
  EXPECT_FALSE(HttpDownloadFile(CloudTestEnv::Url("/big"), target_, nullptr, "", "", &stopped).ok);
}

// --- the WinINet-style family -------------------------------------------------------------------

TEST_F(HttpClientTest, InetSendsItsFixedHeaders) {
  Serve("/cfg", HttpResponse::Text(200, "<x/>"));
  EXPECT_EQ(InetGetText(CloudTestEnv::Url("/cfg")).body, "<x/>");
  HttpRequest r = log_.Last();
  EXPECT_EQ(r.Header("Authorization"), "Basic Og") << "empty credentials still send a lone colon";
  EXPECT_EQ(r.Header("User-Agent"), "HTTP.DV-UserAgent");
  // Only checks that gzip and deflate are offered, not the whole header.
  EXPECT_NE(r.Header("Accept-Encoding").find("gzip, deflate"), std::string::npos);

  EXPECT_TRUE(InetGetText(CloudTestEnv::Url("/cfg"), nullptr, "user", "pw1").ok);
  EXPECT_EQ(log_.Last().Header("Authorization"), "Basic dXNlcjpwdzE") << "unpadded Base64";
}

TEST_F(HttpClientTest, InetChecksContentMd5) {
  const std::string body = Pattern(100 * 1024);
  // /good carries the digest of its own body, /bad the digest of other text, and /junk text that
  // is not Base64.
  Serve("/good", HttpResponse::Text(200, body).SetHeader("Content-MD5", ContentMd5Of(body)));
  Serve("/bad", HttpResponse::Text(200, body).SetHeader("Content-MD5", ContentMd5Of("x")));
  Serve("/junk", HttpResponse::Text(200, body).SetHeader("Content-MD5", "not base64!"));

  EXPECT_EQ(InetGetText(CloudTestEnv::Url("/good")).body, body);
  for (const char* path : {"/bad", "/junk"}) {
    const HttpResult text = InetGetText(CloudTestEnv::Url(path));
    EXPECT_FALSE(text.ok) << path;
    EXPECT_EQ(text.Text(), "") << path;
    // A digest mismatch fails without setting error, so it is not reported as a transfer failure.
    EXPECT_FALSE(text.error.IsSet()) << path;
  }
  const HttpResult junk = InetDownloadFile(CloudTestEnv::Url("/junk"), target_);
  EXPECT_EQ(junk.bytes, 0u);
  // The same unusable digest on a download counts as refused and leaves the target intact.
  EXPECT_TRUE(junk.Refused());
  EXPECT_EQ(ReadFile(target_), "old content");
  EXPECT_EQ(InetDownloadFile(CloudTestEnv::Url("/good"), target_).bytes, body.size());
  EXPECT_EQ(ReadFile(target_), body);
}

TEST_F(HttpClientTest, InetUndoesGzipAndDeflate) {
  const std::string body = Pattern(400 * 1024);
  // Window bits 31 ask zlib for a gzip wrapper and 15 for a zlib wrapper, matching the gzip and
  // deflate encodings named in the header.
  for (int bits : {31, 15}) {
    SCOPED_TRACE(bits);
    HttpResponse response = HttpResponse::Text(200, Compress(body, bits));
    response.SetHeader("Content-Encoding", bits == 31 ? "gzip" : "deflate");
    // The digest covers the content as the caller gets it.
    response.SetHeader("Content-MD5", ContentMd5Of(body));
    Serve("/z", response);
    EXPECT_EQ(InetGetText(CloudTestEnv::Url("/z")).body, body);
    // Reset so the download must write the decompressed 400 KiB instead of leaving stale data.
    WriteFile(target_, "old content");
    EXPECT_EQ(InetDownloadFile(CloudTestEnv::Url("/z"), target_).bytes, body.size());
    EXPECT_EQ(ReadFile(target_), body);
  }
}

// --- JSON posts ---------------------------------------------------------------------------------

TEST_F(HttpClientTest, HttpPostJsonPostsTheBodyAsItIs) {
  Serve("/api/upgrade.php", HttpResponse::Json(200, "{\"result\":\"ok\"}"));
  // Includes a non-ASCII character and a trailing newline, which must reach the server unchanged.
  const std::string body = "{\"a\":1,\"b\":\"é\"}\n";
  EXPECT_EQ(HttpPostJson(CloudTestEnv::Url("/api/upgrade.php"), body, "acc", "pw").body,
            "{\"result\":\"ok\"}");
  HttpRequest r = log_.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Basic " + Base64Encode("acc:pw"));

  EXPECT_TRUE(HttpPostJson(CloudTestEnv::Url("/api/upgrade.php"), body, "acc", "").ok);
  EXPECT_FALSE(log_.Last().HasHeader("Authorization")) << "credentials only when both are given";
}

TEST_F(HttpClientTest, HttpPostJsonStatuses) {
  Serve("/401", HttpResponse::Json(401, "{}"));
  Serve("/403", HttpResponse::Json(403, "{}"));
  Serve("/500", HttpResponse::Json(500, "{\"error\":1}"));
  // Unlike the GET family, 403 is not a refusal for posts.
  const struct {
    const char* path;
    bool refused;  // only 401 for posts
  } cases[] = {{"/401", true}, {"/403", false}, {"/500", false}};
  for (const auto& c : cases) {
    const HttpResult result = HttpPostJson(CloudTestEnv::Url(c.path), "{}");
    EXPECT_FALSE(result.ok) << c.path;
    EXPECT_EQ(result.body, "") << c.path;
    // c.path + 1 skips the '/', so "/401" parses to 401.
    EXPECT_EQ(result.status, std::stol(c.path + 1)) << c.path;
    EXPECT_EQ(result.Refused(), c.refused) << c.path;
  }
}

// TLS follows the scheme: https on a port other than 443 is encrypted and verified, plain http
// on any port (a LAN device) is not.
TEST_F(HttpClientTest, HttpPostJsonChoosesTlsByScheme) {
  Serve("/tls", HttpResponse::Json(200, "{\"tls\":true}"));
  // https on the test server's own port, not 443, still uses TLS, with the URL host as server
  // name.
  EXPECT_EQ(
      HttpPostJson("https://localhost:" + std::to_string(env_.server().port()) + "/tls", "{}").body,
      "{\"tls\":true}");
  EXPECT_EQ(log_.Last().sni, "localhost");

  // A server built with default options, reached over plain http through BaseUrl.
  standin::CHttpsServer plain{standin::HttpsServerOptions{}};
  plain.Handle("POST", "/device", [](const HttpRequest& r) {
    return HttpResponse::Json(200, "{\"echo\":" + r.body + "}");
  });
  std::string error;
  ASSERT_TRUE(plain.Start(&error)) << error;
  // The device echoes the posted JSON inside its answer, showing that the body arrived unchanged.
  EXPECT_EQ(HttpPostJson(plain.BaseUrl() + "/device", "{\"on\":1}").body, "{\"echo\":{\"on\":1}}");
  // An https URL to a plain server fails instead of falling back to clear text.
  EXPECT_FALSE(
      HttpPostJson("https://127.0.0.1:" + std::to_string(plain.port()) + "/device", "{}").ok);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST_F(HttpClientTest, MakerHostsUseTheirOwnAddress) {
  Serve("/updatesystem/update.php", HttpResponse::Text(200, "<QxUpdate/>"));
  // The cloud lives elsewhere now; the test server plays the maker's update host.
  CloudTestEnv::WriteCloudSetting(kKeyCloudDomain, "cloud.invalid");
  const auto ini = ZizaVirazeIniPath();
  // The maker domain goes into the INI file that ZizaVirazeIniPath returns.
  WritePrivateProfileString(kSectionMaker, kKeyMakerDomain, testing::kTestDomain, ini);
  const std::string url = "https://upd.vaz.test/updatesystem/update.php?Upgrade";
  EXPECT_FALSE(InetGetText(url).ok) << "no maker address yet: the name does not resolve";
  // Once the maker connect-to entry points at the test server, the request arrives there still
  // carrying the host name upd.vaz.test.
  WritePrivateProfileString(kSectionMaker, kKeyMakerConnectTo,
                            "127.0.0.1:" + std::to_string(env_.server().port()), ini);
  EXPECT_EQ(InetGetText(url).body, "<QxUpdate/>");
  EXPECT_EQ(log_.Last().host, "upd.vaz.test");
}

}  // namespace
}  // namespace corvane
