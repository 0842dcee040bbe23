/*
 * Exercises GenericHTTPClient against a local HTTPS test server: form fields queued with
 * AddFormField or AddFormFile go out as a GET query, a URL-encoded POST body or a multipart body,
 * and the tests compare the request the server logged with the response the client kept.
 * CMultipartBody is also driven directly, to show that the length fixed by its Count pass is
 * exactly what its Read pass delivers. Every fixture test goes through SetUp, whose catch-all
 * handler records each request in log_, so log_.Last() is the request of the latest Send.
 */
#include "cloud/generic_http_client.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud_test_env.h"
#include "platform/last_error.h"

namespace corvane {
namespace {

using standin::HttpRequest;
using standin::HttpResponse;
using testing::CloudTestEnv;
using testing::RequestLog;
using testing::WriteFile;

// Sent verbatim and compared with the logged User-Agent header, so only its exact round trip
// matters.
constexpr char kUserAgent[] = "QxHttp(0.9/;p)";

class GenericHttpClientTest : public ::testing::Test {
 protected:
  // The handler is registered before Start; routes a test adds later with Handle take their own
  // paths, and every other path falls to this logger that answers 200 with a small XML body.
  void SetUp() override {
    env_.server().HandleAny([this](const HttpRequest& r) {
      log_.Add(r);
      return HttpResponse::Xml(200, "<result>Ok</result>");
    });
    env_.Start();
  }

  CloudTestEnv env_;
  RequestLog log_;
};

TEST_F(GenericHttpClientTest, GetAppendsTheFormAsQuery) {
  // Each case shows how the form joins the URL: after '?' when the path has no query, after '&'
  // when it already has one; the space in "x y" becomes '+'.
  struct Case {
    const char* url_path;
    const char* expected_target;
  } cases[] = {
      {"/p", "/p?a=1&b=x+y"},
      {"/p?k=v", "/p?k=v&a=1&b=x+y"},
  };
  for (const Case& c : cases) {
    // A fresh client per case, so fields from the previous round are not carried over.
    GenericHTTPClient client(30);
    client.AddFormField("a", 1u);
    client.AddFormField("b", "x y");
    // Send returns 1 on success; its first argument is the progress bar, null here.
    EXPECT_EQ(
        client.Send(nullptr, CloudTestEnv::Url(c.url_path), "", "", kHttpRequestGet, kUserAgent),
        1);
    EXPECT_EQ(log_.Last().method, "GET");
    EXPECT_EQ(log_.Last().target, c.expected_target);
    EXPECT_EQ(log_.Last().Header("User-Agent"), kUserAgent);
    EXPECT_EQ(client.ResponseBody(), "<result>Ok</result>");
    EXPECT_EQ(client.Scheme(), "https");
    EXPECT_NE(client.ResponseHeaders().find("HTTP/1.1 200"), std::string::npos);
  }
}

TEST_F(GenericHttpClientTest, PostFormSendsTheUrlEncodedBody) {
  GenericHTTPClient client(0);
  // In the expected body the space becomes '+', '~' is percent-encoded as %7E, and 'é' goes out as
  // its two UTF-8 bytes %C3%A9.
  client.AddFormField("name", "a b~é");
  client.AddFormField("path", "/srv/x&y", true);  // a file field contributes its path text
  // 4000000000 lies above the signed 32-bit range, so it checks that unsigned numbers are written
  // in full.
  client.AddFormField("n", 4000000000u);
  ASSERT_EQ(client.Send(nullptr, CloudTestEnv::Url("/form"), "acc", "pw", kHttpRequestPostForm,
                        kUserAgent),
            1);
  const HttpRequest r = log_.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "name=a+b%7E%C3%A9&path=%2Fsrv%2Fx%26y&n=4000000000");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  // Giving "acc" and "pw" produces an Authorization header; only its presence is checked here.
  EXPECT_TRUE(r.HasHeader("Authorization"));
}

// The upload of a torrent: text fields, a file, the closing delimiter; the declared length is
// exactly the bytes sent.
TEST_F(GenericHttpClientTest, MultipartBodyIsExactAndItsLengthDeclared) {
  // The explicit length keeps the embedded NUL; together with the 0xff, CR and LF bytes and the
  // 200000-byte tail, it checks that file content is copied byte for byte across many read chunks.
  const std::string torrent =
      std::string("d8:announce\0\xff\r\nbinary", 22) + std::string(200000, 'z');
  const auto file = env_ / "Games" / "Dota" / "QxPkg.torrent";
  WriteFile(file, torrent);

  GenericHTTPClient client(30);
  client.AddFormField("SizeK", 1234u);
  client.AddFormField("Sha1Hash", "ab12");
  client.AddFormField("BtFile", file.string(), true);
  // AddFormFile reads the bytes from file but writes its third argument, a logical name, into the
  // filename attribute.
  client.AddFormFile("Logical", file, "E:\\Games\\Dota\\QxPkg.torrent");
  // A path-valued field whose file does not exist still yields a part, typed
  // application/octet-stream with empty content, instead of failing the upload.
  client.AddFormField("Missing", (env_ / "nope.bin").string(), true);
  ASSERT_EQ(client.Send(nullptr, CloudTestEnv::Url("/api/gamelist.php?type=upload-bt&id=5"), "", "",
                        kHttpRequestPostMultipart, kUserAgent),
            1);

  // Each delimiter line is this string, which is "--" followed by the boundary named in
  // Content-Type; the last one is followed by "--".
  const std::string d = "----MULTI-PARTS-FORM-DATA-BOUNDARY";
  const std::string expected =
      d + "\r\nContent-Disposition: form-data; name=\"SizeK\"\r\n\r\n1234\r\n" +  //
      d + "\r\nContent-Disposition: form-data; name=\"Sha1Hash\"\r\n\r\nab12\r\n" + d +
      "\r\nContent-Disposition: form-data; name=\"BtFile\"; filename=\"" + file.string() +
      "\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" + torrent + "\r\n" +  //
      d + "\r\nContent-Disposition: form-data; name=\"Logical\"; " +
      "filename=\"E:\\Games\\Dota\\QxPkg.torrent\"\r\nContent-Type: application/x-bittorrent" +
      "\r\n\r\n" + torrent + "\r\n" +  //
      d + "\r\nContent-Disposition: form-data; name=\"Missing\"; filename=\"" +
      (env_ / "nope.bin").string() + "\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n" +
      d + "--\r\n";
  const HttpRequest r = log_.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/gamelist.php?type=upload-bt&id=5");
  EXPECT_EQ(r.Header("Content-Type"),
            "multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY");
  // Content-Length must equal the full body, file bytes included, so the client has to know the
  // exact size before it sends.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(r.body.size(), expected.size());
  EXPECT_TRUE(r.body == expected) << "multipart body differs";
  // The client adds neither an Accept nor an Expect header to this upload.
  EXPECT_FALSE(r.HasHeader("Accept"));
  EXPECT_FALSE(r.HasHeader("Expect"));
}

// Drains a body through Read until it returns 0 (end) or a negative count (failure, with the cause
// left in error), collecting what it produced.
std::string ReadAll(CMultipartBody& body, int& error) {
  std::string out;
  char buf[7000];  // not a divisor of anything in the body
  for (;;) {
    long n = body.Read(buf, sizeof buf, error);
    if (n < 0) return "<failed>";
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A file that changes between the counting and the writing pass: a grown file is cut at its
// counted size, so the declared length holds; a shrunk one fails instead of sending less.
TEST(MultipartBodyTest, FileChangedAfterCountingNeverBreaksTheDeclaredLength) {
  testing::TempDir dir;
  const auto file = dir / "a.torrent";
  WriteFile(file, std::string(100000, 'a'));
  std::vector<FormField> fields{{"f", file.string(), FormField::kFile, ""}};

  // Count measures the body while the file holds 100000 bytes; the file is then rewritten at
  // 150000, so Read must cut the file part at 100000 to keep total.
  CMultipartBody grown(fields);
  const uint64_t total = grown.Count();
  WriteFile(file, std::string(150000, 'b'));
  int error = 0;
  std::string bytes = ReadAll(grown, error);
  EXPECT_EQ(bytes.size(), total);
  EXPECT_TRUE(bytes.ends_with("\r\n----MULTI-PARTS-FORM-DATA-BOUNDARY--\r\n"));

  // Shrinking the file to 10 bytes after Count leaves the body short of its declared length, so
  // Read fails with EIO.
  CMultipartBody shrunk(fields);
  shrunk.Count();
  WriteFile(file, std::string(10, 'c'));
  EXPECT_EQ(ReadAll(shrunk, error), "<failed>");
  EXPECT_EQ(error, EIO);

  // A file deleted after Count makes Read fail with ENOENT.
  CMultipartBody removed(fields);
  removed.Count();
  std::filesystem::remove(file);
  EXPECT_EQ(ReadAll(removed, error), "<failed>");
  EXPECT_EQ(error, ENOENT);
}

// The bar moves on from where the caller left it (one bar for several steps of an upload).
TEST_F(GenericHttpClientTest, ProgressAddsToThePositionFoundAtTheStart) {
  // pos starts at 40, as if earlier steps of an upload had already moved the bar.
  class Bar : public IProgressBar {
   public:
    int GetPos() override { return pos; }
    void SetRange(int, int) override {}
    void SetPos(int p) override { pos = p; }
    int pos = 40;
  } bar;
  env_.server().Handle("*", "/long", [](const HttpRequest&) {
    return HttpResponse::Text(200, std::string(300000, 'x'));
  });
  GenericHTTPClient client(30);
  EXPECT_EQ(client.Send(&bar, CloudTestEnv::Url("/long"), "", "", kHttpRequestGet, ""), 1);
  // The transfer adds 100 to the position read at the start: 40 becomes 140.
  EXPECT_EQ(bar.pos, 140);
  EXPECT_EQ(client.ResponseBody().size(), 300000u);
}

TEST_F(GenericHttpClientTest, StatusIsNotJudgedButAnEmptyBodyFails) {
  env_.server().Handle("*", "/err", [](const HttpRequest&) {
    return HttpResponse::Text(500, "<result>Error</result>");
  });
  env_.server().Handle("*", "/empty",
                       [](const HttpRequest&) { return HttpResponse::Text(200, ""); });
  GenericHTTPClient client(30);
  // A 500 answer is still a completed exchange: Send returns 1 and leaves the status and body for
  // the caller to judge.
  EXPECT_EQ(client.Send(nullptr, CloudTestEnv::Url("/err"), "", "", kHttpRequestGet, ""), 1);
  EXPECT_EQ(client.StatusCode(), 500);
  EXPECT_EQ(client.ResponseBody(), "<result>Error</result>");
  // An empty body makes Send return 0 while LastError stays 0, so this failure has no transport
  // error behind it.
  EXPECT_EQ(client.Send(nullptr, CloudTestEnv::Url("/empty"), "", "", kHttpRequestGet, ""), 0);
  EXPECT_EQ(client.LastError(), 0u);
  EXPECT_EQ(client.ResponseBody(), "");
}

TEST_F(GenericHttpClientTest, FailedSecureChannelIsReported) {
  std::string error;
  // Certificates from a separate CA; naming its certificate as the cloud CA file makes the test
  // server's certificate fail verification.
  auto other = standin::EnsureCertificates(env_ / "other-ca", testing::kTestDomain, &error);
  ASSERT_TRUE(other) << error;
  CloudTestEnv::WriteCloudSetting(kKeyCloudCaFile, other->ca_cert.string());
  GenericHTTPClient client(30);
  client.AddFormField("x", "1");
  EXPECT_EQ(client.Send(nullptr, CloudTestEnv::Url("/p"), "", "", kHttpRequestPostMultipart, ""),
            0);
  // The failure is reported as kErrorWinHttpSecureFailure and also marks the last error as network
  // access denied; log_ stays empty because no request got through.
  EXPECT_EQ(client.LastError(), kErrorWinHttpSecureFailure);
  EXPECT_TRUE(LastErrorIsNetworkAccessDenied());
  EXPECT_EQ(log_.size(), 0u);
}

}  // namespace
}  // namespace corvane
