// Any bytes as a proxy request line and as a header line:
//  - a parsed line has a method without blanks, a host without blank or line end (and without
//    '/' unless it came from a CONNECT target) and a port in 1..65535; the rewritten line keeps
//    the method, ends in its only CR LF and is never longer than the line plus that CR LF;
//  - the request written again in absolute form (or as CONNECT host:port) from what was parsed
//    parses back to the same method, host, port and rewritten line;
//  - the log line is one line;
//  - a Content-Length header gives its decimal value, which written again reads back the same;
//    every other kind has length 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "lan/proxy_request.h"
#include "lan/web_log.h"
#include "platform/ascii.h"

namespace {

using corvane::fuzz::Check;

void CheckLine(std::string_view text, const corvane::ProxyRequestLine& line) {
  Check(!line.method.empty() && line.method.find(' ') == std::string::npos);
  Check(!line.host.empty() && line.host.find_first_of(" \r\n") == std::string::npos);
  Check(line.is_connect || line.host.find('/') == std::string::npos);
  Check(line.port >= 1 && line.port <= 65535);
  Check(line.is_connect == corvane::EqualsIgnoreAsciiCase(line.method, "CONNECT"));
  const std::string& out = line.rewritten;
  Check(out.rfind(line.method + " ", 0) == 0);
  Check(out.size() >= 2 && out.find_first_of("\r\n") == out.size() - 2 &&
        out.compare(out.size() - 2, 2, "\r\n") == 0);
  Check(out.size() <= text.size() + 2);

  // Write the request again from its parts and read it back.
  std::string again;
  if (line.is_connect) {
    again = line.method + " " + line.host + ":" + std::to_string(line.port) + " HTTP/1.1";
  } else {
    // The origin form is "<method> /path... <rest>"; the authority goes back before the path.
    again = line.method + " http://" + line.host + ":" + std::to_string(line.port) +
            out.substr(line.method.size() + 1, out.size() - line.method.size() - 3);
  }
  const auto back = corvane::ParseProxyRequestLine(again);
  Check(back.has_value());
  Check(back->method == line.method && back->host == line.host && back->port == line.port &&
        back->is_connect == line.is_connect);
  if (!line.is_connect) Check(back->rewritten == line.rewritten);

  std::tm local{};
  if (auto log = corvane::FormatWebLogLine(local, -19800, "10.0.0.2", line.host, line.port,
                                           line.rewritten)) {
    Check(log->find("\r\n") == log->size() - 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto line = corvane::ParseProxyRequestLine(text)) CheckLine(text, *line);

  const corvane::BodyHeader body = corvane::ReadBodyHeader(text);
  if (body.kind == corvane::BodyHeader::kContentLength) {
    Check(body.length >= 0 && body.length < 1000000000000000000);
    const auto back = corvane::ReadBodyHeader("Content-Length: " + std::to_string(body.length));
    Check(back.kind == corvane::BodyHeader::kContentLength && back.length == body.length);
  } else {
    Check(body.length == 0);
  }

  // Only the name of a Proxy-Connection header changes.
  const std::string rewritten = corvane::RewriteProxyConnection(text);
  constexpr std::string_view kProxy = "Proxy-Connection:";
  if (corvane::StartsWithIgnoreAsciiCase(text, kProxy)) {
    Check(rewritten == "Connection:" + std::string(text.substr(kProxy.size())));
  } else {
    Check(rewritten == text);
  }
  return 0;
}
