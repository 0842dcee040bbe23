/*
 * Table-driven tests of the proxy's request-line and header helpers. Accepted lines are checked
 * for host, port, CONNECT flag and the line rewritten for the origin, refused lines for an empty
 * result. The header tests cover the renaming of Proxy-Connection and the body framing a header
 * line announces.
 */
#include "lan/proxy_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// A target with no port gets 80, a CONNECT target 443, and the method is matched in any case.
// Absolute-form targets lose scheme and authority, while CONNECT lines keep their target. The
// rewritten line always ends in CR LF, even when the input has none or ends early at a bare "\n"
// or "\r".
TEST(ProxyRequestLineTest, AcceptedLines) {
  struct Case {
    const char* line;
    const char* host;
    int port;
    bool is_connect;
    const char* rewritten;
  };
  const std::vector<Case> cases = {
      {"GET http://example.com/a.png HTTP/1.1\r\n", "example.com", 80, false,
       "GET /a.png HTTP/1.1\r\n"},
      {"POST http://Example.com:8080/app.jsp?x=1 HTTP/1.0\r\n", "Example.com", 8080, false,
       "POST /app.jsp?x=1 HTTP/1.0\r\n"},
      {"GET http://h/ HTTP/1.1", "h", 80, false, "GET / HTTP/1.1\r\n"},
      {"GET //h:81/x HTTP/1.1\r\n", "h", 81, false, "GET /x HTTP/1.1\r\n"},
      // Only the leading prefix goes; the same URL in the query stays intact.
      {"GET http://h/login?next=http://h/home HTTP/1.1\r\n", "h", 80, false,
       "GET /login?next=http://h/home HTTP/1.1\r\n"},
      {"CONNECT secure.example:8443 HTTP/1.1\r\n", "secure.example", 8443, true,
       "CONNECT secure.example:8443 HTTP/1.1\r\n"},
      {"connect secure.example HTTP/1.1\r\n", "secure.example", 443, true,
       "connect secure.example HTTP/1.1\r\n"},
      // Whatever follows the line end is not part of the line; every line ends in CR LF.
      {"GET http://h/x HTTP/1.1\nHost: h\r\n", "h", 80, false, "GET /x HTTP/1.1\r\n"},
      {"CONNECT h:1 HTTP/1.1\r-\n", "h", 1, true, "CONNECT h:1 HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseProxyRequestLine(c.line);
    // ASSERT stops at the first refused line, so the dereferences below never touch an empty
    // result.
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(parsed->host, c.host) << c.line;
    EXPECT_EQ(parsed->port, c.port) << c.line;
    EXPECT_EQ(parsed->is_connect, c.is_connect) << c.line;
    EXPECT_EQ(parsed->rewritten, c.rewritten) << c.line;
  }
}

// The proxy needs the host from the request line, so origin-form targets are refused along with
// lines missing parts and ports outside 1..65535.
TEST(ProxyRequestLineTest, RefusedLines) {
  for (const char* line : {
           "GET\r\n",                            // no blank
           " http://h/ HTTP/1.1\r\n",            // no method
           "GET http://h/\r\n",                  // no second blank
           "GET /index.html HTTP/1.1\r\n",       // origin form sent to the proxy
           "GET /a//b/c HTTP/1.1\r\n",           // "//" inside a path is no host
           "GET http://h HTTP/1.1\r\n",          // no "/" after the host
           "GET http:///x HTTP/1.1\r\n",         // empty host
           "GET http://h:abc/x HTTP/1.1\r\n",    // port not a number
           "GET http://h:0/x HTTP/1.1\r\n",      // port 0
           "GET http://h:70000/x HTTP/1.1\r\n",  // port out of range
           "CONNECT h:abc HTTP/1.1\r\n", "CONNECT h:0 HTTP/1.1\r\n", "CONNECT h:70000 HTTP/1.1\r\n",
           "CONNECT :443 HTTP/1.1\r\n",
           "CONNECT h:443\r\n",  // no second blank
       }) {
    EXPECT_FALSE(ParseProxyRequestLine(line)) << line;
  }
}

// Only a header named exactly Proxy-Connection, in any case, is renamed, keeping value and
// spacing. A longer name that merely ends in it is left alone.
TEST(ProxyHeaderTest, ProxyConnectionBecomesConnection) {
  EXPECT_EQ(RewriteProxyConnection("Proxy-Connection: keep-alive\r\n"),
            "Connection: keep-alive\r\n");
  EXPECT_EQ(RewriteProxyConnection("proxy-connection:close\r\n"), "Connection:close\r\n");
  EXPECT_EQ(RewriteProxyConnection("X-Proxy-Connection: a\r\n"), "X-Proxy-Connection: a\r\n");
}

// Lengths are 64-bit, so 5000000000 survives. Empty, negative, non-numeric or overflowing values
// are invalid with length 0. A coding list such as "gzip, Chunked" counts as chunked, while "gzip"
// alone is invalid.
TEST(ProxyHeaderTest, BodyHeaders) {
  struct Case {
    const char* line;
    BodyHeader::Kind kind;
    int64_t length;
  };
  const std::vector<Case> cases = {
      {"Content-Length: 12\r\n", BodyHeader::kContentLength, 12},
      {"content-length:\t 5000000000 \r\n", BodyHeader::kContentLength, 5000000000},
      {"Content-Length: 0\r\n", BodyHeader::kContentLength, 0},
      {"Content-Length: abc\r\n", BodyHeader::kInvalid, 0},
      {"Content-Length: -1\r\n", BodyHeader::kInvalid, 0},
      {"Content-Length: \r\n", BodyHeader::kInvalid, 0},
      {"Content-Length: 99999999999999999999999\r\n", BodyHeader::kInvalid, 0},
      {"Transfer-Encoding: chunked\r\n", BodyHeader::kChunked, 0},
      {"transfer-encoding: gzip, Chunked\r\n", BodyHeader::kChunked, 0},
      {"Transfer-Encoding: gzip\r\n", BodyHeader::kInvalid, 0},
      {"Host: a\r\n", BodyHeader::kNone, 0},
  };
  for (const Case& c : cases) {
    BodyHeader h = ReadBodyHeader(c.line);
    EXPECT_EQ(h.kind, c.kind) << c.line;
    EXPECT_EQ(h.length, c.length) << c.line;
  }
}

}  // namespace
}  // namespace corvane
