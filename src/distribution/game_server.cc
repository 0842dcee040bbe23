#include "distribution/game_server.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "cloud/cloud_settings.h"
#include "distribution/client_connection.h"
#include "distribution/service_tracker.h"
#include "distribution/upload_worker.h"
#include "host/language.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/string_table.h"
#include "platform/ini_file.h"
#include "platform/net_interfaces.h"
#include "platform/program_folder.h"
#include "platform/tick.h"
#include "store/update_database.h"

namespace corvane {

namespace {

// The running server the engine's callbacks reach. The engine calls them without a context;
// one game server runs per process. Set before the first engine instance opens and cleared
// after the last one closed, so no callback finds it gone.
std::atomic<CServiceZizaViraze*> g_callback_server{nullptr};

constexpr char kSectionGameServer[] = "GameServer";

}  // namespace

GameServerOptions LoadGameServerOptions() {
  GameServerOptions options;
  const std::filesystem::path ini = OwnIniPath();
  options.client_port =
      GetPrivateProfileInt(kSectionGameServer, "ClientPort", options.client_port, ini);
  options.tracker_port =
      GetPrivateProfileInt(kSectionGameServer, "TrackerPort", options.tracker_port, ini);
  options.proxy_port =
      GetPrivateProfileInt(kSectionGameServer, "ProxyPort", options.proxy_port, ini);
  return options;
}

CServiceZizaViraze::CServiceZizaViraze(CWorkerPool& pool, CAccountSettings& settings,
                                       CPackageDatabase& packages, CUpdateDatabase& updates,
                                       GameServerOptions options)
    : CServiceBasic(pool),
      settings_(settings),
      packages_(packages),
      updates_(updates),
      options_(std::move(options)),
      tracker_(std::make_unique<CServiceTracker>(pool)) {}

CServiceZizaViraze::~CServiceZizaViraze() { StopServer(); }

void CServiceZizaViraze::SetTaskBody(uint32_t task_code, TaskBody body) {
  task_bodies_[task_code] = std::move(body);
}

bool CServiceZizaViraze::LoadEngineLibrary() {
  if (engine_library_.loaded()) return true;
  if (!options_.engine_library.empty()) {
    if (engine_library_.Load(options_.engine_library.string())) return true;
    char text[1024];
    std::snprintf(text, sizeof(text), kLumoraBtLoadFailed, options_.engine_library.c_str());
    WriteLog(0, "*** ERROR *** %s %s", text, engine_library_.error().c_str());
    std::exit(1);
  }
  LoadLumoraBtOrExit(engine_library_, ProgramFolder().string(),
                     [](const std::string& message, const std::string& reason) {
                       WriteLog(0, "*** ERROR *** %s %s", message.c_str(), reason.c_str());
                     });
  return true;
}

int CServiceZizaViraze::StartServer() {
  if (Running()) return 1;
  LoadEngineLibrary();
  CServiceZizaViraze* expected = nullptr;
  if (!g_callback_server.compare_exchange_strong(expected, this) && expected != this) {
    WriteLog(0, "*** ERROR *** another game server runs in this process");
    return 0;
  }

  monitor_idle_.store(true);
  busy_.store(true);
  last_cycle_time_.store(0);
  game_list_received_.store(false);
  SetIdleTimeout(kClientIdleSeconds);
  if (Start(options_.client_port, "0.0.0.0", true) != 1) {
    // The cycle and the downloads do not depend on the client port: run without it.
    WriteLog(0, "*** ERROR *** Client service cannot listen on port %d", options_.client_port);
    SetRunning(true);
  }
  {
    std::lock_guard lock(server_mu_);
    main_ = std::make_unique<CEngineInstance>(engine_library_);
    local_addresses_ = LocalIpv4Addresses();
  }
  if (options_.poll_task) PostTask(kTaskPoll);
  if (task_bodies_.count(kTaskPlugMonitor) != 0) {
    next_plug_monitor_.store(0);
    for (size_t i = 0; i < LocalAddresses().size(); ++i) PostTask(kTaskPlugMonitor);
  }
  return 1;
}

int CServiceZizaViraze::StopServer() {
  if (cloud_channel_ != nullptr) cloud_channel_->StopChannel();
  Stop();  // the client port and every task of this service
  tracker_->Stop();
  if (proxy_ != nullptr) proxy_->StopProxy();

  // Torrents are removed under the lock (resume data saved where the flag says so); the
  // instances are closed after it is released, since closing waits for the callback thread.
  std::unique_ptr<CEngineInstance> main;
  std::vector<std::unique_ptr<CEngineInstance>> extras;
  {
    std::lock_guard lock(server_mu_);
    for (size_t k = 0; k < extras_.size(); ++k) {
      for (const auto& [id, entry] : extras_[k]->torrents()) {
        extras_[k]->Remove(entry.handle,
                           k == 0 ? LUMORA_BT_REMOVE_SAVE_RESUME : LUMORA_BT_REMOVE_KEEP_NOTHING);
      }
      extras_[k]->torrents().clear();
    }
    if (main_ != nullptr) {
      for (const auto& [id, entry] : main_->torrents()) {
        main_->Remove(entry.handle, LUMORA_BT_REMOVE_SAVE_RESUME);
      }
      main_->torrents().clear();
    }
    main = std::move(main_);
    extras = std::move(extras_);
    extras_.clear();
    stopped_.clear();
    upload_queue_.clear();
    upload_status_.clear();
  }
  for (auto& extra : extras) extra->Close();
  if (main != nullptr) main->Close();
  extras.clear();
  main.reset();

  CServiceZizaViraze* expected = this;
  g_callback_server.compare_exchange_strong(expected, nullptr);
  busy_.store(true);
  return 1;
}

void CServiceZizaViraze::OnStopping() {
  if (cloud_channel_ != nullptr) cloud_channel_->StopChannel();
}

void CServiceZizaViraze::HandleJob(WorkerJob& job) {
  switch (job.task_code) {
    case kTaskClientConnection:
      RunClientConnection(job);
      return;
    case kTaskUpdateWorker:
      RunUpdateWorker(job);
      return;
    case kTaskPoll:
      RunPollTask(job);
      return;
    default:
      break;
  }
  auto it = task_bodies_.find(job.task_code);
  if (it != task_bodies_.end() && it->second) it->second(job);
}

bool CServiceZizaViraze::RequestRefresh() {
  const int64_t min_interval = Config().min_refresh_interval;
  const int64_t last = last_cycle_time_.load();
  if (last != 0 && Now() - last < min_interval) {
    LogActivityText(LoadTranslatedString(kIdsRefreshTooFast));
    return false;
  }
  last_cycle_time_.store(0);
  return true;
}

CycleConfig CServiceZizaViraze::Config() const {
  std::lock_guard lock(config_mu_);
  return config_;
}

bool CServiceZizaViraze::TrackerRunning() const { return tracker_->Running(); }

void CServiceZizaViraze::QueueUpload(int package_id) {
  {
    std::lock_guard lock(server_mu_);
    upload_queue_.push_back(package_id);
    upload_status_[package_id] = {kUploadQueuedText, ""};
  }
  PackageRecord record;
  packages_.GetPackage(package_id, record);
  LogActivity("[%d][%s] added to the upload queue!", package_id, record.name.c_str());
}

bool CServiceZizaViraze::IsQueuedForUpload(int package_id) {
  std::lock_guard lock(server_mu_);
  for (int id : upload_queue_) {
    if (id == package_id) return true;
  }
  return false;
}

std::vector<int> CServiceZizaViraze::UploadQueue() {
  std::lock_guard lock(server_mu_);
  return upload_queue_;
}

void CServiceZizaViraze::SetUploadStatus(int package_id, const std::string& progress,
                                         const std::string& error) {
  std::lock_guard lock(server_mu_);
  upload_status_[package_id] = {progress, error};
}

std::vector<std::string> CServiceZizaViraze::LocalAddresses() {
  std::lock_guard lock(server_mu_);
  return local_addresses_;
}

std::string CServiceZizaViraze::NextPlugMonitorAddress() {
  const size_t index = next_plug_monitor_.fetch_add(1);
  std::lock_guard lock(server_mu_);
  return index < local_addresses_.size() ? local_addresses_[index] : "";
}

void CServiceZizaViraze::SetClocksForTesting(int64_t (*tick_seconds)(), int64_t (*now)()) {
  tick_clock_.store(tick_seconds);
  wall_clock_.store(now);
}

int64_t CServiceZizaViraze::TickSeconds() const {
  auto clock = tick_clock_.load();
  return clock != nullptr ? clock() : static_cast<int64_t>(GetTickSeconds());
}

int64_t CServiceZizaViraze::Now() const {
  auto clock = wall_clock_.load();
  return clock != nullptr ? clock() : static_cast<int64_t>(std::time(nullptr));
}

int CServiceZizaViraze::ExtraInstanceCount() {
  std::lock_guard lock(server_mu_);
  return static_cast<int>(extras_.size());
}

std::vector<std::pair<int, int>> CServiceZizaViraze::InstancePorts() {
  std::lock_guard lock(server_mu_);
  std::vector<std::pair<int, int>> ports;
  ports.push_back(main_ != nullptr ? main_->OpenedPorts() : std::pair<int, int>{0, 0});
  for (const auto& extra : extras_) ports.push_back(extra->OpenedPorts());
  return ports;
}

void CServiceZizaViraze::ConfigureEngines(const CycleConfig& config, bool* main_opened_now) {
  if (main_opened_now != nullptr) *main_opened_now = false;
  const AccountSettings account = settings_.Get();
  const int base = account.port;
  // Base port 0 lets every instance pick free ports (tests run several servers side by side).
  auto port_of = [base](int offset) { return base == 0 ? 0 : base + offset; };
  const int wanted = std::clamp(config.max_extra_session, 0, kMaxExtraSessions);

  std::vector<std::unique_ptr<CEngineInstance>> retired;
  {
    std::lock_guard lock(server_mu_);
    if (main_ == nullptr) return;  // stopped meanwhile
    if (static_cast<int>(extras_.size()) != wanted) {
      retired = std::move(extras_);
      extras_.clear();
      for (int i = 0; i < wanted; ++i) {
        extras_.push_back(std::make_unique<CEngineInstance>(engine_library_));
      }
    }
  }
  // Closing waits for the engine's callback thread, which may wait for the server lock.
  for (auto& instance : retired) instance->Close();
  retired.clear();

  std::lock_guard lock(server_mu_);
  if (main_ == nullptr) return;
  auto open_or_change = [&](CEngineInstance& instance, int port, int second_port) {
    if (!instance.IsOpen()) {
      if (instance.Open(port, second_port, config.bt, &ProgressTrampoline, &LogTrampoline) != 1) {
        WriteLog(0, "*** ERROR *** BT engine cannot open on ports %d and %d", port, second_port);
        return false;
      }
      return true;
    }
    instance.ChangeSettings(config.bt);
    return false;
  };
  const bool opened = open_or_change(*main_, port_of(0), port_of(20));
  for (size_t i = 0; i < extras_.size(); ++i) {
    const int index = static_cast<int>(i);
    open_or_change(*extras_[i], port_of(index + 2), port_of(index + 22));
  }
  if (main_opened_now != nullptr) *main_opened_now = opened;

  const bool detail = account.log_level > 1;
  main_->SetDetailLog(detail);
  for (auto& extra : extras_) extra->SetDetailLog(detail);

  if (!config.trackers.empty()) ApplyTrackerList(config.trackers);
}

void CServiceZizaViraze::ApplyTrackerList(const std::vector<std::string>& trackers) {
  std::lock_guard lock(server_mu_);
  if (main_ == nullptr) return;
  main_->ClearTrackers();
  for (auto& extra : extras_) extra->ClearTrackers();
  for (size_t i = 0; i < trackers.size() && i < kMaxTrackers; ++i) {
    main_->SetTracker(static_cast<int>(i), trackers[i]);
  }
  main_->SetTorrentBaseUrl(MakerTorrentBaseUrl());
  for (auto& extra : extras_) extra->CopyTrackersFrom(*main_);
}

void CServiceZizaViraze::StartTracker(bool on) {
  if (on) {
    if (!tracker_->Running() && tracker_->Start(options_.tracker_port, "0.0.0.0", true) != 1) {
      WriteLog(0, "*** ERROR *** Tracker service cannot listen on port %d", options_.tracker_port);
    }
    return;
  }
  if (tracker_->Running()) tracker_->Stop();
}

int CServiceZizaViraze::ProgressTrampoline(const BtTorrentStatus* status, int32_t package_id,
                                           int32_t event) {
  CServiceZizaViraze* server = g_callback_server.load();
  if (server == nullptr || status == nullptr) return 0;
  return server->OnTorrentProgress(*status, package_id, event);
}

void CServiceZizaViraze::LogTrampoline(const char* format, ...) {
  CServiceZizaViraze* server = g_callback_server.load();
  if (server == nullptr || format == nullptr) return;
  if (server->settings_.Get().log_level == 0) return;
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  LogActivity("%s", text);
}

}  // namespace corvane
