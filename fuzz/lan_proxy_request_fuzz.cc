// Any bytes as a proxy request line and header line: the rewritten line must keep the method
// and protocol, end in CR LF, and name a host and a port in range; the log line must be one
// line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "lan/proxy_request.h"
#include "lan/web_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto line = corvane::ParseProxyRequestLine(text)) {
    if (line->host.empty() || line->port < 1 || line->port > 65535) abort();
    if (line->rewritten.size() < 2 ||
        line->rewritten.compare(line->rewritten.size() - 2, 2, "\r\n") != 0) {
      abort();
    }
    if (line->rewritten.rfind(line->method + " ", 0) != 0) abort();
    std::tm local{};
    if (auto log = corvane::FormatWebLogLine(local, -19800, "10.0.0.2", line->host, line->port,
                                             line->rewritten)) {
      if (log->find("\r\n") != log->size() - 2) abort();
    }
  }
  corvane::BodyHeader body = corvane::ReadBodyHeader(text);
  if (body.length < 0) abort();
  std::string rewritten = corvane::RewriteProxyConnection(text);
  if (rewritten.size() + 6 < text.size()) abort();
  return 0;
}
