// The numbered commands of the control channel and the registry that routes them.
//
// The control server lives in host/, below the parts that own most operations (the game server,
// the package database, seeding and upload). Each part registers the commands it answers with
// `CControlCommands::Register` when the application object wires it; the control server only
// decodes the wire and calls `Handle`. A command nobody registered answers
// `UnregisteredCommandAnswer` — the one place that says what an absent operation replies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

namespace corvane {

enum ControlCommand : uint32_t {
  kCmdRefresh = 0,
  kCmdReloadSettings = 2,
  kCmdTransferSummary = 5,
  kCmdReportAllLocalData = 6,
  kCmdRebuildMenuScript = 7,
  kCmdUpgradeUrl = 8,
  kCmdGameListChanged = 9,
  kCmdSetSeeding = 11,
  kCmdUpdatePackageField = 12,
  kCmdEditPackage = 13,
  kCmdInsertPackage = 14,
  kCmdEditPackageSecondForm = 15,
  kCmdTrackerStatus = 16,
  kCmdServerRunning = 17,
  kCmdSeedingStatusText = 18,
  kCmdPeerCount = 19,
  kCmdPeerLine = 20,
  kCmdInstanceCount = 21,
  kCmdQueueUpload = 22,
  kCmdIsQueuedForUpload = 23,
  kCmdUploadStatusText = 24,
  kCmdStartServices = 32770,
  kCmdStopServices = 32771,
};

// One decoded command. `text` is the text block received with it (empty when none).
struct ControlRequest {
  uint32_t command = 0;
  uint32_t parameter = 0;
  uint32_t value = 0;
  std::string text;
};

// Answers one command. `reply` receives the reply text; it is never null (the channel drops
// the text for kinds that carry none) and is cut to the caller's capacity by the channel.
using ControlHandler = std::function<long(const ControlRequest& request, std::string* reply)>;

// What a command answers while no part has registered it. The operations whose reply is fixed
// at 1 (refresh, reload, the texts, start and stop, and any unknown number) answer 1 with an
// empty text; those that report a result of their own (seeding switch 11, the catalogue edits
// 12-15, tracker status 16, server running 17, peer count 19, instance count 21, the upload
// queue 22 and 23) answer 0: the operation is not there.
long UnregisteredCommandAnswer(uint32_t command);

// Routes commands to their registered handlers. Safe to call from several connections at
// once; a handler runs without any lock of the registry's held exclusively, so handlers may be
// slow (starting the game server) and may run side by side.
class CControlCommands {
 public:
  CControlCommands() = default;
  CControlCommands(const CControlCommands&) = delete;
  CControlCommands& operator=(const CControlCommands&) = delete;

  // Installs `handler` for `command`, replacing an earlier one (waits for its calls under way).
  void Register(uint32_t command, ControlHandler handler);
  // Removes the handler; returns once no call of it is under way, so that what it uses may be
  // destroyed afterwards.
  void Unregister(uint32_t command);
  bool IsRegistered(uint32_t command) const;

  long Handle(const ControlRequest& request, std::string* reply) const;
  long Handle(uint32_t command, uint32_t parameter = 0, uint32_t value = 0,
              const std::string& text = {}, std::string* reply = nullptr) const;

 private:
  // Shared by the calls, taken exclusively by Register and Unregister.
  mutable std::shared_mutex mu_;
  std::map<uint32_t, ControlHandler> handlers_;  // guarded by mu_
};

// Starting and stopping the game server inside the running service.
class IServiceLifecycle {
 public:
  virtual ~IServiceLifecycle() = default;
  virtual int StartServices() = 0;
  virtual int StopServices() = 0;
  virtual bool GameServerRunning() = 0;
};

// Registers 17 (is the game server running), 32770 (start: when not running, start it and log
// "Begin update") and 32771 (stop: when running, log "Stop all updates" and stop it) on
// `lifecycle`, which must outlive the registration.
void RegisterLifecycleCommands(CControlCommands& commands, IServiceLifecycle& lifecycle);

}  // namespace corvane
