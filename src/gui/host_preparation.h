// Host preparation and the process starts the manager runs for the service.
//
// The Windows build switched off the browser's enhanced security, the UAC prompts and added
// the program to the firewall. Here nothing on the host is weakened and nothing reboots: the
// values are kept in the registry store (platform/registry_store.h) with the same log lines,
// so the installer's steps, their messages and their repetition behave as before.
//
// Firewall records, one key per profile, one value per program:
//
//   [HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy
//    \StandardProfile\AuthorizedApplications\List]
//   /opt/corvane/CorvaneServer="/opt/corvane/CorvaneServer:*:Enabled:CorvaneServer"
//
// The manager's events 1029 (run in the session) and 1030 (run elevated) carry Windows command
// lines; they are split into argv (platform/process.h) and never reach a shell as a string.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Message boxes of this file (failures only): text, type as MB_* bits; the result is the
// button pressed. The manager installs its own; without one the text goes to the log.
using HostMessageBox = std::function<int(const std::string& text, unsigned type)>;
void SetHostPreparationMessageBox(HostMessageBox box);

inline constexpr char kIeEscAdminKey[] =
    "SOFTWARE\\Microsoft\\Active Setup\\Installed "
    "Components\\{A509B1A7-37EF-4b3f-8CFC-4F3A74704073}";
inline constexpr char kIeEscUserKey[] =
    "SOFTWARE\\Microsoft\\Active Setup\\Installed "
    "Components\\{A509B1A8-37EF-4b3f-8CFC-4F3A74704073}";
inline constexpr char kOcManagerKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\OC Manager\\Subcomponents";
inline constexpr char kIeMainKey[] = "SOFTWARE\\Microsoft\\Internet Explorer\\Main";
inline constexpr char kPolicySystemKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

// Firewall profile types, in the order SetFirewallAuthorizationAll visits them.
inline constexpr int kFirewallProfileDomain = 0;
inline constexpr int kFirewallProfileStandard = 1;
inline constexpr int kFirewallProfileCurrent = 2;

// The registry-store key of a profile's authorized applications; empty for an unknown type.
std::string FirewallListKey(int profile_type);

// Always 1.
int DisableIeEsc();
// Always 1. Authorizes this program in the firewall first; records EnableLUA and
// ConsentPromptBehaviorAdmin as 0 when either was not 0. Never reboots.
int DisableUac();
// `path` empty: this program. 1 when the record now matches `enable`.
int SetFirewallAuthorization(const std::string& path, bool enable, int profile_type);
// Standard, current, domain; OR of the results.
int SetFirewallAuthorizationAll(const std::string& path, bool enable);

// A command line of the "run in session" event, taken apart: the program's argv (a batch file
// X.bat already replaced by /bin/sh X.sh, a program X.exe by X when that exists) and the
// redirections "1> file" / "> file" / "2> file" (with or without a blank, quoted or not).
struct SessionCommand {
  std::vector<std::string> argv;
  std::string stdout_file;  // empty: none
  std::string stderr_file;
};
// nullopt for an empty line, a redirection without a file, or a program that is not there.
std::optional<SessionCommand> ParseSessionCommand(const std::string& command_line);

// Event 1029: starts the command in this (the operator's) session, hidden, not waited for,
// with its output redirections done here. 1 when the program started.
int RunSessionCommand(const std::string& command_line);

// Starts `file` with `parameters` (a Windows command line) with administrator rights: directly
// when this process is root, else through pkexec (argv, no shell). `show` false: stdio on
// /dev/null. Not waited for. 1 when the program (or pkexec) started.
int RunElevated(const std::string& file, const std::string& parameters, bool show);
// The argv RunElevated runs for a process of user `euid`.
std::vector<std::string> ElevatedArgv(const std::string& file, const std::string& parameters,
                                      unsigned euid);

// Event 1030: the command line's first argument is the file, the rest its parameters.
int RunElevatedCommandLine(const std::string& command_line);

}  // namespace corvane
