// The poll task and the cloud cycle (server_cycle.h).
#include "distribution/server_cycle.h"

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

#include "cloud/cloud_address.h"
#include "cloud/cloud_identity.h"
#include "cloud/cloud_settings.h"
#include "cloud/http_client.h"
#include "distribution/catalogue_sync.h"
#include "distribution/game_server_options.h"
#include "distribution/local_seeders.h"
#include "distribution/server_state.h"
#include "distribution/service_tracker.h"
#include "distribution/torrent_book.h"
#include "host/language.h"
#include "host/log.h"
#include "host/settings.h"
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
#include "store/package_database.h"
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

}  // namespace

CServerCycle::CServerCycle(CTorrentBook& book, CPackageDatabase& packages, CUpdateDatabase& updates,
                           CAccountSettings& settings, CServerState& state,
                           const GameServerSeams& seams, CCatalogueSync& sync,
                           CServiceTracker& tracker, CLocalSeeders& local_seeders,
                           const GameServerOptions& options, TaskPoster post_task,
                           EngineCallbacks callbacks)
    : book_(book),
      packages_(packages),
      updates_(updates),
      settings_(settings),
      state_(state),
      seams_(seams),
      sync_(sync),
      tracker_(tracker),
      local_seeders_(local_seeders),
      options_(options),
      post_task_(std::move(post_task)),
      callbacks_(callbacks) {}

void CServerCycle::RunPollTask(WorkerJob& job) {
  state_.SetLastCycleTime(0);

  if (auto conquer = RegistryGetString(RegistryRoot::kLocalMachine, kConquerKey, kConquerPathValue);
      conquer && !conquer->empty()) {
    const auto folder = ConquerFolder(*conquer);
    if (!folder) {
      WriteLog(0, "%s not fetched: the folder %s is not mapped", kWordsCheckFile, conquer->c_str());
    } else {
      const std::string url = MakerUpdateUrl(kWordsCheckPath);
      if (!HttpDownloadFile(url, *folder / kWordsCheckFile, nullptr, "", "", &state_.RunningFlag())
               .ok) {
        WriteLog(0, "%s not fetched from %s", kWordsCheckFile, url.c_str());
      }
    }
  }

  std::mt19937 random(static_cast<uint32_t>(std::time(nullptr)));
  std::uniform_int_distribution<int> spread(0, kRetrySpreadSeconds);
  int last_result = 1;
  while (JobActive(job) && state_.Running()) {
    const int64_t now = state_.Now();
    const int64_t last = state_.LastCycleTime();
    if (last == 0 || (last_result != 0 && now - last >= state_.Config().query_interval)) {
      state_.SetBusy(false);
      last_result = RunCycle(job);
      state_.SetBusy(false);
      if (last_result == -1) state_.SetLastCycleTime(state_.Now() - spread(random));
    }
    updates_.PurgeUpdates();
    if (!JobActive(job) || !state_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
  }
}

int CServerCycle::RunCycle(WorkerJob& job) {
  IProxyService* proxy = seams_.proxy;
  if (proxy != nullptr && !proxy->ProxyRunning()) {
    if (proxy->StartProxy(options_.proxy_port) == 1) {
      proxy_error_.reset();
    } else {
      LogActivityText(kProxyStartFailed);
      // The reason goes to the log once, and again only when it changes.
      const LastError error = GetLastErrorValue();
      if (error != proxy_error_) {
        proxy_error_ = error;
        WriteLog(0, "*** ERROR *** Proxy service cannot listen on port %d", options_.proxy_port);
      }
    }
  }
  LogActivityText(LoadTranslatedString(kIdsConnectingToServer));
  state_.SetLastCycleTime(state_.Now());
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
  const HttpResult configuration_answer =
      InetGetText(CloudUrl(code, ConfigurationPath(machine, build)), nullptr, user,
                  account.password, &state_.RunningFlag());
  // The text of any answer: an error page that is no configuration fails as one below.
  const std::string& configuration = configuration_answer.Text();
  if (configuration_answer.Refused()) {
    // The server's text says why it refused the account.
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
    if (state_.identity().ApplyConfig(document.child("gamecenter-configure")) != 1) return 1;
  }
  LogActivityText(LoadTranslatedString(kIdsConnectedSuccessfully));
  if (!JobActive(job)) return 0;

  bool update_allowed = true;
  LogActivityText(FillTranslated(LoadTranslatedString(kIdsTryConnectVaz), {user}));
  const int class_date = packages_.MaxClassIconDate();
  const HttpResult game_list_answer = InetGetText(
      CloudUrl(state_.identity().ServerCode(), GameListPath(machine, class_date, build)), nullptr,
      user, account.password, &state_.RunningFlag());
  const std::string& game_list = game_list_answer.Text();
  if (game_list_answer.Refused()) {
    LogActivityText(TrimBlanks(game_list));
    return 0;
  }
  if (game_list.empty()) {
    LogActivityText(FillTranslated(LoadTranslatedString(kIdsConnectVazFailed), {user}));
    return -1;
  }
  LogActivityText(FillTranslated(LoadTranslatedString(kIdsConnectVaz), {user}));
  LogActivity(kGameListDownloaded, static_cast<int>(Utf16Units(game_list)));
  state_.SetGameListReceived(true);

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

  if (seams_.menu_builder != nullptr) seams_.menu_builder->BuildMenuScript(true);

  CycleConfig config = state_.Config();
  ReadCycleConfig(configure, config);
  document.reset();

  // The actions between the values, in the order the values come.
  if (config.game_drive) settings_.SetGameDrive(*config.game_drive);
  if (state_.MonitorIdle()) {
    // Cleared here so that a cycle that follows before the monitor runs does not start a
    // second one; the monitor keeps the flag itself while it runs.
    state_.SetMonitorIdle(false);
    if (post_task_(kTaskWssMonitor) < 0) state_.SetMonitorIdle(true);
  }
  if (proxy != nullptr && config.web_log_enable) proxy->SetWebLogSwitch(*config.web_log_enable);
  if (proxy != nullptr && config.web_log_days) proxy->ApplyWebLogRetention(*config.web_log_days);
  settings_.Save();
  if (config.allow_update_time) {
    const UpdateWindow window = ParseUpdateWindow(*config.allow_update_time);
    const time_t now = static_cast<time_t>(state_.Now());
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
  state_.SetConfig(config);

  if (JobActive(job)) {
    bool main_opened = false;
    ConfigureEngines(config, &main_opened);
    if (main_opened) {
      post_task_(kTaskUpdateWorker);
      post_task_(kTaskUploadWorker);
    }
  }

  return sync_.SyncCatalogue(game_list, update_allowed);
}

bool CServerCycle::RequestRefresh() {
  const int64_t min_interval = state_.Config().min_refresh_interval;
  const int64_t last = state_.LastCycleTime();
  if (last != 0 && state_.Now() - last < min_interval) {
    LogActivityText(LoadTranslatedString(kIdsRefreshTooFast));
    return false;
  }
  state_.SetLastCycleTime(0);
  return true;
}

void CServerCycle::ConfigureEngines(const CycleConfig& config, bool* main_opened_now) {
  if (main_opened_now != nullptr) *main_opened_now = false;
  const AccountSettings account = settings_.Get();
  const int base = account.port;
  // Base port 0 lets every instance pick free ports (tests run several servers side by side).
  auto port_of = [base](int offset) { return base == 0 ? 0 : base + offset; };
  const int wanted = std::clamp(config.max_extra_session, 0, kMaxExtraSessions);

  // Closing waits for the engine's callback thread, which may wait for the book's lock.
  std::vector<RetiredEngine> retired = book_.ResizeExtras(wanted);
  CloseInstances(retired);

  // Opening starts a session and its threads; no call here waits on the disk.
  bool opened = false;
  int main_port = 0;
  book_.ForEachInstance([&](int index, CEngineInstance& instance) {
    const int port = index == 0 ? port_of(0) : port_of(index + 1);
    const int second_port = index == 0 ? port_of(20) : port_of(index + 21);
    if (instance.IsOpen()) {
      instance.ChangeSettings(config.bt);
    } else if (instance.Open(port, second_port, config.bt, callbacks_.progress, callbacks_.log) !=
               1) {
      WriteLog(0, "*** ERROR *** BT engine cannot open on ports %d and %d", port, second_port);
    } else if (index == 0) {
      opened = true;
    }
    instance.SetDetailLog(account.log_level > 1);
    if (index == 0) main_port = instance.ListenPort();
  });
  if (main_opened_now != nullptr) *main_opened_now = opened;
  // The server's own seeding games are listed in its tracker under the port PCs reach it on.
  local_seeders_.SetPort(main_port);

  if (!config.trackers.empty()) ApplyTrackerList(config.trackers);
}

void CServerCycle::ApplyTrackerList(const std::vector<std::string>& trackers) {
  const std::string base_url = MakerTorrentBaseUrl();
  book_.ForEachInstance([&](int, CEngineInstance& instance) {
    instance.ClearTrackers();
    for (size_t i = 0; i < trackers.size() && i < kMaxTrackers; ++i) {
      instance.SetTracker(static_cast<int>(i), trackers[i]);
    }
    instance.SetTorrentBaseUrl(base_url);
  });
}

void CServerCycle::StartTracker(bool on) {
  if (on) {
    if (!tracker_.Running() && tracker_.Start(options_.tracker_port, "0.0.0.0", true) != 1) {
      WriteLog(0, "*** ERROR *** Tracker service cannot listen on port %d", options_.tracker_port);
    }
    return;
  }
  if (tracker_.Running()) tracker_.Stop();
}

}  // namespace corvane
