// Starting and stopping the game server inside the running service.
//
// The service process stays up while the operator starts and stops the game server through the
// control channel. `StartServices` brings up everything the game server needs and
// `StopServices` takes it down again; both may run any number of times in one process.
//
// Layers above the host (the databases, the game server object) take part without the host
// including them: each implements `IServiceComponent`, and the application object builds the
// start order with `Add`. Components open in that order and close in reverse, so the
// databases, added first, are open before the game server starts and closed after it stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "host/control_commands.h"

namespace corvane {

class CAccountSettings;

// One piece of the game server that opens with the services and closes with them.
class IServiceComponent {
 public:
  virtual ~IServiceComponent() = default;
  // 1 when opened, 0 on failure (the component logs why). Called only while closed.
  virtual int Open() = 0;
  // Releases what Open acquired. Called only after a successful Open.
  virtual void Close() = 0;
  // Short name for log lines ("package database").
  virtual const char* Name() const = 0;
};

// The value message 33767 carries to the connected manager windows: the tick count at which the
// services started, or 0 when they stopped.
inline constexpr uint32_t kMsgServicesRunningSince = 33767;

class CServiceLifecycle : public IServiceLifecycle {
 public:
  // Both records are loaded at every start; they must outlive the object.
  CServiceLifecycle(CAccountSettings& service_settings, CAccountSettings& manager_settings);
  ~CServiceLifecycle() override;
  CServiceLifecycle(const CServiceLifecycle&) = delete;
  CServiceLifecycle& operator=(const CServiceLifecycle&) = delete;

  // Appends `component` to the start order. The component must outlive the object (or be
  // removed first); adding the same component twice has no effect. A component added while
  // the services run takes part only from the next start.
  void Add(IServiceComponent* component);
  // Removes `component` (closing it first when it is open).
  void Remove(IServiceComponent* component);

  // Installs the function that tells the managers the running stamp; it must not block.
  // Null: nothing is sent. Returns once no call of the old one is under way.
  void SetStateBroadcaster(std::function<void(uint32_t running_since)> broadcaster);

  // Installs the function told whether the game server runs: true after a successful start,
  // false after a failed one and after every stop. Null: nobody is told. Returns once no call of
  // the old one is under way.
  void SetRunningObserver(std::function<void(bool running)> observer);

  // Broadcasts the start tick, loads both account records and opens the components in order.
  // When one fails, the ones already opened are closed again in reverse, 0 is broadcast and
  // the result is 0; the game server then counts as not running. Returns 1 on success, and 1
  // at once when the services are already running.
  int StartServices() override;
  // Logs "Stop services", broadcasts 0 and closes the opened components in reverse order.
  // Harmless when the services were not running. Returns 1.
  int StopServices() override;
  // True after a successful StartServices until the next StopServices.
  bool GameServerRunning() override { return running_.load(); }

 private:
  void Broadcast(uint32_t value);
  void TellRunning(bool running);
  void CloseOpenedLocked();

  CAccountSettings& service_settings_;
  CAccountSettings& manager_settings_;

  // Serialises StartServices, StopServices and removing an open component: opening and
  // closing take their time (databases, the game server's pool tasks), and a start must never
  // overlap a stop.
  std::mutex run_mu_;
  std::vector<IServiceComponent*> order_;   // guarded by run_mu_
  std::vector<IServiceComponent*> opened_;  // guarded by run_mu_, in open order
  std::atomic<bool> running_{false};

  // Held while the broadcaster runs, so that replacing it waits for calls under way.
  std::mutex broadcast_mu_;
  std::function<void(uint32_t)> broadcaster_;  // guarded by broadcast_mu_
  std::function<void(bool)> observer_;         // guarded by broadcast_mu_
};

}  // namespace corvane
