// The service side of the loopback control channel between the manager window and the
// service (the wire is sketched in control_wire.h).
//
// Only peers on 127.0.0.1 that belong to an operator are served. A newer event connection
// replaces the older one, which is told to close (0, 274, 61536, 0). Events are queued per
// client and written without blocking, so that a logging thread never waits for a slow
// manager. Commands are answered by the registry the application object filled.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/control_commands.h"
#include "host/control_wire.h"
#include "host/log.h"
#include "host/service_basic.h"

namespace corvane {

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

  // `commands` answers the command connections; `lifecycle` (may be null) is started once the
  // channel listens. Both must outlive the object.
  CServiceControl(CWorkerPool& pool, const CControlCommands& commands,
                  IServiceLifecycle* lifecycle);
  ~CServiceControl() override;

  // The ports searched by Start, in order (default ConfiguredControlPorts() at Start). Port 0
  // binds any free port.
  void SetPorts(std::vector<int> ports);

  // Listens on 127.0.0.1 on the first port of the list no process listens on, installs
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

  const CControlCommands& commands_;
  IServiceLifecycle* const lifecycle_;
  std::atomic<uint32_t> start_tick_{0};
  std::vector<int> ports_;  // set before Start; empty: ConfiguredControlPorts()

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<EventClient>> clients_;  // guarded by mu_
  std::vector<std::string> backlog_;                   // guarded by mu_
  struct QueuedEvent {
    uint32_t target, message, wparam, lparam;
  };
  std::deque<QueuedEvent> events_;  // guarded by mu_
};

}  // namespace corvane
