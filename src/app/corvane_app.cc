#include "app/corvane_app.h"

#include <cstdlib>
#include <utility>

#include "app/maker_update_transport.h"
#include "app/manager_app.h"
#include "distribution/game_server_commands.h"
#include "gui/host_preparation.h"
#include "host/control_ports.h"
#include "maintenance/crash_handler.h"
#include "maintenance/self_update.h"
#include "store/store_control_commands.h"

namespace corvane {

namespace {

ControlSwitch ToControlSwitch(AppSwitch s) {
  switch (s) {
    case AppSwitch::kRestart:
      return ControlSwitch::kRestart;
    case AppSwitch::kStop:
      return ControlSwitch::kStop;
    case AppSwitch::kUpdate:
      return ControlSwitch::kUpdate;
    default:
      return ControlSwitch::kStart;
  }
}

}  // namespace

CCorvaneApp::CCorvaneApp() {
  // Start order of the game server's parts.
  lifecycle_.Add(&store_);
  lifecycle_.Add(&smart_plugs_component_);
  lifecycle_.Add(&game_server_component_);
  game_server_.SetProxyService(&proxy_);
  game_server_.SetManagerEvents(&manager_events_);
  game_server_.SetMenuScriptBuilder(&menu_builder_);
  game_server_.SetCloudChannel(&wss_channel_);
  // A game server that cannot load its engine ends the service through its ordered stop,
  // which then exits with code 1.
  game_server_.SetFatalStop([this] { nt_service_.RequestStop(1); });
  game_server_.SetTaskBody(kTaskWssMonitor,
                           [this](WorkerJob& job) { wss_channel_.RunMonitor(job); });
  wss_channel_.SetChangedGameReport(&server_reports_);
  host_commands_.SetJsonSender(
      [this](const Json::Value& message) { return wss_channel_.client().SendJson(message); });
  smart_plugs_.SetReportSink(
      [this](const std::string& action, const std::string& target, const Json::Value& data) {
        return wss_channel_.client().SendWssRequest(action, target, data);
      });
  game_server_.SetTaskBody(kTaskPlugMonitor, [this](WorkerJob& job) {
    smart_plugs_.SmartPlugMonitor(job, game_server_.NextPlugMonitorAddress());
  });
  wss_channel_.SetHostCommands(&host_command_chain_);
  // Games that leave the catalogue leave the engines too.
  store_.Packages().SetSeedingControl(&game_server_);

  // The control commands, each registered by the part that answers it.
  RegisterLifecycleCommands(commands_, lifecycle_);
  commands_.Register(kCmdReloadSettings, [this](const ControlRequest&, std::string*) -> long {
    service_settings_.Load();
    return 1;
  });
  RegisterStoreControlCommands(commands_, store_.Packages());
  RegisterGameServerCommands(commands_, game_server_);
  server_reports_.InstallTaskBodies();
  store_.Packages().SetChangedGameReport(&server_reports_);
  RegisterReportCommands(commands_, game_server_);
  RegisterMenuControlCommands(commands_, menu_builder_);

  // The managers learn when the game server starts and stops.
  lifecycle_.SetStateBroadcaster([this](uint32_t running_since) {
    control_.Broadcast(0, kMsgRunningStamp, 0, running_since);
  });
  // What the service shows its manager (the state file, systemd's status) follows it too.
  nt_service_.FollowGameServer();
  lifecycle_.SetRunningObserver(
      [this](bool running) { nt_service_.SetGameServerRunning(running); });

  AppHooks& hooks = app_.hooks();
  hooks.control_client = [this](AppSwitch s) { return RunControlSwitch(s); };
  hooks.stop_services_before_uninstall = [this] { RunControlSwitch(AppSwitch::kStop); };
  hooks.start_service_host = [this] { return StartServiceHost(); };
  hooks.stop_service_host = [this] { StopServiceHost(); };
  hooks.manager_window = [this] { return RunManager(); };
  hooks.prepare_host = [] { DisableIeEsc(); };
  hooks.authorize_host = [] { DisableUac(); };
  hooks.unprepare_host = [] { SetFirewallAuthorizationAll("", false); };
}

CCorvaneApp::~CCorvaneApp() {
  // Nothing may reach the control server or the store once their owner goes: stop as the
  // service's stop path does (the game server, then the host) before the members are destroyed.
  if (lifecycle_.GameServerRunning()) lifecycle_.StopServices();
  lifecycle_.SetStateBroadcaster(nullptr);
  lifecycle_.SetRunningObserver(nullptr);
  StopServiceHost();
  store_.Packages().SetSeedingControl(nullptr);
  store_.Packages().SetChangedGameReport(nullptr);
  // The game server outlives the parts declared after it (the channel, the menu builder, the
  // manager events): its own destructor must find none of them.
  game_server_.SetCloudChannel(nullptr);
  game_server_.SetMenuScriptBuilder(nullptr);
  game_server_.SetManagerEvents(nullptr);
  game_server_.SetFatalStop(nullptr);
}

void CCorvaneApp::CManagerEvents::RunAsOperator(const std::string& command_line) {
  control_.Broadcast(kEventTargetAll, kMsgRunElevated, 0, command_line);
}

int CCorvaneApp::Run(int argc, const char* const* argv) {
  argc_ = argc;
  argv_ = const_cast<char**>(argv);
  AppHooks& hooks = app_.hooks();
  hooks.install_crash_handlers = [argc, argv] { return InstallCrashHandlers(argc, argv); };
  hooks.self_update_check = [argc, argv] { return RunUpdateChildOfProgram(argc, argv); };
  return app_.Run(argc, argv);
}

int CCorvaneApp::RunManager() {
  ManagerAppOptions options;
  options.command_line = CommandLineTail(argc_, argv_);
  options.self_update = [this](int mode, const std::string& product) {
    StartUpdateCheck(static_cast<UpdateMode>(mode), product, manager_settings_.Get().user_name,
                     MakerUpdateServiceUrl());
  };
  // A picture of the window instead of a session (documentation, the demo).
  if (const char* picture = std::getenv("CORVANE_MANAGER_PICTURE")) {
    options.picture_file = picture;
    options.splash = false;
  }
  // The pool runs for as long as the manager's parts exist (its control client works on it).
  pool_.StartPool();
  int code = 0;
  {
    CManagerApp manager(pool_, manager_settings_, std::move(options));
    code = manager.Run(argc_, argv_);
  }
  pool_.StopPool();
  return code;
}

bool CCorvaneApp::StartServiceHost() {
  pool_.StartPool();
  // A service without a free control port still runs (and stops).
  control_.Start();
  return true;
}

void CCorvaneApp::StopServiceHost() {
  control_.Stop();
  pool_.StopPool();
}

int CCorvaneApp::RunControlSwitch(AppSwitch which) {
  return corvane::RunControlSwitch(pool_, ConfiguredControlPorts(), ToControlSwitch(which));
}

}  // namespace corvane
