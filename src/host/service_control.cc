#include "host/service_control.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host/control_ports.h"
#include "host/socket_io.h"
#include "platform/ascii.h"
#include "platform/program_folder.h"
#include "platform/socket_owner.h"
#include "platform/tick.h"

namespace corvane {

namespace {

constexpr int kPumpIntervalMs = 100;
constexpr char kLogStartControl[] = "Start service control";
constexpr char kLogListenOnPort[] = "Service control listen on port %d";
constexpr char kLogNoFreePort[] = "*** ERROR *** service control found no free port of %d tried";
constexpr char kLogRefusedUser[] = "Service control refused a connection of user %d";

}  // namespace

// Root and the service's effective user pass at once. Anyone else must be in the group owning the
// program folder; when no group is found, or the group is 0, everyone else is refused, so the root
// group never grants access.
bool ControlPeerAllowed(uid_t uid) {
  if (uid == 0 || uid == geteuid()) return true;
  std::optional<gid_t> operators = FileGroup(ProgramFolder());
  if (!operators || *operators == 0) return false;
  return UserInGroup(uid, *operators);
}

CServiceControl::CServiceControl(CWorkerPool& pool, const CControlCommands& commands,
                                 IServiceLifecycle* lifecycle)
    : CServiceBasic(pool), commands_(commands), lifecycle_(lifecycle) {}

CServiceControl::~CServiceControl() { Stop(); }

void CServiceControl::SetPorts(std::vector<int> ports) { ports_ = std::move(ports); }

// Returns 1 at once when already running, without posting the tasks again.
int CServiceControl::Start() {
  if (Running()) return 1;
  start_tick_.store(GetTickCount());
  WriteLog(1, "%s", kLogStartControl);
  if (ports_.empty()) ports_ = ConfiguredControlPorts();
  // The loop stops at the first successful bind. For example, with ports {A, B} where another
  // process listens on A, B is bound.
  for (const int port : ports_) {
    // On Linux a port can be bound while another address listens on it; the listener table
    // tells whether any process already serves it.
    if (port != 0 && PortHasListener(port)) continue;
    // Address reuse on Linux only lets the port be bound again past TIME_WAIT after a
    // restart; it never lets two sockets listen on it.
    if (CServiceBasic::Start(port, "127.0.0.1", true) == 1) break;
  }
  // Running is set only by a successful base Start, so this tells whether any port of the list was
  // bound. An empty list logs "of 0 tried".
  if (!Running()) {
    WriteLog(1, kLogNoFreePort, static_cast<int>(ports_.size()));
    return 0;
  }
  WriteLog(1, kLogListenOnPort, Port());
  // From here on, activity lines reach the event clients through OnActivityLine.
  SetActivitySink(this);
  PostTask(kTaskEventPump);
  PostTask(kTaskStartServices);
  return 1;
}

// The sink is removed first, so no new activity line reaches Broadcast while the base Stop waits
// for the jobs. The client list and event queue are cleared once no job of this service runs.
int CServiceControl::Stop() {
  if (Running()) SetActivitySink(nullptr);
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
  // A text event sent without its block would make the receiver, which reads a text block after
  // such a line, take the next line as the text.
  if (EventHasText(target, message)) return;  // these are sent only with their text
  BroadcastBytes(message, nullptr, FormatControlLine(target, message, wparam, lparam));
}

void CServiceControl::Broadcast(uint32_t target, uint32_t message, uint32_t wparam,
                                const std::string& text) {
  // The text overload called for a non-text event falls back to the numeric form with lparam 0,
  // and the text is dropped.
  if (!EventHasText(target, message)) {
    Broadcast(target, message, wparam, 0);
    return;
  }
  BroadcastBytes(message, &text,
                 FormatControlLine(target, message, wparam, 0) + FormatTextBlock(text));
}

void CServiceControl::BroadcastBytes(uint32_t message, const std::string* text,
                                     const std::string& bytes) {
  // The backlog keeps only message-box texts broadcast while no event client is connected, up to
  // kBacklogLimit; later ones are dropped.
  std::lock_guard<std::mutex> lock(mu_);
  if (clients_.empty() && message == kMsgMessageBox && text != nullptr &&
      backlog_.size() < kBacklogLimit) {
    backlog_.push_back(*text);
  }
  for (auto& client : clients_) EnqueueLocked(*client, bytes);
}

// Must be called with mu_ held. A client whose queue would pass kClientQueueLimit is dropped; for
// example, 4 MiB minus 10 pending bytes plus a 20-byte event. The shutdown makes the serving job's
// poll and reads fail.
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
  // The eventfd wakes the job serving this client, so its poll adds POLLOUT for the bytes left or
  // notices the drop. The write's result is ignored because the counter already being non-zero
  // leaves the descriptor readable anyway.
  if (!client.pending.empty() || client.dropped) {
    uint64_t one = 1;
    ssize_t ignored = write(client.wake_fd, &one, sizeof one);
    (void)ignored;
  }
}

// Sends until the queue is empty or the socket would block, erasing what was sent so that a
// partial send keeps only the tail. Returns false only on another send error, after marking the
// client dropped. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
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
  // When the queue is full, the newest event is dropped, not the oldest.
  if (events_.size() < kEventQueueLimit) events_.push_back({target, message, wparam, lparam});
}

void CServiceControl::OnActivityLine(const std::string& line) {
  Broadcast(kEventTargetAll, kMsgLogLine, 0, line);
}

void CServiceControl::HandleJob(WorkerJob& job) {
  switch (job.task_code) {
    // Code 0 marks an accepted connection; the other codes are the tasks posted by Start. Unknown
    // codes end the job at once.
    case 0:
      ServeConnection(job);
      return;
    case kTaskEventPump:
      RunEventPump(job);
      return;
    case kTaskStartServices:
      // As command 32770, without its checks and its log line.
      if (lifecycle_ != nullptr) lifecycle_->StartServices();
      return;
    default:
      return;
  }
}

// Runs for as long as the service runs and the pool keeps the job active. The queue is swapped out
// under mu_ and broadcast after unlocking, because Broadcast takes mu_ itself.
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
  // The greeting is the program path; the client compares it with its own to recognise this
  // service. The role line then selects commands; any other role is served as events.
  if (SendText(job.socket, ProgramPath().string() + "\r\n") != 1) return;
  char role[kControlLineBuffer];
  if (ReadLine(this, job.socket, role, sizeof role) != 1) return;
  if (EqualsIgnoreAsciiCase(role, kRoleCommand)) {
    ServeCommands(job);
  } else {
    ServeEvents(job);
  }
}

void CServiceControl::ServeCommands(WorkerJob& job) {
  const int sock = job.socket;
  std::unique_ptr<char[]> line(new char[kControlLineBuffer]);
  while (Running() && JobActive(job)) {
    // A result of 0 means a wait step passed with nothing to read, so the stop checks run again
    // before the next wait.
    int ready = WaitReadable(sock);
    if (ready < 0) return;
    if (ready == 0) continue;
    if (ReadLine(this, sock, line.get(), kControlLineBuffer) != 1) return;
    const ControlLine parsed = ParseControlLine(line.get());
    const uint32_t kind = parsed.n[0];
    const uint32_t command = parsed.n[1];
    const uint32_t parameter = parsed.n[2];
    const uint32_t value = parsed.n[3];

    ControlRequest request{command, parameter, value, {}};
    if (KindSendsText(kind) && !ReadTextBlock(this, sock, &request.text)) return;
    long result = 0;
    std::string reply_text;
    // For text-reply kinds the parameter is the reply capacity in UTF-16 units. Above
    // kMaxReplyCapacity the command is not run, and the reply is 0 with an empty text block, which
    // still keeps the client reading in step.
    if (KindRepliesText(kind)) {
      // The capacity comes from the peer: an absurd one is refused instead of allocated.
      if (parameter <= kMaxReplyCapacity) {
        if (kind == kKindTextInOut) request.text = CutUtf16(request.text, parameter);
        result = commands_.Handle(request, &reply_text);
        reply_text = CutUtf16(reply_text, parameter);
      }
    } else {
      result = commands_.Handle(request, nullptr);
    }
    char number[32];
    // Every reply starts with the result as a decimal line, such as "-1\r\n".
    snprintf(number, sizeof number, "%ld\r\n", result);
    std::string reply = number;
    if (KindRepliesText(kind)) reply += FormatTextBlock(reply_text);
    if (SendAll(sock, reply.data(), reply.size()) != 1) return;
  }
}

void CServiceControl::ServeEvents(WorkerJob& job) {
  // The older manager window closes; the newer one gets every event from now on.
  Broadcast(0, kMsgSysCommand, kScClose, 0);
  auto client = std::make_shared<EventClient>();
  client->socket = job.socket;
  client->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without a wake descriptor the connection is not registered, and returning ends the job.
  if (client->wake_fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Clearing the list leaves only the newest manager receiving events. Under the same lock, the
    // backlog is replayed to it first, then a running stamp carrying the start tick.
    clients_.clear();
    clients_.push_back(client);
    std::vector<std::string> backlog;
    backlog.swap(backlog_);
    for (const std::string& text : backlog) {
      EnqueueLocked(*client, FormatControlLine(0, kMsgMessageBox, 0, 0) + FormatTextBlock(text));
    }
    EnqueueLocked(*client, FormatControlLine(0, kMsgRunningStamp, 0, start_tick_.load()));
  }

  // Watch the connection: the peer closing it, and queued bytes the socket can now take.
  while (Running() && JobActive(job)) {
    bool want_out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (client->dropped) break;
      // Read under mu_ because broadcasts on other threads change pending.
      want_out = !client->pending.empty();
    }
    pollfd fds[2] = {
        {job.socket, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
        {client->wake_fd, POLLIN, 0},
    };
    // The kWaitStepMs timeout bounds how long a stop or a cleared job goes unnoticed.
    int rc = poll(fds, 2, kWaitStepMs);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      // Reading resets the eventfd counter, so the next poll does not return at once.
      ssize_t ignored = read(client->wake_fd, &count, sizeof count);
      (void)ignored;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char byte;
      // The peek tells the peer's close (0 bytes) apart from stray data, which is then read and
      // discarded so that POLLIN does not keep firing.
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
  // Marked dropped before its eventfd is closed, so EnqueueLocked returns early for it and never
  // writes to the closed descriptor.
  client->dropped = true;
  close(client->wake_fd);
  client->wake_fd = -1;
}

}  // namespace corvane
