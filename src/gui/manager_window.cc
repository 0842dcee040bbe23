/*
 * Holds the Qt side of the manager: the QApplication wrapper that sets the icon and shows the
 * splash, tests on the command-line tail and the environment, and the opening of the main window.
 * CManagerGuiApp must exist before OpenManagerWindow runs; Exec's event loop then drives the
 * window, the splash timer and the picture timer.
 */
#include "gui/manager_window.h"

#include <QApplication>
#include <QFileInfo>
#include <QPixmap>
#include <QSplashScreen>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "gui/corvane_server_dlg.h"
#include "gui/dlg_basic.h"
#include "gui/manager_icon.h"
#include "host/log.h"
#include "platform/ascii.h"
#include "platform/manager_ipc.h"
#include "platform/program_folder.h"

namespace corvane {
namespace {

constexpr int kSplashMs = 2500;

}  // namespace

// The whole trimmed tail must equal "-mini" in any case, so "-MINI" starts hidden and "-mini now"
// does not.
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

// argc_ is declared before app_, so it holds its value before QApplication keeps its reference to
// it.
CManagerGuiApp::CManagerGuiApp(int argc, char** argv)
    : argc_(argc), app_(std::make_unique<QApplication>(argc_, argv)) {
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(ManagerIcon());
  const std::filesystem::path icon = ProgramFile(ApplicationName() + ".png");
  std::error_code ec;
  // Only when the PNG is absent; a failed existence check also leads to writing, and the result of
  // the write is not checked.
  if (!std::filesystem::exists(icon, ec)) WriteManagerIcon(icon);
}

CManagerGuiApp::~CManagerGuiApp() = default;

void CManagerGuiApp::ShowSplash() {
  const QString file = QString::fromStdString(ProgramFile("splash.bmp").string());
  QPixmap picture;
  if (QFileInfo::exists(file) && picture.load(file)) {
    auto* splash = new QSplashScreen(picture);
    splash->setAttribute(Qt::WA_DeleteOnClose);
    splash->show();
    // The splash is the timer's context, so the call is dropped when the splash was already closed
    // and deleted.
    QTimer::singleShot(kSplashMs, splash, [splash] { splash->close(); });
  }
}

int CManagerGuiApp::Exec() { return QApplication::exec(); }

void CManagerGuiApp::Quit() { QCoreApplication::quit(); }

void CManagerGuiApp::PumpEvents() { QCoreApplication::processEvents(); }

int CManagerGuiApp::HostMessageBox(const std::string& text, unsigned type) {
  return ManagerMessageBox(nullptr, QString::fromStdString(text), type);
}

void OpenManagerWindow(CCorvaneServerDlg& window, const ManagerWindowStart& start) {
  window.StartUp();
  if (StartsWithIgnoreAsciiCase(TrimBlanks(start.command_line), "-autoupdatetoidc")) {
    window.OnInstanceMessage(kMsgWmCreate, 0, -1);
  }
  if (!StartsHidden(start.command_line)) window.show();
  if (!start.picture_file.empty()) {
    // The file name is copied into the lambda because `start` need not outlive this call; the
    // window as context ends the timer with it.
    QTimer::singleShot(start.picture_after_ms, &window, [&window, file = start.picture_file] {
      if (!window.grab().save(QString::fromStdString(file), "PNG")) {
        WriteLog(0, "*** ERROR *** cannot write the window's picture to %s", file.c_str());
      }
      // The manager ends whether or not the picture was written.
      QCoreApplication::quit();
    });
  }
}

}  // namespace corvane
