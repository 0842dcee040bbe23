#include "gui/manager_window.h"

#include <QApplication>
#include <QFileInfo>
#include <QPixmap>
#include <QSplashScreen>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "gui/corvane_server_dlg.h"
#include "gui/dlg_basic.h"
#include "gui/host_preparation.h"
#include "gui/manager_icon.h"
#include "host/control_commands.h"
#include "host/control_ports.h"
#include "host/log.h"
#include "host/nt_service.h"
#include "host/service_control_client.h"
#include "host/settings.h"
#include "platform/ascii.h"
#include "platform/manager_ipc.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/service_manager.h"
#include "store/package_database.h"

namespace corvane {
namespace {

constexpr int kSplashMs = 2500;

void PumpEvents() { QCoreApplication::processEvents(); }

}  // namespace

bool StartsHidden(const std::string& command_line) {
  return EqualsIgnoreAsciiCase(TrimBlanks(command_line), "-mini");
}

bool DisplayAvailable() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

int RunManagerWindow(int argc, char** argv, CServiceControlClient& client,
                     CAccountSettings& settings, const ManagerWindowOptions& options) {
  if (!DisplayAvailable()) {
    // A start over a plain terminal ("-install" on a server without a desktop): the service
    // runs, the window is for a desktop session (the autostart entry opens it there).
    WriteLog(0, "No display: the manager window is not shown");
    std::fprintf(stderr, "%s: no display, the manager window is not shown\n",
                 ApplicationName().c_str());
    return 0;
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  SetRunProcessPump(&PumpEvents);
  SetHostPreparationMessageBox([](const std::string& text, unsigned type) {
    return ManagerMessageBox(nullptr, QString::fromStdString(text), type);
  });

  QApplication::setWindowIcon(ManagerIcon());
  // The desktop entries name this file as their icon (written once; a read-only program folder
  // just keeps its desktop's default icon).
  const std::filesystem::path icon = ProgramFile(ApplicationName() + ".png");
  std::error_code ec;
  if (!std::filesystem::exists(icon, ec)) WriteManagerIcon(icon);
  settings.Load();
  CPackageDatabase packages;
  if (!packages.Open(settings, 0))
    WriteLog(1, "*** ERROR *** The manager cannot open the catalogue");

  if (options.splash) {
    const QString file = QString::fromStdString(ProgramFile("splash.bmp").string());
    QPixmap picture;
    if (QFileInfo::exists(file) && picture.load(file)) {
      auto* splash = new QSplashScreen(picture);
      splash->setAttribute(Qt::WA_DeleteOnClose);
      splash->show();
      QTimer::singleShot(kSplashMs, splash, [splash] { splash->close(); });
    }
  }

  client.SetPorts(ConfiguredControlPorts());
  client.SetServiceStarter(options.start_service ? options.start_service : [] {
    ServiceManager(ConfiguredServiceBackend()).Start(ApplicationName());
  });

  ManagerParts parts{client, settings, packages.IsOpen() ? &packages : nullptr, options.self_update,
                     [] { QCoreApplication::quit(); }};
  CCorvaneServerDlg window(parts);

  CManagerIpcListener listener([&window](const ManagerMessage& m) {
    return window.OnInstanceMessage(m.message, m.wparam, m.lparam);
  });
  if (!listener.Start()) WriteLog(1, "Another manager window listens; this one runs beside it");

  window.StartUp();
  if (StartsWithIgnoreAsciiCase(TrimBlanks(options.command_line), "-autoupdatetoidc")) {
    window.OnInstanceMessage(kMsgWmCreate, 0, -1);
  }
  if (!StartsHidden(options.command_line)) window.show();
  if (!options.picture_file.empty()) {
    QTimer::singleShot(options.picture_after_ms, &window, [&window, &options] {
      const QString file = QString::fromStdString(options.picture_file);
      if (!window.grab().save(file, "PNG")) {
        WriteLog(0, "*** ERROR *** cannot write the window's picture to %s",
                 options.picture_file.c_str());
      }
      QCoreApplication::quit();
    });
  }
  const int code = QApplication::exec();

  listener.Stop();
  client.Stop();
  SetRunProcessPump(nullptr);
  SetHostPreparationMessageBox(nullptr);
  packages.Close();
  return code;
}

}  // namespace corvane
