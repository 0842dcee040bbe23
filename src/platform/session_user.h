// Programs started for the person at the desktop, from a service that runs apart from it.
//
// The desktop session is found by its processes: the first running process (lowest pid) whose
// name is in the list of [Session] Processes in the program's own INI file and whose owner is a
// regular user stands for the session. A regular user's uid lies in UID_MIN..UID_MAX of
// /etc/login.defs (1000..60000 when the file does not say): root, the system accounts a display
// manager's greeter or a kiosk compositor runs under, and "nobody" never stand for a session, so
// that at a login screen nothing runs at all rather than as one of those. Its real user and group
// ids, its supplementary groups and the session variables of its environment (DISPLAY,
// WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS) are what a program needs
// to appear on that desktop; nothing else of the session's environment is passed on.
//
//   [Session]
//   Processes=gnome-shell;plasmashell;xfce4-session      ';', ',' or blanks between names
//
// A name is compared with the kernel's process name (/proc/<pid>/comm, which keeps the first 15
// bytes of the executable's name) without regard to ASCII case.
//
// Running as root, the program is started as the session's user. Otherwise only a session of
// this process's own user can be used (nothing else could be switched to, and another user's
// environment cannot be read).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane {

inline constexpr char kSectionSession[] = "Session";
inline constexpr char kKeySessionProcesses[] = "Processes";
// Processes that run for as long as a graphical session does, for the usual desktops.
inline constexpr char kDefaultSessionProcesses[] =
    "gnome-shell;plasmashell;kwin_wayland;kwin_x11;xfce4-session;xfce4-panel;mate-session;"
    "mate-panel;cinnamon-session;cinnamon;lxsession;lxqt-session;budgie-panel;sway;weston;"
    "openbox;Xwayland";

// Command lines of this many UTF-16 units or more are refused, never cut.
inline constexpr size_t kSessionCommandLineMax = 4096;

// The "token" of a session: who it runs as and how its programs reach the desktop.
struct SessionUser {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  // "NAME=value" of the session variables the process has, in the order of the list above.
  std::vector<std::string> environment;
};

// The uids of regular users: UID_MIN and UID_MAX as `login_defs` sets them, 1000 and 60000
// where it does not (or cannot be read).
struct UidRange {
  uid_t min = 1000;
  uid_t max = 60000;
  bool Contains(uid_t uid) const { return uid != 0 && uid >= min && uid <= max; }
};
UidRange RegularUserUids(const std::string& login_defs = "/etc/login.defs");

// The names of [Session] Processes (the default list when the key is missing or empty).
std::vector<std::string> SessionProcessNames();
// A list as written in the setting, split at ';', ',' and blanks; empty pieces are dropped.
std::vector<std::string> ParseSessionProcessNames(const std::string& text);

// The first process whose name is one of `names`, whose owner is in `regular` and that this
// process may act for (see the file comment); nullopt when there is none.
std::optional<SessionUser> FindSessionUser(const std::vector<std::string>& names,
                                           const UidRange& regular = RegularUserUids());

// Starts `command_line` (a Windows command line, split into argv by platform/process.h, no
// shell) in the desktop session: as its user, with its session variables plus HOME, USER,
// LOGNAME and SHELL of that user and a plain PATH, in `working_folder` (empty: the user's home
// folder). Not waited for; with `show` false its standard streams are /dev/null. Returns 1 when
// the program was started; 0 when no session process runs, the command line is empty or too
// long, or the start failed (the thread's last error says why).
int RunAsExplorerUser(const std::string& command_line, const std::string& working_folder = "",
                      bool show = false);
// The same for arguments that are already split (argv[0] searched in PATH when it has no
// slash): nothing is quoted or split, so a path holding quotes or blanks stays one argument.
// No length limit applies; an empty argv or program name starts nothing.
int RunArgvAsExplorerUser(const std::vector<std::string>& argv,
                          const std::string& working_folder = "", bool show = false);

}  // namespace corvane
