// The client PCs' HTTP endpoint on port 3888: a request parser with fixed limits and the two
// answers (test.htm, or an XML echo of what the request carried).
//
//   GET /path?name=value&x=y HTTP/1.1\r\n      request line: method, url (before '?'), version
//   Name: value\r\n                             header lines (name and value trimmed)
//   \r\n                                        end of the request
//
// The request line's method, url and version are entries of the request table ("Method", "Url",
// "Http-Version") beside the header lines. A request line without its two blanks, a header line
// without ':' or more than kMaxClientRequestEntries entries ends the connection. Lines are at most
// kMaxClientLineBytes bytes. The parameter "Root-Path" has no meaning here (files are never
// served from or stored under a client's path).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace corvane {

class CServiceBasic;
struct WorkerJob;

inline constexpr size_t kMaxClientLineBytes = 4096;
inline constexpr size_t kMaxClientRequestEntries = 100;
inline constexpr char kClientMethodEntry[] = "Method";
inline constexpr char kClientUrlEntry[] = "Url";
inline constexpr char kClientVersionEntry[] = "Http-Version";
// The request line fills this many entries of the table.
inline constexpr size_t kClientRequestLineEntries = 3;
inline constexpr char kClientTestPage[] = "test.htm";
// The parameter every answer carries ("0": no error).
inline constexpr char kClientErrorCodeName[] = "ErrorCode";
inline constexpr char kClientErrorCodeOk[] = "0";
inline constexpr char kClientHtmlType[] = "text/html; charset=utf-8";
inline constexpr char kClientXmlType[] = "text/xml; charset=utf-8";
// The test page goes out in pieces of this size.
inline constexpr size_t kClientFileChunkBytes = 64 * 1024;
// A client PC that sends nothing for this long is dropped.
inline constexpr int kClientIdleSeconds = 60;

struct ClientRequest {
  std::string method;
  std::string url;
  std::string version;
  std::map<std::string, std::string> parameters;  // query pairs, URL-decoded
  std::map<std::string, std::string> headers;     // the request table, request line included
};

enum class ClientLineResult { kMore, kComplete, kBadRequestLine, kBadHeader, kTooManyEntries };

// Feeds one line (with or without its CR LF) to the request being read. The first line that is
// not empty is the request line; an empty line after it completes the request. A header named
// twice keeps its last value, as does a parameter.
class CClientRequestReader {
 public:
  ClientLineResult AddLine(std::string_view line);
  const ClientRequest& request() const { return request_; }
  void Reset();

 private:
  ClientRequest request_;
  bool have_request_line_ = false;
  size_t entries_ = 0;
};

// True when the request asks for the test page: method "GET" in any case, no parameter but
// "ErrorCode", url "/".
bool WantsTestPage(const ClientRequest& request);

// The XML echo: "<?xml version=\"1.0\"?><root>" then "<%s value=\"%s\" />" for each header and
// then each parameter (map order), then "</root>". Values are escaped for XML (tab, CR and LF as
// character references; other control bytes, which XML 1.0 cannot carry, left out); a byte a
// name cannot hold becomes '_' ("" becomes "_"), so the document is well-formed whatever the
// client sent.
std::string ClientEchoXml(const ClientRequest& request);

// "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: %s\r\nContent-Length: %llu\r\n\r\n"
std::string ClientAnswerHeader(std::string_view content_type, unsigned long long length);

// The whole echo answer as sent: header and XML in the legacy code page, Content-Length the
// byte count of the body. A HEAD request gets the header alone.
std::string ClientEchoAnswer(const ClientRequest& request);

// Task 0 of the game server: answers the requests of one client connection (the test page or
// the echo) until the client or the server ends it.
void ServeClientConnection(const CServiceBasic& service, WorkerJob& job);

}  // namespace corvane
