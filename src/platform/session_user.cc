/*
 * Finds the user of the desktop session by scanning /proc and starts programs as that user.
 * FindSessionUser walks the pids in ascending order and reads each one's comm, status and environ
 * files through ReadProcFile. It keeps the first process whose name is in SessionProcessNames and
 * whose real uid lies in the RegularUserUids range. RunArgvAsExplorerUser turns that SessionUser
 * into credentials and an environment for SpawnArgv, and RunAsExplorerUser only checks the length
 * and splits the command line before handing over. Failures return 0 and set the thread's last
 * error.
 */
#include "platform/session_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/ini_file.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/utf16.h"

namespace corvane {
namespace {

// Configured names are cut to this length before they are compared, because comm holds no more.
constexpr size_t kProcessNameMax = 15;  // the kernel keeps this much of a process name
// Caps what ReadProcFile collects from one file.
constexpr size_t kMaxProcFileBytes = 1 << 20;
// Replaces the session's PATH, which is never copied because only kSessionVariables are taken
// over.
constexpr char kPlainPath[] = "/usr/local/bin:/usr/bin:/bin";
// The order here is the order of SessionUser::environment.
constexpr const char* kSessionVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                             "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

// A /proc file read whole, at most kMaxProcFileBytes; nullopt when it cannot be opened.
std::optional<std::string> ReadProcFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any program spawned while it is open.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  // Reads in 4096-byte chunks until end of file or an error. The size is checked only between
  // chunks, so the text can pass the cap by less than one chunk.
  while (text.size() < kMaxProcFileBytes) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // EINTR retries the read. Any other failure ends the loop, and whatever was read so far is
    // still returned.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// The numbers after "<key>:" on their line of a status file.
std::vector<unsigned long> StatusNumbers(std::string_view status, std::string_view key) {
  // Uses only the first line that starts with exactly the key followed by ':', and collects every
  // run of digits on it. For example "Uid:\t1000\t1000\t1000\t1000" gives {1000, 1000, 1000,
  // 1000}. A missing key gives an empty vector.
  std::vector<unsigned long> numbers;
  size_t at = 0;
  while (at < status.size()) {
    const size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    // Requiring ':' right after the key stops it from matching a line whose key merely begins with
    // it.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
      continue;
    }
    line.remove_prefix(key.size() + 1);
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && !IsAsciiDigit(line[i])) ++i;
      unsigned long value = 0;
      bool any = false;
      while (i < line.size() && IsAsciiDigit(line[i])) {
        value = value * 10 + static_cast<unsigned long>(line[i] - '0');
        any = true;
        ++i;
      }
      if (any) numbers.push_back(value);
    }
    break;
  }
  return numbers;
}

// The pids under /proc, ascending.
std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> pids;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    // Only all-digit entries are processes; entries such as "self" are skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsAsciiDigit)) continue;
    pids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
  }
  closedir(dir);
  // readdir gives no order, so sorting is what makes FindSessionUser pick the lowest pid.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Compares without regard to ASCII case against each configured name cut to kProcessNameMax bytes.
// "cinnamon-session" (16 bytes) becomes "cinnamon-sessio", which is what comm shows.
bool NameMatches(std::string_view process_name, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string_view wanted = std::string_view(name).substr(0, kProcessNameMax);
    if (EqualsIgnoreAsciiCase(process_name, wanted)) return true;
  }
  return false;
}

// The session variables of a NUL-separated environment block.
std::vector<std::string> SessionEnvironment(std::string_view block) {
  // For each variable, in kSessionVariables order, keeps the first entry that starts with "NAME=",
  // so a later duplicate is ignored and an absent variable is left out. For example
  // "LANG=C\0DISPLAY=:0\0" yields {"DISPLAY=:0"}.
  std::vector<std::string> found;
  for (const char* variable : kSessionVariables) {
    const std::string prefix = std::string(variable) + "=";
    size_t at = 0;
    while (at < block.size()) {
      const size_t end = std::min(block.find('\0', at), block.size());
      const std::string_view entry = block.substr(at, end - at);
      at = end + 1;
      if (entry.substr(0, prefix.size()) == prefix) {
        found.emplace_back(entry);
        break;
      }
    }
  }
  return found;
}

// The passwd fields that RunArgvAsExplorerUser copies into the environment; each is empty where
// the entry has no value.
struct PasswdEntry {
  std::string name;
  std::string home;
  std::string shell;
};

std::optional<PasswdEntry> LookupUser(uid_t uid) {
  passwd pw{};
  passwd* result = nullptr;
  std::vector<char> buf(16384);
  // Both a lookup error (including a 16384-byte buffer that is too small) and a uid with no entry
  // give nullopt.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  return PasswdEntry{pw.pw_name != nullptr ? pw.pw_name : "", pw.pw_dir != nullptr ? pw.pw_dir : "",
                     pw.pw_shell != nullptr ? pw.pw_shell : ""};
}

}  // namespace

UidRange RegularUserUids(const std::string& login_defs) {
  // Starts from the defaults 1000..60000, and each bound is overridden by the last valid line for
  // its key. An unreadable file keeps both defaults. "#UID_MIN 500" has the key "#UID_MIN" and is
  // ignored, while "UID_MAX  60000" sets max to 60000.
  UidRange range;
  const std::optional<std::string> text = ReadProcFile(login_defs);
  if (!text) return range;
  size_t at = 0;
  while (at < text->size()) {
    const size_t end = std::min(text->find('\n', at), text->size());
    std::string_view line = std::string_view(*text).substr(at, end - at);
    at = end + 1;
    while (!line.empty() && IsAsciiSpace(line.front())) line.remove_prefix(1);
    size_t key_end = 0;
    while (key_end < line.size() && !IsAsciiSpace(line[key_end])) ++key_end;
    const std::string_view key = line.substr(0, key_end);
    if (key != "UID_MIN" && key != "UID_MAX") continue;
    std::string_view value = line.substr(key_end);
    while (!value.empty() && IsAsciiSpace(value.front())) value.remove_prefix(1);
    size_t digits = 0;
    while (digits < value.size() && IsAsciiDigit(value[digits])) ++digits;
    // Ten digits already reach past every 32-bit uid, so longer values are skipped without
    // parsing, as is a key without a number. Text after the digits is ignored.
    if (digits == 0 || digits > 10) continue;
    const unsigned long long number = std::stoull(std::string(value.substr(0, digits)));
    if (number >= 0xFFFFFFFFull) continue;  // (uid_t)-1 is no user
    (key == "UID_MIN" ? range.min : range.max) = static_cast<uid_t>(number);
  }
  return range;
}

// Each ';', ',' or ASCII blank ends a name, and runs of them produce no empty names. For example
// "gnome-shell;;, sway" gives {"gnome-shell", "sway"}.
std::vector<std::string> ParseSessionProcessNames(const std::string& text) {
  std::vector<std::string> names;
  std::string current;
  for (char c : text) {
    if (c == ';' || c == ',' || IsAsciiSpace(c)) {
      if (!current.empty()) names.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) names.push_back(std::move(current));
  return names;
}

std::vector<std::string> SessionProcessNames() {
  // Reads at most 4095 characters of the setting from the INI file named after the application in
  // the program folder. A missing key, an empty value or a value made only of separators falls
  // back to kDefaultSessionProcesses.
  const std::string text = GetPrivateProfileString(kSectionSession, kKeySessionProcesses, "",
                                                   ProgramFile(ApplicationName() + ".ini"), 4095);
  std::vector<std::string> names = ParseSessionProcessNames(text);
  return names.empty() ? ParseSessionProcessNames(kDefaultSessionProcesses) : names;
}

std::optional<SessionUser> FindSessionUser(const std::vector<std::string>& names,
                                           const UidRange& regular) {
  // An empty list can match nothing, so /proc is not scanned.
  if (names.empty()) return std::nullopt;
  // The effective uid decides whether another user's session may be used; otherwise only sessions
  // of the real uid are accepted.
  const bool root = geteuid() == 0;
  const uid_t own_uid = getuid();
  for (pid_t pid : ProcessIds()) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::optional<std::string> comm = ReadProcFile(base + "/comm");
    if (!comm) continue;
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (!NameMatches(*comm, names)) continue;
    const std::optional<std::string> status = ReadProcFile(base + "/status");
    if (!status) continue;  // ended meanwhile
    const std::vector<unsigned long> uids = StatusNumbers(*status, "Uid");
    const std::vector<unsigned long> gids = StatusNumbers(*status, "Gid");
    if (uids.empty() || gids.empty()) continue;
    SessionUser user;
    user.pid = pid;
    // The first numbers on the Uid and Gid lines are the real ids; the effective, saved and
    // filesystem ids follow them.
    user.uid = static_cast<uid_t>(uids[0]);
    user.gid = static_cast<gid_t>(gids[0]);
    // A greeter's or a kiosk's process of the same name is not a person's desktop.
    if (!regular.Contains(user.uid)) continue;
    // A process that is not root accepts only sessions of its own real uid.
    if (!root && user.uid != own_uid) continue;
    for (unsigned long g : StatusNumbers(*status, "Groups")) {
      user.groups.push_back(static_cast<gid_t>(g));
    }
    // When environ cannot be opened, the user is still returned, but with no session variables.
    if (const std::optional<std::string> environ = ReadProcFile(base + "/environ")) {
      user.environment = SessionEnvironment(*environ);
    }
    return user;
  }
  return std::nullopt;
}

int RunAsExplorerUser(const std::string& command_line, const std::string& working_folder,
                      bool show) {
  // The limit counts UTF-16 units, not bytes: 4096 units or more sets E2BIG and starts nothing.
  if (Utf16Units(command_line) >= kSessionCommandLineMax) {
    SetLastSystemError(E2BIG);
    return 0;
  }
  return RunArgvAsExplorerUser(SplitCommandLine(command_line), working_folder, show);
}

int RunArgvAsExplorerUser(const std::vector<std::string>& argv, const std::string& working_folder,
                          bool show) {
  // An empty argv or an empty program name sets ENOENT.
  if (argv.empty() || argv[0].empty()) {
    SetLastSystemError(ENOENT);
    return 0;
  }
  // The session is looked up again on every call, and the default argument rereads /etc/login.defs
  // each time.
  const std::optional<SessionUser> session = FindSessionUser(SessionProcessNames());
  if (!session) {
    SetLastSystemError(ESRCH);
    return 0;
  }

  // The order is the session variables, then HOME, USER, LOGNAME and SHELL when the passwd entry
  // exists, then PATH last. Nothing from this process's own environment is included.
  std::vector<std::string> environment = session->environment;
  const std::optional<PasswdEntry> entry = LookupUser(session->uid);
  // Falls back to "/" when the user has no passwd entry or an empty home; the same value is the
  // default working folder.
  std::string home = "/";
  if (entry) {
    if (!entry->home.empty()) home = entry->home;
    environment.push_back("HOME=" + home);
    environment.push_back("USER=" + entry->name);
    environment.push_back("LOGNAME=" + entry->name);
    if (!entry->shell.empty()) environment.push_back("SHELL=" + entry->shell);
  }
  environment.push_back(std::string("PATH=") + kPlainPath);

  // Used only when this process runs as root.
  SpawnCredentials credentials{session->uid, session->gid, session->groups};
  SpawnOptions options;
  options.working_folder = working_folder.empty() ? home : working_folder;
  options.show = show;
  options.detach = true;  // its own session: the service's signals and stop never reach it
  options.environment = &environment;
  // Only root can switch; anyone else found a session of its own user (FindSessionUser).
  if (geteuid() == 0) options.credentials = &credentials;
  return SpawnArgv(argv, options).started ? 1 : 0;
}

}  // namespace corvane
