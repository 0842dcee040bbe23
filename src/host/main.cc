// CorvaneServer: the service, the manager window and the command tool in one program.
//
// The start-up logic lives in CWinAppBasic; here the parts of the program that sit above the
// host layer are plugged into it.
#include "host/app_basic.h"
#include "host/service_control.h"
#include "host/service_control_client.h"
#include "host/worker_pool.h"
#include "store/store_control_commands.h"
#include "store/store_service.h"

namespace {

using corvane::AppSwitch;
using corvane::ControlSwitch;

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

int main(int argc, char** argv) {
  corvane::CWinAppBasic app;
  corvane::AppHooks& hooks = app.hooks();

  // The command tool talks to the running service over the control channel.
  hooks.control_client = [](AppSwitch s) { return corvane::RunControlSwitch(ToControlSwitch(s)); };
  hooks.stop_services_before_uninstall = [] { corvane::RunControlSwitch(ControlSwitch::kStop); };

  // The service role: the worker pool and the control server, which runs StartServices from
  // its pool once it listens. A service without a free control port still runs (and stops).
  hooks.start_service_host = [] {
    corvane::WorkerPool().StartPool();
    corvane::ServiceControl().Start();
    return true;
  };
  hooks.stop_service_host = [] {
    corvane::ServiceControl().Stop();
    corvane::WorkerPool().StopPool();
  };

  // What StartServices opens, in order: the catalogue databases first.
  corvane::RegisterStoreServiceComponents();
  // The catalogue edits of the control channel.
  corvane::ServiceControl().Handler().SetCommands(&corvane::ServiceStoreControlCommands());

  return app.Run(argc, argv);
}
