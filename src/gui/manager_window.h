// The manager role: the Qt application, the main window and what it listens to.
//
// RunManagerWindow builds the QApplication, opens the manager's catalogue connection, makes the
// main window, starts its control client (which starts the service when no control port
// answers), listens for the messages of other instances (platform/manager_ipc.h), shows the
// window unless the command line is "-mini", and runs the event loop until the manager ends.
#pragma once

#include <functional>
#include <string>

namespace corvane {

class CAccountSettings;
class CServiceControlClient;

struct ManagerWindowOptions {
  // The command-line tail after the program name ("-mini", "-autoupdatetoidc", ...).
  std::string command_line;
  // Show splash.bmp from the program folder at start.
  bool splash = true;
  // Self-update check (mode 0 interactive, 2 silent) with the product name. Empty: none.
  std::function<void(int mode, const std::string& product)> self_update;
  // Run when no control port answers (before the client tries again). Empty: the service
  // named after the program is started through the configured service manager.
  std::function<void()> start_service;
  // When set: this long after the window is shown, a picture of it is written to this PNG file
  // and the manager ends (pictures for the documentation and the demo; works offscreen).
  std::string picture_file;
  int picture_after_ms = 3000;
};

// True when a display is there to show the window on (a Qt platform named, or an X11 or
// Wayland display).
bool DisplayAvailable();

// True when the tail asks for a hidden start ("-mini", any case).
bool StartsHidden(const std::string& command_line);

// Runs the manager; returns the process exit code. `client` and `settings` (the manager's
// record, loaded here) must outlive the call; the client's worker pool must be running.
int RunManagerWindow(int argc, char** argv, CServiceControlClient& client,
                     CAccountSettings& settings, const ManagerWindowOptions& options);

}  // namespace corvane
