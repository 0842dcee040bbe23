/*
 * Keeps the host preparation settings (browser security, prompt and firewall values) as values in
 * the registry store, and turns the manager's command lines into argv vectors that are spawned
 * without a shell. Failures of the preparation steps go to one message callback, which is swapped
 * under a mutex and called outside it, or to the log when no callback is set. DisableUac first
 * authorizes this program in every profile through SetFirewallAuthorizationAll, which builds each
 * profile's list key with FirewallListKey. ParseSessionCommand feeds RunSessionCommand.
 * RunElevatedCommandLine re-quotes its arguments so that ElevatedArgv splits them back unchanged.
 */
#include "gui/host_preparation.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include "host/language.h"
#include "host/log.h"
#include "platform/ascii.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/registry_store.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kMbOk = 0x0;
constexpr char kTextIeEscFailed[] = "Disable IEESC failed!";
constexpr char kTextUacFailed[] = "Disable UAC notify failed!";
constexpr char kFirewallPolicyKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\";

std::mutex g_box_mu;
HostMessageBox g_box;  // guarded by g_box_mu

// The callback is copied under the lock and called outside it, so a slow box does not hold
// g_box_mu and the box may itself call SetHostPreparationMessageBox. The button it returns is
// dropped.
void ShowHostMessage(const std::string& text, unsigned type) {
  HostMessageBox box;
  {
    std::lock_guard<std::mutex> lock(g_box_mu);
    box = g_box;
  }
  const std::string translated = Translate(text);
  if (box) {
    box(translated, type);
  } else {
    WriteLogText(0, translated);
  }
}

// Creates the key and reports whether it can be written (the store file is writable).
bool OpenWritableKey(RegistryRoot root, const std::string& key) {
  return RegistryCreateKey(root, key) && RegistryKeyExists(root, key);
}

// The text after the last '\' or '/' up to its last '.'.
std::string FirewallName(const std::string& path) {
  // Both separators count, so "C:\Tools\a.b.exe" gives "a.b" and "/opt/x/Srv" gives "Srv"; a dot
  // in a folder name is ignored because '.' is searched only after the last separator.
  size_t start = path.find_last_of("\\/");
  std::string name = start == std::string::npos ? path : path.substr(start + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

bool IsExecutableFile(const fs::path& p) {
  std::error_code ec;
  // Directories fail the first test even with their search bit set; access() checks execute
  // permission for the real user of this process.
  return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

// A redirection operator token: "1>", ">", "2>" possibly followed by its file.
// Returns 1 or 2 for the stream and sets `rest` to the attached file text.
int RedirectionOf(const std::string& token, std::string* rest) {
  size_t skip = 0;
  int stream = 0;
  // "2>err.log" returns 2 with rest "err.log"; a bare "2>" returns 2 with rest empty, and the
  // caller then takes the next token as the file; "12>" returns 0.
  if (token.starts_with("1>")) {
    stream = 1, skip = 2;
  } else if (token.starts_with("2>")) {
    stream = 2, skip = 2;
  } else if (token.starts_with(">")) {
    stream = 1, skip = 1;
  } else {
    return 0;
  }
  *rest = token.substr(skip);
  return stream;
}

// Opens a redirection target the way the command interpreter did: created or truncated.
int OpenOutputFile(const std::string& file) {
  // Returns -1 on failure; the 0644 mode applies only when the file is created, reduced by the
  // umask.
  return open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

}  // namespace

void SetHostPreparationMessageBox(HostMessageBox box) {
  std::lock_guard<std::mutex> lock(g_box_mu);
  // An empty function clears the box, so later messages go to the log.
  g_box = std::move(box);
}

// Example: type 1 gives the policy key, which already ends in a backslash, followed by
// "StandardProfile\AuthorizedApplications\List"; any type but 0, 1 or 2 gives "".
std::string FirewallListKey(int profile_type) {
  const char* profile = nullptr;
  switch (profile_type) {
    case kFirewallProfileDomain:
      profile = "DomainProfile";
      break;
    case kFirewallProfileStandard:
      profile = "StandardProfile";
      break;
    case kFirewallProfileCurrent:
      profile = "CurrentProfile";
      break;
    default:
      return "";
  }
  return std::string(kFirewallPolicyKey) + profile + "\\AuthorizedApplications\\List";
}

int DisableIeEsc() {
  const RegistryRoot hklm = RegistryRoot::kLocalMachine;
  // The first key that cannot be created stops the steps after its message; values written for
  // earlier keys stay, and 1 is returned on every path.
  for (const char* key : {kIeEscAdminKey, kIeEscUserKey}) {
    if (!OpenWritableKey(hklm, key)) {
      ShowHostMessage(kTextIeEscFailed, kMbOk);
      return 1;
    }
    RegistrySetDword(hklm, key, "IsInstalled", 0);
  }
  if (!OpenWritableKey(hklm, kOcManagerKey)) {
    ShowHostMessage(kTextIeEscFailed, kMbOk);
    return 1;
  }
  for (const char* value : {"iehardenadmin", "iehardenuser"}) {
    RegistryDeleteValue(hklm, kOcManagerKey, value);
    RegistrySetDword(hklm, kOcManagerKey, value, 0);
  }
  if (!OpenWritableKey(RegistryRoot::kCurrentUser, kIeMainKey)) {
    ShowHostMessage(kTextIeEscFailed, kMbOk);
    return 1;
  }
  RegistrySetDword(RegistryRoot::kCurrentUser, kIeMainKey, "NoProtectedModeBanner", 1);
  return 1;
}

int DisableUac() {
  // Runs before the policy key is opened, so this program is authorized even when that key fails;
  // the result is not checked.
  SetFirewallAuthorizationAll("", true);
  const RegistryRoot hklm = RegistryRoot::kLocalMachine;
  if (!OpenWritableKey(hklm, kPolicySystemKey)) {
    ShowHostMessage(kTextUacFailed, kMbOk);
    return 1;
  }
  // A missing value counts as 0. Example: EnableLUA 1 and ConsentPromptBehaviorAdmin 0 get both
  // written as 0; with both 0 or absent, nothing is written or logged.
  const uint32_t lua = RegistryGetDword(hklm, kPolicySystemKey, "EnableLUA").value_or(0);
  const uint32_t consent =
      RegistryGetDword(hklm, kPolicySystemKey, "ConsentPromptBehaviorAdmin").value_or(0);
  if (lua == 0 && consent == 0) return 1;
  RegistrySetDword(hklm, kPolicySystemKey, "EnableLUA", 0);
  RegistrySetDword(hklm, kPolicySystemKey, "ConsentPromptBehaviorAdmin", 0);
  // The Windows build offered a reboot here; the record needs none, so nobody is asked.
  WriteLog(1, "UAC prompts recorded as off; no reboot needed");
  return 1;
}

int SetFirewallAuthorization(const std::string& path_in, bool enable, int profile_type) {
  const std::string key = FirewallListKey(profile_type);
  if (key.empty()) {
    WriteLog(0, "GetProfileByType failed: 0x%08lx", 0x80070057ul);
    WriteLog(0, "WindowsFirewallInitialize failed: 0x%08lx", 0x80070057ul);
    return 0;
  }
  // The path also serves as the value name of the record.
  const std::string path = path_in.empty() ? ProgramPath().string() : path_in;
  const std::string name = FirewallName(path);
  const RegistryRoot hklm = RegistryRoot::kLocalMachine;
  const std::optional<std::string> record = RegistryGetString(hklm, key, path);
  // Only text holding ":*:Enabled:" reads as enabled; other text reads as disabled, so disabling
  // leaves it alone and enabling overwrites it.
  const bool enabled = record.has_value() && record->find(":*:Enabled:") != std::string::npos;
  WriteLog(1,
           enabled ? "Authorized application %s is enabled in the firewall."
                   : "Authorized application %s is disabled in the firewall.",
           Translate(path).c_str());
  // A record that already matches is not written, so repeated calls only log the state.
  if (enable == enabled) return 1;
  if (enable) {
    if (!RegistrySetString(hklm, key, path, path + ":*:Enabled:" + name)) {
      WriteLog(0, "Add failed: 0x%08lx", 0x80004005ul);
      return 0;
    }
    WriteLog(1, "Authorized application %s is now enabled in the firewall.",
             Translate(path).c_str());
  } else {
    if (!RegistryDeleteValue(hklm, key, path)) {
      WriteLog(0, "Remove failed: 0x%08lx", 0x80004005ul);
      return 0;
    }
    WriteLog(1, "Authorized application %s is now disabled in the firewall.",
             Translate(path).c_str());
  }
  return 1;
}

int SetFirewallAuthorizationAll(const std::string& path, bool enable) {
  // `|=` rather than `||`, so each profile is visited even after one succeeds; the result is 1
  // when at least one profile matches `enable`.
  int result = 0;
  for (int type : {kFirewallProfileStandard, kFirewallProfileCurrent, kFirewallProfileDomain}) {
    result |= SetFirewallAuthorization(path, enable, type);
  }
  return result;
}

std::optional<SessionCommand> ParseSessionCommand(const std::string& command_line) {
  const std::vector<std::string> tokens = SplitCommandLine(command_line);
  SessionCommand command;
  std::vector<std::string> args;
  // Token 0 is always the program; later tokens starting with 1>, 2> or > are removed with their
  // file, and a later redirection of a stream replaces an earlier one. Example: `run.bat a 2>
  // e.log` gives args {run.bat, a} and stderr_file e.log.
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string file;
    const int stream = i == 0 ? 0 : RedirectionOf(tokens[i], &file);
    if (stream == 0) {
      args.push_back(tokens[i]);
      continue;
    }
    if (file.empty()) {
      if (i + 1 >= tokens.size()) return std::nullopt;
      file = tokens[++i];
    }
    (stream == 1 ? command.stdout_file : command.stderr_file) = file;
  }
  if (args.empty() || args[0].empty()) return std::nullopt;

  const fs::path program = args[0];
  const std::string ext = program.extension().string();
  // Only the extension is replaced and compared without ASCII case, so tools/Run.BAT needs
  // tools/Run.sh.
  if (EqualsIgnoreAsciiCase(ext, ".bat") || EqualsIgnoreAsciiCase(ext, ".cmd")) {
    // An operator's batch file is its shell script twin, which needs no execute bit.
    fs::path script = program;
    script.replace_extension(".sh");
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) return std::nullopt;
    command.argv = {"/bin/sh", script.string()};
  } else if (EqualsIgnoreAsciiCase(ext, ".exe")) {
    // The name without .exe wins: a.exe runs a when a is an executable regular file, else a.exe.
    fs::path bare = program;
    bare.replace_extension();
    if (IsExecutableFile(bare)) {
      command.argv = {bare.string()};
    } else if (IsExecutableFile(program)) {
      command.argv = {program.string()};
    } else {
      return std::nullopt;
    }
  } else {
    // Other names are not checked here; a missing program shows only when the spawn fails.
    command.argv = {args[0]};
  }
  command.argv.insert(command.argv.end(), args.begin() + 1, args.end());
  return command;
}

int RunSessionCommand(const std::string& command_line) {
  std::optional<SessionCommand> command = ParseSessionCommand(command_line);
  if (!command) {
    WriteLog(0, "Cannot run in session: %s", command_line.c_str());
    return 0;
  }
  SpawnOptions options;
  options.orphan = true;
  int out = -1, err = -1;
  // Both files are opened before the spawn, so a failure of either one stops the run.
  if (!command->stdout_file.empty()) options.stdout_fd = out = OpenOutputFile(command->stdout_file);
  if (!command->stderr_file.empty()) options.stderr_fd = err = OpenOutputFile(command->stderr_file);
  if ((!command->stdout_file.empty() && out < 0) || (!command->stderr_file.empty() && err < 0)) {
    WriteLog(0, "Cannot open the output of %s", command_line.c_str());
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return 0;
  }
  const SpawnResult r = SpawnArgv(command->argv, options);
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  if (!r.started) {
    WriteLog(0, "Cannot run %s: %s", command->argv[0].c_str(),
             ErrorText(GetLastErrorValue()).c_str());
    return 0;
  }
  return 1;
}

std::vector<std::string> ElevatedArgv(const std::string& file, const std::string& parameters,
                                      unsigned euid) {
  std::vector<std::string> argv;
  // Example: euid 1000, file /opt/x/setup and parameters `-q "a b"` give {pkexec, /opt/x/setup,
  // -q, a b}; with euid 0 the pkexec is left out.
  if (euid != 0) argv.push_back("pkexec");
  argv.push_back(file);
  // Parameters follow a program name: split them as the arguments after one, not as a first
  // argument, whose quotes and backslashes follow other rules.
  std::vector<std::string> args = SplitCommandLine("x " + parameters);
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(std::move(args[i]));
  return argv;
}

int RunElevated(const std::string& file, const std::string& parameters, bool show) {
  if (file.empty()) return 0;
  SpawnOptions options;
  options.show = show;
  options.orphan = true;
  const SpawnResult r = SpawnArgv(ElevatedArgv(file, parameters, geteuid()), options);
  if (!r.started) {
    WriteLog(0, "Cannot run %s elevated: %s", file.c_str(), ErrorText(GetLastErrorValue()).c_str());
    return 0;
  }
  return 1;
}

int RunElevatedCommandLine(const std::string& command_line) {
  std::vector<std::string> args = SplitCommandLine(command_line);
  if (args.empty()) return 0;
  std::string parameters;
  // Re-quoted so that the split in RunElevated gives the same arguments back.
  for (size_t i = 1; i < args.size(); ++i) {
    if (!parameters.empty()) parameters += ' ';
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : args[i]) {
      // A run of backslashes is literal except before a quote, so a run of n before a quote
      // becomes 2n+1 and a run at the end is doubled: `a\"b` becomes `"a\\\"b"`, and `dir\`
      // becomes `"dir\\"`. Because every argument is quoted, an empty one survives as `""`.
      if (c == '\\') {
        ++backslashes;
      } else {
        if (c == '"') quoted.append(backslashes + 1, '\\');
        backslashes = 0;
      }
      quoted += c;
    }
    quoted.append(backslashes, '\\');
    quoted += '"';
    parameters += quoted;
  }
  return RunElevated(args[0], parameters, false);
}

}  // namespace corvane
