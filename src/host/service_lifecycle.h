// Starting and stopping the game server inside the running service.
//
// The service process stays up while the operator starts and stops the game server through the
// control channel. `StartServices` brings up everything the game server needs and
// `StopServices` takes it down again; both may run any number of times in one process.
//
// Layers above the host (the databases, the game server object) take part without the host
// including them: each implements `IServiceComponent` and registers one long-lived instance
// before the first start. Components open in registration order and close in reverse, so the
// databases, registered first, are open before the game server starts and closed after it stops.
#pragma once

#include <cstdint>
#include <functional>

namespace corvane {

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

// Adds `component` at the end of the start order. The component must outlive its registration;
// registering the same component twice has no effect. Safe from any thread, but a component
// registered while the services run takes part only from the next start.
void RegisterServiceComponent(IServiceComponent* component);
// Removes `component` (closing it first when it is open). Mainly for tests and shutdown.
void UnregisterServiceComponent(IServiceComponent* component);

// The value message 33767 carries to the connected manager windows: the tick count at which the
// services started, or 0 when they stopped. The control channel installs the broadcaster; until
// then nothing is sent. The function must not block.
inline constexpr uint32_t kMsgServicesRunningSince = 33767;
void SetServicesStateBroadcaster(std::function<void(uint32_t running_since)> broadcaster);

// Broadcasts the start tick, loads both account records and opens the registered components in
// order. When one fails, the ones already opened are closed again in reverse, 0 is broadcast
// and the result is 0; the game server then counts as not running. Returns 1 on success, and 1 at
// once when the services are already running.
int StartServices();

// Logs "Stop services", broadcasts 0 and closes the opened components in reverse order.
// Harmless when the services were not running. Returns 1.
int StopServices();

// True after a successful StartServices until the next StopServices.
bool GameServerRunning();

}  // namespace corvane
