// CRemoteGameCommands: the game commands of the cloud's console, run on the game server
// (downloads, repairs, the update queue, deletion, seeding, catalogue refresh, uploads and the
// status queries). The dispatcher (cloud/remote_commands.h) has checked the envelope and read
// the package ids; this class does the work and answers.
//
// Every command that answers with a message answers "success", also when the work failed: the
// message says what happened. Only a missing or mistyped required value (or a command that
// needs package ids and got none) answers "Invalid request", and then nothing changes. The
// activity lines all begin with "Wss: ".
//
// It runs on the WebSocket monitor thread, one command at a time; the operations it calls take
// their own locks. The server must outlive it.
#pragma once

#include <string>

#include "cloud/remote_commands.h"

namespace corvane {

class CServiceZizaViraze;
class IChangedGameReport;

class CRemoteGameCommands : public IRemoteCommandHandler {
 public:
  explicit CRemoteGameCommands(CServiceZizaViraze& server) : server_(server) {}

  // Where game_info_changed reports the packages whose size is still unknown (the status
  // reports); null skips the reports.
  void SetChangedGameReport(IChangedGameReport* report) { changed_report_ = report; }

  bool RunGameCommand(const RemoteCommand& command, IWssResponder& responder) override;

 private:
  void UpdateStatus(const RemoteCommand& command, IWssResponder& out);
  void UpdatingIds(const RemoteCommand& command, IWssResponder& out);
  void GameDownload(const RemoteCommand& command, IWssResponder& out);
  void GameRepair(const RemoteCommand& command, IWssResponder& out);
  void UpdateStart(const RemoteCommand& command, IWssResponder& out);
  void UpdateStop(const RemoteCommand& command, IWssResponder& out);
  void UpdateRemove(const RemoteCommand& command, IWssResponder& out);
  void GameDelete(const RemoteCommand& command, IWssResponder& out);
  void UpdateMenuScript(const RemoteCommand& command, IWssResponder& out);
  void GameInfoChanged(const RemoteCommand& command, IWssResponder& out);
  void Seed(const RemoteCommand& command, IWssResponder& out, bool start);
  void ClearLocalHot(const RemoteCommand& command, IWssResponder& out);
  void CheckUpdateIdc(const RemoteCommand& command, IWssResponder& out);
  void UpdateIdc(const RemoteCommand& command, IWssResponder& out);
  void Refresh(const RemoteCommand& command, IWssResponder& out);
  void SeedingStatus(const RemoteCommand& command, IWssResponder& out);

  CServiceZizaViraze& server_;
  IChangedGameReport* changed_report_ = nullptr;
};

}  // namespace corvane
