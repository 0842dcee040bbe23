/*
 * Runs the game server's start and stop inside the service. StartServices broadcasts a start
 * stamp, reloads both account records and opens each added component in order, recording each
 * success in opened_; StopServices broadcasts 0 and closes opened_ from the back. run_mu_
 * serialises start, stop, Remove and the destructor over order_ and opened_, while broadcast_mu_
 * guards the broadcaster and observer so that replacing one waits for a call under way. Only
 * components that opened are recorded, so Close is never called on one whose Open failed.
 */
#include "host/service_lifecycle.h"

#include <algorithm>
#include <utility>

#include "host/log.h"
#include "host/settings.h"
#include "platform/tick.h"

namespace corvane {
namespace {

constexpr char kLogStopServices[] = "Stop services";
constexpr char kLogCannotOpen[] = "*** Error *** Cannot open %s, the game server is not started";

}  // namespace

CServiceLifecycle::CServiceLifecycle(CAccountSettings& service_settings,
                                     CAccountSettings& manager_settings)
    : service_settings_(service_settings), manager_settings_(manager_settings) {}

// Closes whatever is still open, newest first; unlike StopServices it broadcasts nothing and tells
// no observer.
CServiceLifecycle::~CServiceLifecycle() {
  std::lock_guard lock(run_mu_);
  CloseOpenedLocked();
}

void CServiceLifecycle::Add(IServiceComponent* component) {
  if (component == nullptr) return;
  std::lock_guard lock(run_mu_);
  // A linear search drops duplicates, so each component appears once in order_ and opens at most
  // once per start.
  if (std::find(order_.begin(), order_.end(), component) == order_.end()) {
    order_.push_back(component);
  }
}

void CServiceLifecycle::Remove(IServiceComponent* component) {
  std::lock_guard lock(run_mu_);
  // Erasing works whether or not the component is present; only one found in opened_ is closed, so
  // a closed component never gets a second Close.
  std::erase(order_, component);
  auto it = std::find(opened_.begin(), opened_.end(), component);
  if (it != opened_.end()) {
    opened_.erase(it);
    component->Close();
  }
}

void CServiceLifecycle::SetStateBroadcaster(std::function<void(uint32_t)> broadcaster) {
  std::function<void(uint32_t)> old;
  {
    std::lock_guard lock(broadcast_mu_);
    // The old function moves into `old` and is destroyed at the end of the function, after
    // broadcast_mu_ is released, so its destructor never runs under the lock.
    old = std::exchange(broadcaster_, std::move(broadcaster));
  }
}

void CServiceLifecycle::SetRunningObserver(std::function<void(bool)> observer) {
  std::function<void(bool)> old;
  {
    std::lock_guard lock(broadcast_mu_);
    old = std::exchange(observer_, std::move(observer));
  }
}

void CServiceLifecycle::TellRunning(bool running) {
  std::lock_guard lock(broadcast_mu_);
  // The lock is held during the call, which is what lets SetRunningObserver wait for it; an
  // observer that called a setter here would deadlock on broadcast_mu_.
  if (observer_) observer_(running);
}

void CServiceLifecycle::Broadcast(uint32_t value) {
  // The broadcaster queues without blocking, so holding the lock across it is short; it is
  // what lets SetStateBroadcaster(nullptr) guarantee that no call is under way.
  std::lock_guard lock(broadcast_mu_);
  if (broadcaster_) broadcaster_(value);
}

void CServiceLifecycle::CloseOpenedLocked() {
  while (!opened_.empty()) {
    // Each component leaves opened_ before its Close, from the back: opened [database, server]
    // closes the server, then the database. Callers hold run_mu_.
    IServiceComponent* c = opened_.back();
    opened_.pop_back();
    c->Close();
  }
}

int CServiceLifecycle::StartServices() {
  std::lock_guard lock(run_mu_);
  // A repeated start returns 1 without broadcasting, reloading or opening anything.
  if (running_.load()) return 1;

  // A stamp of 0 means "stopped" to the manager, so a start at tick 0 is sent as 1.
  uint32_t now = GetTickCount();
  Broadcast(now == 0 ? 1 : now);

  service_settings_.Load();
  manager_settings_.Load();

  for (IServiceComponent* c : order_) {
    // Only exactly 1 counts as success; components already opened are unwound before returning.
    if (c->Open() != 1) {
      WriteLog(0, kLogCannotOpen, c->Name());
      CloseOpenedLocked();
      // The managers were told the services run; take that back.
      Broadcast(0);
      TellRunning(false);
      return 0;
    }
    opened_.push_back(c);
  }
  running_.store(true);
  TellRunning(true);
  return 1;
}

int CServiceLifecycle::StopServices() {
  WriteLog(0, "%s", kLogStopServices);
  // Broadcast happens before run_mu_ is taken, so the managers hear of the stop even while a start
  // still holds the lock; the stop itself then waits for it. With nothing open it still broadcasts
  // 0 and reports not running.
  Broadcast(0);
  std::lock_guard lock(run_mu_);
  CloseOpenedLocked();
  running_.store(false);
  TellRunning(false);
  return 1;
}

}  // namespace corvane
