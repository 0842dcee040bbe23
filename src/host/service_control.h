// The service side of the loopback control channel between the manager window and the
// service.
//
// Wire (both directions 8-bit lines ending in CR LF, numbers in decimal, texts in UTF-8):
//
//   service -> client   "<full path of the executable>\r\n"            greeting
//   client  -> service  "Client2Server\r\n" | anything else (events)   role
//
//   command connection:
//     client  -> "kind,command,parameter,value\r\n" [text block for kinds -1 and -3]
//     service -> "<result>\r\n"                     [text block for kinds -2 and -3]
//   event connection (service -> client only):
//     "target,message,wparam,lparam\r\n" [text block for message 0, 12, 323 or target -1]
//
//   text block: "<text>\r\n.\r\n"; the receiver reads lines up to ".\r\n" and drops the
//   final "\r\n" of the text.
//
// Kinds (as unsigned numbers): 0 plain, 4294967295 (-1) text in, 4294967294 (-2) text out
// with parameter = capacity in UTF-16 units, 4294967293 (-3) text in and out.
//
// Only peers on 127.0.0.1 are served. A newer event connection replaces the older one, which
// is told to close (0, 274, 61536, 0). Events are queued per client and written without
// blocking, so that a logging thread never waits for a slow manager.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/control_commands.h"
#include "host/log.h"
#include "host/service_basic.h"

namespace corvane {

inline constexpr int kControlFirstPort = 8001;
inline constexpr int kControlPortCount = 20;
inline constexpr size_t kControlLineBuffer = 4097;

inline constexpr uint32_t kKindPlain = 0;
inline constexpr uint32_t kKindTextIn = 4294967295u;
inline constexpr uint32_t kKindTextOut = 4294967294u;
inline constexpr uint32_t kKindTextInOut = 4294967293u;

inline constexpr uint32_t kEventTargetAll = 4294967295u;  // -1
inline constexpr uint32_t kMsgMessageBox = 0;
inline constexpr uint32_t kMsgSetText = 12;
inline constexpr uint32_t kMsgSysCommand = 274;
inline constexpr uint32_t kMsgAddString = 323;
inline constexpr uint32_t kMsgLogLine = 1028;
inline constexpr uint32_t kMsgRunInSession = 1029;
inline constexpr uint32_t kMsgRunElevated = 1030;
inline constexpr uint32_t kMsgRunningStamp = 33767;
inline constexpr uint32_t kScClose = 61536;

inline constexpr char kRoleCommand[] = "Client2Server\r\n";
inline constexpr char kRoleEvent[] = "Server2Client\r\n";
inline constexpr char kTextBlockEnd[] = "\r\n.\r\n";

// Largest reply capacity served (UTF-16 units); larger requests answer 0 with an empty text.
inline constexpr uint32_t kMaxReplyCapacity = 1024 * 1024;
// Largest text block accepted from a peer, in bytes; a longer one ends the connection.
inline constexpr size_t kMaxTextBlockBytes = 4 * 1024 * 1024;

// The four numbers of a command or event line. Reading stops at the first field that does
// not start with a number (optional blanks and sign as scanf's %u); missing fields are 0.
struct ControlLine {
  uint32_t n[4] = {0, 0, 0, 0};
};
ControlLine ParseControlLine(const char* line);
std::string FormatControlLine(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
// True for events that carry a text block.
bool EventHasText(uint32_t target, uint32_t message);

// Reads a text block (lines up to ".\r\n") and returns the text without its final "\r\n".
// At most `keep_bytes` bytes are kept; the rest is read and dropped, up to `max_bytes` in
// all. False when the connection ends, the limit is passed or `service` stops.
bool ReadTextBlock(const CServiceBasic* service, int socket, std::string* text,
                   size_t keep_bytes = kMaxTextBlockBytes, size_t max_bytes = kMaxTextBlockBytes);
// The longest prefix of UTF-8 `text` of at most `units` UTF-16 units, cut between characters.
std::string CutToUtf16Units(const std::string& text, size_t units);
// ASCII case-insensitive equality.
bool EqualsIgnoreCase(const std::string& a, const std::string& b);

// True when some socket listens on `port` (IPv4 or IPv6, any address), from /proc/net/tcp*.
bool PortHasListener(int port);

// The owner of the socket at the far end of a loopback connection (`peer` its address,
// `local` ours), from the kernel's socket table; nullopt when not found.
std::optional<uid_t> LoopbackPeerUid(const sockaddr_in& peer, const sockaddr_in& local);
// The owner of the IPv4 socket listening on `port` of 127.0.0.1 or any address.
std::optional<uid_t> ListenerUid(int port);
// Who may use the control channel: root, the service's own user, and members of the group
// that owns the program folder (the operators; never the root group).
bool ControlPeerAllowed(uid_t uid);

class CServiceControl : public CServiceBasic, public IActivitySink {
 public:
  static constexpr uint32_t kTaskEventPump = 1;
  static constexpr uint32_t kTaskStartServices = 2;
  static constexpr size_t kEventQueueLimit = 10;
  static constexpr size_t kBacklogLimit = 10;
  // Bytes queued for one event client before it is dropped as not reading.
  static constexpr size_t kClientQueueLimit = 4 * 1024 * 1024;

  explicit CServiceControl(CWorkerPool& pool = WorkerPool());
  ~CServiceControl() override;

  // The ports searched by Start (default 8001, 20). Port 0 binds any free port.
  void SetPortRange(int first, int count);
  CControlCommandHandler& Handler() { return handler_; }

  // Listens on 127.0.0.1 on the first port of the range no process listens on, installs
  // itself as the activity sink and posts the event pump and StartServices. Returns 1 when
  // listening.
  int Start();
  int Stop();

  // Sends one event to every event client. Text events (EventHasText) need `text`.
  // While no event client is connected, message-box texts go to the backlog (at most 10).
  void Broadcast(uint32_t target, uint32_t message, uint32_t wparam, uint32_t lparam);
  void Broadcast(uint32_t target, uint32_t message, uint32_t wparam, const std::string& text);
  // Queues an event for the pump (at most 10; never text events).
  void PostEvent(uint32_t target, uint32_t message, uint32_t wparam, uint32_t lparam);
  // A self-closing message box in the manager: caption on the first line, then the text.
  void ShowMessageBox(const std::string& text) { Broadcast(0, kMsgMessageBox, 0, text); }

  void OnActivityLine(const std::string& line) override;

  uint32_t StartTick() const { return start_tick_.load(); }
  size_t EventClientCount() const;
  size_t BacklogSize() const;
  size_t QueuedEventCount() const;

  void HandleJob(WorkerJob& job) override;

 private:
  struct EventClient {
    int socket = -1;
    int wake_fd = -1;      // eventfd: data was left in `pending`
    std::string pending;   // guarded by mu_
    bool dropped = false;  // guarded by mu_
  };

  void BroadcastBytes(uint32_t message, const std::string* text, const std::string& bytes);
  // Appends to the client's queue and writes what the socket takes without blocking.
  void EnqueueLocked(EventClient& client, const std::string& bytes);
  bool FlushLocked(EventClient& client);
  void ServeConnection(WorkerJob& job);
  void ServeCommands(WorkerJob& job);
  void ServeEvents(WorkerJob& job);
  void RunEventPump(WorkerJob& job);

  CControlCommandHandler handler_;
  std::atomic<uint32_t> start_tick_{0};
  int first_port_ = kControlFirstPort;
  int port_count_ = kControlPortCount;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<EventClient>> clients_;  // guarded by mu_
  std::vector<std::string> backlog_;                   // guarded by mu_
  struct QueuedEvent {
    uint32_t target, message, wparam, lparam;
  };
  std::deque<QueuedEvent> events_;  // guarded by mu_
};

// The process-wide control server of the service role.
CServiceControl& ServiceControl();

}  // namespace corvane
