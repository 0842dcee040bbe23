/*
 * Checks the HTTP message helpers without any network: URL decoding and encoding, how
 * MakeHttpRequest splits the target and normalizes the Host header, lookup of headers and query
 * parameters by name, and WriteHttpResponse, which hands the answer to a write callback piece by
 * piece and returns whether a complete framed answer went out. KeepsConnection is then checked
 * against the same response settings that make the writer report an incomplete answer.
 */
#include "standin/core/http_message.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::standin {
namespace {

// Plus becomes a space and each valid %XX becomes its byte; a percent sign without two hex digits
// after it is kept literally together with what follows, and %00 yields a real NUL byte, which is
// why that expected string is built with an explicit length of 2.
TEST(UrlCoding, DecodesWhatItCanAndKeepsTheRest) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"a+b", "a b"},
      {"%41%62", "Ab"},
      {"%4", "%4"},
      {"%", "%"},
      {"%zz1", "%zz1"},
      {"100%", "100%"},
      {"%00x", std::string("\0x", 2)},
      {"E%3A%5CGames", "E:\\Games"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
  // Spaces are encoded as %20 rather than plus, reserved characters and each byte of a multibyte
  // character are escaped, and the tilde is left as is.
  EXPECT_EQ(UrlEncode("a b&c=d/\xC3\xB6~"), "a%20b%26c%3Dd%2F%C3%B6~");
  // The plus sign is escaped on encoding, so it comes back as a plus and not as a space.
  EXPECT_EQ(UrlDecode(UrlEncode("x y+z%")), "x y+z%");
}

// The target is split only at its first question mark, and the query stays undecoded (%3F
// remains); the host is lower-cased, its port is dropped and brackets around an IPv6 literal are
// removed, while a host with no closing bracket is kept whole.
TEST(HttpRequestParts, TargetSplitAtTheFirstQuestionMarkAndHostWithoutPort) {
  struct Case {
    const char* target;
    const char* host_header;
    const char* path;
    const char* query;
    const char* host;
  } cases[] = {
      {"/a/b?x=1&y", "Api.VAZ.test:443", "/a/b", "x=1&y", "api.vaz.test"},
      {"/a", "api.vaz.test", "/a", "", "api.vaz.test"},
      {"/a?", "[::1]:8443", "/a", "", "::1"},
      {"/a?b?c=%3F", "[::1", "/a", "b?c=%3F", "[::1"},  // no closing bracket: kept
      {"/", "", "/", "", ""},
  };
  for (const Case& c : cases) {
    HeaderList headers;
    // The header name is given in mixed case, so the Host lookup must be case-insensitive; when no
    // header is added, the host is empty.
    if (*c.host_header != '\0') headers.emplace_back("hOsT", c.host_header);
    HttpRequest request =
        MakeHttpRequest("GET", c.target, headers, "body", "sni.vaz.test", "127.0.0.1");
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.path, c.path) << c.target;
    EXPECT_EQ(request.query, c.query) << c.target;
    EXPECT_EQ(request.host, c.host) << c.host_header;
    EXPECT_EQ(request.body, "body");
    EXPECT_EQ(request.sni, "sni.vaz.test");
    EXPECT_EQ(request.remote_address, "127.0.0.1");
  }
}

// Header names match case-insensitively and the first of two duplicates wins; query values are
// decoded, the first duplicate wins, a bare "flag" is present with an empty value, "=empty" is a
// parameter whose name is empty, and names must match whole, so "nam" is not found.
TEST(HttpRequestParts, HeadersAndQueryParametersByName) {
  HttpRequest request = MakeHttpRequest("GET", "/q?a=1&name=x+y%21&a=2&flag&=empty",
                                        {{"X-One", "1"}, {"x-one", "2"}}, "", "", "");
  EXPECT_EQ(request.Header("X-ONE"), "1");  // the first of two
  EXPECT_TRUE(request.HasHeader("x-one"));
  EXPECT_FALSE(request.HasHeader("X-Two"));
  EXPECT_EQ(request.Header("X-Two"), "");
  EXPECT_EQ(request.QueryParam("a"), "1");
  EXPECT_EQ(request.QueryParam("name"), "x y!");
  EXPECT_TRUE(request.HasQueryParam("flag"));
  EXPECT_EQ(request.QueryParam("flag"), "");
  EXPECT_EQ(request.QueryParam(""), "empty");
  EXPECT_FALSE(request.HasQueryParam("nam"));
}

// --- writing answers ---------------------------------------------------------------------------

struct Written {
  bool whole = false;  // what WriteHttpResponse returned
  std::string bytes;
};

// The sink always accepts, so any false result here comes from the response settings alone and
// never from a failed write.
Written Write(const HttpResponse& response, bool keep_alive, bool head_only = false) {
  Written out;
  out.whole = WriteHttpResponse(response, keep_alive, head_only, [&](std::string_view bytes) {
    out.bytes.append(bytes);
    return true;
  });
  return out;
}

// A response with only a body keeps every other default: status 200 and Content-Length framing.
HttpResponse Plain(std::string body) {
  HttpResponse response;
  response.body = std::move(body);
  return response;
}

// Header order is status line, handler headers, framing header, then Connection: close when
// keep-alive is off; a handler's own Content-Length or Connection header replaces the writer's. A
// chunk size of 0 is taken as 1. abort_after_body_bytes counts body bytes, not framing bytes, so
// with chunks of 2 a cut at 3 stops right after "l". A cut past the body end sends all of it yet
// still returns false, and raw bytes replace everything and also return false.
TEST(HttpResponseWriter, EveryFramingByteForByte) {
  struct Case {
    const char* name;
    HttpResponse response;
    bool keep_alive;
    bool head_only;
    std::string bytes;
    bool whole;
  };
  // Takes the response by value, applies the edit and returns the copy, so each case can start
  // from a fresh Plain or Text response.
  auto with = [](HttpResponse r, auto change) {
    change(r);
    return r;
  };
  using Framing = HttpResponse::Framing;
  Case cases[] = {
      {"content length, kept", Plain("hello"), true, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
      {"content length, closing", Plain("hello"), false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", true},
      {"handler's own length and connection kept",
       with(Plain("hello"),
            [](HttpResponse& r) {
              r.SetHeader("content-length", "99").SetHeader("Connection", "keep-alive");
            }),
       false, false, "HTTP/1.1 200 OK\r\ncontent-length: 99\r\nConnection: keep-alive\r\n\r\nhello",
       true},
      {"status text and own reason",
       with(HttpResponse::Text(404, ""), [](HttpResponse& r) { r.reason = "Gone Fishing"; }), true,
       false,
       "HTTP/1.1 404 Gone Fishing\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 0\r\n\r\n",
       true},
      {"unknown status", with(Plain(""), [](HttpResponse& r) { r.status = 299; }), true, false,
       "HTTP/1.1 299 Unknown\r\nContent-Length: 0\r\n\r\n", true},
      {"chunked",
       with(Plain("hello"),
            [&](HttpResponse& r) {
              r.framing = Framing::kChunked;
              r.chunk_size = 2;
            }),
       true, false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nhe\r\n2\r\nll\r\n1\r\no\r\n0\r\n\r\n",
       true},
      {"chunked, chunk size 0 taken as 1",
       with(Plain("ab"),
            [&](HttpResponse& r) {
              r.framing = Framing::kChunked;
              r.chunk_size = 0;
            }),
       true, false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n", true},
      {"chunked, cut inside the second chunk",
       with(Plain("hello"),
            [&](HttpResponse& r) {
              r.framing = Framing::kChunked;
              r.chunk_size = 2;
              r.abort_after_body_bytes = 3;
            }),
       false, false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "2\r\nhe\r\n2\r\nl",
       false},
      {"until close",
       with(Plain("hello"), [&](HttpResponse& r) { r.framing = Framing::kUntilClose; }), false,
       false, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", true},
      {"cut after two body bytes",
       with(Plain("hello"), [](HttpResponse& r) { r.abort_after_body_bytes = 2; }), false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhe", false},
      {"cut asked beyond the body: all of it, then cut",
       with(Plain("hello"), [](HttpResponse& r) { r.abort_after_body_bytes = 50; }), false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", false},
      {"head only", Plain("hello"), true, true, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       true},
      {"raw bytes instead of everything",
       with(Plain("hello"), [](HttpResponse& r) { r.raw = "HTTP/1.0 999\r\n\r\nodd"; }), true,
       false, "HTTP/1.0 999\r\n\r\nodd", false},
  };
  for (const Case& c : cases) {
    Written written = Write(c.response, c.keep_alive, c.head_only);
    EXPECT_EQ(written.bytes, c.bytes) << c.name;
    EXPECT_EQ(written.whole, c.whole) << c.name;
  }
}

// With chunk size 1, "hello" needs at least seven sink calls, so each fail_at from 0 to 6 hits a
// real write; the call count proves the writer makes no further call after the first one that
// fails.
TEST(HttpResponseWriter, StopsAtTheFirstFailedWrite) {
  HttpResponse response = Plain("hello");
  response.framing = HttpResponse::Framing::kChunked;
  response.chunk_size = 1;
  for (int fail_at = 0; fail_at < 7; ++fail_at) {
    int calls = 0;
    bool whole = WriteHttpResponse(response, true, false,
                                   [&](std::string_view) { return calls++ != fail_at; });
    EXPECT_FALSE(whole) << fail_at;
    EXPECT_EQ(calls, fail_at + 1) << "went on writing after write " << fail_at << " failed";
  }
}

// The connection is kept only when the client asked for keep-alive and the answer is complete and
// framed: the close flag, until-close framing, any cut even at 0 bytes, and any raw bytes even
// when empty all rule it out, so for cut and raw it is being set that counts, not the value.
TEST(HttpResponseWriter, KeepsTheConnectionOnlyForACompleteFramedAnswer) {
  using Framing = HttpResponse::Framing;
  HttpResponse normal = Plain("x");
  EXPECT_TRUE(normal.KeepsConnection(true));
  EXPECT_FALSE(normal.KeepsConnection(false));
  HttpResponse chunked = normal;
  chunked.framing = Framing::kChunked;
  EXPECT_TRUE(chunked.KeepsConnection(true));

  HttpResponse closing = normal;
  closing.close = true;
  HttpResponse until_close = normal;
  until_close.framing = Framing::kUntilClose;
  HttpResponse cut = normal;
  cut.abort_after_body_bytes = 0;
  HttpResponse raw = normal;
  raw.raw = "";
  for (const HttpResponse* r : {&closing, &until_close, &cut, &raw}) {
    EXPECT_FALSE(r->KeepsConnection(true));
  }
}

}  // namespace
}  // namespace corvane::standin
