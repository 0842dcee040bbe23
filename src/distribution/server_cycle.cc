// The poll task (103), the cloud cycle it runs, and the client connections on the client port
// (task 0) of CServiceZizaViraze.
//
// The cycle, in the order it runs:
//
//   proxy started -> "Connecting to the server" -> account? -> server code looked up
//   -> configuration (gamecenter.php) -> CenterServer written, identity adopted
//   -> game list (gamelist.php) -> menu script refreshed -> configuration read and applied
//   -> engines configured -> catalogue synchronised (its result is the cycle's)
//
// Results: 1 done (also for answers that do not parse: the next try is one interval later),
// 0 stop polling until a refresh (no account, account refused, job ended), -1 retry early (no
// answer).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <random>
#include <thread>

#include "cloud/cloud_identity.h"
#include "cloud/cloud_settings.h"
#include "cloud/http_client.h"
#include "distribution/client_connection.h"
#include "distribution/game_server.h"
#include "host/language.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/socket_io.h"
#include "host/string_table.h"
#include "host/text_utils.h"
#include "platform/ascii.h"
#include "platform/host_path.h"
#include "platform/ini_file.h"
#include "platform/last_error.h"
#include "platform/program_folder.h"
#include "platform/registry_store.h"
#include "platform/system_info.h"
#include "platform/utf16.h"
#include "store/update_database.h"

namespace corvane {

namespace {

// The game Conquer Online keeps its folder here; its word filter is fetched into that folder
// (and only fetched: nothing here runs it).
constexpr char kConquerKey[] = "SOFTWARE\\Wow6432Node\\Conquer Online\\Conquer";
constexpr char kConquerPathValue[] = "Path";
constexpr char kWordsCheckFile[] = "WordsCheck.dll";
constexpr char kWordsCheckPath[] = "/corvane/update/WordsCheck.dll";

// The two requests of the cycle; machineid and build are URL-encoded.
std::string ConfigurationPath(const std::string& machine, const std::string& build) {
  return "/api/gamecenter.php?machineid=" + machine + "&build=" + build + "&product=corvane";
}
std::string GameListPath(const std::string& machine, int class_date, const std::string& build) {
  return "/api/gamelist.php?type=get-gamelist&lastidcupdatedate=-1&machineid=" + machine +
         "&lastclassupdatedate=" + std::to_string(class_date) + "&v=2&local_data=1&build=" + build;
}

constexpr char kProxyStartFailed[] = "Proxy service start failed";
constexpr char kNoAccount[] = "Please input license in options.";
constexpr char kGameListIncomplete[] = "Incomplete game list XML data";
constexpr char kGameListNoConfigure[] = "Incomplete game list XML data 2";
constexpr char kGameListDownloaded[] = "Game list xml downloaded, %d bytes";
constexpr char kUpdateTimeNotAllowed[] = "Current time not allowed to update game";
constexpr char kExtraSessions[] = "max_extra_session: %d";

// A failed cycle comes back up to this many seconds before its interval is over, so that the
// café servers of a cloud outage do not all return at the same second.
constexpr int kRetrySpreadSeconds = 59;
constexpr int kPollStepMs = 1000;

// The folder the Conquer path names: a logical Windows path through the drive map, or an
// absolute host path as it stands.
std::optional<std::filesystem::path> ConquerFolder(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '/') return std::filesystem::path(text);
  return HostPath(text);
}

// Reads one line of a client request into `line`; false when the connection is to end (closed,
// idle, stopping, or a line longer than a request line may be).
bool ReadClientLine(const CServiceBasic* service, int sock, char* buffer, size_t size,
                    std::string_view& line) {
  if (ReadLine(service, sock, buffer, size) != 1) return false;
  const size_t length = std::strlen(buffer);
  if (length < 2 || buffer[length - 2] != '\r' || buffer[length - 1] != '\n') return false;
  line = std::string_view(buffer, length);
  return true;
}

enum class TestPageResult { kNoPage, kSent, kFailed };

// Sends "test.htm" beside the executable with its header, in 64 KiB pieces.
TestPageResult SendTestPage(int sock) {
  const std::filesystem::path file = ProgramFile(kClientTestPage);
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return TestPageResult::kNoPage;
  std::ifstream in(file, std::ios::binary);
  const uintmax_t size = std::filesystem::file_size(file, error);
  if (!in || error) return TestPageResult::kNoPage;
  if (SendText(sock, ClientAnswerHeader(kClientHtmlType, size)) != 1) {
    return TestPageResult::kFailed;
  }
  // Pool threads have small stacks.
  std::unique_ptr<char[]> chunk(new char[kClientFileChunkBytes]);
  uintmax_t left = size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uintmax_t>(left, kClientFileChunkBytes));
    in.read(chunk.get(), static_cast<std::streamsize>(want));
    const size_t got = static_cast<size_t>(in.gcount());
    // A file that shrank meanwhile cannot fill the length announced: the client must not wait
    // for bytes that never come.
    if (got == 0) return TestPageResult::kFailed;
    if (SendAll(sock, chunk.get(), got) != 1) return TestPageResult::kFailed;
    left -= got;
  }
  return TestPageResult::kSent;
}

}  // namespace

void CServiceZizaViraze::RunPollTask(WorkerJob& job) {
  last_cycle_time_.store(0);

  if (auto conquer = RegistryGetString(RegistryRoot::kLocalMachine, kConquerKey, kConquerPathValue);
      conquer && !conquer->empty()) {
    const auto folder = ConquerFolder(*conquer);
    if (!folder) {
      WriteLog(0, "%s not fetched: the folder %s is not mapped", kWordsCheckFile, conquer->c_str());
    } else {
      const std::string url = "https://" + MakerUpdateHost() + kWordsCheckPath;
      if (HttpDownloadFile(url, *folder / kWordsCheckFile, nullptr, "", "", &RunningFlag()) == 0) {
        WriteLog(0, "%s not fetched from %s", kWordsCheckFile, url.c_str());
      }
    }
  }

  std::mt19937 random(static_cast<uint32_t>(std::time(nullptr)));
  std::uniform_int_distribution<int> spread(0, kRetrySpreadSeconds);
  int last_result = 1;
  while (JobActive(job) && Running()) {
    const int64_t now = Now();
    const int64_t last = last_cycle_time_.load();
    if (last == 0 || (last_result != 0 && now - last >= Config().query_interval)) {
      busy_.store(false);
      last_result = RunCycle(job);
      busy_.store(false);
      if (last_result == -1) last_cycle_time_.store(Now() - spread(random));
    }
    updates_.PurgeUpdates();
    if (!JobActive(job) || !Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
  }
}

int CServiceZizaViraze::RunCycle(WorkerJob& job) {
  if (proxy_ != nullptr && !proxy_->ProxyRunning() &&
      proxy_->StartProxy(options_.proxy_port) != 1) {
    LogActivityText(kProxyStartFailed);
  }
  LogActivityText(LoadTranslatedString(kIdsConnectingToServer));
  last_cycle_time_.store(Now());
  if (!JobActive(job)) return 0;

  const AccountSettings account = settings_.Get();
  if (account.user_name.empty()) {
    // Nothing to ask the cloud for: polling waits for the operator's refresh.
    LogActivityText(kNoAccount);
    return 0;
  }
  const std::string& user = account.user_name;
  const std::string machine = UrlEncode(MachineId());
  const std::string build = UrlEncode(BuildStamp());

  std::string code = LookupServerCode(user);
  if (code.empty()) code = kBootstrapServerCode;
  const std::string configuration =
      InetGetText("https://" + CloudHost(code) + ConfigurationPath(machine, build), nullptr, user,
                  account.password, &RunningFlag());
  if (LastErrorIsNetworkAccessDenied()) {
    // The server's text says why it refused the account.
    ClearLastError();
    LogActivityText(TrimBlanks(configuration));
    return 0;
  }
  if (configuration.empty()) {
    LogActivityText(LoadTranslatedString(kIdsConnectedFailed));
    return -1;
  }
  WritePrivateProfileString(kSectionConfig, kKeyCenterServer, code, ZizaVirazeIniPath());

  {
    pugi::xml_document document;
    if (!document.load_buffer(configuration.data(), configuration.size())) {
      LogActivityText(LoadTranslatedString(kIdsConnectedFailed));
      return 1;
    }
    // Writes "Incomplete game config XML data, code: 3" itself when something is missing.
    if (identity_.ApplyConfig(document.child("gamecenter-configure")) != 1) return 1;
  }
  LogActivityText(LoadTranslatedString(kIdsConnectedSuccessfully));
  if (!JobActive(job)) return 0;

  bool update_allowed = true;
  LogActivityText(FillTranslated(LoadTranslatedString(kIdsTryConnectVaz), {user}));
  const int class_date = packages_.MaxClassIconDate();
  const std::string game_list = InetGetText(
      "https://" + CloudHost(identity_.ServerCode()) + GameListPath(machine, class_date, build),
      nullptr, user, account.password, &RunningFlag());
  if (LastErrorIsNetworkAccessDenied()) {
    ClearLastError();
    LogActivityText(TrimBlanks(game_list));
    return 0;
  }
  if (game_list.empty()) {
    LogActivityText(FillTranslated(LoadTranslatedString(kIdsConnectVazFailed), {user}));
    return -1;
  }
  LogActivityText(FillTranslated(LoadTranslatedString(kIdsConnectVaz), {user}));
  LogActivity(kGameListDownloaded, static_cast<int>(Utf16Units(game_list)));
  game_list_received_.store(true);

  // The document is large: its pages live on the heap, the pool thread's stack stays small.
  auto document = std::make_unique<pugi::xml_document>();
  if (!document->load_buffer(game_list.data(), game_list.size())) {
    LogActivityText(kGameListIncomplete);
    return 1;
  }
  const pugi::xml_node configure = document->child("Idc").child("configure");
  if (!configure) {
    LogActivityText(kGameListNoConfigure);
    return 1;
  }

  if (menu_builder_ != nullptr) menu_builder_->BuildMenuScript(true);

  CycleConfig config = Config();
  ReadCycleConfig(configure, config);
  document.reset();

  // The actions between the values, in the order the values come.
  if (config.game_drive) settings_.SetGameDrive(*config.game_drive);
  if (monitor_idle_.load() && task_bodies_.count(kTaskWssMonitor) != 0) {
    // Cleared here so that a cycle that follows before the monitor runs does not start a
    // second one; the monitor keeps the flag itself while it runs.
    monitor_idle_.store(false);
    if (PostTask(kTaskWssMonitor) < 0) monitor_idle_.store(true);
  }
  if (proxy_ != nullptr && config.web_log_enable) proxy_->SetWebLogSwitch(*config.web_log_enable);
  if (proxy_ != nullptr && config.web_log_days) proxy_->ApplyWebLogRetention(*config.web_log_days);
  settings_.Save();
  if (config.allow_update_time) {
    const UpdateWindow window = ParseUpdateWindow(*config.allow_update_time);
    const time_t now = static_cast<time_t>(Now());
    struct tm local {};
    if (window.valid && localtime_r(&now, &local) != nullptr &&
        !UpdateAllowedAt(window, local.tm_hour, local.tm_min)) {
      update_allowed = false;
      LogActivityText(kUpdateTimeNotAllowed);
    }
  }
  if (config.use_internal_tracker) StartTracker(*config.use_internal_tracker != 0);
  if (config.trackers_cut) {
    WriteLog(0, "The tracker list was cut to %zu entries of at most %zu bytes", kMaxTrackers,
             kMaxTrackerBytes);
  }
  LogActivity(kExtraSessions, config.requested_extra_session);
  if (config.max_extra_session != config.requested_extra_session) {
    WriteLog(0, "max_extra_session %d taken as %d", config.requested_extra_session,
             config.max_extra_session);
  }

  // Stored before the engines open, so the workers they start read this cycle's values.
  {
    std::lock_guard lock(config_mu_);
    config_ = config;
  }

  if (JobActive(job)) {
    bool main_opened = false;
    ConfigureEngines(config, &main_opened);
    if (main_opened) {
      PostTask(kTaskUpdateWorker);
      if (task_bodies_.count(kTaskUploadWorker) != 0) PostTask(kTaskUploadWorker);
    }
  }

  return SyncCatalogue(game_list, update_allowed);
}

void CServiceZizaViraze::RunClientConnection(WorkerJob& job) {
  const int sock = job.socket;
  if (sock < 0) return;
  // The line reader keeps three bytes of its buffer for the line end it stores and the
  // terminator: a line of kMaxClientLineBytes with its CR LF fits.
  constexpr size_t kBufferBytes = kMaxClientLineBytes + 3;
  std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  CClientRequestReader reader;
  while (Running() && JobActive(job)) {
    reader.Reset();
    ClientLineResult result = ClientLineResult::kMore;
    while (result == ClientLineResult::kMore) {
      std::string_view line;
      if (!ReadClientLine(this, sock, buffer.get(), kBufferBytes, line)) return;
      result = reader.AddLine(line);
    }
    if (result != ClientLineResult::kComplete) return;

    ClientRequest request = reader.request();
    request.parameters.insert_or_assign(kClientErrorCodeName, kClientErrorCodeOk);
    if (WantsTestPage(request)) {
      const TestPageResult sent = SendTestPage(sock);
      if (sent == TestPageResult::kSent) continue;
      if (sent == TestPageResult::kFailed) return;
    }
    if (SendText(sock, ClientEchoAnswer(request)) != 1) return;
  }
}

}  // namespace corvane
