/*
 * Connects the game server to the cloud's WebSocket relay and turns the relay's callbacks into
 * server actions. RunMonitor first reads the connection settings from the client menu package's
 * script, then loops: it waits for a game list, configures and connects the client with the café's
 * identity, and once the connection ends waits a random interval and refreshes the node code
 * before connecting again. StopChannel sets stopping_ under mu_, wakes Pause so the monitor ends
 * within its current slice, and closes the client. Each incoming message goes to
 * DispatchCloudMessage with a context built just for it.
 */
#include "distribution/wss_channel.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "cloud/cloud_address.h"
#include "cloud/cloud_identity.h"
#include "cloud/ntp_time.h"
#include "cloud/wss_monitor.h"
#include "host/log.h"
#include "host/settings.h"
#include "platform/ascii.h"
#include "platform/host_path.h"
#include "platform/ini_file.h"

namespace corvane {
namespace {

constexpr char kMenuScriptPath[] = "\\html\\js\\ovela.js";
constexpr int kVncDefault = 1;

// The menu script of the client-menu package; nullopt with the log line that says why.
std::optional<std::string> ReadMenuScript(CPackageDatabase& packages) {
  // Only the first record whose name matches without regard to ASCII case counts; if that one is
  // not installed (local_version 0 or less), folder stays empty even when a later record would
  // match.
  std::vector<PackageRecord> records;
  packages.ListPackages(records);
  std::string folder;
  for (const PackageRecord& r : records) {
    if (EqualsIgnoreAsciiCase(r.name, kMenuPackageName)) {
      if (r.local_version > 0) folder = r.local_path;
      break;
    }
  }
  if (folder.empty()) {
    WriteLog(0, "Please install lumora first");
    return std::nullopt;
  }
  // HostPath may yield nothing; the stream then stays unopened and the same failure line is logged
  // as for a file that cannot be read.
  std::optional<std::filesystem::path> file = HostPath(folder + kMenuScriptPath);
  std::ifstream in;
  if (file) in.open(*file, std::ios::binary);
  if (!in) {
    WriteLog(0, "Load ovela.js failed");
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// time_sync_ and lookup_ start with the real NTP sync and server-code lookup; the setters can
// replace them.
CWssChannel::CWssChannel(CServiceZizaViraze& server)
    : server_(server),
      games_(server),
      time_sync_([] { return SyncTimeWithNtp(); }),
      lookup_([] { return LookupServerCode(); }) {
  // The relay may reach the local VNC server only while the operator allows remote desktop.
  client_.SetVncPolicy([] {
    return GetPrivateProfileInt("Config", "EnableVnc", kVncDefault, ZizaVirazeIniPath()) != 0;
  });
}

CWssChannel::~CWssChannel() { client_.Close(false); }

bool CWssChannel::KeepRunning(WorkerJob& job) const {
  // stopping_ is checked along with the job and the server, so StopChannel ends the monitor even
  // while both still run.
  return JobActive(job) && server_.Running() && !stopping_.load();
}

bool CWssChannel::Pause(int seconds, WorkerJob& job) {
  for (int i = 0; i < seconds; ++i) {
    if (!KeepRunning(job)) return false;
    std::unique_lock lock(mu_);
    // The predicate ends the slice at once when a stop was signalled before the wait began; the
    // loop's next KeepRunning check then returns false.
    wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_.load(); });
  }
  return KeepRunning(job);
}

void CWssChannel::RunMonitor(WorkerJob& job) {
  // Cleared at each start, so a channel stopped earlier can run a new monitor.
  stopping_.store(false);
  std::optional<std::string> script = ReadMenuScript(server_.Packages());
  if (!script) {
    // The next configuration cycle tries again.
    server_.SetMonitorIdle(true);
    return;
  }
  const WssMonitorSettings settings = WssSettingsFromMenuScript(*script);

  WriteLog(0, "Wss Monitor Thread Start");
  WriteLog(0, "Sync Internet time ...");
  // Only a result of 1 counts as OK; an empty time_sync_ also logs false.
  WriteLog(0, "Sync Internet time %s", time_sync_ && time_sync_() == 1 ? "OK" : "false");
  std::mt19937 random(
      static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));

  while (KeepRunning(job)) {
    if (!server_.GameListReceived()) {
      Pause(1, job);
      continue;
    }
    // The identity is read again on every pass, so a server code replaced by the lookup below is
    // used for the next connection.
    const CloudIdentity identity = server_.Identity();
    const std::string url = CloudWssUrl(identity.server_code, "/wss");
    LogActivity("Wss client create %s", url.c_str());
    server_.SetMonitorIdle(false);
    client_.Configure(url, identity.ovela_id, identity.t, identity.sid, this,
                      settings.ping_interval, settings.ping_timeout);
    // The loop treats the return from Connect as the end of the connection; the handler callbacks
    // on this object are its other outlet.
    client_.Connect();
    LogActivity("Wss client connect failed");
    // OnLoginFailed sets the idle flag when the relay answers kWssServerChanged; seeing it here
    // ends the monitor instead of reconnecting.
    if (server_.MonitorIdle()) break;  // the relay sent the café to another node

    const int wait = WssReconnectWaitSeconds(settings.connect_interval, random());
    LogActivity("Wss reconnect in %d s", wait);
    if (!Pause(wait, job)) break;
    // No lookup or an empty answer keeps the current server code.
    std::string code = lookup_ ? lookup_() : std::string();
    if (!code.empty()) server_.identity().SetServerCode(code);
  }
  // Set on every way out of the loop, so the server sees the monitor as idle.
  server_.SetMonitorIdle(true);
  WriteLog(0, "Wss Monitor Thread End");
}

void CWssChannel::SendClientQuit(const std::string& pc_name) {
  Json::Value data(Json::objectValue);
  data["pc_name"] = pc_name;
  client_.SendWssRequest("quit", "client", data);
}

void CWssChannel::NotifyGameListChanged() {
  // Dropped when not logged in; nothing keeps it for later.
  if (client_.IsLoggedIn()) client_.SendWssRequest("game_list_changed", "web", Json::Value());
}

int CWssChannel::SendUploadSucceeded(int local_id, int cloud_id) {
  if (!client_.IsLoggedIn()) return 0;
  Json::Value data(Json::objectValue);
  data["local_pkg_id"] = local_id;
  data["idc_pkg_id"] = cloud_id;
  return client_.SendWssRequest("update_to_idc_succeed", "", data);
}

void CWssChannel::StopChannel() {
  {
    // Setting the flag under mu_ keeps it from falling between Pause's predicate check and its
    // wait, so the notify below is not lost.
    std::lock_guard lock(mu_);
    stopping_.store(true);
  }
  wake_.notify_all();
  client_.Close(false);
}

void CWssChannel::OnLoginSucceed() { LogActivity("Wss client login succeed"); }

void CWssChannel::OnLoginFailed(const std::string& message) {
  LogActivity("Wss client login failed: %s", message.c_str());
  if (EqualsIgnoreAsciiCase(message, kWssServerChanged)) server_.SetMonitorIdle(true);
}

void CWssChannel::OnMessage(const Json::Value& message) {
  CloudDispatchContext context;
  // The context holds only pointers and lives for this one dispatch; host_ may be null when no
  // host handler was set.
  context.identity = &server_.identity();
  context.packages = &server_.Packages();
  context.responder = &client_;
  context.games = &games_;
  context.host = host_;
  DispatchCloudMessage(message, context);
}

void CWssChannel::OnDisconnected() { LogActivity("Wss client disconnected"); }

}  // namespace corvane
