// The manager role's Qt side: the application object the window runs in, and the opening of the
// main window as the command line asks.
//
// The parts around the window (the control client, the manager's catalogue connection, the
// listener for other instances, the process-wide hooks) are built, owned and torn down by the
// application (app/manager_app.h); this file holds only what needs Qt.
#pragma once

#include <memory>
#include <string>

class QApplication;

namespace corvane {

class CCorvaneServerDlg;

// True when a display is there to show the window on (a Qt platform named, or an X11 or
// Wayland display).
bool DisplayAvailable();

// True when the tail asks for a hidden start ("-mini", any case).
bool StartsHidden(const std::string& command_line);

// The Qt application of the manager: made once per process, before any widget, and kept until
// the last widget is gone. The window icon is set for every window, and written beside the
// program as "<application>.png" when it is not there (the desktop entries name it; a read-only
// program folder keeps the desktop's default icon). Closing the last window does not end it.
class CManagerGuiApp {
 public:
  // `argv` must outlive the object (Qt keeps it).
  CManagerGuiApp(int argc, char** argv);
  ~CManagerGuiApp();
  CManagerGuiApp(const CManagerGuiApp&) = delete;
  CManagerGuiApp& operator=(const CManagerGuiApp&) = delete;

  // Shows splash.bmp from the program folder for a moment, when there is one.
  void ShowSplash();
  // Runs the event loop until Quit; returns its exit code.
  int Exec();

  // Ends the event loop.
  static void Quit();
  // Handles the events that wait: the pump platform/process.h calls while a program runs, so
  // the window stays alive.
  static void PumpEvents();
  // The host preparation's message box (gui/host_preparation.h): a manager message box without
  // a parent.
  static int HostMessageBox(const std::string& text, unsigned type);

 private:
  int argc_;  // Qt keeps a reference to it
  std::unique_ptr<QApplication> app_;
};

// How the main window opens.
struct ManagerWindowStart {
  // The command-line tail after the program name ("-mini", "-autoupdatetoidc", ...).
  std::string command_line;
  // When set: this long after the window is shown, a picture of it is written to this PNG file
  // and the manager ends (pictures for the documentation and the demo; works offscreen).
  std::string picture_file;
  int picture_after_ms = 3000;
};

// Starts the window up, hands it the "-autoupdatetoidc" request of the command line, shows it
// unless the start is hidden, and arranges the picture. Call with the Qt application running
// and the window's parts in place; the event loop then runs the rest.
void OpenManagerWindow(CCorvaneServerDlg& window, const ManagerWindowStart& start);

}  // namespace corvane
