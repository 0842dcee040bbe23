#include "host/service_lifecycle.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "host/log.h"
#include "host/settings.h"
#include "platform/tick.h"

namespace corvane {
namespace {

constexpr char kLogStopServices[] = "Stop services";

struct Lifecycle {
  // Serialises StartServices, StopServices and unregistering an open component: opening and
  // closing take their time (databases, the game server's pool tasks), and a start must never
  // overlap a stop.
  std::mutex run_mu;
  std::vector<IServiceComponent*> registered;  // guarded by run_mu
  std::vector<IServiceComponent*> opened;      // guarded by run_mu, in open order
  std::atomic<bool> running{false};

  std::mutex broadcast_mu;
  std::function<void(uint32_t)> broadcaster;  // guarded by broadcast_mu
};

Lifecycle& State() {
  // Never destroyed: the service's stop path may run while static objects go away.
  static Lifecycle* state = new Lifecycle;
  return *state;
}

void Broadcast(uint32_t value) {
  std::function<void(uint32_t)> fn;
  {
    std::lock_guard lock(State().broadcast_mu);
    fn = State().broadcaster;
  }
  if (fn) fn(value);
}

// Closes the opened components in reverse order. Caller holds run_mu.
void CloseOpened(Lifecycle& s) {
  while (!s.opened.empty()) {
    IServiceComponent* c = s.opened.back();
    s.opened.pop_back();
    c->Close();
  }
}

}  // namespace

void RegisterServiceComponent(IServiceComponent* component) {
  if (component == nullptr) return;
  Lifecycle& s = State();
  std::lock_guard lock(s.run_mu);
  if (std::find(s.registered.begin(), s.registered.end(), component) == s.registered.end()) {
    s.registered.push_back(component);
  }
}

void UnregisterServiceComponent(IServiceComponent* component) {
  Lifecycle& s = State();
  std::lock_guard lock(s.run_mu);
  s.registered.erase(std::remove(s.registered.begin(), s.registered.end(), component),
                     s.registered.end());
  auto it = std::find(s.opened.begin(), s.opened.end(), component);
  if (it != s.opened.end()) {
    s.opened.erase(it);
    component->Close();
  }
}

void SetServicesStateBroadcaster(std::function<void(uint32_t)> broadcaster) {
  std::lock_guard lock(State().broadcast_mu);
  State().broadcaster = std::move(broadcaster);
}

int StartServices() {
  Lifecycle& s = State();
  std::lock_guard lock(s.run_mu);
  if (s.running.load()) return 1;

  // A stamp of 0 means "stopped" to the manager, so a start at tick 0 is sent as 1.
  uint32_t now = GetTickCount();
  Broadcast(now == 0 ? 1 : now);

  ServiceAccountSettings().Load();
  ManagerAccountSettings().Load();

  for (IServiceComponent* c : s.registered) {
    if (c->Open() != 1) {
      WriteLog(0, "*** Error *** Cannot open %s, the game server is not started", c->Name());
      CloseOpened(s);
      // The managers were told the services run; take that back.
      Broadcast(0);
      return 0;
    }
    s.opened.push_back(c);
  }
  s.running.store(true);
  return 1;
}

int StopServices() {
  Lifecycle& s = State();
  WriteLog(0, "%s", kLogStopServices);
  Broadcast(0);
  std::lock_guard lock(s.run_mu);
  CloseOpened(s);
  s.running.store(false);
  return 1;
}

bool GameServerRunning() { return State().running.load(); }

}  // namespace corvane
