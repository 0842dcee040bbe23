// The numbered commands of the control channel and the operations behind them.
//
// The control server lives in host/, below the modules that own most operations (the game
// server, the package database, the seeding and upload code). Those modules implement
// IControlCommands and install it; an operation that no module provides yet answers 0.
// Starting and stopping the game server goes through IServiceLifecycle.
#pragma once

#include <atomic>
#include <cstdint>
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

// Operations of the higher modules. Every default answers 0: the operation is not there.
// Texts returned are cut to the caller's capacity by the channel.
class IControlCommands {
 public:
  virtual ~IControlCommands() = default;

  virtual long RequestRefresh() { return 0; }                                          // 0
  virtual long ReloadOptionSettings() { return 0; }                                    // 2
  virtual long TransferSummary(std::string* /*text*/) { return 0; }                    // 5
  virtual long ReportAllLocalData() { return 0; }                                      // 6
  virtual long RebuildMenuScript() { return 0; }                                       // 7
  virtual long UpgradeUrl(std::string* /*text*/) { return 0; }                         // 8
  virtual long GameListChanged() { return 0; }                                         // 9
  virtual long SetSeeding(uint32_t /*resume*/, uint32_t /*package_id*/) { return 0; }  // 11
  virtual long UpdatePackageField(const std::string& /*fields*/) { return 0; }         // 12
  virtual long EditPackage(const std::string& /*fields*/) { return 0; }                // 13
  virtual long InsertPackage(const std::string& /*fields*/) { return 0; }              // 14
  virtual long EditPackageSecondForm(const std::string& /*fields*/) { return 0; }      // 15
  virtual long TrackerStatus() { return 0; }                                           // 16
  virtual long SeedingStatusText(const std::string& /*id*/, std::string* /*text*/) {   // 18
    return 0;
  }
  virtual long PeerCount(uint32_t /*instance*/, uint32_t /*package_id*/) { return 0; }        // 19
  virtual long PeerLine(const std::string& /*numbers*/, std::string* /*text*/) { return 0; }  // 20
  virtual long InstanceCount() { return 0; }                                                  // 21
  virtual long QueueUpload(uint32_t /*package_id*/) { return 0; }                             // 22
  virtual long IsQueuedForUpload(uint32_t /*package_id*/) { return 0; }                       // 23
  virtual long UploadStatusText(const std::string& /*id*/, std::string* /*text*/) {           // 24
    return 0;
  }
};

// Starting and stopping the game server inside the running service.
class IServiceLifecycle {
 public:
  virtual ~IServiceLifecycle() = default;
  virtual int StartServices() = 0;
  virtual int StopServices() = 0;
  virtual bool GameServerRunning() = 0;
};

// The service's own StartServices, StopServices and GameServerRunning.
IServiceLifecycle& HostServiceLifecycle();

// Routes one command to its operation. Safe to call from several connections at once.
class CControlCommandHandler {
 public:
  // Both may be null (then the operations answer 0); they must outlive their installation.
  // The lifecycle starts as HostServiceLifecycle().
  void SetCommands(IControlCommands* commands) { commands_.store(commands); }
  void SetLifecycle(IServiceLifecycle* lifecycle) { lifecycle_.store(lifecycle); }
  IServiceLifecycle* Lifecycle() const { return lifecycle_.load(); }

  // `text` is the text block received with the command (empty when none); `reply` receives
  // the reply text for the kinds that carry one (null otherwise).
  long Handle(uint32_t command, uint32_t parameter, uint32_t value, const std::string& text,
              std::string* reply);

 private:
  std::atomic<IControlCommands*> commands_{nullptr};
  std::atomic<IServiceLifecycle*> lifecycle_{&HostServiceLifecycle()};
};

}  // namespace corvane
