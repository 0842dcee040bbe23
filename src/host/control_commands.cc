#include "host/control_commands.h"

#include "host/language.h"
#include "host/log.h"
#include "host/service_lifecycle.h"
#include "host/settings.h"
#include "host/string_table.h"

namespace corvane {

namespace {

// Fallback object whose every operation answers 0.
IControlCommands& NoCommands() {
  static IControlCommands none;
  return none;
}

class CHostServiceLifecycle : public IServiceLifecycle {
 public:
  int StartServices() override { return corvane::StartServices(); }
  int StopServices() override { return corvane::StopServices(); }
  bool GameServerRunning() override { return corvane::GameServerRunning(); }
};

}  // namespace

IServiceLifecycle& HostServiceLifecycle() {
  static CHostServiceLifecycle lifecycle;
  return lifecycle;
}

long CControlCommandHandler::Handle(uint32_t command, uint32_t parameter, uint32_t value,
                                    const std::string& text, std::string* reply) {
  IControlCommands* installed = commands_.load();
  IControlCommands& ops = installed != nullptr ? *installed : NoCommands();
  std::string ignored;
  std::string* out = reply != nullptr ? reply : &ignored;

  switch (command) {
    case kCmdRefresh:
      return ops.RequestRefresh();
    case kCmdReloadSettings:
      ServiceAccountSettings().Load();
      ops.ReloadOptionSettings();
      return 1;
    case kCmdTransferSummary:
      return ops.TransferSummary(out);
    case kCmdReportAllLocalData:
      return ops.ReportAllLocalData();
    case kCmdRebuildMenuScript:
      return ops.RebuildMenuScript();
    case kCmdUpgradeUrl:
      return ops.UpgradeUrl(out);
    case kCmdGameListChanged:
      return ops.GameListChanged();
    case kCmdSetSeeding:
      return ops.SetSeeding(parameter, value);
    case kCmdUpdatePackageField:
      return ops.UpdatePackageField(text);
    case kCmdEditPackage:
      return ops.EditPackage(text);
    case kCmdInsertPackage:
      return ops.InsertPackage(text);
    case kCmdEditPackageSecondForm:
      return ops.EditPackageSecondForm(text);
    case kCmdTrackerStatus:
      return ops.TrackerStatus();
    case kCmdServerRunning: {
      IServiceLifecycle* lifecycle = lifecycle_.load();
      return lifecycle != nullptr && lifecycle->GameServerRunning() ? 1 : 0;
    }
    case kCmdSeedingStatusText:
      return ops.SeedingStatusText(text, out);
    case kCmdPeerCount:
      return ops.PeerCount(parameter, value);
    case kCmdPeerLine:
      return ops.PeerLine(text, out);
    case kCmdInstanceCount:
      return ops.InstanceCount();
    case kCmdQueueUpload:
      return ops.QueueUpload(value);
    case kCmdIsQueuedForUpload:
      return ops.IsQueuedForUpload(value);
    case kCmdUploadStatusText:
      return ops.UploadStatusText(text, out);
    case kCmdStartServices: {
      IServiceLifecycle* lifecycle = lifecycle_.load();
      if (lifecycle == nullptr) return 0;
      if (!lifecycle->GameServerRunning()) {
        lifecycle->StartServices();
        LogActivityText(LoadTranslatedString(kIdsBeginUpdate));
      }
      return 1;
    }
    case kCmdStopServices: {
      IServiceLifecycle* lifecycle = lifecycle_.load();
      if (lifecycle == nullptr) return 0;
      if (lifecycle->GameServerRunning()) {
        LogActivityText(LoadTranslatedString(kIdsStopAllUpdates));
        lifecycle->StopServices();
      }
      return 1;
    }
    default:
      return 1;
  }
}

}  // namespace corvane
