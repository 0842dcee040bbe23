// The manager side of the control channel (the wire is sketched in control_wire.h), and
// the command-tool switches that use it.
//
// The client finds the service by trying 127.0.0.1 on the control ports (8001 to 8020 unless
// the program's own INI moves them) and taking the first whose greeting is this program's own
// path and whose listener belongs to root or to this user. It keeps a command connection for
// Request and, for a manager window, an event connection whose events it hands to the
// window. Both reconnect by themselves while the client runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/control_wire.h"
#include "host/service_basic.h"

namespace corvane {

// Receives the events of the service (the manager's main window).
class IControlEventWindow {
 public:
  virtual ~IControlEventWindow() = default;
  // Target 0 or -1: the window itself; other targets: its child control with that id.
  // `text` is null for events without text (then `lparam` is the value). Returns the
  // message's result.
  virtual long OnControlEvent(uint32_t target, uint32_t message, uint32_t wparam, uint32_t lparam,
                              const std::string* text) = 0;
  // A message box that closes itself after 10 s (information icon).
  virtual void ShowMessageBoxDelay(const std::string& caption, const std::string& text) = 0;
};

inline constexpr char kTextCannotConnect[] = "Cannot connect to the control service.";
inline constexpr char kCaptionStartupError[] = "Control Service Startup Error";

class CServiceControlClient : public CServiceBasic {
 public:
  static constexpr uint32_t kTaskEventConnection = 1;
  static constexpr uint32_t kTaskCommandConnection = 2;
  static constexpr uint32_t kTaskRequestPump = 3;
  static constexpr size_t kRequestQueueLimit = 10;
  static constexpr int kGreetingTimeoutMs = 1000;
  static constexpr int kRetryDelayMs = 500;

  explicit CServiceControlClient(CWorkerPool& pool);
  ~CServiceControlClient() override;

  // The ports tried, in order; set before Start.
  void SetPorts(std::vector<int> ports);
  // Called when no port answers, before the retry (the manager starts the service here).
  void SetServiceStarter(std::function<void()> starter);

  // Starts the command connection and the request pump and, with a window, the event
  // connection. `window` must outlive the client's run. Returns 1.
  int Start(IControlEventWindow* window);
  int Stop();

  bool Connected() const { return command_socket_.load() >= 0; }

  // A plain command (kind 0). Returns the service's reply number; 0 when it fails. While the
  // command connection is down the request is queued (at most 10) and 0 returned.
  long Request(uint32_t command, uint32_t parameter = 0, uint32_t value = 0);
  // A command of kind -1, -2 or -3: `text_in` is sent for -1 and -3; for -2 and -3
  // `parameter` is the capacity in UTF-16 units and `text_out` receives at most that many.
  // Not queued while disconnected (returns 0).
  long RequestText(uint32_t kind, uint32_t command, uint32_t parameter, const std::string& text_in,
                   std::string* text_out);
  void PostRequest(uint32_t kind, uint32_t command, uint32_t parameter, uint32_t value);

  void HandleJob(WorkerJob& job) override;

 protected:
  void OnStopping() override;

 private:
  struct QueuedRequest {
    uint32_t kind, command, parameter, value;
  };

  // Searches the ports until a greeting matches; -1 once the client stops.
  int ConnectToService();
  void RunEventConnection();
  void RunCommandConnection();
  void RunRequestPump(WorkerJob& job);
  void DeliverEvent(uint32_t target, uint32_t message, uint32_t wparam, uint32_t lparam,
                    const std::string* text);
  // Sends one request and reads its reply under request_mu_.
  long Exchange(uint32_t kind, uint32_t command, uint32_t parameter, uint32_t value,
                const std::string* text_in, std::string* text_out);
  void CommandConnectionBroken(int socket);

  std::vector<int> ports_;
  std::function<void()> starter_;
  std::atomic<IControlEventWindow*> window_{nullptr};

  std::mutex request_mu_;                // serialises whole request/reply exchanges
  std::atomic<int> command_socket_{-1};  // written under request_mu_
  std::atomic<int> event_socket_{-1};    // the event task's socket, for Stop to wake it

  std::mutex queue_mu_;
  std::deque<QueuedRequest> queue_;  // guarded by queue_mu_
};

// The command-tool switches that talk to a running service.
enum class ControlSwitch { kStart, kStop, kRestart, kUpdate };

// The command tool's control client: starts `pool`, connects a client on `ports` (no event
// connection: that would close the operator's manager window), waits up to 5 s for it, sends
// each plain command followed by `pause`, then disconnects and stops the pool. Commands sent
// while not connected are lost. Returns 0.
int RunControlCommands(CWorkerPool& pool, const std::vector<int>& ports,
                       const std::vector<uint32_t>& commands, std::chrono::milliseconds pause);

// The switch's commands with a 1 s pause after each: -start 32770; -stop 32771; -restart
// 32771 then 32770; -update the refresh command 0. Returns 0.
int RunControlSwitch(CWorkerPool& pool, const std::vector<int>& ports, ControlSwitch which);

}  // namespace corvane
