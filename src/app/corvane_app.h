// The application object: owns every process-wide part of CorvaneServer, wires them together
// and hands references down. Nothing else in the program creates a process-wide object.
//
// Members are declared in construction order; each may use those above it, and they are
// destroyed in reverse, so the control server stops before the store it serves goes away and
// the pool outlives every service that dispatches to it. Which parts run depends on the role
// the command line picks (service, manager window, command tool), but all are built: they are
// cheap until started.
//
// The logger is the one process-wide facility outside this object: every thread logs, the
// crash path included, and the control server installs itself as its activity sink for as
// long as it runs.
#pragma once

#include "distribution/game_server.h"
#include "distribution/report_commands.h"
#include "distribution/wss_channel.h"
#include "host/app_basic.h"
#include "host/control_commands.h"
#include "host/nt_service.h"
#include "host/service_control.h"
#include "host/service_control_client.h"
#include "host/service_lifecycle.h"
#include "host/settings.h"
#include "host/worker_pool.h"
#include "lan/device_commands.h"
#include "lan/host_commands.h"
#include "lan/lan_proxy.h"
#include "lan/smart_plugs.h"
#include "menu/menu_script.h"
#include "store/store_service.h"

namespace corvane {

class CCorvaneApp {
 public:
  CCorvaneApp();
  ~CCorvaneApp();
  CCorvaneApp(const CCorvaneApp&) = delete;
  CCorvaneApp& operator=(const CCorvaneApp&) = delete;

  // Runs the role of this command line; returns the process exit code.
  int Run(int argc, const char* const* argv);

 private:
  // The service role's host: the pool first, then the control server (which posts the first
  // StartServices once it listens). Stopped in reverse by StopServiceHost.
  bool StartServiceHost();
  void StopServiceHost();
  int RunControlSwitch(AppSwitch which);
  // The manager role: the pool, and the manager's own parts (manager_app.h) for the window's
  // lifetime.
  int RunManager();

  // The account records of the two roles (the service's and the manager window's).
  CAccountSettings service_settings_;
  CAccountSettings manager_settings_;

  CWorkerPool pool_;
  CControlCommands commands_;
  // The game server's start and stop, and its components in start order (built in the
  // constructor): the catalogue databases first.
  CServiceLifecycle lifecycle_{service_settings_, manager_settings_};
  CStoreServiceComponent store_{service_settings_};
  // The game server, after the databases it uses; the proxy it starts with its first cycle.
  CLanProxy proxy_{pool_};
  CServiceZizaViraze game_server_{pool_, service_settings_, store_.Packages(), store_.Updates()};
  CGameServerComponent game_server_component_{game_server_};
  // Reports of the games' states to the cloud and the uploads of local games.
  CServerReports server_reports_{game_server_};
  // The smart plugs: emptied as the services start, one monitor per local address (task 107),
  // every plug seen reported through the command channel.
  CSmartPlugs smart_plugs_;
  CSmartPlugsComponent smart_plugs_component_{smart_plugs_};
  // The cloud's commands on this machine and its devices, asked in this order: programs,
  // folders, wake-on-LAN and remote desktop; icons and the cash register; the smart plugs.
  // Before the channel that dispatches to them, so they outlive it.
  CHostCommands host_commands_{&store_.Packages()};
  CDeviceCommands device_commands_;
  CHostCommandChain host_command_chain_{{&host_commands_, &device_commands_, &smart_plugs_}};
  // The cloud's command channel (task 105) and the game commands it dispatches.
  CWssChannel wss_channel_{game_server_};

  CServiceControl control_{pool_, commands_, &lifecycle_};
  CNTService nt_service_;
  CWinAppBasic app_{nt_service_, lifecycle_};

  // Message 1030 to the manager windows on the game server's behalf.
  class CManagerEvents : public IManagerEvents {
   public:
    explicit CManagerEvents(CServiceControl& control) : control_(control) {}
    void RunAsOperator(const std::string& command_line) override;

   private:
    CServiceControl& control_;
  };
  CManagerEvents manager_events_{control_};

  // The command line, for the manager window (Qt keeps its own copy of the arguments).
  int argc_ = 0;
  char** argv_ = nullptr;

  // The client menus' script and pictures, built by the cycle, the update worker and command 7;
  // its GameFix batch runs in the operator's session through the managers.
  CControlSessionRunner session_runner_{control_};
  CMenuScriptBuilder menu_builder_{store_.Packages(), game_server_.identity(), service_settings_,
                                   &session_runner_};
};

}  // namespace corvane
