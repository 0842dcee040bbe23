#include "host/service_control.h"

#include <arpa/inet.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "host/service_lifecycle.h"
#include "host/socket_io.h"
#include "platform/ascii.h"
#include "platform/program_folder.h"
#include "platform/tick.h"

namespace corvane {

namespace {

constexpr int kPumpIntervalMs = 100;
constexpr char kLogStartControl[] = "Start service control";
constexpr char kLogListenOnPort[] = "Service control listen on port %d";
constexpr char kLogNoFreePort[] = "*** ERROR *** service control found no free port from %d to %d";
constexpr char kLogRefusedUser[] = "Service control refused a connection of user %d";

bool IsTextKind(uint32_t kind) { return kind == kKindTextIn || kind == kKindTextInOut; }
bool HasReplyText(uint32_t kind) { return kind == kKindTextOut || kind == kKindTextInOut; }

}  // namespace

ControlLine ParseControlLine(const char* line) {
  ControlLine parsed;
  const char* p = line;
  for (int i = 0; i < 4 && p != nullptr; ++i) {
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p))) break;
    uint64_t value = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      value = value * 10 + static_cast<uint64_t>(*p++ - '0');
      if (value > UINT32_MAX) value = UINT32_MAX + uint64_t{1};  // saturate, no overflow
    }
    if (value > UINT32_MAX) value = UINT32_MAX;
    uint32_t number = static_cast<uint32_t>(value);
    parsed.n[i] = negative ? 0u - number : number;
    if (*p != ',') break;
    ++p;
  }
  return parsed;
}

std::string FormatControlLine(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  char line[64];
  snprintf(line, sizeof line, "%u,%u,%u,%u\r\n", a, b, c, d);
  return line;
}

bool EventHasText(uint32_t target, uint32_t message) {
  return message == kMsgMessageBox || target == kEventTargetAll || message == kMsgSetText ||
         message == kMsgAddString;
}

bool ReadTextBlock(const CServiceBasic* service, int socket, std::string* text, size_t keep_bytes,
                   size_t max_bytes) {
  text->clear();
  std::unique_ptr<char[]> line(new char[kControlLineBuffer]);
  size_t total = 0;
  bool at_line_start = true;  // a "." counts as the end only at the start of a line
  for (;;) {
    if (ReadLine(service, socket, line.get(), kControlLineBuffer) != 1) return false;
    const size_t length = strlen(line.get());
    if (at_line_start && strcmp(line.get(), ".\r\n") == 0) break;
    total += length;
    if (total > max_bytes) return false;
    if (text->size() < keep_bytes) {
      text->append(line.get(), std::min(length, keep_bytes - text->size()));
    }
    at_line_start = length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n';
  }
  if (text->ends_with("\r\n")) text->resize(text->size() - 2);
  return true;
}

std::string CutToUtf16Units(const std::string& text, size_t units) {
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + length > text.size()) length = text.size() - i;
    const size_t need = length == 4 ? 2 : 1;  // characters outside the BMP take a pair
    if (used + need > units) break;
    used += need;
    i += length;
  }
  return text.substr(0, i);
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return EqualsIgnoreAsciiCase(a, b);
}

bool PortHasListener(int port) {
  // Lines: "sl local_address rem_address st ...", address "HEX:PORT", state 0A = LISTEN.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      char local[128] = {0}, remote[128] = {0};
      unsigned state = 0;
      if (sscanf(line.c_str(), " %*[^:]: %127s %127s %x", local, remote, &state) != 3) continue;
      if (state != 0x0A) continue;
      const char* colon = strrchr(local, ':');
      if (colon != nullptr && strtol(colon + 1, nullptr, 16) == port) return true;
    }
  }
  return false;
}

namespace {

// One row of /proc/net/tcp: "sl: LOCAL:PORT REMOTE:PORT st ... uid ...", addresses as the
// raw 32-bit value in hex, ports in hex.
struct TcpRow {
  uint32_t local_address, remote_address;
  unsigned local_port, remote_port, state;
  unsigned uid;
};

template <typename Match>
std::optional<uid_t> FindTcpRowUid(Match match) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    TcpRow row{};
    if (sscanf(line.c_str(), " %*u: %8x:%4x %8x:%4x %2x %*x:%*x %*x:%*x %*x %u", &row.local_address,
               &row.local_port, &row.remote_address, &row.remote_port, &row.state, &row.uid) != 6) {
      continue;
    }
    if (match(row)) return static_cast<uid_t>(row.uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> LoopbackPeerUid(const sockaddr_in& peer, const sockaddr_in& local) {
  return FindTcpRowUid([&](const TcpRow& row) {
    return row.local_address == peer.sin_addr.s_addr && row.local_port == ntohs(peer.sin_port) &&
           row.remote_address == local.sin_addr.s_addr && row.remote_port == ntohs(local.sin_port);
  });
}

std::optional<uid_t> ListenerUid(int port) {
  return FindTcpRowUid([&](const TcpRow& row) {
    return row.state == 0x0A && static_cast<int>(row.local_port) == port &&
           (row.local_address == htonl(INADDR_LOOPBACK) || row.local_address == 0);
  });
}

bool ControlPeerAllowed(uid_t uid) {
  if (uid == 0 || uid == geteuid()) return true;
  struct stat folder;
  if (stat(ProgramFolder().c_str(), &folder) != 0 || folder.st_gid == 0) return false;
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  if (entry.pw_gid == folder.st_gid) return true;
  int count = 256;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) return false;
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == folder.st_gid) return true;
  }
  return false;
}

CServiceControl::CServiceControl(CWorkerPool& pool) : CServiceBasic(pool) {}

CServiceControl::~CServiceControl() { Stop(); }

CServiceControl& ServiceControl() {
  static CServiceControl* control = new CServiceControl;  // lives until the process ends
  return *control;
}

void CServiceControl::SetPortRange(int first, int count) {
  first_port_ = first;
  port_count_ = count;
}

int CServiceControl::Start() {
  if (Running()) return 1;
  start_tick_.store(GetTickCount());
  WriteLog(1, "%s", kLogStartControl);
  for (int i = 0; i < port_count_; ++i) {
    const int port = first_port_ + i;
    // On Linux a port can be bound while another address listens on it; the listener table
    // tells whether any process already serves it.
    if (port != 0 && PortHasListener(port)) continue;
    // Address reuse on Linux only lets the port be bound again past TIME_WAIT after a
    // restart; it never lets two sockets listen on it.
    if (CServiceBasic::Start(port, "127.0.0.1", true) == 1) break;
  }
  if (!Running()) {
    WriteLog(1, kLogNoFreePort, first_port_, first_port_ + port_count_ - 1);
    return 0;
  }
  WriteLog(1, kLogListenOnPort, Port());
  SetActivitySink(this);
  SetServicesStateBroadcaster(
      [this](uint32_t running_since) { Broadcast(0, kMsgRunningStamp, 0, running_since); });
  PostTask(kTaskEventPump);
  PostTask(kTaskStartServices);
  return 1;
}

int CServiceControl::Stop() {
  if (Running()) {
    SetActivitySink(nullptr);
    SetServicesStateBroadcaster(nullptr);
  }
  CServiceBasic::Stop();
  std::lock_guard<std::mutex> lock(mu_);
  clients_.clear();
  events_.clear();
  return 1;
}

size_t CServiceControl::EventClientCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

size_t CServiceControl::QueuedEventCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

size_t CServiceControl::BacklogSize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return backlog_.size();
}

void CServiceControl::Broadcast(uint32_t target, uint32_t message, uint32_t wparam,
                                uint32_t lparam) {
  if (EventHasText(target, message)) return;  // these are sent only with their text
  BroadcastBytes(message, nullptr, FormatControlLine(target, message, wparam, lparam));
}

void CServiceControl::Broadcast(uint32_t target, uint32_t message, uint32_t wparam,
                                const std::string& text) {
  if (!EventHasText(target, message)) {
    Broadcast(target, message, wparam, 0);
    return;
  }
  BroadcastBytes(message, &text,
                 FormatControlLine(target, message, wparam, 0) + text + kTextBlockEnd);
}

void CServiceControl::BroadcastBytes(uint32_t message, const std::string* text,
                                     const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (clients_.empty() && message == kMsgMessageBox && text != nullptr &&
      backlog_.size() < kBacklogLimit) {
    backlog_.push_back(*text);
  }
  for (auto& client : clients_) EnqueueLocked(*client, bytes);
}

void CServiceControl::EnqueueLocked(EventClient& client, const std::string& bytes) {
  if (client.dropped) return;
  if (client.pending.size() + bytes.size() > kClientQueueLimit) {
    // The manager stopped reading: end its connection rather than hold every logger.
    client.dropped = true;
    client.pending.clear();
    shutdown(client.socket, SHUT_RDWR);
  } else {
    client.pending += bytes;
    FlushLocked(client);
  }
  if (!client.pending.empty() || client.dropped) {
    uint64_t one = 1;
    ssize_t ignored = write(client.wake_fd, &one, sizeof one);
    (void)ignored;
  }
}

bool CServiceControl::FlushLocked(EventClient& client) {
  while (!client.pending.empty()) {
    ssize_t n = send(client.socket, client.pending.data(), client.pending.size(),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      client.dropped = true;
      client.pending.clear();
      return false;
    }
    client.pending.erase(0, static_cast<size_t>(n));
  }
  return true;
}

void CServiceControl::PostEvent(uint32_t target, uint32_t message, uint32_t wparam,
                                uint32_t lparam) {
  // Targets -1 to -3 and the text messages need a text, which the queue does not carry.
  if (target >= 4294967293u || EventHasText(target, message)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (events_.size() < kEventQueueLimit) events_.push_back({target, message, wparam, lparam});
}

void CServiceControl::OnActivityLine(const std::string& line) {
  Broadcast(kEventTargetAll, kMsgLogLine, 0, line);
}

void CServiceControl::HandleJob(WorkerJob& job) {
  switch (job.task_code) {
    case 0:
      ServeConnection(job);
      return;
    case kTaskEventPump:
      RunEventPump(job);
      return;
    case kTaskStartServices:
      // As command 32770, without its checks and its log line.
      if (IServiceLifecycle* lifecycle = handler_.Lifecycle()) lifecycle->StartServices();
      return;
    default:
      return;
  }
}

void CServiceControl::RunEventPump(WorkerJob& job) {
  while (Running() && JobActive(job)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPumpIntervalMs));
    std::deque<QueuedEvent> events;
    {
      std::lock_guard<std::mutex> lock(mu_);
      events.swap(events_);
    }
    for (const QueuedEvent& e : events) Broadcast(e.target, e.message, e.wparam, e.lparam);
  }
}

void CServiceControl::ServeConnection(WorkerJob& job) {
  if (job.peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return;  // closed without a byte
  // Every local user reaches 127.0.0.1; only the operators may stop the server or edit
  // the catalogue.
  std::optional<uid_t> uid = LoopbackPeerUid(job.peer, job.local);
  if (!uid || !ControlPeerAllowed(*uid)) {
    WriteLog(1, kLogRefusedUser, uid ? static_cast<int>(*uid) : -1);
    return;
  }
  if (SendText(job.socket, ProgramPath().string() + "\r\n") != 1) return;
  char role[kControlLineBuffer];
  if (ReadLine(this, job.socket, role, sizeof role) != 1) return;
  if (EqualsIgnoreCase(role, kRoleCommand)) {
    ServeCommands(job);
  } else {
    ServeEvents(job);
  }
}

void CServiceControl::ServeCommands(WorkerJob& job) {
  const int sock = job.socket;
  std::unique_ptr<char[]> line(new char[kControlLineBuffer]);
  while (Running() && JobActive(job)) {
    int ready = WaitReadable(sock);
    if (ready < 0) return;
    if (ready == 0) continue;
    if (ReadLine(this, sock, line.get(), kControlLineBuffer) != 1) return;
    const ControlLine parsed = ParseControlLine(line.get());
    const uint32_t kind = parsed.n[0];
    const uint32_t command = parsed.n[1];
    const uint32_t parameter = parsed.n[2];
    const uint32_t value = parsed.n[3];

    std::string text;
    if (IsTextKind(kind) && !ReadTextBlock(this, sock, &text)) return;
    long result = 0;
    std::string reply_text;
    if (HasReplyText(kind)) {
      // The capacity comes from the peer: an absurd one is refused instead of allocated.
      if (parameter <= kMaxReplyCapacity) {
        if (kind == kKindTextInOut) text = CutToUtf16Units(text, parameter);
        result = handler_.Handle(command, parameter, value, text, &reply_text);
        reply_text = CutToUtf16Units(reply_text, parameter);
      }
    } else {
      result = handler_.Handle(command, parameter, value, text, nullptr);
    }
    char number[32];
    snprintf(number, sizeof number, "%ld\r\n", result);
    std::string reply = number;
    if (HasReplyText(kind)) reply += reply_text + kTextBlockEnd;
    if (SendAll(sock, reply.data(), reply.size()) != 1) return;
  }
}

void CServiceControl::ServeEvents(WorkerJob& job) {
  // The older manager window closes; the newer one gets every event from now on.
  Broadcast(0, kMsgSysCommand, kScClose, 0);
  auto client = std::make_shared<EventClient>();
  client->socket = job.socket;
  client->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (client->wake_fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    clients_.clear();
    clients_.push_back(client);
    std::vector<std::string> backlog;
    backlog.swap(backlog_);
    for (const std::string& text : backlog) {
      EnqueueLocked(*client, FormatControlLine(0, kMsgMessageBox, 0, 0) + text + kTextBlockEnd);
    }
    EnqueueLocked(*client, FormatControlLine(0, kMsgRunningStamp, 0, start_tick_.load()));
  }

  // Watch the connection: the peer closing it, and queued bytes the socket can now take.
  while (Running() && JobActive(job)) {
    bool want_out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (client->dropped) break;
      want_out = !client->pending.empty();
    }
    pollfd fds[2] = {
        {job.socket, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
        {client->wake_fd, POLLIN, 0},
    };
    int rc = poll(fds, 2, kWaitStepMs);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      ssize_t ignored = read(client->wake_fd, &count, sizeof count);
      (void)ignored;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char byte;
      ssize_t n = recv(job.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) break;  // the manager closed the connection
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      if (n > 0) {
        char discard[256];  // nothing is expected from this side; drop it
        ssize_t ignored = recv(job.socket, discard, sizeof discard, MSG_DONTWAIT);
        (void)ignored;
      }
    }
    if (fds[0].revents & POLLOUT) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!FlushLocked(*client)) break;
    }
  }

  std::lock_guard<std::mutex> lock(mu_);
  std::erase(clients_, client);
  client->dropped = true;
  close(client->wake_fd);
  client->wake_fd = -1;
}

}  // namespace corvane
