/*
 * The manager side of the control channel, run as a service with no listening socket. Start marks
 * it running and posts pool tasks: an event connection (only with a window), a command connection
 * and a request pump. Each connection task searches the port list for a listener that root or this
 * user owns and that greets with this program's path, pausing between rounds while running. The
 * event task hands events to the window; the command task publishes its socket for Request and
 * RequestText. A broken connection is closed, and its task is posted again while running.
 */
#include "host/service_control_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "host/control_commands.h"
#include "host/control_ports.h"
#include "host/log.h"
#include "host/outbound_connector.h"
#include "host/socket_io.h"
#include "platform/ascii.h"
#include "platform/program_folder.h"
#include "platform/socket_owner.h"

namespace corvane {

namespace {

constexpr int kPumpIntervalMs = 100;
constexpr int kSwitchConnectTries = 5;
constexpr char kLogTryPort[] = "try to connect to service control on port %d";
constexpr char kEventDisconnect[] = "*** ERROR *** serviceconrolclient server to client disconnect";
constexpr char kCommandDisconnect[] =
    "*** ERROR *** serviceconrolclient client to server disconnect";

// Sleeps `ms` in short steps; false as soon as `service` stops.
bool PauseWhileRunning(const CServiceBasic& service, int ms) {
  // Sleeps in steps of at most 20 ms, so a stop is noticed quickly; 1000 ms takes about 50 steps.
  // Returns true when the time passed while still running.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (service.Running()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
  return false;
}

bool ListenerIsTrusted(int port) {
  std::optional<uid_t> owner = ListenerUid(port);
  // An unknown owner counts as untrusted.
  return owner && (*owner == 0 || *owner == geteuid());
}

}  // namespace

CServiceControlClient::CServiceControlClient(CWorkerPool& pool)
    : CServiceBasic(pool), ports_(ConfiguredControlPorts()) {}

CServiceControlClient::~CServiceControlClient() { Stop(); }

void CServiceControlClient::SetPorts(std::vector<int> ports) { ports_ = std::move(ports); }

void CServiceControlClient::SetServiceStarter(std::function<void()> starter) {
  starter_ = std::move(starter);
}

// window_ is stored before the tasks are posted, so the event task sees it. Returns 1 also when
// already running, without posting again.
int CServiceControlClient::Start(IControlEventWindow* window) {
  if (Running()) return 1;
  window_.store(window);
  SetRunning(true);
  if (window != nullptr) PostTask(kTaskEventConnection);
  PostTask(kTaskCommandConnection);
  PostTask(kTaskRequestPump);
  return 1;
}

int CServiceControlClient::Stop() {
  // The base Stop wakes the sockets through OnStopping and waits for every task. The command
  // socket is then taken and closed under request_mu_, so no Exchange is using it, and queued
  // requests are discarded.
  CServiceBasic::Stop();
  std::lock_guard<std::mutex> lock(request_mu_);
  int sock = command_socket_.exchange(-1);
  if (sock >= 0) close(sock);
  std::lock_guard<std::mutex> queue_lock(queue_mu_);
  queue_.clear();
  return 1;
}

void CServiceControlClient::OnStopping() {
  // Wake the reads blocked on either connection; their tasks close the sockets.
  int sock = command_socket_.load();
  if (sock >= 0) shutdown(sock, SHUT_RDWR);
  sock = event_socket_.load();
  if (sock >= 0) shutdown(sock, SHUT_RDWR);
}

void CServiceControlClient::HandleJob(WorkerJob& job) {
  switch (job.task_code) {
    case kTaskEventConnection:
      RunEventConnection();
      return;
    case kTaskCommandConnection:
      RunCommandConnection();
      return;
    case kTaskRequestPump:
      RunRequestPump(job);
      return;
    default:
      return;
  }
}

// Each round tries every port once. A socket is kept only when the connect succeeds, the
// listener's owner is trusted, and the first line, read within kGreetingTimeoutMs, matches the
// expected greeting. After a failed round the starter runs if one is set, the user is told, and
// the next round starts kRetryDelayMs later. Returns -1 only once the client stops.
int CServiceControlClient::ConnectToService() {
  const std::string expected = ProgramPath().string() + "\r\n";
  char greeting[kControlLineBuffer];
  while (Running()) {
    for (const int port : ports_) {
      if (!Running()) break;
      int sock = CreateTcpSocket();
      // A socket that cannot be created skips its port for this round.
      if (sock < 0) continue;
      WriteLog(1, kLogTryPort, port);
      // A port taken by another user's program is not our service, whatever it greets with:
      // its events could make this manager run programs.
      if (ConnectDirect(sock, "127.0.0.1", port) == 1 && ListenerIsTrusted(port) &&
          ReadLineWithin(this, sock, greeting, sizeof greeting, kGreetingTimeoutMs) == 1 &&
          EqualsIgnoreAsciiCase(greeting, expected)) {
        return sock;
      }
      close(sock);  // nothing there, or another program owns the port
    }
    if (!Running()) break;
    if (starter_) starter_();
    if (IControlEventWindow* window = window_.load()) {
      window->ShowMessageBoxDelay(kCaptionStartupError, kTextCannotConnect);
    } else {
      WriteLog(1, "%s", kTextCannotConnect);
    }
    if (!PauseWhileRunning(*this, kRetryDelayMs)) break;
  }
  return -1;
}

void CServiceControlClient::RunCommandConnection() {
  int sock = ConnectToService();
  if (sock < 0) return;
  // If the role line cannot be sent, the task is posted again so that a fresh search takes place.
  if (SendText(sock, kRoleCommand) != 1) {
    close(sock);
    if (Running()) PostTask(kTaskCommandConnection);
    return;
  }
  std::lock_guard<std::mutex> lock(request_mu_);
  // Checked under the lock Stop uses to close the published socket; once stopped, the socket is
  // closed here instead of being published.
  if (!Running()) {
    close(sock);
    return;
  }
  command_socket_.store(sock);
}

void CServiceControlClient::RunEventConnection() {
  int sock = ConnectToService();
  if (sock < 0) return;
  event_socket_.store(sock);
  // Publishing lets OnStopping shut the socket down. If Stop cleared running first, it may have
  // missed the socket, so the shutdown here makes the reads below fail at once.
  if (!Running()) shutdown(sock, SHUT_RDWR);  // Stop ran before the socket was published
  std::unique_ptr<char[]> line(new char[kControlLineBuffer]);
  if (SendText(sock, kRoleEvent) == 1) {
    while (ReadLine(this, sock, line.get(), kControlLineBuffer) == 1) {
      const ControlLine parsed = ParseControlLine(line.get());
      const uint32_t target = parsed.n[0], message = parsed.n[1];
      // Text events carry a text block after their line and are delivered with lparam 0. Reading
      // ends at the first failed line or block.
      if (EventHasText(target, message)) {
        std::string text;
        if (!ReadTextBlock(this, sock, &text)) break;
        DeliverEvent(target, message, parsed.n[2], 0, &text);
      } else {
        DeliverEvent(target, message, parsed.n[2], parsed.n[3], nullptr);
      }
    }
  }
  event_socket_.store(-1);
  close(sock);
  if (Running()) {
    WriteLog(1, "%s", kEventDisconnect);
    PostTask(kTaskEventConnection);
  }
}

void CServiceControlClient::DeliverEvent(uint32_t target, uint32_t message, uint32_t wparam,
                                         uint32_t lparam, const std::string* text) {
  IControlEventWindow* window = window_.load();
  if (window == nullptr) return;
  // Example: "Title\r\nBody" gives the caption "Title" and the message "Body"; "Title" alone is
  // used as both.
  if (message == kMsgMessageBox && text != nullptr) {
    // First line the caption, the rest the message; the caption doubles as the message.
    std::string caption = *text;
    std::string body;
    size_t end = text->find('\n');
    if (end != std::string::npos) {
      caption = text->substr(0, end);
      body = text->substr(end + 1);
    }
    if (caption.ends_with('\r')) caption.pop_back();
    window->ShowMessageBoxDelay(caption, body.empty() ? caption : body);
    return;
  }
  window->OnControlEvent(target, message, wparam, lparam, text);
}

void CServiceControlClient::RunRequestPump(WorkerJob& job) {
  while (Running() && JobActive(job)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPumpIntervalMs));
    // Once connected, the whole queue is taken under queue_mu_ and replayed through Request. A
    // request that finds the connection gone again is queued anew, within the limit.
    if (!Connected()) continue;
    std::deque<QueuedRequest> requests;
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      requests.swap(queue_);
    }
    for (const QueuedRequest& r : requests) Request(r.command, r.parameter, r.value);
  }
}

void CServiceControlClient::PostRequest(uint32_t kind, uint32_t command, uint32_t parameter,
                                        uint32_t value) {
  if (kind != kKindPlain) return;  // texts are not kept while disconnected
  std::lock_guard<std::mutex> lock(queue_mu_);
  // When kRequestQueueLimit entries already wait, newer requests are dropped.
  if (queue_.size() < kRequestQueueLimit) queue_.push_back({kind, command, parameter, value});
}

long CServiceControlClient::Request(uint32_t command, uint32_t parameter, uint32_t value) {
  // While disconnected the caller gets 0; the queued request's eventual result is never returned.
  if (!Connected()) {
    PostRequest(kKindPlain, command, parameter, value);
    return 0;
  }
  return Exchange(kKindPlain, command, parameter, value, nullptr, nullptr);
}

long CServiceControlClient::RequestText(uint32_t kind, uint32_t command, uint32_t parameter,
                                        const std::string& text_in, std::string* text_out) {
  // Cleared first, so a failed or disconnected call leaves it empty. Plain kinds go through
  // Request and may be queued, while text kinds return 0 at once when disconnected.
  if (text_out != nullptr) text_out->clear();
  if (kind == kKindPlain) return Request(command, parameter, 0);
  if (!Connected()) return 0;
  return Exchange(kind, command, parameter, 0, &text_in, text_out);
}

long CServiceControlClient::Exchange(uint32_t kind, uint32_t command, uint32_t parameter,
                                     uint32_t value, const std::string* text_in,
                                     std::string* text_out) {
  // request_mu_ keeps one request and its reply on the socket at a time, so each reply matches its
  // request. A failed send or read closes the connection and returns 0, the same value a command
  // may return.
  std::lock_guard<std::mutex> lock(request_mu_);
  const int sock = command_socket_.load();
  if (sock < 0) return 0;
  std::string message = FormatControlLine(kind, command, parameter, value);
  if (KindSendsText(kind) && text_in != nullptr) message += FormatTextBlock(*text_in);
  char line[kControlLineBuffer];
  if (SendAll(sock, message.data(), message.size()) != 1 ||
      ReadLine(this, sock, line, sizeof line) != 1) {
    CommandConnectionBroken(sock);
    return 0;
  }
  const long result = strtol(line, nullptr, 10);
  if (KindRepliesText(kind)) {
    // Always read to the terminator, however much of the text fits, so that the next reply
    // is read in step. UTF-8 takes up to 4 bytes per UTF-16 unit pair; keep enough of it.
    std::string text;
    // Example: parameter 100 keeps 404 bytes, but never more than kMaxTextBlockBytes.
    const size_t keep =
        std::min<size_t>(static_cast<size_t>(parameter) * 4 + 4, kMaxTextBlockBytes);
    if (!ReadTextBlock(this, sock, &text, keep, kMaxTextBlockBytes)) {
      CommandConnectionBroken(sock);
      return 0;
    }
    if (text_out != nullptr) *text_out = CutUtf16(text, parameter);
  }
  return result;
}

// Called under request_mu_.
void CServiceControlClient::CommandConnectionBroken(int socket) {
  // Unpublishing first stops later Exchange calls from using the closed descriptor. While running,
  // a new command task searches the ports again.
  command_socket_.store(-1);
  close(socket);
  if (Running()) {
    WriteLog(1, "%s", kCommandDisconnect);
    PostTask(kTaskCommandConnection);
  }
}

int RunControlCommands(CWorkerPool& pool, const std::vector<int>& ports,
                       const std::vector<uint32_t>& commands, std::chrono::milliseconds pause) {
  // Waits up to kSwitchConnectTries times 10 steps of 100 ms (5 s) for the command connection,
  // then sends each command followed by `pause`. A command sent before connecting is only queued,
  // and Stop discards it. The client is destroyed before the pool stops. Returns 0 in every case.
  pool.StartPool();
  {
    CServiceControlClient client(pool);
    client.SetPorts(ports);
    client.Start(nullptr);
    for (int i = 0; i < kSwitchConnectTries * 10 && !client.Connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (uint32_t command : commands) {
      client.Request(command);
      std::this_thread::sleep_for(pause);
    }
    client.Stop();
  }
  pool.StopPool();
  return 0;
}

int RunControlSwitch(CWorkerPool& pool, const std::vector<int>& ports, ControlSwitch which) {
  std::vector<uint32_t> commands;
  switch (which) {
    case ControlSwitch::kRestart:
      // The two commands go out one second apart.
      commands = {kCmdStopServices, kCmdStartServices};
      break;
    case ControlSwitch::kStart:
      commands = {kCmdStartServices};
      break;
    case ControlSwitch::kStop:
      commands = {kCmdStopServices};
      break;
    case ControlSwitch::kUpdate:
      commands = {kCmdRefresh};
      break;
  }
  return RunControlCommands(pool, ports, commands, std::chrono::seconds(1));
}

}  // namespace corvane
