// vaz-standin as a process in a temp folder, spoken to over loopback with libcurl and a small
// WebSocket client that trust the CA it names in its first line.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <pugixml.hpp>
#include <thread>

#include "platform/ascii.h"
#include "standin/text_util.h"
#include "standin/torrent.h"
#include "support/temp_dir.h"

// Runs the vaz-standin program as a child process and checks its HTTPS and WebSocket answers end
// to end. StandinProcess starts the program with stdout piped back, and the JSON first line it
// prints gives the port, domain, CA file, games and seeding details that the helpers read.
// StandinTest starts one process for the whole suite in SetUpTestSuite, so reports, uploads,
// published versions and failure switches persist from test to test, and tests that flip a switch
// turn it back off. Call and ConnectRelay reach any "<host>.vaz.test" name on loopback while still
// checking TLS against that name, and the StandinScenario tests start their own processes. environ
// is handed to posix_spawn so each child inherits this test's environment.
extern char** environ;

namespace corvane::standin {
namespace {

using corvane::testing::TempDir;
using corvane::testing::WriteFile;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using WssStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

// Account and password of the default café; the servercode lookup maps "cafe1" to the server code
// "s1", which is the host Get talks to.
constexpr char kAccount[] = "cafe1";
constexpr char kPassword[] = "secret";

// CORVANE_BIN_DIR wins when set; otherwise the folder is derived from where this test binary
// lives.
std::string BinDir() {
  const char* dir = std::getenv("CORVANE_BIN_DIR");
  if (dir != nullptr) return dir;
  // Run by hand: the test programs sit in <build>/tests, the programs in <build>/bin.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin")
      .string();
}

// The running program; SIGTERM and wait at the end.
class StandinProcess {
 public:
  // argv holds pointers into exe and the args strings, which stay alive until posix_spawn has used
  // them. A failed pipe returns early with pid_ at -1 and no process started.
  explicit StandinProcess(std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string exe = BinDir() + "/vaz-standin";
    argv.push_back(exe.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and the read end is closed in the child, so
    // only this object reads the pipe.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy of the write end so that read in FirstLine sees end of file once
    // the child has exited, instead of waiting out the whole deadline.
    close(out[1]);
    stdout_ = out[0];
  }
  // SIGTERM followed by a blocking waitpid, so the program has ended before the suite removes its
  // data folder. WaitExit sets pid_ to -1, which skips this step for a child already reaped.
  ~StandinProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // The first line on standard output (empty when none came within the deadline).
  std::string FirstLine() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads in 200 ms poll slices until a newline arrives or 60 seconds pass; a poll timeout only
    // rechecks the deadline.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = read(stdout_, buf, sizeof buf);
      // End of file (the child exited) or a read error stops early, and the text gathered so far
      // is used.
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    // Without a newline, find gives npos and substr keeps everything read; bytes after the first
    // newline are dropped.
    return line.substr(0, line.find('\n'));
  }

  // Exit code once it ended by itself (-1 when it had to be stopped).
  int WaitExit() {
    int status = 0;
    // Blocks until the child ends on its own; setting pid_ to -1 keeps the destructor from
    // signalling a pid that was already reaped.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal has no exit status, so that case maps to -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

// Result of one libcurl request: code is the transfer result, status the HTTP status (0 when no
// answer was read), headers the raw header lines as received.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;

  // Case-insensitive lookup of the first header with this name; its value comes back without
  // leading blanks and cut at the "\r", or empty when absent. Searching for "\n" + name + ":"
  // skips the status line and will not match a longer name that merely ends in this one. Lowering
  // keeps byte positions, so offsets found in the lowered copy index the original. For
  // "\r\nContent-MD5: xyz\r\n", at is the "\n", at + 11 + 2 lands just past the colon, and the
  // value is "xyz".
  std::string Header(const std::string& name) const {
    const std::string lower_headers = ToLowerAscii(headers);
    const std::string lower_name = ToLowerAscii(name);
    size_t at = lower_headers.find("\n" + lower_name + ":");
    if (at == std::string::npos) return "";
    size_t start = headers.find_first_not_of(' ', at + name.size() + 2);
    return headers.substr(start, headers.find('\r', start) - start);
  }
};

// libcurl write and header callback: appends size*n bytes to the std::string given as user data
// and reports all of them taken, since returning a smaller count makes libcurl abort the transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class StandinTest : public ::testing::Test {
 protected:
  // Port 0 lets the program pick a free port and announce it in its first line. A line that is not
  // a JSON object fails the suite setup; first_line_ keeps a copy for every later helper.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    process_ = new StandinProcess({"--data", dir_->path().string(), "--port", "0"});
    std::string line = process_->FirstLine();
    auto parsed = ParseJson(line);
    ASSERT_TRUE(parsed && parsed->isObject()) << "first line: " << line;
    first_line_ = new Json::Value(*parsed);
    port_ = (*first_line_)["port"].asInt();
  }
  // The process is deleted first so it has stopped before its --data folder is removed.
  static void TearDownTestSuite() {
    delete process_;
    delete dir_;
    delete first_line_;
  }

  // Every name under vaz.test is served on the one port; Call and ConnectRelay send the connection
  // to loopback, so no name resolution is needed.
  static std::string Url(const std::string& host, const std::string& target) {
    return "https://" + host + ".vaz.test:" + std::to_string(port_) + target;
  }

  // One blocking request with a 30-second limit. An empty user sends no credentials, and an empty
  // post makes a GET; a non-empty post becomes a POST.
  static Reply Call(const std::string& url, const std::string& user = "",
                    const std::string& password = "", const std::string& post = "",
                    std::vector<std::string> headers = {}, bool gzip = false) {
    Reply reply;
    CURL* curl = curl_easy_init();
    std::string connect_to = "::127.0.0.1:" + std::to_string(port_);
    curl_slist* connect = curl_slist_append(nullptr, connect_to.c_str());
    curl_slist* header_list = nullptr;
    for (const auto& h : headers) header_list = curl_slist_append(header_list, h.c_str());
    std::string ca = (*first_line_)["ca"].asString();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    if (!user.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    }
    if (!post.empty()) {
      // libcurl reads the bytes from post while perform runs, and post outlives that call.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.size()));
    }
    // With gzip set, libcurl asks for gzip and hands back the decoded body.
    if (gzip) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    reply.code = curl_easy_perform(curl);
    // Read even after a failed transfer; status stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The lists are freed only after perform, because libcurl uses them during the transfer.
    curl_slist_free_all(connect);
    curl_slist_free_all(header_list);
    curl_easy_cleanup(curl);
    return reply;
  }

  // Requests on s1, the server code of kAccount; with_account false sends no credentials, as the
  // client API calls, which carry the session in the query, need.
  static Reply Get(const std::string& target, bool with_account = true) {
    return with_account ? Call(Url("s1", target), kAccount, kPassword) : Call(Url("s1", target));
  }

  // Talks to the test API without credentials: a POST when body is non-empty, a GET otherwise. An
  // answer that is not JSON gives a null value, whose members read as empty, zero or false.
  static Json::Value TestApi(const std::string& path, const std::string& body = "") {
    Reply r = Call(Url("s1", path), "", "", body, {"Content-Type: application/json"});
    auto parsed = ParseJson(r.body);
    return parsed ? *parsed : Json::Value();
  }

  // A client context that trusts the stand-in's certificate authority and checks the peer.
  static void TrustStandin(net::ssl::context& ctx) {
    // Trusts only the CA file named in the first line, and the peer must present a certificate
    // chaining to it.
    ctx.load_verify_file((*first_line_)["ca"].asString());
    ctx.set_verify_mode(net::ssl::verify_peer);
  }

  // A relay connection on s1 logged in as `from` ("server" or "web"); null when the login was
  // not answered with success.
  static std::unique_ptr<WssStream> LoggedIn(net::io_context& io, net::ssl::context& ctx,
                                             const std::string& from) {
    // Connection or TLS errors throw from ConnectRelay; an answer that is not JSON reads as an
    // empty status and also gives null.
    auto ws = ConnectRelay(io, ctx, "s1.vaz.test");
    ws->write(net::buffer(Login("sid-abc", from)));
    if (ReadMessage(*ws)["status"].asString() != "success") return nullptr;
    return ws;
  }

  // A WebSocket connection to the relay on `host`, TLS checked against the CA.
  static std::unique_ptr<WssStream> ConnectRelay(net::io_context& io, net::ssl::context& ctx,
                                                 const std::string& host) {
    auto ws = std::make_unique<WssStream>(io, ctx);
    // The TCP connect goes straight to loopback on the port from the first line. Any failure here
    // or in the handshakes throws beast::system_error, which the dropped-relay test counts on.
    beast::get_lowest_layer(*ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    // SNI carries the host name so the server can present a matching certificate, and
    // host_name_verification rejects a certificate not issued for host.
    SSL_set_tlsext_host_name(ws->next_layer().native_handle(), host.c_str());
    ws->next_layer().set_verify_callback(net::ssl::host_name_verification(host));
    ws->next_layer().handshake(net::ssl::stream_base::client);
    // The upgrade request names host:443 in its Host header and asks for "/wss", whatever the real
    // port is.
    ws->handshake(host + ":443", "/wss");
    return ws;
  }

  // Blocks for exactly one WebSocket message; errors throw, and a body that is not JSON gives a
  // null value.
  static Json::Value ReadMessage(WssStream& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    auto parsed = ParseJson(beast::buffers_to_string(buffer.data()));
    return parsed ? *parsed : Json::Value();
  }

  // Builds the login request the relay expects. The ovela_id, t and sid values match what the
  // configuration answer gives cafe1, so "sid-abc" succeeds and other sids are refused. sid and
  // from are pasted in unescaped, and the trailing newline is part of the message.
  static std::string Login(const std::string& sid, const std::string& from = "server") {
    return "{\"action\":\"login\", \"version\" : 2, \"from\": \"" + from +
           "\", \"target\": \"wss-server\", \"type\": \"request\", \"data\": {\"ovela_id\":\"42\", "
           "\"t\":\"1700000000\", \"sid\":\"" +
           sid + "\"}}\n";
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite and shared by
  // every test of the fixture.
  static inline TempDir* dir_ = nullptr;
  static inline StandinProcess* process_ = nullptr;
  static inline Json::Value* first_line_ = nullptr;
  static inline int port_ = 0;
};

// Full list request: lastidcupdatedate=-1 with lastclassupdatedate=0 brings configure, packages
// and classes with their icons.
constexpr char kFullList[] =
    "/api/gamelist.php?type=get-gamelist&lastidcupdatedate=-1&machineid=0123456789abcdef"
    "&lastclassupdatedate=0&v=2&local_data=1&build=20261213";

// Attributes each Package element must carry, checked on the full list and on a freshly uploaded
// package.
const char* const kPackageAttributes[] = {
    "ID",         "UpdateDate", "Name",         "Class",           "SizeK",       "RunExe",
    "AutoUpdate", "Priority",   "CmdParam",     "Version",         "Recommended", "SaveData",
    "ShowMode",   "Hot",        "Sha1Hash",     "Provider",        "MatchOnly",   "MatchFiles",
    "GameType",   "LocalPath",  "LocalVersion", "LocalUpdateDate", "Favorite",    "Rating",
    "HasLicense", "LocalHot",   "SteamAppId"};

// The default data set lists four games, and the cp2 host answers over TLS without credentials,
// which shows the CA covers names other than s1.
TEST_F(StandinTest, FirstLineNamesPortDomainAndCa) {
  EXPECT_GT(port_, 0);
  EXPECT_EQ((*first_line_)["domain"].asString(), "vaz.test");
  EXPECT_TRUE(std::filesystem::exists((*first_line_)["ca"].asString()));
  EXPECT_EQ((*first_line_)["games"].size(), 4u);
  // Any host of the domain verifies against the CA.
  Reply r = Call(Url("cp2", "/api/gamecenter.php?action=servercode&license=cafe1"));
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
}

// The servercode lookup needs no credentials and maps a license to its server code; the
// configuration call on s1 hands back the session values that Login reuses.
TEST_F(StandinTest, ServerCodeLookupAndConfiguration) {
  for (const char* host : {"cp", "cp2"}) {
    Reply r = Call(Url(host, "/api/gamecenter.php?action=servercode&license=cafe1"));
    ASSERT_EQ(r.status, 200) << host;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(r.body.c_str()));
    EXPECT_STREQ(doc.child("gamecenter-configure").child_value("license_server_code"), "s1");
  }
  Reply unknown = Call(Url("cp", "/api/gamecenter.php?action=servercode&license=nobody"));
  EXPECT_EQ(unknown.status, 401);
  EXPECT_FALSE(unknown.body.empty());

  Reply config =
      Get("/api/gamecenter.php?machineid=0123456789abcdef&build=20261213&product=corvane");
  ASSERT_EQ(config.status, 200);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(config.body.c_str()));
  pugi::xml_node root = doc.child("gamecenter-configure");
  EXPECT_STREQ(root.child_value("license_server_code"), "s1");
  EXPECT_STREQ(root.child_value("license_ovela_id"), "42");
  EXPECT_STREQ(root.child_value("t"), "1700000000");
  EXPECT_STREQ(root.child_value("sid"), "sid-abc");
}

// Each target is tried with a wrong password, an unknown account and no credentials at all (an
// empty user makes Call send none); each case must give 401 and the same plain text.
TEST_F(StandinTest, WrongAccountIsRefusedWithATextEverywhere) {
  const char* targets[] = {
      "/api/gamecenter.php?machineid=0123456789abcdef&build=20261213&product=corvane", kFullList,
      "/api/gamelist.php?type=get-gamelist&ids=10002&machineid=m&local_data=0",
      "/api/gamelist.php?type=download-bt&id=10002&machineid=m"};
  for (const char* target : targets) {
    for (auto [user, password] :
         {std::pair{"cafe1", "wrong"}, std::pair{"nobody", "secret"}, std::pair{"", ""}}) {
      Reply r = Call(Url("s1", target), user, password);
      EXPECT_EQ(r.status, 401) << target << " as " << user;
      EXPECT_EQ(r.body, "Invalid license or password") << target;
    }
  }
  // The status report POST is refused the same way when the password is wrong.
  Reply report = Call(Url("s1", "/api/upgrade.php?type=update-status&machineid=m"), "cafe1", "x",
                      "{\"type\":\"game_info_changed\",\"games\":[]}\n");
  EXPECT_EQ(report.status, 401);
}

TEST_F(StandinTest, FullListCarriesConfigurePackagesAndClassesWithIcons) {
  Reply r = Get(kFullList);
  ASSERT_EQ(r.status, 200);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(r.body.c_str()));
  pugi::xml_node idc = doc.child("Idc");
  EXPECT_STREQ(idc.child("configure").child_value("game_drive"), "E:");
  EXPECT_STREQ(idc.child("configure").child_value("interval_query_gamelist_secs"), "600");
  int packages = 0;
  bool lumora = false;
  for (pugi::xml_node p : idc.child("Packages").children("Package")) {
    ++packages;
    for (const char* name : kPackageAttributes) EXPECT_TRUE(p.attribute(name)) << name;
    // 40 characters is the length of a SHA-1 digest written in hex.
    EXPECT_EQ(std::string(p.attribute("Sha1Hash").value()).size(), 40u);
    lumora = lumora || std::string(p.attribute("Name").value()) == "Lumora";
  }
  EXPECT_GE(packages, 4);
  EXPECT_TRUE(lumora);
  int classes = 0;
  for (pugi::xml_node c : idc.child("Classes").children("Class")) {
    ++classes;
    // Icons travel Base64-encoded; the first 8 decoded bytes must be the PNG signature.
    auto icon = Base64Decode(c.attribute("Icon").value());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_GT(c.attribute("UpdateDate").as_llong(), 0);
  }
  EXPECT_EQ(classes, 2);

  // A café that has the icons already is not sent them again.
  Reply later =
      Get("/api/gamelist.php?type=get-gamelist&lastidcupdatedate=-1&machineid=m"
          "&lastclassupdatedate=1800000000&v=2&local_data=1&build=20261213");
  pugi::xml_document later_doc;
  ASSERT_TRUE(later_doc.load_string(later.body.c_str()));
  // A lastclassupdatedate later than the classes' dates brings each Class back with an empty Icon
  // and UpdateDate 0.
  for (pugi::xml_node c : later_doc.child("Idc").child("Classes").children("Class")) {
    EXPECT_STREQ(c.attribute("Icon").value(), "");
    EXPECT_STREQ(c.attribute("UpdateDate").value(), "0");
  }
}

// Asking by ids gives just those packages, in the asked order, without a configure or Classes
// block.
TEST_F(StandinTest, ListByIdsHasNoClassesAndUnknownIdIsNotOk) {
  Reply r = Get("/api/gamelist.php?type=get-gamelist&ids=10002,10004&machineid=m&local_data=1");
  ASSERT_EQ(r.status, 200);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(r.body.c_str()));
  pugi::xml_node idc = doc.child("Idc");
  EXPECT_FALSE(idc.child("Classes"));
  EXPECT_FALSE(idc.child("configure"));
  std::vector<std::string> ids;
  for (pugi::xml_node p : idc.child("Packages").children("Package"))
    ids.push_back(p.attribute("ID").value());
  EXPECT_EQ(ids, (std::vector<std::string>{"10002", "10004"}));

  // An unknown id still gets a parsable Idc document, but with a result other than "Ok" and no
  // Package.
  Reply unknown = Get("/api/gamelist.php?type=get-gamelist&ids=999999&machineid=m&local_data=0");
  pugi::xml_document unknown_doc;
  ASSERT_TRUE(unknown_doc.load_string(unknown.body.c_str()));
  std::string result = unknown_doc.child("Idc").child_value("result");
  EXPECT_FALSE(result.empty());
  EXPECT_NE(result, "Ok");
  EXPECT_FALSE(unknown_doc.child("Idc").child("Packages").child("Package"));
}

// Content-MD5 is the Base64 of the raw 16-byte MD5 of the body. With gzip asked, curl decodes the
// body and the header still matches the decoded bytes, so the digest is taken over the
// uncompressed content.
TEST_F(StandinTest, InetAnswersCarryContentMd5AndGzipWhenAsked) {
  Reply plain = Get(kFullList);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Content-MD5"), Base64Encode(Md5Raw(plain.body)));
  EXPECT_EQ(plain.Header("Content-Encoding"), "");

  Reply packed = Call(Url("s1", kFullList), kAccount, kPassword, "", {}, /*gzip=*/true);
  ASSERT_EQ(packed.code, CURLE_OK);
  EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.body, plain.body);  // curl undid the gzip
  EXPECT_EQ(packed.Header("Content-MD5"), Base64Encode(Md5Raw(packed.body)));
}

// The served torrent's info_hash equals the list's Sha1Hash, and SizeK is the total size divided
// by 1024, rounded down by integer division; an unknown id gives 404.
TEST_F(StandinTest, TorrentDownloadMatchesTheListedHash) {
  Reply list = Get(kFullList);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(list.body.c_str()));
  pugi::xml_node game =
      doc.child("Idc").child("Packages").find_child_by_attribute("Package", "ID", "10003");
  ASSERT_TRUE(game);
  Reply torrent = Get("/api/gamelist.php?type=download-bt&id=10003&machineid=m");
  ASSERT_EQ(torrent.status, 200);
  std::string error;
  auto info = ReadTorrent(torrent.body, &error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->info_hash, game.attribute("Sha1Hash").value());
  EXPECT_EQ(info->total_size / 1024, game.attribute("SizeK").as_llong());
  EXPECT_EQ(info->file_count, 3);

  EXPECT_EQ(Get("/api/gamelist.php?type=download-bt&id=424242&machineid=m").status, 404);
}

TEST_F(StandinTest, ReportedLocalStateComesBackInTheList) {
  std::string report =
      "{\"games\":[{\"pkg_id\":10004,\"pkg_local_update_date\":1700001234,\"pkg_local_version\":1,"
      "\"pkg_size_k\":1030}],\"type\":\"game_info_changed\"}\n";
  Reply r = Call(Url("s1", "/api/upgrade.php?type=update-status&machineid=m"), kAccount, kPassword,
                 report, {"Content-Type: application/json", "Accept: application/json"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(ParseJson(r.body).value_or(Json::Value())["result"].asInt(), 1);

  // A body that is not JSON must not be accepted with 200.
  Reply bad = Call(Url("s1", "/api/upgrade.php?type=update-status&machineid=m"), kAccount,
                   kPassword, "{not json", {"Content-Type: application/json"});
  EXPECT_NE(bad.status, 200);

  Reply list = Get("/api/gamelist.php?type=get-gamelist&ids=10004&machineid=m&local_data=1");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(list.body.c_str()));
  pugi::xml_node p = doc.child("Idc").child("Packages").child("Package");
  EXPECT_STREQ(p.attribute("LocalVersion").value(), "1");
  EXPECT_STREQ(p.attribute("LocalUpdateDate").value(), "1700001234");
  EXPECT_STREQ(p.attribute("SizeK").value(), "1030");
  EXPECT_STREQ(p.attribute("LocalPath").value(), "E:\\Games\\Pixel Chess");

  // /standin/reports keeps accepted reports with their parsed bodies, so the report sent above is
  // found among them.
  Json::Value reports = TestApi("/standin/reports");
  ASSERT_TRUE(reports.isArray());
  bool seen = false;
  for (const Json::Value& rep : reports) {
    seen = seen || rep["body"]["type"].asString() == "game_info_changed";
  }
  EXPECT_TRUE(seen);
}

// Builds the multipart body of a torrent upload by hand. b has two more dashes than the boundary
// named in the upload test's Content-Type, because each delimiter line is "--" followed by the
// boundary; the body closes with b plus "--". The file part's filename carries a Windows path with
// backslashes.
std::string Multipart(const std::string& size_k, const std::string& hash,
                      const std::string& torrent) {
  const std::string b = "----MULTI-PARTS-FORM-DATA-BOUNDARY";
  auto field = [&](const std::string& name, const std::string& value) {
    return b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  return field("SizeK", size_k) + field("Sha1Hash", hash) + field("Submit", "Submit") + b +
         "\r\nContent-Disposition: form-data; name=\"BtFile\"; filename=\"E:\\Tools\\My "
         "Tool\\QxPkg.torrent\""
         "\r\nContent-Type: application/x-bittorrent\r\n\r\n" +
         torrent + "\r\n" + b + "--\r\n";
}

// The sync must come first: the upload names local id 7, and the package made from it takes its
// name, class, local path and version from that sync.
TEST_F(StandinTest, UploadedTorrentComesBackAsPackageWithNewId) {
  // The café told the cloud about its local game first, as the manager's sync does.
  std::string sync =
      "{\"downloaded\":null,\"local\":[{\"pkg_auto_update\":0,\"pkg_cmd_param\":\"\",\"pkg_"
      "favorite\":0,"
      "\"pkg_id\":7,\"pkg_idc_class\":\"Tools\",\"pkg_local_path\":\"E:\\\\Tools\\\\My Tool\","
      "\"pkg_local_update_date\":5,\"pkg_local_version\":1,\"pkg_match_files\":\"\",\"pkg_match_"
      "only\":0,"
      "\"pkg_name\":\"My "
      "Tool\",\"pkg_run_exe\":\"tool.exe\",\"pkg_save_data\":\"\",\"pkg_size_k\":1}],"
      "\"type\":\"sync_all_games\"}\n";
  ASSERT_EQ(Call(Url("s1", "/api/upgrade.php?type=update-status&machineid=m"), kAccount, kPassword,
                 sync, {"Content-Type: application/json"})
                .status,
            200);

  // The torrent is made from a small folder, a 3000-byte tool.exe and a 3-byte data/a.bin, in
  // 16384-byte pieces.
  TempDir game;
  WriteFile(game / "tool.exe", std::string(3000, 't'));
  WriteFile(game / "data/a.bin", "abc");
  std::string error;
  auto torrent = MakeTorrent(game.path(), "My Tool", 16384, &error);
  ASSERT_TRUE(torrent) << error;
  auto info = ReadTorrent(*torrent, &error);
  ASSERT_TRUE(info) << error;

  std::vector<std::string> headers = {
      "Content-Type: multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY",
      "User-Agent: QxHttp(0.9/;p)"};
  // The form's Sha1Hash is read back from the torrent itself, so hash and file agree.
  Reply r = Call(Url("s1", "/api/gamelist.php?type=upload-bt&id=7&machineid=m"), kAccount,
                 kPassword, Multipart("3", info->info_hash, *torrent), headers);
  ASSERT_EQ(r.status, 200);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(r.body.c_str())) << r.body;
  EXPECT_STREQ(doc.child("Idc").child_value("result"), "Ok");
  pugi::xml_node p = doc.child("Idc").child("Packages").child("Package");
  // The new cloud id is above 10000, distinct from the café's local id 7.
  int new_id = p.attribute("ID").as_int();
  EXPECT_GT(new_id, 10000);
  EXPECT_STREQ(p.attribute("Name").value(), "My Tool");
  EXPECT_STREQ(p.attribute("Class").value(), "Tools");
  EXPECT_STREQ(p.attribute("LocalPath").value(), "E:\\Tools\\My Tool");
  EXPECT_STREQ(p.attribute("LocalVersion").value(), "1");
  EXPECT_EQ(p.attribute("Sha1Hash").value(), info->info_hash);
  for (const char* name : kPackageAttributes) EXPECT_TRUE(p.attribute(name)) << name;

  // The new game is in the catalogue and its torrent can be fetched back.
  Reply torrent_back =
      Get("/api/gamelist.php?type=download-bt&id=" + std::to_string(new_id) + "&machineid=m");
  // The served torrent is byte for byte the uploaded one, and /standin/uploads records the local
  // id to cloud id pairing as its latest entry.
  EXPECT_EQ(torrent_back.body, *torrent);
  Json::Value uploads = TestApi("/standin/uploads");
  ASSERT_GE(uploads.size(), 1u);
  EXPECT_EQ(uploads[uploads.size() - 1]["local_id"].asInt(), 7);
  EXPECT_EQ(uploads[uploads.size() - 1]["cloud_id"].asInt(), new_id);

  // Bad uploads get a result that is not Ok, and the stand-in keeps serving.
  struct Bad {
    const char* what;
    std::string body;
  } bad[] = {
      {"no parts", "garbage"},
      {"hash differs", Multipart("3", std::string(40, 'a'), *torrent)},
      {"not a torrent", Multipart("3", "", "d4:infoi1e")},
      {"cut short", Multipart("3", info->info_hash, *torrent).substr(0, 150)},
  };
  for (const Bad& b : bad) {
    Reply answer = Call(Url("s1", "/api/gamelist.php?type=upload-bt&id=7&machineid=m"), kAccount,
                        kPassword, b.body, headers);
    pugi::xml_document bad_doc;
    ASSERT_TRUE(bad_doc.load_string(answer.body.c_str())) << b.what;
    std::string result = bad_doc.child("Idc").child_value("result");
    EXPECT_FALSE(result.empty()) << b.what;
    EXPECT_NE(result, "Ok") << b.what;
    EXPECT_FALSE(bad_doc.child("Idc").child("Packages")) << b.what;
  }
  // The full list still answers after the bad uploads.
  EXPECT_EQ(Get(kFullList).status, 200);
}

// The client API carries the session in the query instead of account credentials, so these calls
// go out with with_account false.
TEST_F(StandinTest, ClientApiChecksTheSessionAndServesScriptAndPictures) {
  const std::string session = "&ovela_id=42&t=1700000000&sid=sid-abc";
  Reply js =
      Get("/api/clientapi.php?type=ovela_js&ovela_id=42&pc_name=corvaneserver"
          "&ovela_js_update_time=0&t=1700000000&sid=sid-abc",
          false);
  ASSERT_EQ(js.status, 200);
  size_t cafe = js.body.find("var theCafe");
  ASSERT_NE(cafe, std::string::npos);
  // The cafe object is taken as the text from the first '{' after "var theCafe" up to the first
  // ';' after it.
  auto cafe_json = ParseJson(
      js.body.substr(js.body.find('{', cafe), js.body.find(';', cafe) - js.body.find('{', cafe)));
  ASSERT_TRUE(cafe_json);
  EXPECT_EQ((*cafe_json)["id"].asInt(), 42);
  EXPECT_NE(js.body.find("var theGames = [{\"pkg_id\":10001"), std::string::npos);
  EXPECT_EQ(js.Header("Content-MD5"), Base64Encode(Md5Raw(js.body)));

  // Sending back the café's own ovela_js_update_time gives 304 Not Modified; a wrong sid gives
  // 403.
  std::string stamp = std::to_string((*cafe_json)["ovela_js_update_time"].asInt64());
  EXPECT_EQ(
      Get("/api/"
          "clientapi.php?type=ovela_js&ovela_id=42&pc_name=corvaneserver&ovela_js_update_time=" +
              stamp + "&t=1700000000&sid=sid-abc",
          false)
          .status,
      304);
  EXPECT_EQ(Get("/api/clientapi.php?type=ovela_js&ovela_id=42&pc_name=x&ovela_js_update_time=0"
                "&t=1700000000&sid=wrong",
                false)
                .status,
            403);

  // Icons, posters and pictures from config or member groups all answer with PNG bytes; an icon
  // for id 5 gives 404.
  for (std::string query :
       {"type=icon&id=10002&pc_name=corvaneserver", "type=poster&id=10002&pc_name=x",
        "type=picture&from=config&id=cafe_info_cafe_logo", "type=picture&from=member_group&id=3"}) {
    Reply picture = Get("/api/clientapi.php?" + query + session, false);
    EXPECT_EQ(picture.status, 200) << query;
    EXPECT_EQ(picture.body.substr(0, 4), "\x89PNG") << query;
  }
  EXPECT_EQ(Get("/api/clientapi.php?type=icon&id=5&pc_name=x" + session, false).status, 404);
}

TEST_F(StandinTest, RelayLoginCommandsAndLimits) {
  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  TrustStandin(ctx);

  // A wrong sid is refused and the connection ends.
  auto wrong = ConnectRelay(io, ctx, "s1.vaz.test");
  wrong->write(net::buffer(Login("wrong")));
  Json::Value refused = ReadMessage(*wrong);
  EXPECT_EQ(refused["action"].asString(), "login");
  EXPECT_EQ(refused["status"].asString(), "error");
  EXPECT_EQ(refused["version"].asInt(), 2);
  beast::flat_buffer rest;
  beast::error_code ec;
  wrong->read(rest, ec);
  EXPECT_TRUE(ec);

  // The right identity on another node is sent to its own node.
  auto other_node = ConnectRelay(io, ctx, "s7.vaz.test");
  // The right sid on host s7 is refused with a pointer to s1, the café's own server code.
  other_node->write(net::buffer(Login("sid-abc")));
  Json::Value moved = ReadMessage(*other_node);
  EXPECT_EQ(moved["status"].asString(), "error");
  EXPECT_EQ(moved["data"]["message"].asString(), "wss server changed");
  EXPECT_EQ(moved["data"]["license_server_code"].asString(), "s1");

  auto server = ConnectRelay(io, ctx, "s1.vaz.test");
  // Outgoing frames on this connection are sent as text messages.
  server->text(true);
  server->write(net::buffer(Login("sid-abc")));
  Json::Value ok = ReadMessage(*server);
  // The success reply carries every member of the relay envelope, and its target is "server".
  for (const char* member : {"action", "version", "from", "target", "type", "status", "data"}) {
    EXPECT_TRUE(ok.isMember(member)) << member;
  }
  EXPECT_EQ(ok["status"].asString(), "success");
  EXPECT_EQ(ok["target"].asString(), "server");

  // A ping through the test API; the client's automatic pong is counted (it is read below).
  EXPECT_TRUE(TestApi("/standin/ping", "{}")["sent"].asBool());

  // A command through the test API reaches this connection, and its answer comes back.
  std::thread api([&] {
    // The test API call blocks until the command is answered or its 20000 ms timeout runs out, so
    // it runs on its own thread while this thread reads the command and writes the answer.
    Json::Value answer = TestApi("/standin/command",
                                 "{\"action\":\"updating_ids\",\"data\":{},\"timeout_ms\":20000}");
    ASSERT_EQ(answer["answers"].size(), 1u) << JsonText(answer);
    EXPECT_EQ(answer["answers"][0]["data"]["ids"][0].asInt(), 10002);
    EXPECT_TRUE(answer["complete"].asBool());
  });
  // This read also lets Beast answer the pending ping with its automatic pong.
  Json::Value command = ReadMessage(*server);
  EXPECT_EQ(command["action"].asString(), "updating_ids");
  EXPECT_EQ(command["version"].asInt(), 2);
  EXPECT_EQ(command["type"].asString(), "request");
  std::string from = command["from"].asString();
  server->write(
      net::buffer("{\"action\":\"updating_ids\",\"data\":{\"ids\":[10002]},\"from\":\"server\","
                  "\"status\":\"success\",\"target\":\"" +
                  from + "\",\"type\":\"response\",\"version\":2}\n"));
  api.join();
  // The server-role peer must show exactly 1 pong, for the one ping sent above.
  bool pong_counted = false;
  Json::Value state = TestApi("/standin/state");
  for (const Json::Value& peer : state["relay"]) {
    pong_counted =
        pong_counted || (peer["role"].asString() == "server" && peer["pongs"].asInt() == 1);
  }
  EXPECT_TRUE(pong_counted);

  // A request for a client PC that is not there is answered so.
  server->write(net::buffer(
      std::string("{\"action\":\"quit\",\"data\":{\"pc_name\":\"PC1\"},\"from\":\"server\","
                  "\"target\":\"client\",\"type\":\"request\",\"version\":2}\n")));
  // No client PC named PC1 is connected, so the request comes back to the sender as an error.
  Json::Value not_online = ReadMessage(*server);
  EXPECT_EQ(not_online["status"].asString(), "error");
  EXPECT_EQ(not_online["data"]["message"].asString(), "client_not_online");
  // /standin/relay keeps the relayed notifications, and the quit request is the latest one.
  Json::Value notifications = TestApi("/standin/relay");
  ASSERT_GE(notifications.size(), 1u);
  EXPECT_EQ(notifications[notifications.size() - 1]["action"].asString(), "quit");

  // A frame above 1 MiB ends the connection; the relay goes on serving.
  server->write(net::buffer(std::string(1024 * 1024 + 10, ' ')), ec);
  beast::flat_buffer after;
  server->read(after, ec);
  EXPECT_TRUE(ec);
  // A fresh login shows the relay still serves after that connection was cut.
  auto again = ConnectRelay(io, ctx, "s1.vaz.test");
  again->write(net::buffer(Login("sid-abc")));
  EXPECT_EQ(ReadMessage(*again)["status"].asString(), "success");

  // kick_out through the test API.
  Json::Value kicked = TestApi("/standin/kick", "{\"message\":\"bye\"}");
  // The kick_out must arrive on the connection logged in just above.
  EXPECT_TRUE(kicked["sent"].asBool());
  Json::Value kick = ReadMessage(*again);
  EXPECT_EQ(kick["action"].asString(), "kick_out");
  EXPECT_EQ(kick["version"].asInt(), 2);
  EXPECT_EQ(kick["data"]["message"].asString(), "bye");
}

// A request from a "web" login of the same café is passed to the "server" login, and the response
// targeted at web goes back to the console.
TEST_F(StandinTest, ConsoleCommandsReachTheCafeServer) {
  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  TrustStandin(ctx);
  auto server = LoggedIn(io, ctx, "server");
  ASSERT_NE(server, nullptr);
  auto console = LoggedIn(io, ctx, "web");
  ASSERT_NE(console, nullptr);

  std::string command =
      "{\"action\":\"refresh\",\"data\":{},\"from\":\"web\",\"target\":\"server\","
      "\"type\":\"request\",\"version\":2}";
  console->write(net::buffer(command));
  EXPECT_EQ(ReadMessage(*server)["action"].asString(), "refresh");
  server->write(net::buffer(
      std::string("{\"action\":\"refresh\",\"data\":{\"message\":\"refresh processed\"},"
                  "\"from\":\"server\",\"status\":\"success\",\"target\":\"web\","
                  "\"type\":\"response\",\"version\":2}\n")));
  Json::Value answer = ReadMessage(*console);
  EXPECT_EQ(answer["data"]["message"].asString(), "refresh processed");
}

// Each console file is checked for its MIME type prefix and a text it must hold; an unknown file
// in the folder gives 404.
TEST_F(StandinTest, OperatorConsoleFilesAreServed) {
  struct Case {
    const char* path;
    const char* type;
    const char* holds;  // a text the file must hold
  };
  const Case cases[] = {
      {"/standin/console", "text/html", "<script src=\"/standin/console/console.js\">"},
      {"/standin/console/console.js", "text/javascript", "'/standin/command'"},
      {"/standin/console/console.css", "text/css", "progress"},
  };
  for (const Case& c : cases) {
    Reply r = Call(Url("s1", c.path));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_TRUE(r.Header("Content-Type").starts_with(c.type))
        << c.path << ": " << r.Header("Content-Type");
    EXPECT_NE(r.body.find(c.holds), std::string::npos) << c.path;
    // The files go out whole: no byte of the embedding step after the end.
    EXPECT_EQ(r.body.find('\0'), std::string::npos) << c.path;
  }
  EXPECT_EQ(Call(Url("s1", "/standin/console/missing.js")).status, 404);
}

TEST_F(StandinTest, CafeStateShowsTheRelayAndTheReportedGames) {
  // Reads the first café's state fresh on every call.
  auto cafe = [] { return TestApi("/standin/cafes")[0]; };
  // Relay connections close asynchronously: the state is waited for.
  auto disconnected = [&] { return !cafe()["connected"].asBool(); };
  ASSERT_EQ(cafe()["account"].asString(), kAccount);
  // Relay connections of earlier tests are dropped when those tests end, so this waits for the
  // café to show none before connecting anew.
  EXPECT_TRUE(testing::WaitFor(disconnected, std::chrono::seconds(20)));

  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  TrustStandin(ctx);
  {
    auto server = LoggedIn(io, ctx, "server");
    ASSERT_NE(server, nullptr);
    auto console = LoggedIn(io, ctx, "web");
    ASSERT_NE(console, nullptr);
    Json::Value now = cafe();
    EXPECT_TRUE(now["connected"].asBool());
    EXPECT_GE(now["consoles"].asInt(), 1);
    // The server login closes normally; the console is dropped without a close when the block
    // ends, and the next wait must see both gone.
    server->close(websocket::close_code::normal);
  }
  EXPECT_TRUE(testing::WaitFor(disconnected, std::chrono::seconds(20)));

  // A downloaded entry of a sync_all_games report must show up among the café's local games with
  // its path, version, date and size.
  const std::string report =
      "{\"downloaded\":[{\"pkg_id\":10003,\"pkg_local_path\":\"E:\\\\Games\\\\Dungeon Quest\","
      "\"pkg_local_update_date\":1700004321,\"pkg_local_version\":1,\"pkg_size_k\":3300}],"
      "\"type\":\"sync_all_games\"}\n";
  Reply r = Call(Url("s1", "/api/upgrade.php?type=update-status&machineid=m"), kAccount, kPassword,
                 report, {"Content-Type: application/json", "Accept: application/json"});
  ASSERT_EQ(r.status, 200);
  Json::Value game;
  const Json::Value reported = cafe();
  for (const Json::Value& g : reported["local"]) {
    if (g["id"].asInt() == 10003) game = g;
  }
  EXPECT_EQ(game["local_path"].asString(), "E:\\Games\\Dungeon Quest");
  EXPECT_EQ(game["local_version"].asInt(), 1);
  EXPECT_EQ(game["local_update_date"].asInt64(), 1700004321);
  EXPECT_EQ(game["size_k"].asInt(), 3300);
}

// drop_relay cuts the logged-in connection and makes new connects throw; switching it off again
// lets later tests use the relay.
TEST_F(StandinTest, DroppedRelayCutsConnectionsAndRefusesNewOnes) {
  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  TrustStandin(ctx);
  auto server = ConnectRelay(io, ctx, "s1.vaz.test");
  server->write(net::buffer(Login("sid-abc")));
  ASSERT_EQ(ReadMessage(*server)["status"].asString(), "success");

  EXPECT_TRUE(TestApi("/standin/failures", "{\"drop_relay\":true}")["drop_relay"].asBool());
  beast::flat_buffer buffer;
  beast::error_code ec;
  server->read(buffer, ec);
  EXPECT_TRUE(ec);
  EXPECT_THROW(ConnectRelay(io, ctx, "s1.vaz.test"), beast::system_error);

  TestApi("/standin/failures", "{\"drop_relay\":false}");
  auto again = ConnectRelay(io, ctx, "s1.vaz.test");
  again->write(net::buffer(Login("sid-abc")));
  EXPECT_EQ(ReadMessage(*again)["status"].asString(), "success");
}

// Each switch is turned off as the next goes on, because the process and its switches outlive this
// test. refuse_account gives 401, wrong_md5 a Content-MD5 that does not fit the body, and
// empty_answers an empty body.
TEST_F(StandinTest, FailureSwitchesAndPublishing) {
  Json::Value on = TestApi("/standin/failures", "{\"refuse_account\":true}");
  EXPECT_TRUE(on["refuse_account"].asBool());
  EXPECT_EQ(Get(kFullList).status, 401);
  TestApi("/standin/failures", "{\"refuse_account\":false,\"wrong_md5\":true}");
  Reply wrong = Get(kFullList);
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.Header("Content-MD5"), Base64Encode(Md5Raw(wrong.body)));
  TestApi("/standin/failures", "{\"wrong_md5\":false,\"empty_answers\":true}");
  EXPECT_EQ(Get(kFullList).body, "");
  Json::Value off = TestApi("/standin/failures", "{\"empty_answers\":false}");
  EXPECT_FALSE(off["empty_answers"].asBool());
  EXPECT_FALSE(Get(kFullList).body.empty());

  // Publishing game 10003 sets its version to 2 with a new hash, equal to the sha1 the publish
  // call returns; the change stays for later tests. An unknown id answers with an error text.
  Reply before = Get("/api/gamelist.php?type=get-gamelist&ids=10003&machineid=m&local_data=0");
  Json::Value published = TestApi("/standin/publish", "{\"id\":10003}");
  EXPECT_EQ(published["version"].asInt(), 2);
  Reply after = Get("/api/gamelist.php?type=get-gamelist&ids=10003&machineid=m&local_data=0");
  pugi::xml_document a, b;
  ASSERT_TRUE(a.load_string(after.body.c_str()));
  ASSERT_TRUE(b.load_string(before.body.c_str()));
  pugi::xml_node pa = a.child("Idc").child("Packages").child("Package");
  pugi::xml_node pb = b.child("Idc").child("Packages").child("Package");
  EXPECT_STREQ(pa.attribute("Version").value(), "2");
  EXPECT_STRNE(pa.attribute("Sha1Hash").value(), pb.attribute("Sha1Hash").value());
  EXPECT_EQ(pa.attribute("Sha1Hash").value(), published["sha1"].asString());
  EXPECT_EQ(TestApi("/standin/publish", "{\"id\":1}")["error"].asString(), "no such game");
}

// Runs a program of the bin folder to its end; its output goes to `log`. Exit code or -1.
int RunTool(const std::string& program, std::vector<std::string> args,
            const std::filesystem::path& log) {
  std::string exe = BinDir() + "/" + program;
  std::vector<char*> argv{exe.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The log is opened as stdout, truncated on each run, before stderr is made a copy of it, so
  // both streams land in the same file; in the other order stderr would stay the test's own.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn and a death by signal both give -1.
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StandinTest, ClientToolDownloadsASampleGameFromTheSeeder) {
  // The first line's "seeding" is false when nothing seeds, and the test is skipped then.
  if (!(*first_line_)["seeding"].asBool()) {
    GTEST_SKIP() << "libLumoraBt.so is not beside vaz-standin: nothing seeds";
  }
  ASSERT_TRUE(std::filesystem::exists(BinDir() + "/lumora-bt-client"));
  TempDir cafe;
  Reply torrent = Get("/api/gamelist.php?type=download-bt&id=10002&machineid=m");
  ASSERT_EQ(torrent.status, 200);
  // The torrent of game 10002 is written into the café folder and the client is pointed straight
  // at the seed port with a 120-second limit; its log is printed when it fails.
  WriteFile(cafe / "QxPkgNew.torrent", torrent.body);
  std::string peer = "127.0.0.1:" + std::to_string((*first_line_)["seed_port"].asInt());
  std::filesystem::path game = cafe / "Star Racer";
  int code = RunTool("lumora-bt-client",
                     {"--torrent", (cafe / "QxPkgNew.torrent").string(), "--folder", game.string(),
                      "--peer", peer, "--timeout", "120"},
                     cafe / "client.log");
  ASSERT_EQ(code, 0) << corvane::testing::ReadFile(cafe / "client.log");

  // The downloaded folder is compared file by file with the game's content folder named in the
  // first line; files ending in .Qxresume are skipped, and exactly four others must match.
  std::filesystem::path content;
  for (const Json::Value& g : (*first_line_)["games"]) {
    if (g["id"].asInt() == 10002) content = g["content"].asString();
  }
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(content)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".Qxresume") continue;
    ++files;
    auto relative = std::filesystem::relative(entry.path(), content);
    EXPECT_EQ(corvane::testing::ReadFile(game / relative), corvane::testing::ReadFile(entry.path()))
        << relative;
  }
  EXPECT_EQ(files, 4);
}

// --- scenarios ---------------------------------------------------------------------------------

TEST(StandinScenario, ScenarioNamesCafesAndGames) {
  // With this scenario, the first line lists the one game and the café's server code n3, and the
  // domain follows --domain.
  TempDir dir;
  WriteFile(dir / "content/a/run.exe", "run");
  // The game content is run.exe (3 bytes) plus data.bin (5000 bytes), 5003 bytes in all.
  WriteFile(dir / "content/a/sub/data.bin", std::string(5000, 'd'));
  WriteFile(dir / "scenario.json",
            R"({"cafes":[{"account":"acme","password":"pw","server_code":"n3","ovela_id":77,
                          "t":123,"sid":"s-77","configure":{"game_drive":"G:","max_seed_time":"5"}}],
                "classes":[{"name":"Arcade"}],
                "games":[{"id":30001,"name":"Alpha","class":"Arcade","version":4,"run_exe":"run.exe",
                          "content":"content/a"}]})");
  StandinProcess process({"--data", (dir / "data").string(), "--port", "0", "--domain",
                          "cloud.test", "--scenario", (dir / "scenario.json").string()});
  auto first = ParseJson(process.FirstLine());
  ASSERT_TRUE(first && (*first)["port"].asInt() > 0);
  EXPECT_EQ((*first)["domain"].asString(), "cloud.test");
  ASSERT_EQ((*first)["games"].size(), 1u);
  EXPECT_EQ((*first)["games"][0]["id"].asInt(), 30001);
  EXPECT_EQ((*first)["cafes"][0]["server_code"].asString(), "n3");

  // Asked the way the café's INET client asks: HTTP/1.0, unpadded Base64 credentials
  // ("acme:pw" would end in "=="), two blanks after "Accept-Encoding:".
  CURL* curl = curl_easy_init();
  // Built by hand rather than with Call: it uses this process's port and CA, forces HTTP/1.0 and
  // sends its own Authorization line instead of libcurl's.
  std::string body, headers;
  std::string url = "https://n3.cloud.test:" + std::to_string((*first)["port"].asInt()) +
                    "/api/gamelist.php?type=get-gamelist&lastidcupdatedate=-1&machineid=m"
                    "&lastclassupdatedate=0&v=2&local_data=1&build=1";
  std::string connect = "::127.0.0.1:" + std::to_string((*first)["port"].asInt());
  curl_slist* connect_list = curl_slist_append(nullptr, connect.c_str());
  curl_slist* header_list = curl_slist_append(nullptr, "Authorization: Basic YWNtZTpwdw");
  // A header in this list replaces the one libcurl would add for the same name, so this exact
  // Accept-Encoding line goes out, while CURLOPT_ACCEPT_ENCODING below still makes libcurl decode
  // the gzip body.
  header_list = curl_slist_append(header_list, "Accept-Encoding:  gzip, deflate");
  header_list = curl_slist_append(header_list, "User-Agent: HTTP.DV-UserAgent");
  std::string ca = (*first)["ca"].asString();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_list);
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");  // decode what comes back
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(connect_list);
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);
  ASSERT_EQ(status, 200) << body;
  // The header search is literal, so it expects this exact spelling with one blank; the MD5 is
  // checked against the decoded body.
  EXPECT_NE(headers.find("Content-Encoding: gzip"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-MD5: " + Base64Encode(Md5Raw(body))), std::string::npos);

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(body.c_str())) << body;
  pugi::xml_node idc = doc.child("Idc");
  // The configure values come from the café's "configure" object in the scenario file.
  EXPECT_STREQ(idc.child("configure").child_value("game_drive"), "G:");
  EXPECT_STREQ(idc.child("configure").child_value("max_seed_time"), "5");
  pugi::xml_node p = idc.child("Packages").child("Package");
  EXPECT_STREQ(p.attribute("Name").value(), "Alpha");
  EXPECT_STREQ(p.attribute("Version").value(), "4");
  EXPECT_STREQ(p.attribute("SizeK").value(), "4");  // 5003 bytes
  EXPECT_STREQ(idc.child("Classes").child("Class").attribute("Name").value(), "Arcade");
}

// Each bad scenario must give a JSON first line with a non-empty "error" and exit code 1; each
// case rewrites s.json and starts a fresh process on the same data folder.
TEST(StandinScenario, BadScenarioEndsWithAnErrorLine) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string json;
  } cases[] = {
      {"not JSON", "{"},
      {"no café", R"({"games":[]})"},
      {"game name with a separator",
       R"({"cafes":[{"account":"a"}],"games":[{"id":1,"name":"a\\b"}]})"},
      {"missing content",
       R"({"cafes":[{"account":"a"}],"games":[{"id":1,"name":"x","content":"nope"}]})"},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "s.json", c.json);
    StandinProcess process({"--data", (dir / "data").string(), "--port", "0", "--scenario",
                            (dir / "s.json").string()});
    auto first = ParseJson(process.FirstLine());
    ASSERT_TRUE(first) << c.what;
    EXPECT_FALSE((*first)["error"].asString().empty()) << c.what;
    // WaitExit reaps the child, so the destructor sends no SIGTERM.
    EXPECT_EQ(process.WaitExit(), 1) << c.what;
  }
}

}  // namespace
}  // namespace corvane::standin
