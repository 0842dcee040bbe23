/*
 * Routes numbered control commands to handlers kept in a map guarded by a shared mutex. Handle
 * takes the mutex shared, so calls run side by side, while Register and Unregister take it
 * exclusively and so wait until the calls under way end. A number with no handler answers whatever
 * UnregisteredCommandAnswer gives for it. RegisterLifecycleCommands binds the running, start and
 * stop commands to an IServiceLifecycle held by reference.
 */
#include "host/control_commands.h"

#include <mutex>

#include "host/language.h"
#include "host/log.h"
#include "host/string_table.h"

namespace corvane {

// For example, peer count 19 with no handler answers 0, while refresh 0 or an unknown number such
// as 99 answers 1.
long UnregisteredCommandAnswer(uint32_t command) {
  switch (command) {
    case kCmdSetSeeding:
    case kCmdUpdatePackageField:
    case kCmdEditPackage:
    case kCmdInsertPackage:
    case kCmdEditPackageSecondForm:
    case kCmdTrackerStatus:
    case kCmdServerRunning:
    case kCmdPeerCount:
    case kCmdInstanceCount:
    case kCmdQueueUpload:
    case kCmdIsQueuedForUpload:
      return 0;
    default:
      return 1;
  }
}

void CControlCommands::Register(uint32_t command, ControlHandler handler) {
  std::unique_lock lock(mu_);
  handlers_[command] = std::move(handler);
}

void CControlCommands::Unregister(uint32_t command) {
  ControlHandler old;
  {
    std::unique_lock lock(mu_);  // waits for the calls under way
    auto it = handlers_.find(command);
    if (it == handlers_.end()) return;
    old = std::move(it->second);
    handlers_.erase(it);
  }
  // `old` (and what it captured) goes away outside the lock.
}

bool CControlCommands::IsRegistered(uint32_t command) const {
  std::shared_lock lock(mu_);
  return handlers_.count(command) != 0;
}

long CControlCommands::Handle(const ControlRequest& request, std::string* reply) const {
  std::string ignored;
  // A null reply gets a local string, so a handler can always write to `out`.
  std::string* out = reply != nullptr ? reply : &ignored;
  std::shared_lock lock(mu_);
  auto it = handlers_.find(request.command);
  if (it == handlers_.end()) return UnregisteredCommandAnswer(request.command);
  // The shared lock stays held across the handler call, which is what makes Register and
  // Unregister wait until the call finishes.
  return it->second(request, out);
}

long CControlCommands::Handle(uint32_t command, uint32_t parameter, uint32_t value,
                              const std::string& text, std::string* reply) const {
  // Packs the four fields into a request, so both forms reach the same lookup.
  return Handle(ControlRequest{command, parameter, value, text}, reply);
}

void RegisterLifecycleCommands(CControlCommands& commands, IServiceLifecycle& lifecycle) {
  // Each lambda holds `lifecycle` by reference, so the object must outlive these entries.
  commands.Register(kCmdServerRunning, [&lifecycle](const ControlRequest&, std::string*) -> long {
    return lifecycle.GameServerRunning() ? 1 : 0;
  });
  commands.Register(kCmdStartServices, [&lifecycle](const ControlRequest&, std::string*) -> long {
    // Starts only when the server is not running, so a repeated start neither restarts nor logs
    // twice; the answer is 1 either way.
    if (!lifecycle.GameServerRunning()) {
      lifecycle.StartServices();
      LogActivityText(LoadTranslatedString(kIdsBeginUpdate));
    }
    return 1;
  });
  commands.Register(kCmdStopServices, [&lifecycle](const ControlRequest&, std::string*) -> long {
    // The log line is written before stopping, and only when there is something to stop.
    if (lifecycle.GameServerRunning()) {
      LogActivityText(LoadTranslatedString(kIdsStopAllUpdates));
      lifecycle.StopServices();
    }
    return 1;
  });
}

}  // namespace corvane
