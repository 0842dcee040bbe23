#include "lan/host_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "cloud/cloud_identity.h"
#include "cloud/json_text.h"
#include "host/log.h"
#include "host/settings.h"
#include "platform/ascii.h"
#include "platform/host_path.h"
#include "platform/ini_file.h"
#include "platform/net_interfaces.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/session_user.h"
#include "platform/system_info.h"
#include "platform/utf16.h"
#include "store/package_database.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr char kExecuteActivity[] = "Wss: %s, cmdline=%s, show=%s, wait=%s";
constexpr char kExecutedAnswer[] = " executed";
constexpr char kExecuteTooLong[] =
    "*** Error *** execute: command line of %zu UTF-16 units refused (limit %zu)";
constexpr char kExecuteNul[] = "*** Error *** execute: command line with a NUL character refused";
constexpr char kOpenFolderActivity[] = "Open game folder [%s]";
constexpr char kOpenFolderUnmapped[] = "Open game folder: %s does not map to a host folder (%s)";
constexpr char kWolActivity[] = "WOL [%s][%s]";
constexpr char kWolAnswer[] = "Wake on lan command ";
constexpr char kNovncStartLog[] = "Receive novnc_start command";
constexpr char kNovncStopLog[] = "Receive novnc_stop command";
constexpr char kNovncRefused[] = "*** Error *** novnc_start: server code or account refused";
constexpr char kNovncMissing[] = "%s not found";
constexpr char kNovncTimedOut[] = "*** Error *** %s did not end within %lld ms and was stopped";
constexpr char kNovncStartScript[] = "start-novnc.sh";
constexpr char kNovncStopScript[] = "stop-novnc.sh";
constexpr char kShell[] = "/bin/sh";
constexpr char kDefaultVncCode[] = "cp";
constexpr int kVncDefault = 1;

bool IsIntegerValue(const Json::Value& v) {
  return v.type() == Json::intValue || v.type() == Json::uintValue;
}

const Json::Value* Member(const Json::Value& data, const char* name) {
  if (!data.isObject() || !data.isMember(name)) return nullptr;
  return &data[name];
}

std::optional<std::string> TextMember(const Json::Value& data, const char* name) {
  const Json::Value* v = Member(data, name);
  if (v == nullptr || !v->isString()) return std::nullopt;
  return v->asString();
}

// A label of a wakeonlan element: a text as it is, an integer "%d", a real "%f".
std::string LabelText(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.type() == Json::intValue) return std::to_string(v.asLargestInt());
  if (v.type() == Json::uintValue) return std::to_string(v.asLargestUInt());
  if (v.type() == Json::realValue) {
    char text[400];
    std::snprintf(text, sizeof text, "%f", v.asDouble());
    return text;
  }
  return "";
}

// The account handed to the start script: printable ASCII without quotes, blanks or the
// characters a shell or a batch file gives a meaning to. The script gets it as one argument,
// but it may well put it into a command line of its own.
bool IsSafeAccount(const std::string& account) {
  for (char c : account) {
    if (!IsAsciiAlnum(c) && c != '-' && c != '_' && c != '.' && c != '@') return false;
  }
  return true;
}

bool LessIgnoringAsciiCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = AsciiLower(a[i]);
    const char y = AsciiLower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size() || (a.size() == b.size() && a < b);
}

// True when `path` (resolved) is `root` (resolved) or below it.
bool IsWithin(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Json::Value FolderEntry(const std::string& name, FolderEntryType type) {
  Json::Value entry(Json::objectValue);
  entry["name"] = name;
  entry["file_type"] = static_cast<int>(type);
  return entry;
}

Json::Value ListDrives() {
  Json::Value files(Json::arrayValue);
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const std::string drive = std::string(1, letter) + ":";
    const HostPathResult mapped = ResolveHostPath(drive + "\\");
    std::error_code ec;
    if (mapped.ok() && fs::is_directory(mapped.root, ec))
      files.append(FolderEntry(drive, kEntryDrive));
  }
  return files;
}

Json::Value ListFolder(const std::string& folder, const std::string& filter) {
  Json::Value files(Json::arrayValue);
  const HostPathResult mapped = ResolveHostPath(folder);
  if (!mapped.ok()) return files;
  std::error_code ec;
  const fs::path root = fs::canonical(mapped.root, ec);
  if (ec) return files;
  const fs::path dir = fs::canonical(mapped.path, ec);
  if (ec || !IsWithin(dir, root) || !fs::is_directory(dir, ec)) return files;

  std::vector<std::string> folders;
  std::vector<std::string> selected;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    fs::file_status status = entry.symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_symlink(status)) {
      // Listed only when it stays inside the drive's root; then as what it points to.
      std::error_code link_ec;
      const fs::path target = fs::canonical(entry.path(), link_ec);
      if (link_ec || !IsWithin(target, root)) continue;
      status = fs::status(target, link_ec);
      if (link_ec) continue;
    }
    // Names reach the cloud as UTF-8: bytes that are not become U+FFFD.
    const std::string name = Utf16ToUtf8(Utf8ToUtf16(entry.path().filename().string()));
    if (fs::is_directory(status)) {
      folders.push_back(name);
    } else if (fs::is_regular_file(status)) {
      if (FilterSelects(filter, name)) selected.push_back(name);
    }
    // Sockets, pipes and devices are not files a console user could pick.
  }
  // Folders first, then files, each in the name order a Windows listing has.
  std::sort(folders.begin(), folders.end(), LessIgnoringAsciiCase);
  std::sort(selected.begin(), selected.end(), LessIgnoringAsciiCase);
  for (const std::string& name : folders) files.append(FolderEntry(name, kEntryFolder));
  for (const std::string& name : selected) files.append(FolderEntry(name, kEntryFile));
  return files;
}

int EnableVnc() {
  return GetPrivateProfileInt("Config", "EnableVnc", kVncDefault, ZizaVirazeIniPath());
}

// Runs an operator script of the remote desktop folder and waits for it, at most `limit`.
void RunNovncScript(const fs::path& script, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {kShell, script.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  SpawnOptions options;
  options.working_folder = NovncFolder().string();
  options.wait = true;
  options.wait_limit = limit;
  const SpawnResult result = SpawnArgv(argv, options);
  if (!result.started) WriteLog(0, "*** Error *** %s could not be started", script.c_str());
  if (result.timed_out) {
    WriteLog(0, kNovncTimedOut, script.c_str(), static_cast<long long>(limit.count()));
  }
}

// Sends `packet` from `from` to each of `targets`; the number of datagrams sent.
int SendFrom(in_addr_t from, const std::vector<in_addr_t>& targets,
             const std::vector<uint8_t>& packet) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = from;
  int sent = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
    for (in_addr_t target : targets) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kWakeOnLanPort);
      to.sin_addr.s_addr = target;
      if (sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(packet.size())) {
        ++sent;
      }
    }
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
  return sent;
}

}  // namespace

std::optional<std::array<uint8_t, 6>> ParseWakeOnLanMac(const std::string& text) {
  if (text.size() != 17) return std::nullopt;
  std::array<uint8_t, 6> mac{};
  for (size_t i = 0; i < 6; ++i) {
    const size_t at = i * 3;
    const int high = AsciiHexValue(text[at]);
    const int low = AsciiHexValue(text[at + 1]);
    if (high < 0 || low < 0 || (i < 5 && text[at + 2] != ':')) return std::nullopt;
    mac[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return mac;
}

std::vector<uint8_t> MagicPacket(const std::array<uint8_t, 6>& mac) {
  std::vector<uint8_t> packet(6, 0xFF);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), mac.begin(), mac.end());
  packet.resize(kMagicPacketSize, 0);
  return packet;
}

int SendWakeOnLan(const std::string& mac_text) {
  const std::optional<std::array<uint8_t, 6>> mac = ParseWakeOnLanMac(mac_text);
  if (!mac) return 0;
  const std::vector<uint8_t> packet = MagicPacket(*mac);
  int sent = 0;
  for (const Ipv4Interface& w : LocalIpv4Interfaces()) {
    // Linux picks the way out of a limited broadcast by the routing table, which need not be
    // this interface's network: the directed broadcast reaches the PCs of that network for sure.
    std::vector<in_addr_t> targets = {INADDR_BROADCAST};
    const in_addr_t broadcast = w.broadcast.s_addr;
    if (broadcast != 0 && broadcast != INADDR_BROADCAST) targets.push_back(broadcast);
    sent += SendFrom(w.address.s_addr, targets, packet);
  }
  return sent;
}

bool FilterSelects(const std::string& filter, const std::string& name) {
  if (filter == "*,") return true;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return false;
  const std::string key = ToLowerAscii(std::string_view(name).substr(dot + 1)) + ",";
  return filter.find(key) != std::string::npos;
}

Json::Value ListFolderFiles(const std::optional<std::string>& folder, const std::string& filter) {
  if (!folder) return ListDrives();
  return ListFolder(*folder, filter);
}

fs::path NovncFolder() { return ProgramFolder() / "novnc"; }

bool CHostCommands::RunHostCommand(const RemoteCommand& command, IWssResponder& responder) {
  const std::string& action = command.action;
  if (EqualsIgnoreAsciiCase(action, kActionExecute)) {
    Execute(command, responder);
  } else if (EqualsIgnoreAsciiCase(action, kActionOpenGameFolder)) {
    OpenGameFolder(command, responder);
  } else if (EqualsIgnoreAsciiCase(action, kActionWakeOnLan)) {
    WakeOnLan(command, responder);
  } else if (EqualsIgnoreAsciiCase(action, kActionFolderFiles)) {
    FolderFiles(command, responder);
  } else if (EqualsIgnoreAsciiCase(action, kActionNovncStart)) {
    NovncStart(command);
  } else if (EqualsIgnoreAsciiCase(action, kActionNovncStop)) {
    NovncStop(command);
  } else {
    return next_ != nullptr && next_->RunHostCommand(command, responder);
  }
  return true;
}

void CHostCommands::Execute(const RemoteCommand& command, IWssResponder& responder) {
  const std::optional<std::string> cmd_line = TextMember(command.data, "cmd_line");
  const Json::Value* is_show = Member(command.data, "is_show");
  const Json::Value* is_wait = Member(command.data, "is_wait");
  if (!cmd_line || is_show == nullptr || !IsIntegerValue(*is_show) || is_wait == nullptr ||
      !IsIntegerValue(*is_wait)) {
    AnswerInvalidRequest(responder, command);
    return;
  }
  const bool show = is_show->asLargestInt() != 0;
  const bool wait = is_wait->asLargestInt() != 0;
  AnswerMessage(responder, command, *cmd_line + kExecutedAnswer);
  LogActivity(kExecuteActivity, command.action.c_str(), cmd_line->c_str(), show ? "true" : "false",
              wait ? "true" : "false");

  const size_t units = Utf16Units(*cmd_line);
  if (units >= kSessionCommandLineMax) {
    WriteLog(0, kExecuteTooLong, units, kSessionCommandLineMax);
    return;
  }
  // An argument would end at the NUL: a different command than the one answered.
  if (cmd_line->find('\0') != std::string::npos) {
    WriteLogText(0, kExecuteNul);
    return;
  }
  // Nothing starts without a desktop session; the cloud has its answer already either way.
  RunAsExplorerUser(*cmd_line);
}

void CHostCommands::OpenGameFolder(const RemoteCommand& command, IWssResponder& responder) {
  if (command.packages.ids.empty()) {
    AnswerInvalidRequest(responder, command);
    return;
  }
  if (packages_ == nullptr) return;
  for (int id : command.packages.ids) {
    PackageRecord record;
    if (packages_->GetPackage(id, record) != 1) continue;
    LogActivity(kOpenFolderActivity, record.local_path.c_str());
    const HostPathResult mapped = ResolveHostPath(record.local_path);
    if (!mapped.ok()) {
      WriteLog(0, kOpenFolderUnmapped, record.local_path.c_str(), HostPathErrorText(mapped.error));
      continue;
    }
    RunArgvAsExplorerUser({opener_, mapped.path.string()});
  }
}

void CHostCommands::WakeOnLan(const RemoteCommand& command, IWssResponder& responder) {
  const Json::Value* pcs = Member(command.data, "pcs");
  if (pcs == nullptr || !pcs->isArray()) {
    AnswerInvalidRequest(responder, command);
    return;
  }
  for (const Json::Value& pc : *pcs) {
    if (!pc.isArray() || pc.size() <= 1) continue;
    const std::string label = LabelText(pc[1]);
    std::string mac = pc.size() > 2 && pc[2].isString() ? pc[2].asString() : "";
    std::replace(mac.begin(), mac.end(), '-', ':');
    LogActivity(kWolActivity, label.c_str(), mac.c_str());
    SendWakeOnLan(mac);
  }
  AnswerMessage(responder, command, kWolAnswer + CompactJsonLine(command.data));
}

void CHostCommands::FolderFiles(const RemoteCommand& command, IWssResponder& responder) {
  const std::optional<std::string> filter_text = TextMember(command.data, "filter");
  if (!filter_text) {
    AnswerInvalidRequest(responder, command);
    return;
  }
  const std::string filter = *filter_text + ",";
  Json::Value answer(Json::objectValue);
  answer["filter"] = filter;
  if (!command.data.isMember("folder")) {
    answer["folder"] = "";
    answer["files"] = ListFolderFiles(std::nullopt, filter);
  } else if (const std::optional<std::string> folder = TextMember(command.data, "folder")) {
    answer["folder"] = *folder;
    answer["files"] = ListFolderFiles(folder, filter);
  } else {
    answer["folder"] = "";
    answer["files"] = Json::Value(Json::arrayValue);
  }
  AnswerDocument(responder, command, answer);
}

void CHostCommands::NovncStart(const RemoteCommand& command) {
  WriteLogText(0, kNovncStartLog);
  const std::string code = TextMember(command.data, "vnc_server_code").value_or(kDefaultVncCode);
  const std::string account = TextMember(command.data, "license").value_or("");
  const fs::path script = NovncFolder() / kNovncStartScript;
  const std::string host = CloudHost(code);
  WriteLog(0, "\"%s\" %s %s", script.c_str(), host.c_str(), account.c_str());
  if (EnableVnc() != 0) {
    if (!IsServerCode(code) || !IsSafeAccount(account)) {
      WriteLogText(0, kNovncRefused);
    } else if (!fs::exists(script)) {
      WriteLog(0, kNovncMissing, script.c_str());
    } else {
      RunNovncScript(script, {host, account}, script_limit_);
    }
  }
  SendRemoteDesktopAnswer(kActionNovncStart);
}

void CHostCommands::NovncStop(const RemoteCommand&) {
  WriteLogText(0, kNovncStopLog);
  const fs::path script = NovncFolder() / kNovncStopScript;
  std::error_code ec;
  if (fs::is_regular_file(script, ec)) RunNovncScript(script, {}, script_limit_);
  SendRemoteDesktopAnswer(kActionNovncStop);
}

void CHostCommands::SendRemoteDesktopAnswer(const char* action) {
  Json::Value answer(Json::objectValue);
  answer["action"] = action;
  answer["version"] = 2;
  answer["from"] = "server";
  answer["target"] = "web";
  answer["type"] = "response";
  answer["status"] = "success";
  answer["message"] = "";
  answer["data"]["pc_name"] = ComputerName();
  if (send_json_) send_json_(answer);
}

}  // namespace corvane
