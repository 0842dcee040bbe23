#include "lan/service_http.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "host/log.h"
#include "host/outbound_connector.h"
#include "host/socket_io.h"
#include "lan/proxy_request.h"
#include "platform/ascii.h"
#include "platform/program_folder.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kConnectEstablished[] =
    "HTTP/1.1 200 Connection established\r\nProxy-agent: Corvane\r\nProxy-connection: "
    "keep-alive\r\n\r\n";
// Forwarding the last bytes of a side that is ending stops after this much silence.
constexpr int kTailQuietMs = 1000;

long MsSince(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

struct RequestHeader {
  std::vector<std::string> lines;  // each with its "\r\n", the request line first
  int64_t body_length = 0;
  bool has_content_length = false;
  bool chunked = false;
  bool invalid = false;
};

// One client connection from accept to close.
class ProxyConnection {
 public:
  ProxyConnection(CServiceHttp& service, WorkerJob& job)
      : service_(service),
        job_(job),
        client_(job.socket),
        buffer_(new char[CServiceHttp::kBufferSize]) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &job.peer.sin_addr, text, sizeof text);
    client_ip_ = text;
  }
  ~ProxyConnection() { CloseUpstream(); }

  void Run() {
    while (Alive()) {
      RequestHeader header;
      if (!ReadHeader(header)) {
        EndUpstreamAfterClient();
        break;
      }
      // Both framings at once is how requests are smuggled past a server: refuse it too.
      if (header.invalid || (header.chunked && header.has_content_length)) break;
      auto request = ParseProxyRequestLine(header.lines.front());
      if (!request) break;
      header.lines.front() = request->rewritten;
      if (service_.WebLogSwitch() == 1) {
        std::string_view line = request->rewritten;
        service_.WriteWebLog(client_ip_, request->host, request->port,
                             line.substr(0, line.find("\r\n")));
      }
      if (upstream_ < 0 || !EqualsIgnoreAsciiCase(host_, request->host) || port_ != request->port) {
        CloseUpstream();
        if (!OpenUpstream(request->host, request->port)) break;
      }
      if (request->is_connect) {
        Tunnel();
        break;
      }
      if (!SendHeader(header) || !ForwardBody(header)) break;
      if (!ForwardResponse()) break;
    }
    Finish();
  }

 private:
  bool Alive() const { return service_.Running() && JobActive(job_); }

  bool ReadHeader(RequestHeader& header) {
    char* line = buffer_.get();
    while (Alive()) {
      if (ReadLine(&service_, client_, line, CServiceHttp::kBufferSize) != 1) return false;
      std::string text = RewriteProxyConnection(line);
      if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) {
        return false;  // a line longer than the buffer: no sane request has one
      }
      if (text == "\r\n") {
        if (header.lines.empty()) continue;  // blank lines between requests
        header.lines.push_back(std::move(text));
        return true;
      }
      if (header.lines.size() >= static_cast<size_t>(kMaxProxyHeaderLines)) return false;
      const BodyHeader body = ReadBodyHeader(text);
      switch (body.kind) {
        case BodyHeader::kContentLength:
          // Two different lengths would let the upstream frame the body otherwise than we do.
          if (header.has_content_length && header.body_length != body.length) {
            header.invalid = true;
          }
          header.body_length = body.length;
          header.has_content_length = true;
          break;
        case BodyHeader::kChunked:
          header.chunked = true;
          break;
        case BodyHeader::kInvalid:
          header.invalid = true;
          break;
        case BodyHeader::kNone:
          break;
      }
      header.lines.push_back(std::move(text));
    }
    return false;
  }

  bool OpenUpstream(const std::string& host, int port) {
    auto address = ResolveAllowedUpstream(host, service_.options().upstream);
    if (!address) {
      WriteLog(0, "Proxy upstream %s:%d for %s not resolved or refused", host.c_str(), port,
               client_ip_.c_str());
      return false;
    }
    const int sock = CreateTcpSocket();
    if (sock < 0) return false;
    if (ConnectOutbound(sock, *address, port) != 1) {
      close(sock);
      return false;
    }
    upstream_ = sock;
    host_ = host;
    port_ = port;
    return true;
  }

  // The previous upstream's unread answer is of no use to anybody.
  void CloseUpstream() {
    if (upstream_ < 0) return;
    shutdown(upstream_, SHUT_RDWR);
    close(upstream_);
    upstream_ = -1;
  }

  // Forwards what `from` still sends to `to` until it ends or is quiet for a second.
  void ForwardTail(int from, int to) {
    while (Alive() && WaitReadableFor(from, kTailQuietMs) == 1) {
      ssize_t n = recv(from, buffer_.get(), CServiceHttp::kBufferSize, 0);
      if (n <= 0) break;
      if (to >= 0 && SendAll(to, buffer_.get(), static_cast<size_t>(n)) != 1) to = -1;
    }
  }

  // The client has gone quiet or away: let the upstream finish, pass on what it still sends.
  void EndUpstreamAfterClient() {
    if (upstream_ < 0) return;
    shutdown(upstream_, SHUT_WR);
    ForwardTail(upstream_, client_);
    CloseUpstream();
  }

  void Tunnel() {
    // The client is expected to wait for the answer; whatever it sends before is dropped.
    const Clock::time_point start = Clock::now();
    Clock::time_point last_data = start;
    const int quiet_ms = service_.options().connect_quiet_ms;
    for (;;) {
      if (!Alive() || MsSince(start) > CServiceHttp::kIdleSeconds * 1000L) return;
      const long left = quiet_ms - MsSince(last_data);
      if (left <= 0) break;
      const int ready = WaitReadableFor(client_, static_cast<int>(left));
      if (ready < 0) return;
      if (ready == 0) continue;
      if (recv(client_, buffer_.get(), CServiceHttp::kBufferSize, 0) <= 0) return;
      last_data = Clock::now();
    }
    if (SendText(client_, kConnectEstablished) != 1) return;
    Relay(job_, client_, upstream_);
    CloseUpstream();
  }

  bool SendHeader(const RequestHeader& header) {
    std::string text;
    for (const std::string& line : header.lines) text += line;
    return SendAll(upstream_, text.data(), text.size()) == 1;
  }

  // Reads exactly `length` bytes of the request body and sends them upstream as they come.
  bool ForwardBytes(int64_t length) {
    while (length > 0) {
      int size = static_cast<int>(std::min<int64_t>(length, CServiceHttp::kBufferSize));
      if (Receive(&service_, client_, buffer_.get(), size, 0) != 1 || size <= 0) {
        EndUpstreamAfterClient();
        return false;
      }
      if (SendAll(upstream_, buffer_.get(), static_cast<size_t>(size)) != 1) return false;
      length -= size;
    }
    return true;
  }

  // Reads one line of the chunked body and sends it upstream.
  std::optional<std::string> ForwardLine() {
    if (ReadLine(&service_, client_, buffer_.get(), CServiceHttp::kBufferSize) != 1) {
      return std::nullopt;
    }
    std::string line = buffer_.get();
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) return std::nullopt;
    if (SendAll(upstream_, line.data(), line.size()) != 1) return std::nullopt;
    return line;
  }

  //   <hex size>[;ext]\r\n<size bytes>\r\n ... 0\r\n[trailer lines]\r\n
  bool ForwardChunkedBody() {
    for (;;) {
      auto line = ForwardLine();
      if (!line) return false;
      int64_t size = 0;
      size_t digits = 0;
      for (char c : *line) {
        const int v = AsciiHexValue(c);
        if (v < 0) break;
        if (++digits > 15) return false;
        size = size * 16 + v;
      }
      if (digits == 0) return false;
      if (size == 0) break;
      if (!ForwardBytes(size + 2)) return false;  // the data and its "\r\n"
    }
    for (;;) {  // trailer lines up to the empty line
      auto line = ForwardLine();
      if (!line) return false;
      if (*line == "\r\n") return true;
    }
  }

  bool ForwardBody(const RequestHeader& header) {
    if (header.chunked) return ForwardChunkedBody();
    return ForwardBytes(header.body_length);
  }

  // Streams the upstream's answer to the client. True when the client sends its next
  // request; false when the connection is to end.
  bool ForwardResponse() {
    Clock::time_point last_activity = Clock::now();
    while (Alive()) {
      pollfd fds[2] = {{upstream_, POLLIN, 0}, {client_, POLLIN, 0}};
      const int rc = poll(fds, 2, kWaitStepMs);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (rc == 0) {
        if (MsSince(last_activity) > service_.options().response_idle_ms) return false;
        continue;
      }
      if (fds[0].revents != 0) {
        ssize_t n = recv(upstream_, buffer_.get(), CServiceHttp::kBufferSize, 0);
        if (n <= 0) {
          CloseUpstream();
          return false;
        }
        if (SendAll(client_, buffer_.get(), static_cast<size_t>(n)) != 1) return false;
        last_activity = Clock::now();
        continue;
      }
      if (fds[1].revents != 0) return true;
    }
    return false;
  }

  // The client's sending side is done; what it still sends goes to the upstream.
  void Finish() {
    shutdown(client_, SHUT_WR);
    if (upstream_ >= 0) ForwardTail(client_, upstream_);
    CloseUpstream();
  }

  CServiceHttp& service_;
  WorkerJob& job_;
  const int client_;
  std::string client_ip_;
  std::unique_ptr<char[]> buffer_;
  int upstream_ = -1;
  std::string host_;
  int port_ = 80;
};

}  // namespace

CServiceHttp::CServiceHttp(CWorkerPool& pool, ProxyOptions options)
    : CServiceBasic(pool), options_(options), web_log_(program_folder() / "Log") {
  SetIdleTimeout(kIdleSeconds);
  SetListenBacklog(kListenQueue);
}

CServiceHttp::~CServiceHttp() { Stop(); }

int CServiceHttp::ApplyWebLogRetention(int days) {
  return DeleteOldWebLogs(ProgramFolder() / "Log", days, std::time(nullptr));
}

void CServiceHttp::HandleJob(WorkerJob& job) {
  if (job.socket < 0) return;
  ProxyConnection connection(*this, job);
  connection.Run();
}

}  // namespace corvane
