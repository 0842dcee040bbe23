#include "distribution/game_server.h"

#include <algorithm>
#include <cstdarg>
#include <ctime>

#include "distribution/client_connection.h"
#include "distribution/service_tracker.h"
#include "host/log.h"
#include "host/settings.h"
#include "platform/ini_file.h"
#include "platform/net_interfaces.h"
#include "platform/program_folder.h"
#include "platform/text_format.h"
#include "store/update_database.h"

namespace corvane {

namespace {

// The running server the engine's callbacks reach. The engine calls them without a context;
// one game server runs per process. Set before the first engine instance opens and cleared
// after the last one closed, so no callback finds it gone.
std::atomic<CServiceZizaViraze*> g_callback_server{nullptr};

constexpr char kSectionGameServer[] = "GameServer";

// How a stop removes each torrent: its resume data asked for, written before its instance
// closes.
constexpr int kStopRemoveFlag = LUMORA_BT_REMOVE_SAVE_RESUME_LATER;

// The engine's log lines are cut to this many bytes before they reach the activity log.
constexpr size_t kMaxEngineLogBytes = 4095;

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
      tracker_(std::make_unique<CServiceTracker>(pool)),
      local_seeders_(tracker_->table()),
      state_(RunningFlag()),
      book_(engine_library_),
      seeding_(book_, packages_, updates_, state_, local_seeders_, engine_library_),
      update_worker_(book_, packages_, updates_, settings_, state_, seams_, seeding_),
      upload_worker_(packages_, settings_, state_, seams_, seeding_, engine_library_),
      sync_(book_, packages_, updates_, state_, seeding_, upload_worker_),
      cycle_(book_, packages_, updates_, settings_, state_, seams_, sync_, *tracker_,
             local_seeders_, options_,
             [this](uint32_t task_code) { return PostServerTask(task_code); },
             {&ProgressTrampoline, &LogTrampoline}) {}

CServiceZizaViraze::~CServiceZizaViraze() { StopServer(); }

void CServiceZizaViraze::SetTaskBody(uint32_t task_code, TaskBody body) {
  task_bodies_[task_code] = std::move(body);
}

int CServiceZizaViraze::PostServerTask(uint32_t task_code) {
  const bool own = task_code == kTaskUpdateWorker || task_code == kTaskPoll;
  if (!own && task_bodies_.count(task_code) == 0) return -1;
  return PostTask(task_code);
}

bool CServiceZizaViraze::LoadEngineLibrary() {
  if (engine_library_.loaded()) return true;
  const std::string path = options_.engine_library.empty()
                               ? LumoraBtLibraryPath(ProgramFolder().string())
                               : options_.engine_library.string();
  if (engine_library_.Load(path)) return true;
  const std::string message = Format(kLumoraBtLoadFailed, path.c_str());
  WriteLog(0, "*** ERROR *** %s %s", message.c_str(), engine_library_.error().c_str());
  return false;
}

int CServiceZizaViraze::StartServer() {
  if (Running()) return 1;
  if (!LoadEngineLibrary()) {
    // The program cannot serve without its engine: the whole service ends, through the same
    // ordered stop a stop signal runs (never an exit from this thread).
    if (fatal_stop_) fatal_stop_();
    return 0;
  }
  CServiceZizaViraze* expected = nullptr;
  if (!g_callback_server.compare_exchange_strong(expected, this) && expected != this) {
    WriteLog(0, "*** ERROR *** another game server runs in this process");
    return 0;
  }

  state_.SetMonitorIdle(true);
  state_.SetBusy(true);
  state_.SetLastCycleTime(0);
  state_.SetGameListReceived(false);
  SetIdleTimeout(kClientIdleSeconds);
  if (Start(options_.client_port, "0.0.0.0", true) != 1) {
    // The cycle and the downloads do not depend on the client port: run without it.
    WriteLog(0, "*** ERROR *** Client service cannot listen on port %d", options_.client_port);
    SetRunning(true);
  }
  book_.CreateMain();
  {
    std::lock_guard lock(addresses_mu_);
    local_addresses_ = LocalIpv4Addresses();
    local_seeders_.SetAddresses(local_addresses_);
  }
  if (options_.poll_task) PostTask(kTaskPoll);
  if (task_bodies_.count(kTaskPlugMonitor) != 0) {
    next_plug_monitor_.store(0);
    for (size_t i = 0; i < LocalAddresses().size(); ++i) PostTask(kTaskPlugMonitor);
  }
  return 1;
}

int CServiceZizaViraze::StopServer() {
  if (seams_.cloud_channel != nullptr) seams_.cloud_channel->StopChannel();
  Stop();  // the client port and every task of this service
  tracker_->Stop();
  if (seams_.proxy != nullptr) seams_.proxy->StopProxy();

  // Every torrent leaves its instance with its resume data asked for at once, and each instance
  // is closed once the data it was asked for is written (the engine bounds that wait); nothing
  // of this runs under the book's lock.
  CTorrentBook::Emptied all = book_.TakeEverything();
  local_seeders_.Clear();
  RemoveHeld(all.torrents, kStopRemoveFlag, kStopRemoveFlag);
  all.torrents.clear();  // they hold their instances too
  CloseInstances(all.engines);
  upload_worker_.Clear();

  CServiceZizaViraze* expected = this;
  g_callback_server.compare_exchange_strong(expected, nullptr);
  state_.SetBusy(true);
  return 1;
}

void CServiceZizaViraze::OnStopping() {
  if (seams_.cloud_channel != nullptr) seams_.cloud_channel->StopChannel();
}

void CServiceZizaViraze::HandleJob(WorkerJob& job) {
  switch (job.task_code) {
    case kTaskClientConnection:
      ServeClientConnection(*this, job);
      return;
    case kTaskUpdateWorker:
      update_worker_.Run(job);
      return;
    case kTaskPoll:
      cycle_.RunPollTask(job);
      return;
    default:
      break;
  }
  auto it = task_bodies_.find(job.task_code);
  if (it != task_bodies_.end() && it->second) it->second(job);
}

bool CServiceZizaViraze::TrackerRunning() const { return tracker_->Running(); }

CTrackerTable& CServiceZizaViraze::tracker_table() { return tracker_->table(); }

std::vector<std::string> CServiceZizaViraze::LocalAddresses() {
  std::lock_guard lock(addresses_mu_);
  return local_addresses_;
}

std::string CServiceZizaViraze::NextPlugMonitorAddress() {
  const size_t index = next_plug_monitor_.fetch_add(1);
  std::lock_guard lock(addresses_mu_);
  return index < local_addresses_.size() ? local_addresses_[index] : "";
}

int CServiceZizaViraze::ProgressTrampoline(const BtTorrentStatus* status, int32_t package_id,
                                           int32_t event) {
  CServiceZizaViraze* server = g_callback_server.load();
  if (server == nullptr || status == nullptr) return 0;
  return server->update_worker_.OnTorrentProgress(*status, package_id, event);
}

void CServiceZizaViraze::LogTrampoline(const char* format, ...) {
  CServiceZizaViraze* server = g_callback_server.load();
  if (server == nullptr || format == nullptr) return;
  if (server->settings_.Get().log_level == 0) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  if (text.size() > kMaxEngineLogBytes) text.resize(kMaxEngineLogBytes);
  LogActivity("%s", text.c_str());
}

}  // namespace corvane
