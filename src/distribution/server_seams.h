// What the game server asks of the parts built above it: the menu script builder (menu/), the
// manager windows (the control channel), the HTTP proxy (lan/) and the cloud's command channel
// (the WebSocket client). Each implements its interface; the application object hands them to
// the server before it starts. This header holds only the interfaces, so that menu/ and lan/
// include nothing else of the game server.
#pragma once

#include <string>

namespace corvane {

// The package of the client menu program itself (names compared without regard to case): its
// update closes the menus first and rebuilds the menu script after.
inline constexpr char kMenuPackageName[] = "Lumora";

// The menu script builder, called by the cycle and after the client menu's own update.
class IMenuScriptBuilder {
 public:
  virtual ~IMenuScriptBuilder() = default;
  // `force`: download the script even when the stored stamp says it is current.
  // `run_game_fix`: also write the script's GameFix batch and have it run (the cloud asks so).
  virtual int BuildMenuScript(bool force, bool run_game_fix) = 0;
  int BuildMenuScript(bool force) { return BuildMenuScript(force, false); }
};

// What the game server asks of the manager windows (the control channel implements it).
class IManagerEvents {
 public:
  virtual ~IManagerEvents() = default;
  // Message 1030: the managers run `command_line` under the operator's logon.
  virtual void RunAsOperator(const std::string& command_line) = 0;
};

// The HTTP proxy for the café's PCs.
class IProxyService {
 public:
  virtual ~IProxyService() = default;
  virtual bool ProxyRunning() = 0;
  // 1 when it listens on `port` on all interfaces.
  virtual int StartProxy(int port) = 0;
  virtual void StopProxy() = 0;
  virtual void SetWebLogSwitch(int value) = 0;
  // Deletes the web access logs last written more than `days` days ago.
  virtual void ApplyWebLogRetention(int days) = 0;
};

// The cloud's command channel as the game server uses it.
class ICloudChannel {
 public:
  virtual ~ICloudChannel() = default;
  // Tells the client menus on the café's PCs to close ("quit" to target "client").
  virtual void SendClientQuit(const std::string& pc_name) = 0;
  // Tells the cloud's clients that the café's game list changed ("game_list_changed"; sent only
  // while logged in).
  virtual void NotifyGameListChanged() = 0;
  // Tells the cloud that the local game `local_id` is published as `cloud_id`
  // ("update_to_idc_succeed" with "local_pkg_id" and "idc_pkg_id"; sent only while logged in).
  // 1 when it went out.
  virtual int SendUploadSucceeded(int local_id, int cloud_id) = 0;
  // Closes the connection; the monitor task ends.
  virtual void StopChannel() = 0;
};

// The collaborators above, as the server's parts reach them. Each may stay null (the step is
// then skipped, with a log line where the operator would miss it). Set before the server
// starts; read-only while it runs.
struct GameServerSeams {
  IMenuScriptBuilder* menu_builder = nullptr;
  IManagerEvents* manager_events = nullptr;
  ICloudChannel* cloud_channel = nullptr;
  IProxyService* proxy = nullptr;
};

}  // namespace corvane
