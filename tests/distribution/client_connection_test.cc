/*
 * Exercises the client-facing HTTP code. CClientRequestReader takes a request one line at a time
 * and reports through ClientLineResult whether it needs more, is complete, or hit a limit.
 * WantsTestPage decides between the test page and the XML echo. ClientEchoXml and ClientEchoAnswer
 * build that echo with escaping and a byte-exact Content-Length. ClientPortTest starts a real
 * server and talks to it over loopback, checking that several requests share one keep-alive
 * connection and that malformed ones close it unanswered. A reader must be Reset between requests
 * so its fields and entry count start again.
 */
#include "distribution/client_connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "cycle_server_fixture.h"
#include "loopback_socket.h"

namespace corvane {
namespace {

using testing::LoopbackSocket;
using testing::TempDir;
using testing::WriteFile;

struct Fed {
  // Starts as kMore so that an empty line list reports a reader still waiting for input.
  ClientLineResult result = ClientLineResult::kMore;
  ClientRequest request;
};

// Feeds the lines until the reader stops asking for more.
Fed Feed(const std::vector<std::string>& lines) {
  CClientRequestReader reader;
  Fed fed;
  for (const std::string& line : lines) {
    fed.result = reader.AddLine(line);
    if (fed.result != ClientLineResult::kMore) break;
  }
  fed.request = reader.request();
  return fed;
}

// The request line, `count` header lines and the closing blank line. The request line adds three
// entries, so 97 headers make exactly 100 entries and 98 make 101.
std::vector<std::string> WithHeaders(int count) {
  std::vector<std::string> lines = {"GET / HTTP/1.1\r\n"};
  for (int i = 0; i < count; ++i) lines.push_back("H" + std::to_string(i) + ": v\r\n");
  lines.push_back("\r\n");
  return lines;
}

TEST(ClientRequestReaderTest, ResultsOfTheLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    ClientLineResult result;
  };
  // Lines keep their own endings: bare LF is accepted like CR LF, and blank lines before the
  // request line are skipped rather than ending it.
  const std::vector<Case> cases = {
      {"plain request",
       {"GET / HTTP/1.1\r\n", "Host: pc\r\n", "\r\n"},
       ClientLineResult::kComplete},
      {"line ends without CR",
       {"GET / HTTP/1.1\n", "Host: pc\n", "\n"},
       ClientLineResult::kComplete},
      {"blank lines before the request",
       {"\r\n", "\r\n", "GET / HTTP/1.1\r\n", "\r\n"},
       ClientLineResult::kComplete},
      // The request line's method, url and version are three of the 100 entries.
      {"97 header lines", WithHeaders(97), ClientLineResult::kComplete},
      {"98 header lines", WithHeaders(98), ClientLineResult::kTooManyEntries},
      {"request line with one blank", {"GET /\r\n", "\r\n"}, ClientLineResult::kBadRequestLine},
      {"request line without blanks", {"GET\r\n"}, ClientLineResult::kBadRequestLine},
      {"header line first", {"Host:pc\r\n"}, ClientLineResult::kBadRequestLine},
      {"header without colon",
       {"GET / HTTP/1.1\r\n", "Host pc\r\n", "\r\n"},
       ClientLineResult::kBadHeader},
      {"no end yet", {"GET / HTTP/1.1\r\n", "Host: pc\r\n"}, ClientLineResult::kMore},
  };
  // The case name in the message shows which limit failed.
  for (const Case& c : cases) EXPECT_EQ(Feed(c.lines).result, c.result) << c.name;
}

TEST(ClientRequestReaderTest, FieldsOfTheRequest) {
  // The query is split off the url and decoded: %XX and '+' become bytes and a blank, "flag"
  // without '=' gets an empty value, the empty pair between "&&" is skipped, and the later a=2
  // replaces a=1.
  const Fed fed = Feed({"GET /menu/list?a=1&b=x%20y&name=%E2%82%AC+x&flag&&a=2 HTTP/1.0\r\n",
                        "  Host :   pc-12  \r\n", "X-Empty:\r\n", "Cookie: k=v: w\r\n",
                        "X-Twice: one\r\n", "X-Twice: two\r\n", "\r\n"});
  ASSERT_EQ(fed.result, ClientLineResult::kComplete);
  const ClientRequest& r = fed.request;
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, "/menu/list");
  EXPECT_EQ(r.version, "HTTP/1.0");
  const std::map<std::string, std::string> parameters = {
      {"a", "2"}, {"b", "x y"}, {"name", "\xE2\x82\xAC x"}, {"flag", ""}};
  EXPECT_EQ(r.parameters, parameters);
  // The three parts of the request line are stored as headers too, which is why they count against
  // the 100 entries. Header names and values lose surrounding blanks, only the first colon splits
  // (Cookie keeps "k=v: w"), and the second X-Twice replaces the first.
  const std::map<std::string, std::string> headers = {
      {"Method", "GET"}, {"Url", "/menu/list"}, {"Http-Version", "HTTP/1.0"},
      {"Host", "pc-12"}, {"X-Empty", ""},       {"Cookie", "k=v: w"},
      {"X-Twice", "two"}};
  EXPECT_EQ(r.headers, headers);
}

TEST(ClientRequestReaderTest, ResetStartsTheNextRequest) {
  CClientRequestReader reader;
  EXPECT_EQ(reader.AddLine("GET /a?x=1 HTTP/1.1\r\n"), ClientLineResult::kMore);
  EXPECT_EQ(reader.AddLine("A: 1\r\n"), ClientLineResult::kMore);
  EXPECT_EQ(reader.AddLine("\r\n"), ClientLineResult::kComplete);
  // Reset must clear url, parameters and headers; the checks below show nothing of the first
  // request survives.
  reader.Reset();
  EXPECT_EQ(reader.AddLine("POST /b HTTP/1.1\r\n"), ClientLineResult::kMore);
  // The entry count starts again too.
  for (int i = 0; i < 97; ++i) {
    // 97 headers plus Method, Url and Http-Version reach 100 entries, the most that is still
    // accepted, so each line still gets kMore.
    ASSERT_EQ(reader.AddLine("B" + std::to_string(i) + ": 2\r\n"), ClientLineResult::kMore);
  }
  EXPECT_EQ(reader.AddLine("\r\n"), ClientLineResult::kComplete);
  EXPECT_EQ(reader.request().url, "/b");
  EXPECT_TRUE(reader.request().parameters.empty());
  EXPECT_EQ(reader.request().headers.count("A"), 0u);
  // 97 headers plus the three request-line entries.
  EXPECT_EQ(reader.request().headers.size(), 100u);
  EXPECT_EQ(reader.request().headers.at("Method"), "POST");
}

// The method is compared without regard to case, the url must be exactly "/", and the parameters
// must be ErrorCode alone; any other parameter, even an empty one, leads to the echo.
TEST(ClientRequestTest, WhoGetsTheTestPage) {
  struct Case {
    const char* method;
    const char* url;
    std::map<std::string, std::string> parameters;
    bool wanted;
  };
  // ErrorCode alone stands for a request whose client sent no parameters; the port test below
  // shows the server always sets ErrorCode itself.
  const std::map<std::string, std::string> only_error_code = {{"ErrorCode", "0"}};
  const std::vector<Case> cases = {
      {"GET", "/", only_error_code, true},
      {"get", "/", only_error_code, true},
      {"Get", "/", only_error_code, true},
      {"POST", "/", only_error_code, false},
      {"GET", "/index.htm", only_error_code, false},
      {"GET", "/", {{"ErrorCode", "0"}, {"Root-Path", "/etc"}}, false},
      {"GET", "/", {{"ErrorCode", "0"}, {"a", ""}}, false},
  };
  for (const Case& c : cases) {
    ClientRequest request;
    request.method = c.method;
    request.url = c.url;
    request.parameters = c.parameters;
    EXPECT_EQ(WantsTestPage(request), c.wanted) << c.method << " " << c.url;
  }
}

TEST(ClientRequestTest, EchoEscapesWhatTheClientSent) {
  ClientRequest request;
  request.headers = {{"Host", "pc1"}, {"X-Note", "a\"b<c&d>e"}};
  // The literal is split so each hex escape ends where intended, and the explicit length 9 keeps
  // the embedded NUL byte.
  request.parameters = {{"ErrorCode", "0"},
                        {"q", "'\"<&"},
                        {"bad name<", "tab\there\r\n"},
                        {"ctl", std::string("a\x01"
                                            "b\x1f\x0b\x0c\0"
                                            "c\x7f",
                                            9)}};
  // Headers come first, then parameters, each in map order, as elements named after the key;
  // characters not allowed in an XML name become '_'.
  const std::string xml = ClientEchoXml(request);
  // Control bytes other than tab, CR and LF cannot appear in XML 1.0 at all: they are left out.
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\"?><root><Host value=\"pc1\" />"
            "<X-Note value=\"a&quot;b&lt;c&amp;d&gt;e\" />"
            "<ErrorCode value=\"0\" /><bad_name_ value=\"tab&#9;here&#13;&#10;\" />"
            "<ctl value=\"abc\x7f\" /><q value=\"'&quot;&lt;&amp;\" /></root>");
  // A parser reads back every value as it was sent.
  pugi::xml_document document;
  // Tab, CR and LF are written as character references so a parser returns them unchanged.
  ASSERT_TRUE(document.load_string(xml.c_str()));
  const pugi::xml_node root = document.child("root");
  EXPECT_STREQ(root.child("X-Note").attribute("value").value(), "a\"b<c&d>e");
  EXPECT_STREQ(root.child("q").attribute("value").value(), "'\"<&");
  EXPECT_STREQ(root.child("bad_name_").attribute("value").value(), "tab\there\r\n");
  EXPECT_STREQ(root.child("ctl").attribute("value").value(), "abc\x7f");
}

class ClientEchoCodePageTest : public ::testing::Test {
 protected:
  // Points the program folder at the temporary directory so the ini file each case writes there is
  // the one read.
  void SetUp() override { SetProgramFolderForTesting(dir_.path()); }
  TempDir dir_;
};

// Content-Length counts the bytes that follow, in whatever code page they are sent.
TEST_F(ClientEchoCodePageTest, ContentLengthCountsBytes) {
  struct Case {
    const char* code_page;
    std::string value;  // UTF-8
    std::string sent;   // the value's bytes on the wire
  };
  // With no code page the UTF-8 bytes go out as they are; with CP1251 each two-byte character in
  // the value goes out as one byte, so the body is shorter than the UTF-8 text and Content-Length
  // must count the converted bytes.
  for (const Case& c : {Case{"", "\xE2\x82\xAC\xD0\x96", "\xE2\x82\xAC\xD0\x96"},
                        Case{"CP1251", "\xD0\x96\xD0\xB6", "\xC6\xE6"}}) {
    // Rewritten for each case, so each answer sees only its own code page setting.
    WriteFile(dir_ / "CorvaneServer.ini",
              std::string("[Config]\r\nLegacyCodePage=") + c.code_page + "\r\n");
    ClientRequest request;
    request.parameters = {{"ErrorCode", "0"}, {"n", c.value}};
    const std::string answer = ClientEchoAnswer(request);
    const std::string body = "<?xml version=\"1.0\"?><root><ErrorCode value=\"0\" /><n value=\"" +
                             c.sent + "\" /></root>";
    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: text/xml; "
              "charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body)
        << c.code_page;
  }
}

// The client port of a running server, spoken to over loopback.
class ClientPortTest : public testing::CycleServerTest {
 protected:
  void SetUp() override {
    CycleServerTest::SetUp();
    // Stops if the base fixture already failed, so StartServer is never called on a server that
    // was not set up.
    if (HasFatalFailure()) return;
    ASSERT_EQ(server_->StartServer(), 1);
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }

  struct Answer {
    std::string header;
    std::string body;
  };

  // One answer: the header up to its blank line, then Content-Length bytes.
  static Answer ReadAnswer(LoopbackSocket& socket) {
    Answer answer;
    answer.header = socket.ReadUntil("\r\n\r\n");
    const size_t at = answer.header.find("Content-Length: ");
    if (at == std::string::npos) return answer;
    const size_t length = std::strtoull(answer.header.c_str() + at + 16, nullptr, 10);
    answer.body = socket.Read(std::chrono::seconds(10), length);
    return answer;
  }

  // The exact header of a 200 keep-alive answer; tests compare whole headers with it.
  static std::string Header(const std::string& type, size_t length) {
    return "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  int port_ = 0;
};

TEST_F(ClientPortTest, EchoAndTestPageOnOneConnection) {
  LoopbackSocket socket(port_);
  ASSERT_TRUE(socket.ok());

  // No test page yet: GET "/" is echoed.
  ASSERT_TRUE(socket.Send("GET / HTTP/1.1\r\nHost: pc1\r\n\r\n"));
  // Headers in map order (Host, Http-Version, Method, Url), then the ErrorCode 0 the server adds.
  const std::string first_xml =
      "<?xml version=\"1.0\"?><root><Host value=\"pc1\" /><Http-Version value=\"HTTP/1.1\" />"
      "<Method value=\"GET\" /><Url value=\"/\" /><ErrorCode value=\"0\" /></root>";
  Answer first = ReadAnswer(socket);
  EXPECT_EQ(first.header, Header("text/xml; charset=utf-8", first_xml.size()));
  EXPECT_EQ(first.body, first_xml);

  // With test.htm beside the executable the same request gets the page, however the method
  // is spelled. The page spans several 64 KiB pieces.
  std::string page;
  // Grows the page past three 64 KiB chunks plus 100 bytes, so it is sent in at least four pieces.
  for (int i = 0; page.size() < 3 * kClientFileChunkBytes + 100; ++i) {
    page += "<p>line " + std::to_string(i) + "</p>\n";
  }
  WriteFile(dir_ / "test.htm", page);
  ASSERT_TRUE(socket.Send("get / HTTP/1.1\r\nHost: pc1\r\n\r\n"));
  Answer second = ReadAnswer(socket);
  EXPECT_EQ(second.header, Header("text/html; charset=utf-8", page.size()));
  // Compared with == so a failure prints only the size, not the whole page.
  EXPECT_TRUE(second.body == page) << "page of " << second.body.size() << " bytes";

  // Parameters ask for the echo, escaped; Root-Path is only another parameter.
  ASSERT_TRUE(socket.Send("GET /?q=%22%3C%26&Root-Path=%2Fetc HTTP/1.1\r\nX-Tag: a\"<&b\r\n\r\n"));
  const std::string third_xml =
      "<?xml version=\"1.0\"?><root><Http-Version value=\"HTTP/1.1\" /><Method value=\"GET\" />"
      "<Url value=\"/\" /><X-Tag value=\"a&quot;&lt;&amp;b\" /><ErrorCode value=\"0\" /><Root-Path "
      "value=\"/etc\" /><q value=\"&quot;&lt;&amp;\" /></root>";
  Answer third = ReadAnswer(socket);
  EXPECT_EQ(third.header, Header("text/xml; charset=utf-8", third_xml.size()));
  EXPECT_EQ(third.body, third_xml);

  // The client's own ErrorCode is replaced, and then only ErrorCode is left: the page.
  ASSERT_TRUE(socket.Send("GET /?ErrorCode=7 HTTP/1.1\r\n\r\n"));
  // A body of the page's size shows the page was sent, so the client's ErrorCode=7 did not count
  // as an extra parameter.
  EXPECT_EQ(ReadAnswer(socket).body.size(), page.size());

  // HEAD gets the echo's header alone, and the connection goes on.
  ASSERT_TRUE(socket.Send("HEAD /x HTTP/1.1\r\n\r\n"));
  const std::string head_xml =
      "<?xml version=\"1.0\"?><root><Http-Version value=\"HTTP/1.1\" /><Method value=\"HEAD\" />"
      "<Url value=\"/x\" /><ErrorCode value=\"0\" /></root>";
  // The HEAD answer is read with ReadUntil, not ReadAnswer, because no body follows even though
  // Content-Length counts the echo's bytes.
  EXPECT_EQ(socket.ReadUntil("\r\n\r\n"), Header("text/xml; charset=utf-8", head_xml.size()));
  ASSERT_TRUE(socket.Send("GET /?a=1 HTTP/1.1\r\n\r\n"));
  // A full answer here shows the server sent no body bytes after the HEAD header that would have
  // been read as the start of this one.
  const Answer after_head = ReadAnswer(socket);
  EXPECT_EQ(after_head.header.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(after_head.body.find("<a value=\"1\" />"), std::string::npos);
}

// Requests the server does not answer: it ends the connection instead.
TEST_F(ClientPortTest, MalformedRequestsEndTheConnection) {
  // 98 headers plus the three request-line entries make 101, one over the limit.
  std::string many_headers = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 98; ++i) many_headers += "H" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"request line with one blank", "GET /\r\n\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nHost pc1\r\n\r\n"},
      {"101 request entries", many_headers + "\r\n"},
      {"line longer than 4096 bytes", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Each case gets a new connection, since the server closes the one that failed.
    LoopbackSocket socket(port_);
    ASSERT_TRUE(socket.ok());
    socket.Send(c.request);
    bool ended = false;
    // Reads until the server closes or 20 seconds pass; `ended` reports the close, and no byte of
    // an answer may arrive before it.
    const std::string answer = socket.Read(std::chrono::seconds(20), std::string::npos, &ended);
    EXPECT_TRUE(ended) << c.name;
    EXPECT_EQ(answer, "") << c.name;
  }
  // A line of exactly 4096 bytes with its CR LF is still a line.
  LoopbackSocket socket(port_);
  ASSERT_TRUE(socket.ok());
  // 8 bytes of "GET /?p=", 4077 'b' and 11 of " HTTP/1.1\r\n" make exactly 4096 bytes.
  const std::string request_line = "GET /?p=" + std::string(4096 - 19, 'b') + " HTTP/1.1\r\n";
  ASSERT_EQ(request_line.size(), 4096u);
  socket.Send(request_line + "\r\n");
  // Finding the long value in the echo shows the 4096-byte line was accepted whole.
  EXPECT_NE(ReadAnswer(socket).body.find(std::string(4096 - 19, 'b')), std::string::npos);
}

}  // namespace
}  // namespace corvane
