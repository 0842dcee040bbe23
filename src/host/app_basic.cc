#include "host/app_basic.h"

#include <cstdio>
#include <thread>

#include "host/control_commands.h"
#include "host/log.h"
#include "host/nt_service.h"
#include "host/settings.h"
#include "platform/ascii.h"
#include "platform/ini_file.h"
#include "platform/manager_ipc.h"
#include "platform/program_folder.h"
#include "platform/registry_store.h"
#include "platform/running_marker.h"
#include "platform/system_info.h"

namespace corvane {
namespace {

struct SwitchRule {
  const char* text;
  bool prefix;
  AppSwitch value;
};

// The order matters: "-restart" is a prefix, so "-restartx" restarts too.
constexpr SwitchRule kSwitches[] = {
    {"-autoupdatetoidc", true, AppSwitch::kAutoUpdateToIdc},
    {"/?", false, AppSwitch::kHelp},
    {"-uninstall", false, AppSwitch::kUninstall},
    {"-restart", true, AppSwitch::kRestart},
    {"-start", false, AppSwitch::kStart},
    {"-stop", false, AppSwitch::kStop},
    {"-update", false, AppSwitch::kUpdate},
    {"-install", false, AppSwitch::kInstall},
    {"-service", false, AppSwitch::kService},
};

const char* SwitchName(AppSwitch s) {
  for (const auto& rule : kSwitches) {
    if (rule.value == s) return rule.text;
  }
  return "";
}

constexpr char kSectionService[] = "Service";
constexpr char kKeyAutostartFolder[] = "AutostartFolder";
constexpr char kCrashControlKey[] = "SYSTEM\\CurrentControlSet\\Control\\CrashControl";
constexpr char kLocalDumpsKey[] =
    "Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\";

// The folder of the manager's autostart entry: [Service] AutostartFolder in the program's own
// INI, else the system-wide XDG folder. (Whoever can edit that INI can replace the program
// itself, so the setting gives nobody more than they have.)
void ApplyAutostartFolderSetting() {
  std::string folder =
      GetPrivateProfileString(kSectionService, kKeyAutostartFolder, "", OwnIniPath(), 1023);
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  SetAutostartFolder(folder);
}

// The crash-dump values of the set-up step. They only record the settings here (the crash
// handler writes its reports into the dump folder itself); failures are ignored.
void WriteCrashDumpValues() {
  const RegistryRoot hklm = RegistryRoot::kLocalMachine;
  RegistrySetDword(hklm, kCrashControlKey, "CrashControl", 1);
  RegistrySetDword(hklm, kCrashControlKey, "CrashDumpEnabled", 3);
  RegistrySetDword(hklm, kCrashControlKey, "LogEvent", 1);
  RegistrySetValue(hklm, kCrashControlKey, "MinidumpDir",
                   {RegistryType::kExpandString, "%SystemRoot%\\Minidump", 0});
  const std::string dumps = std::string(kLocalDumpsKey) + ApplicationName() + ".exe";
  RegistrySetDword(hklm, dumps, "DumpType", 1);
  RegistrySetValue(hklm, dumps, "DumpFolder",
                   {RegistryType::kExpandString, ProgramFile("dump").string(), 0});
}

}  // namespace

AppSwitch MatchSwitch(std::string_view tail) {
  for (const auto& rule : kSwitches) {
    std::string_view text(rule.text);
    if (rule.prefix ? StartsWithIgnoreAsciiCase(tail, text)
                    : tail.size() == text.size() && StartsWithIgnoreAsciiCase(tail, text)) {
      return rule.value;
    }
  }
  return AppSwitch::kNone;
}

std::string CommandLineTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

std::string StartLogLine() { return BuildText() + ", " + DescribeSystem(); }

CWinAppBasic::CWinAppBasic(CNTService& service, IServiceLifecycle& lifecycle)
    : service_(&service), lifecycle_(lifecycle) {}

int CWinAppBasic::Run(int argc, const char* const* argv) {
  // 1. Crash handling. Seam: the crash handlers come with their own issue and plug in here
  //    through hooks_.install_crash_handlers.
  if (hooks_.install_crash_handlers && !hooks_.install_crash_handlers()) return 1;
  // 2. Self-update check. Seam: the self-update comes with its own issue and plugs in here
  //    through hooks_.self_update_check; anything but -1 ends the process.
  if (hooks_.self_update_check) {
    int update = hooks_.self_update_check();
    if (update != -1) return update < 0 ? 1 : update;
  }
  // 3. Sockets, COM and the common controls need no initialisation here.

  // 4. The switches, in their order.
  const std::string tail = CommandLineTail(argc, argv);
  const AppSwitch which = MatchSwitch(tail);
  switch (which) {
    case AppSwitch::kAutoUpdateToIdc:
      if (SendManagerMessage({kMsgWmCreate, 0, -1})) return 0;
      break;  // no manager window: a normal start, which serves the request itself
    case AppSwitch::kHelp:
      ShowHelp();
      return 0;
    case AppSwitch::kUninstall:
      return Uninstall();
    case AppSwitch::kRestart:
    case AppSwitch::kStart:
    case AppSwitch::kStop:
    case AppSwitch::kUpdate:
      return RunControlClient(which);
    default:
      break;
  }

  // 5. Set-up step: when the service does not exist, or on "-install". The service role never
  // installs: it is started by a service manager that already knows it.
  if (which != AppSwitch::kService && (which == AppSwitch::kInstall || !service_->IsInstalled())) {
    if (!SetupStep() && which == AppSwitch::kInstall) {
      fprintf(stderr, "%s: the service could not be installed or started\n",
              ApplicationName().c_str());
      return 1;
    }
  }

  // 6. Running marker; whether this process got it does not matter here.
  running_marker_.emplace();
  running_marker_->Create();

  // 7. The start line.
  WriteLog(0, "%s", StartLogLine().c_str());

  if (which == AppSwitch::kService) return RunService();
  return RunManagerWindow();
}

void CWinAppBasic::ShowHelp() {
  // The help goes to the terminal with plain line ends, and to a message box where one exists.
  std::string text = kHelpText;
  std::string plain;
  for (char c : text) {
    if (c != '\r') plain += c;
  }
  printf("%s\n", plain.c_str());
  fflush(stdout);
  if (hooks_.message_box) hooks_.message_box(text);
}

bool CWinAppBasic::SetupStep() {
  // The dump folder beside the program (crash reports are written there).
  std::error_code ec;
  std::filesystem::create_directories(ProgramFile("dump"), ec);
  WriteCrashDumpValues();

  if (!service_->manager().CanManage()) {
    const char* why = service_->manager().backend() == ServiceBackend::kSystemd
                          ? "installing the service needs root"
                          : "the Data folder cannot be written";
    WriteLog(0, "*** Error *** Cannot install the service: %s", why);
    fprintf(stderr, "%s: cannot install the service: %s\n", ApplicationName().c_str(), why);
    return false;
  }
  if (hooks_.prepare_host) hooks_.prepare_host();

  bool ok = true;
  service_->Uninstall();
  if (!service_->Install()) {
    WriteLog(0, "*** Error *** Cannot install the service %s", service_->name().c_str());
    ok = false;
  } else if (!service_->StartInstalledService()) {
    WriteLog(0, "*** Error *** The service %s did not start", service_->name().c_str());
    ok = false;
  }

  // The manager starts with every desktop session, minimised to the tray.
  ApplyAutostartFolderSetting();
  // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on "\"" + std::string at -O2.
  std::string run_value = "\"";
  run_value += ProgramPath().string();
  run_value += "\" -mini";
  if (!RegistrySetString(RegistryRoot::kCurrentUser, kRunKey, ApplicationName(), run_value)) {
    WriteLog(0, "Cannot write the autostart entry of %s", ApplicationName().c_str());
  }
  if (hooks_.authorize_host) hooks_.authorize_host();
  return ok;
}

int CWinAppBasic::RunManagerWindow() {
  if (hooks_.manager_window) return hooks_.manager_window();
  // Seam for the GUI issue: the manager window plugs in through hooks_.manager_window. Until
  // then this role only says so and ends.
  printf("%s: the manager window is not available in this build\n", ApplicationName().c_str());
  return 0;
}

int CWinAppBasic::RunControlClient(AppSwitch which) {
  if (hooks_.control_client) return hooks_.control_client(which);
  WriteLog(0, "Switch %s: the control client is not available in this build", SwitchName(which));
  return 0;
}

int CWinAppBasic::RunService() {
  // Before any thread exists, so that only the dispatcher's control thread takes them.
  CNTService::BlockStopSignals();
  // Started by the built-in supervisor's start: this process watches the service instead.
  if (service_->IsSupervisorRole()) return service_->RunSupervisor();

  std::thread starter;
  if (hooks_.start_service_host) {
    if (!hooks_.start_service_host()) {
      WriteLog(0, "*** Error *** The service host did not start");
      return 1;
    }
  } else {
    starter = std::thread([this] { lifecycle_.StartServices(); });
  }

  service_->SetStopAction([this] {
    lifecycle_.StopServices();
    if (hooks_.stop_service_host) hooks_.stop_service_host();
  });
  int result = service_->RunDispatcher();
  if (starter.joinable()) starter.join();
  // A start that finished only after the stop path ran is undone here.
  if (lifecycle_.GameServerRunning()) lifecycle_.StopServices();
  // A stop the service asked for itself (a part that could not go on) ends it as a failure.
  return result == 1 && service_->exit_code() == 0 ? 0 : 1;
}

int CWinAppBasic::Uninstall() {
  int result = 0;
  if (hooks_.unprepare_host) hooks_.unprepare_host();

  // A running manager window removes its tray icon and quits.
  SendManagerMessage({kMsgManagerQuit, 0, 0});

  if (hooks_.stop_services_before_uninstall) hooks_.stop_services_before_uninstall();

  if (!service_->Uninstall()) {
    WriteLog(0, "*** Error *** Cannot remove the service %s", service_->name().c_str());
    fprintf(stderr, "%s: cannot remove the service\n", ApplicationName().c_str());
    result = 1;
  }
  ApplyAutostartFolderSetting();
  RegistryDeleteValue(RegistryRoot::kCurrentUser, kRunKey, ApplicationName());

  // Wait, bounded, until no instance holds the running marker any more.
  CRunningMarker marker;
  if (!marker.WaitCreate(marker_wait_)) {
    WriteLog(0, "*** Error *** An instance of %s is still running", ApplicationName().c_str());
    fprintf(stderr, "%s: an instance is still running\n", ApplicationName().c_str());
    result = 1;
  }
  return result;
}

}  // namespace corvane
