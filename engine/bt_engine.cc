#include "bt_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libtorrent/address.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "game_folder.h"
#include "piece_check.h"
#include "platform/ascii.h"
#include "quick_update.h"

namespace corvane::engine {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReportInterval = std::chrono::seconds(1);
constexpr auto kRemoveWait = std::chrono::seconds(15);
// Close waits this long in all for the resume files of removals still pending: with systemd's
// 90 s stop timeout the server must be done well before, or every game is checked again at the
// next start.
constexpr auto kCloseResumeWait = std::chrono::seconds(30);
// Package ids named in the log line about resume files not written in time.
constexpr std::size_t kMaxIdsLogged = 40;
// Resume files are small (piece bitfield and file list); a larger one is not ours.
constexpr std::uintmax_t kMaxResumeBytes = 64 * 1024 * 1024;

void CopyText(char* target, std::size_t capacity, const std::string& text) {
  const std::size_t n = std::min(capacity - 1, text.size());
  std::memcpy(target, text.data(), n);
  target[n] = '\0';
}

// "ip:port" items separated by ';', ',' or blanks; items that do not parse are skipped.
std::vector<lt::tcp::endpoint> ParseEndpoints(const std::vector<std::string>& items) {
  std::vector<lt::tcp::endpoint> out;
  for (const std::string& item : items) {
    const auto colon = item.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = item.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    lt::error_code ec;
    const lt::address address = lt::make_address(host, ec);
    char* end = nullptr;
    const long port = std::strtol(item.c_str() + colon + 1, &end, 10);
    if (ec || end == nullptr || *end != '\0' || port <= 0 || port > 65535) continue;
    out.emplace_back(address, static_cast<std::uint16_t>(port));
  }
  return out;
}

std::string EndpointText(const lt::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port());
  }
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::vector<std::string> SplitPeers(const char* text, std::size_t capacity) {
  const std::string all(text, strnlen(text, capacity - 1));
  std::vector<std::string> items;
  std::string current;
  for (char c : all) {
    if (c == ';' || c == ',' || IsAsciiSpace(c)) {
      if (!current.empty()) items.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) items.push_back(current);
  return items;
}

bool IsChecking(const lt::torrent_status& st) {
  return st.state == lt::torrent_status::checking_files ||
         st.state == lt::torrent_status::checking_resume_data;
}

std::optional<std::vector<char>> ReadSmallFile(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxResumeBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> bytes(static_cast<std::size_t>(size));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) return std::nullopt;
  return bytes;
}

// Makes the torrent's root folder the save folder itself: a multi-file torrent named "X" would
// otherwise land in "<save folder>/X".
void MapIntoSaveFolder(const lt::torrent_info& info, lt::add_torrent_params* atp) {
  const lt::file_storage& storage = info.files();
  atp->renamed_files.clear();
  for (const lt::file_index_t i : storage.file_range()) {
    if (storage.pad_file_at(i)) continue;
    atp->renamed_files[i] = RelativeFilePath(storage, i);
  }
}

}  // namespace

CBtEngine::CBtEngine(BtInstanceBlock* block, LumoraBtProgressCallback progress,
                     LumoraBtLogCallback log)
    : block_(block), progress_(progress), log_(log) {}

std::unique_ptr<CBtEngine> CBtEngine::Open(BtInstanceBlock* block, int port, int second_port,
                                           const BtSettings& settings,
                                           LumoraBtProgressCallback progress,
                                           LumoraBtLogCallback log) {
  std::unique_ptr<CBtEngine> engine(new CBtEngine(block, progress, log));
  lt::settings_pack pack;
  // libtorrent announces every torrent from each listen socket whose address can reach the
  // tracker's ("can_route"); a socket marked "l" (local network) reaches only addresses inside
  // its own network. The loopback sockets are named first, each marked so, so that they never
  // announce to a tracker outside 127.0.0.0/8: such a tracker would hand every PC a 127.0.0.1
  // peer. "0.0.0.0" then stands for every other address, opened and closed by libtorrent as
  // addresses come and go. (It skips the addresses named before it.)
  std::string interfaces;
  for (const int p : {std::max(port, 0), second_port}) {
    if (!interfaces.empty() && (p <= 0 || p == port)) continue;
    if (!interfaces.empty()) interfaces += ",";
    interfaces += "127.0.0.1:" + std::to_string(p) + "l,0.0.0.0:" + std::to_string(p);
  }
  pack.set_str(lt::settings_pack::listen_interfaces, interfaces);
  pack.set_str(lt::settings_pack::user_agent, "CorvaneServer/1.0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  // uTP crawls on loopback and on a LAN; every peer here is reachable over TCP.
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
  // Café PCs share addresses behind NAT, and test swarms share 127.0.0.1.
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  // The café tracker and the cloud's trackers both learn about every torrent.
  pack.set_bool(lt::settings_pack::announce_to_all_trackers, true);
  pack.set_bool(lt::settings_pack::announce_to_all_tiers, true);
  pack.set_int(lt::settings_pack::stop_tracker_timeout, 1);
  // Every game announces from each listen address. To a tracker on 127.0.0.1 the announce from
  // the LAN address never connects and holds its slot until it times out (30 s), so with the
  // default of 50 slots a library of 2 000 games needs 20 minutes before each has reached the
  // café's tracker once. 200 slots keep that to a few minutes while bounding the descriptors
  // in flight well below the service's 1 024.
  pack.set_int(lt::settings_pack::max_concurrent_http_announces, 200);
  pack.set_int(lt::settings_pack::hashing_threads, 2);
  // A café server adds thousands of games at start, each with a handful of alerts: the default
  // queue of 2 000 overflows while the alert thread waits for a busy machine, and a dropped
  // state change would leave a game never reported complete.
  pack.set_int(lt::settings_pack::alert_queue_size, 100000);
  pack.set_int(lt::settings_pack::alert_mask,
               static_cast<int>(static_cast<std::uint32_t>(
                   lt::alert_category::error | lt::alert_category::status |
                   lt::alert_category::storage | lt::alert_category::tracker)));
  // Large send buffers keep a LAN or loopback peer busy between disk reads.
  pack.set_int(lt::settings_pack::send_buffer_watermark, 4 * 1024 * 1024);
  pack.set_int(lt::settings_pack::send_buffer_low_watermark, 1024 * 1024);
  pack.set_int(lt::settings_pack::max_queued_disk_bytes, 32 * 1024 * 1024);
  // Games have hundreds of files; keep them mapped instead of reopening them piece by piece.
  pack.set_int(lt::settings_pack::file_pool_size, 512);
  // Plain writes beat page faults into fresh memory-mapped files when a game arrives at LAN speed.
  pack.set_int(lt::settings_pack::disk_write_mode, lt::settings_pack::always_pwrite);
  try {
    engine->session_ = std::make_unique<lt::session>(lt::session_params(pack));
  } catch (const std::exception& e) {
    engine->Log(false, "*** ERROR *** BT session could not start: %s", e.what());
    return nullptr;
  }
  // libtorrent exempts private and loopback addresses from rate limits by default; the café's
  // PCs are exactly such peers, so every address is put into the global class the limits use.
  lt::ip_filter classes;
  const std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
  classes.add_rule(lt::make_address("::"),
                   lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
  engine->session_->set_peer_class_filter(classes);
  engine->ApplySettings(settings, true);
  engine->listen_port_ = engine->session_->listen_port();
  if (engine->listen_port_ == 0) {
    engine->Log(false, "*** ERROR *** BT engine cannot listen on %s", interfaces.c_str());
  }
  engine->thread_ = std::thread(&CBtEngine::Run, engine.get());
  engine->delivery_thread_ = std::thread(&CBtEngine::DeliveryLoop, engine.get());
  engine->check_thread_ = std::thread(&CBtEngine::CheckLoop, engine.get());
  {
    std::lock_guard lock(engine->start_mu_);
    engine->run_thread_ = engine->thread_.get_id();
    engine->started_ = true;
  }
  engine->start_cv_.notify_all();
  engine->Log(false, "BT engine listening on port %d", engine->listen_port_);
  return engine;
}

CBtEngine::~CBtEngine() {
  // The alert thread writes the pending resume files, so it must still run while we wait.
  if (session_ && thread_.joinable()) WaitForPendingRemovals();
  stopping_ = true;
  {
    std::lock_guard lock(start_mu_);
    started_ = true;
  }
  {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : torrents_) {
      if (t->check) t->check->cancel = true;
    }
  }
  {
    std::lock_guard lock(check_mu_);
    for (CheckJob& job : checks_) job.check->cancel = true;
  }
  start_cv_.notify_all();
  delivery_cv_.notify_all();
  check_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (delivery_thread_.joinable()) delivery_thread_.join();
  if (check_thread_.joinable()) check_thread_.join();
  if (session_) {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : torrents_) {
      if (t->handle.is_valid()) session_->remove_torrent(t->handle);
    }
    for (auto& [h, pending] : removing_) session_->remove_torrent(h);
    torrents_.clear();
    by_handle_.clear();
    removing_.clear();
  }
  session_.reset();
}

void CBtEngine::WaitForPendingRemovals() {
  std::unique_lock lock(mu_);
  removed_.wait_for(lock, kCloseResumeWait, [&] { return removing_.empty(); });
  if (removing_.empty()) return;
  std::string ids;
  std::size_t listed = 0;
  for (const auto& [h, pending] : removing_) {
    if (listed++ == kMaxIdsLogged) {
      ids += ", ...";
      break;
    }
    ids += (ids.empty() ? "" : ", ") + ("[" + std::to_string(pending->package_id) + "]");
  }
  const int count = static_cast<int>(removing_.size());
  lock.unlock();
  Log(false, "*** ERROR *** resume data of %d torrents not saved in time: %s", count, ids.c_str());
}

void CBtEngine::WaitForRemovalOf(const lt::sha1_hash& info_hash) {
  if (std::this_thread::get_id() == run_thread_) return;  // only this thread could end the wait
  std::unique_lock lock(mu_);
  const bool gone = removed_.wait_for(lock, kRemoveWait, [&] {
    return std::none_of(removing_.begin(), removing_.end(),
                        [&](const auto& entry) { return entry.second->info_hash == info_hash; });
  });
  if (!gone) {
    lock.unlock();
    Log(false, "*** ERROR *** torrent %s is still being removed", HashText(info_hash).c_str());
  }
}

void CBtEngine::Log(bool detail, const char* format, ...) {
  if (log_ == nullptr) return;
  if (detail &&
      (block_ == nullptr || __atomic_load_n(&block_->detail_log, __ATOMIC_RELAXED) == 0)) {
    return;
  }
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  log_("%s", text);
}

void CBtEngine::ApplySettings(const BtSettings& s, bool first) {
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::download_rate_limit,
               s.max_download_speed_kb > 0 ? s.max_download_speed_kb * 1024 : 0);
  pack.set_int(lt::settings_pack::upload_rate_limit,
               s.max_upload_speed_kb > 0 ? s.max_upload_speed_kb * 1024 : 0);
  if (s.max_download_connections > 0) {
    pack.set_int(lt::settings_pack::connections_limit, s.max_download_connections);
  }
  if (s.max_upload_connections > 0) {
    pack.set_int(lt::settings_pack::unchoke_slots_limit, s.max_upload_connections);
  }
  if (s.max_downloading_torrents > 0) {
    pack.set_int(lt::settings_pack::active_downloads, s.max_downloading_torrents);
  }
  if (s.max_uploading_torrents > 0) {
    pack.set_int(lt::settings_pack::active_seeds, s.max_uploading_torrents);
  }
  if (s.max_active_torrents > 0) {
    pack.set_int(lt::settings_pack::active_limit, s.max_active_torrents);
  }
  // cache_size_mb has no counterpart: libtorrent 2 reads and writes through memory-mapped files
  // and leaves caching to the kernel's page cache.
  session_->apply_settings(std::move(pack));

  std::vector<lt::tcp::endpoint> peers =
      ParseEndpoints(SplitPeers(s.direct_peers, sizeof(s.direct_peers)));
  std::vector<lt::torrent_handle> handles;
  {
    std::lock_guard lock(mu_);
    direct_peers_ = peers;
    for (auto& [id, t] : torrents_) handles.push_back(t->handle);
  }
  if (!first) {
    for (const auto& h : handles) {
      try {
        for (const auto& peer : peers) h.connect_peer(peer);
      } catch (const std::exception&) {
        // removed meanwhile
      }
    }
  }
  Log(true, "BT settings: down %d KB/s, up %d KB/s, %zu direct peers", s.max_download_speed_kb,
      s.max_upload_speed_kb, peers.size());
}

void CBtEngine::ChangeSettings(const BtSettings& settings) { ApplySettings(settings, false); }

std::vector<std::string> CBtEngine::Trackers() const {
  std::vector<std::string> out;
  if (block_ == nullptr) return out;
  for (const auto& entry : block_->trackers) {
    const std::string url(entry, strnlen(entry, sizeof(entry)));
    if (!url.empty()) out.push_back(url);
  }
  return out;
}

int CBtEngine::Download(const DownloadRequest& request) {
  lt::error_code ec;
  auto info = std::make_shared<lt::torrent_info>(request.torrent_file, ec);
  if (ec) {
    Log(false, "*** ERROR *** [%d] cannot read torrent %s: %s", request.package_id,
        request.torrent_file.c_str(), ec.message().c_str());
    return -1;
  }
  const std::string hash = HashText(info->info_hashes().get_best());
  if (!request.expected_hash.empty() && !EqualsIgnoreAsciiCase(request.expected_hash, hash)) {
    Log(false, "*** ERROR *** [%d] torrent %s has info-hash %s, expected %s", request.package_id,
        request.torrent_file.c_str(), hash.c_str(), request.expected_hash.c_str());
    return -1;
  }
  // A removal with LUMORA_BT_REMOVE_SAVE_RESUME_LATER may still be writing this game's resume
  // file, and the session still holds the old torrent.
  WaitForRemovalOf(info->info_hashes().get_best());
  const fs::path save = fs::path(request.save_folder).lexically_normal();
  std::error_code fec;
  fs::create_directories(save, fec);
  if (!fs::is_directory(save, fec)) {
    Log(false, "*** ERROR *** [%d] cannot create folder %s", request.package_id,
        save.string().c_str());
    return -1;
  }
  std::string name = request.game_name;
  if (name.empty()) name = (save.has_filename() ? save : save.parent_path()).filename().string();
  const fs::path resume_file = save / (name + kResumeSuffix);

  lt::add_torrent_params atp;
  std::string how;
  // Resume data of this very torrent: used for seeding and when a quick update goes on.
  auto own_resume = [&]() -> bool {
    const auto bytes = ReadSmallFile(resume_file);
    if (!bytes) return false;
    lt::error_code rec;
    lt::add_torrent_params rd = lt::read_resume_data(*bytes, rec);
    if (rec || rd.info_hashes.get_best() != info->info_hashes().get_best()) return false;
    // Written by a removal during the engine's check: it knows of no piece, the folder may
    // hold them all.
    if (rd.have_pieces.none_set() && AnyFilePresent(*info, save)) return false;
    atp = std::move(rd);
    return true;
  };
  if (request.seed_only) {
    how = own_resume() ? "resume data" : "full check";
  } else if (!request.previous_torrent.empty()) {
    if (own_resume()) {
      how = "resume data";
    } else {
      std::string why;
      std::optional<lt::typed_bitfield<lt::piece_index_t>> trusted =
          PiecesFromPrevious(request.previous_torrent, resume_file.string(), *info, &why);
      if (trusted) {
        atp.have_pieces = std::move(*trusted);
        how = "quick update, " + std::to_string(atp.have_pieces.count()) + " of " +
              std::to_string(info->num_pieces()) + " pieces kept";
      } else {
        how = "full check (" + why + ")";
      }
    }
  } else {
    how = "full check";
  }
  if (!request.seed_only) TrimOversizedFiles(*info, save);

  atp.ti = info;
  atp.save_path = save.string();
  MapIntoSaveFolder(*info, &atp);
  atp.flags = lt::torrent_flags::auto_managed | lt::torrent_flags::update_subscribe |
              lt::torrent_flags::apply_ip_filter | lt::torrent_flags::duplicate_is_error;
  if (request.seed_only) {
    // A game the server only seeds is always started: the café's PCs find a game only while it
    // is announced to the café's tracker, and a seed the queue holds back is paused and taken
    // off it. The queue limits stay for downloads and the seeding that follows them.
    atp.flags |= lt::torrent_flags::upload_mode;
    atp.flags &= ~lt::torrent_flags::auto_managed;
  }
  for (const std::string& tracker : Trackers()) atp.trackers.push_back(tracker);
  {
    std::lock_guard lock(mu_);
    for (const auto& peer : direct_peers_) atp.peers.push_back(peer);
  }
  const lt::sha1_hash info_hash = info->info_hashes().get_best();
  // A folder with files in it is checked by the engine itself (see piece_check.h); an empty one
  // has nothing to read, and libtorrent finds that at once.
  if (how.rfind("full check", 0) == 0 && AnyFilePresent(*info, save)) {
    std::int64_t wanted = 0;
    const lt::file_storage& storage = info->files();
    for (const lt::file_index_t i : storage.file_range()) {
      if (!storage.pad_file_at(i)) wanted += storage.file_size(i);
    }
    CheckJob job;
    std::vector<Report> reports;
    {
      std::lock_guard lock(mu_);
      for (const auto& [other_id, other] : torrents_) {
        if (other->info_hash == info_hash) {
          Log(false, "*** ERROR *** [%d] cannot add torrent %s: %s", request.package_id,
              request.torrent_file.c_str(),
              lt::error_code(lt::errors::duplicate_torrent).message().c_str());
          return -1;
        }
      }
      auto record = std::make_unique<Torrent>();
      record->package_id = request.package_id;
      record->seed_only = request.seed_only;
      record->resume_file = resume_file.string();
      record->info_hash = info_hash;
      record->check = std::make_shared<PieceCheck>();
      auto params = std::make_shared<lt::add_torrent_params>(atp);
      params->info_hashes = info->info_hashes();
      record->check_params = std::move(params);
      record->status.state = lt::torrent_status::checking_files;
      record->status.has_metadata = true;
      record->status.total_wanted = wanted;
      record->id = next_id_++;
      if (request.seed_only) record->status.flags |= lt::torrent_flags::upload_mode;
      QueueChange(*record, &reports, lt::torrent_status::checking_files);
      job.id = record->id;
      job.info = info;
      job.folder = save.string();
      job.params = std::move(atp);
      job.check = record->check;
      torrents_[record->id] = std::move(record);
    }
    const int id = job.id;
    {
      std::lock_guard lock(check_mu_);
      checks_.push_back(std::move(job));
    }
    check_cv_.notify_one();
    if (!reports.empty()) {
      std::lock_guard lock(delivery_mu_);
      for (Report& r : reports) delivery_.push_back(r);
      delivery_cv_.notify_one();
    }
    Log(false, "[%d] torrent %s added (%s) into %s", request.package_id, hash.c_str(), how.c_str(),
        save.string().c_str());
    return id;
  }
  int id;
  {
    // Registered before the alert thread can look for it: that thread waits for mu_, and the
    // session's own thread never does, so holding mu_ across add_torrent is safe.
    std::lock_guard lock(mu_);
    for (const auto& [other_id, other] : torrents_) {
      // A torrent still in the engine's check is not in the session yet.
      if (other->check && other->info_hash == info_hash) {
        Log(false, "*** ERROR *** [%d] cannot add torrent %s: %s", request.package_id,
            request.torrent_file.c_str(),
            lt::error_code(lt::errors::duplicate_torrent).message().c_str());
        return -1;
      }
    }
    lt::torrent_handle handle = session_->add_torrent(std::move(atp), ec);
    if (ec) {
      Log(false, "*** ERROR *** [%d] cannot add torrent %s: %s", request.package_id,
          request.torrent_file.c_str(), ec.message().c_str());
      return -1;
    }
    auto record = std::make_unique<Torrent>();
    record->handle = handle;
    record->package_id = request.package_id;
    record->seed_only = request.seed_only;
    record->resume_file = resume_file.string();
    record->info_hash = info_hash;
    id = next_id_++;
    record->id = id;
    by_handle_[handle] = id;
    torrents_[id] = std::move(record);
  }
  Log(false, "[%d] torrent %s added (%s) into %s", request.package_id, hash.c_str(), how.c_str(),
      save.string().c_str());
  return id;
}

bool CBtEngine::Remove(int handle, int flag) {
  const bool save_resume =
      flag == LUMORA_BT_REMOVE_SAVE_RESUME || flag == LUMORA_BT_REMOVE_SAVE_RESUME_LATER;
  std::unique_lock lock(mu_);
  auto it = torrents_.find(handle);
  if (it == torrents_.end()) return false;
  const lt::torrent_handle h = it->second->handle;
  const std::string resume_file = it->second->resume_file;
  const int package_id = it->second->package_id;
  const lt::sha1_hash info_hash = it->second->info_hash;
  const std::shared_ptr<PieceCheck> check = it->second->check;
  const std::shared_ptr<const lt::add_torrent_params> check_params = it->second->check_params;
  by_handle_.erase(h);
  torrents_.erase(it);
  if (check) {
    // Still in the engine's check: libtorrent never had it. Its resume data names no piece,
    // which sends the next add of the game to a full check again.
    check->cancel = true;
    lock.unlock();
    if (save_resume && check_params) WriteResume(*check_params, resume_file);
    Log(true, "[%d] torrent removed during its check", package_id);
    return true;
  }
  if (!save_resume || !h.is_valid()) {
    lock.unlock();
    session_->remove_torrent(h);
    Log(true, "[%d] torrent removed", package_id);
    return true;
  }
  auto pending = std::make_shared<PendingRemoval>();
  pending->resume_file = resume_file;
  pending->package_id = package_id;
  pending->info_hash = info_hash;
  removing_[h] = pending;
  try {
    h.save_resume_data(lt::torrent_handle::flush_disk_cache);
  } catch (const std::exception&) {
    removing_.erase(h);
    lock.unlock();
    session_->remove_torrent(h);
    return true;
  }
  // On the alert thread itself, and with flag 2, the removal finishes when the alert is handled.
  if (flag == LUMORA_BT_REMOVE_SAVE_RESUME_LATER || std::this_thread::get_id() == run_thread_) {
    return true;
  }
  if (!removed_.wait_for(lock, kRemoveWait, [&] { return pending->done; })) {
    removing_.erase(h);
    lock.unlock();
    session_->remove_torrent(h);
    Log(false, "*** ERROR *** [%d] resume data not saved in time; torrent removed", package_id);
  }
  return true;
}

bool CBtEngine::Announce(int handle) {
  lt::torrent_handle h;
  {
    std::lock_guard lock(mu_);
    auto it = torrents_.find(handle);
    if (it == torrents_.end()) return false;
    h = it->second->handle;
  }
  if (!h.is_valid()) return true;  // in the engine's check: it announces once it is added
  h.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
  return true;
}

void CBtEngine::FillStatus(const Torrent& t, BtTorrentStatus* out) const {
  const lt::torrent_status& st = t.status;
  std::memset(out, 0, sizeof(*out));
  out->download_rate = st.download_payload_rate;
  out->upload_rate = st.upload_payload_rate;
  out->done = st.total_wanted_done;
  out->total = st.total_wanted;
  out->finished = st.is_finished && st.has_metadata && !IsChecking(st) ? 1 : 0;
  out->peers_known = st.list_peers;
  out->peers_connected = st.num_peers;
  std::string error;
  if (st.errc) {
    error = "Error: " + st.errc.message();
    if (st.error_file >= lt::file_index_t{0} && t.handle.torrent_file()) {
      error += " (" + t.handle.torrent_file()->files().file_path(st.error_file) + ")";
    }
  } else if (!t.disk_error.empty() && !st.is_finished &&
             (st.flags & lt::torrent_flags::upload_mode)) {
    error = t.disk_error;
  }
  CopyText(out->tracker, sizeof(out->tracker), error.empty() ? t.tracker_text : error);
  CopyText(out->disk_error, sizeof(out->disk_error), error);
  out->hash_error = t.hash_error ? 1 : 0;
}

bool CBtEngine::GetStatus(int handle, BtTorrentStatus* status) {
  lt::torrent_handle h;
  {
    std::lock_guard lock(mu_);
    auto it = torrents_.find(handle);
    if (it == torrents_.end()) return false;
    if (it->second->check || !it->second->handle.is_valid()) {
      RefreshCheckStatus(*it->second);
      FillStatus(*it->second, status);
      return true;
    }
    h = it->second->handle;
  }
  lt::torrent_status st = h.status();
  std::lock_guard lock(mu_);
  auto it = torrents_.find(handle);
  if (it == torrents_.end()) return false;
  UpdateStatus(*it->second, st);
  FillStatus(*it->second, status);
  return true;
}

bool CBtEngine::GetPeer(int handle, int index, BtPeerRecord* peer) {
  lt::torrent_handle h;
  {
    std::lock_guard lock(mu_);
    auto it = torrents_.find(handle);
    if (it == torrents_.end()) return false;
    h = it->second->handle;
  }
  if (!h.is_valid()) return false;
  std::vector<lt::peer_info> peers;
  h.get_peer_info(peers);
  if (index < 0 || index >= static_cast<int>(peers.size())) return false;
  const lt::peer_info& p = peers[static_cast<std::size_t>(index)];
  std::memset(peer, 0, sizeof(*peer));
  CopyText(peer->address, sizeof(peer->address), EndpointText(p.ip));
  peer->download_rate = p.payload_down_speed;
  peer->upload_rate = p.payload_up_speed;
  peer->progress = p.progress;
  peer->flags = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.flags));
  peer->total_downloaded = p.total_download;
  return true;
}

void CBtEngine::GetTotals(float* download_rate, float* upload_rate, int* peers_connected,
                          int* peers_known) {
  double down = 0, up = 0;
  int connected = 0, known = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : torrents_) {
      down += t->status.download_payload_rate;
      up += t->status.upload_payload_rate;
      connected += t->status.num_peers;
      known += t->status.list_peers;
    }
  }
  if (download_rate) *download_rate = static_cast<float>(down);
  if (upload_rate) *upload_rate = static_cast<float>(up);
  if (peers_connected) *peers_connected = connected;
  if (peers_known) *peers_known = known;
}

CBtEngine::Torrent* CBtEngine::FindByHandle(const lt::torrent_handle& h) {
  auto it = by_handle_.find(h);
  if (it == by_handle_.end()) return nullptr;
  auto t = torrents_.find(it->second);
  return t == torrents_.end() ? nullptr : t->second.get();
}

void CBtEngine::UpdateStatus(Torrent& t, const lt::torrent_status& st) {
  t.status = st;
  if (t.seed_only && st.has_metadata && !IsChecking(st)) {
    // A seed-only torrent that is not complete after its check has files that do not match.
    t.hash_error = !st.is_finished;
  }
}

void CBtEngine::QueueChange(Torrent& t, std::vector<Report>* reports, int alert_state) {
  const lt::torrent_status& st = t.status;
  // A state-change alert names the state it reports; the status read afterwards may be later.
  const int state = alert_state >= 0 ? alert_state : static_cast<int>(st.state);
  const bool checking = state == lt::torrent_status::checking_files ||
                        state == lt::torrent_status::checking_resume_data;
  // Finished and seeding are one state for the server: a completed torrent is reported once.
  const bool complete = !checking && st.is_finished && st.has_metadata;
  const std::string key = (complete ? std::string("complete") : std::to_string(state)) + "/" +
                          std::to_string(static_cast<bool>(st.flags & lt::torrent_flags::paused)) +
                          "/" + std::to_string(static_cast<bool>(st.errc)) + "/" +
                          std::to_string(!t.disk_error.empty());
  if (key == t.last_change_key || !t.reports) return;
  t.last_change_key = key;
  Report r;
  FillStatus(t, &r.status);
  r.id = t.id;
  r.package_id = t.package_id;
  r.event = checking ? LUMORA_BT_EVENT_CHECKING : LUMORA_BT_EVENT_CHANGED;
  if (checking) r.status.finished = 0;
  reports->push_back(r);
}

void CBtEngine::WriteResume(const lt::add_torrent_params& params, const std::string& file) {
  const std::vector<char> bytes = lt::write_resume_data_buf(params);
  // Every instance of a game writes the same resume file, each from its own alert thread: each
  // write goes through a temporary file of its own (named like a resume file so that folder
  // listings skip it) and the last rename wins whole.
  static std::atomic<uint64_t> writes{0};
  std::string tmp = file;
  const size_t suffix = std::strlen(kResumeSuffix);
  if (EndsWithIgnoreAsciiCase(tmp, kResumeSuffix)) tmp.resize(tmp.size() - suffix);
  tmp += "~" + std::to_string(++writes) + kResumeSuffix + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      Log(false, "*** ERROR *** cannot write resume file %s", tmp.c_str());
      std::error_code ec;
      fs::remove(tmp, ec);
      return;
    }
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    Log(false, "*** ERROR *** cannot write resume file %s: %s", file.c_str(), ec.message().c_str());
    fs::remove(tmp, ec);
    return;
  }
  Log(true, "resume data written to %s", file.c_str());
}

void CBtEngine::FinishRemoval(const lt::torrent_handle& h, const lt::add_torrent_params* params) {
  std::shared_ptr<PendingRemoval> pending;
  {
    std::lock_guard lock(mu_);
    auto it = removing_.find(h);
    if (it == removing_.end()) return;
    pending = it->second;
  }
  if (params != nullptr) WriteResume(*params, pending->resume_file);
  session_->remove_torrent(h);
  std::lock_guard lock(mu_);
  pending->done = true;
  removing_.erase(h);
  removed_.notify_all();
}

void CBtEngine::HandleAlerts(std::vector<Report>* reports) {
  std::vector<lt::alert*> alerts;
  session_->pop_alerts(&alerts);
  for (lt::alert* a : alerts) {
    // A torrent may be gone by the time its alert is read: its handle then throws.
    try {
      HandleAlert(a, reports);
    } catch (const std::exception& e) {
      Log(true, "alert for a removed torrent: %s", e.what());
    }
  }
}

void CBtEngine::HandleAlert(lt::alert* a, std::vector<Report>* reports) {
  if (auto* su = lt::alert_cast<lt::state_update_alert>(a)) {
    std::lock_guard lock(mu_);
    for (const lt::torrent_status& st : su->status) {
      if (Torrent* t = FindByHandle(st.handle)) {
        UpdateStatus(*t, st);
        // A change whose own alert was lost is still reported (a change is reported once).
        QueueChange(*t, reports, -1);
      }
    }
    return;
  }
  if (auto* sr = lt::alert_cast<lt::save_resume_data_alert>(a)) {
    std::string file;
    {
      std::lock_guard lock(mu_);
      if (removing_.count(sr->handle) == 0) {
        if (Torrent* t = FindByHandle(sr->handle)) file = t->resume_file;
      }
    }
    if (!file.empty()) WriteResume(sr->params, file);
    FinishRemoval(sr->handle, &sr->params);
    return;
  }
  if (auto* sf = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
    Log(false, "*** ERROR *** resume data not saved: %s", sf->error.message().c_str());
    FinishRemoval(sf->handle, nullptr);
    return;
  }
  if (auto* tr = lt::alert_cast<lt::tracker_reply_alert>(a)) {
    const lt::tcp::endpoint from = tr->local_endpoint;
    {
      std::lock_guard lock(mu_);
      if (Torrent* t = FindByHandle(tr->handle)) {
        t->answered[tr->tracker_url()].insert(from);
        t->tracker_text = "OK";
      }
    }
    Log(true, "tracker %s from %s: %d peers", tr->tracker_url(), EndpointText(from).c_str(),
        tr->num_peers);
    return;
  }
  if (auto* te = lt::alert_cast<lt::tracker_error_alert>(a)) {
    std::string text = te->error.message();
    if (te->failure_reason() != nullptr && *te->failure_reason() != '\0') {
      text = te->failure_reason();
    }
    const lt::tcp::endpoint from = te->local_endpoint;
    {
      std::lock_guard lock(mu_);
      if (Torrent* t = FindByHandle(te->handle)) {
        std::set<lt::tcp::endpoint>& answered = t->answered[te->tracker_url()];
        answered.erase(from);
        if (answered.empty()) t->tracker_text = text;
      }
    }
    Log(true, "tracker %s from %s: %s", te->tracker_url(), EndpointText(from).c_str(),
        text.c_str());
    return;
  }
  if (auto* tw = lt::alert_cast<lt::tracker_warning_alert>(a)) {
    std::lock_guard lock(mu_);
    if (Torrent* t = FindByHandle(tw->handle)) t->tracker_text = tw->warning_message();
    return;
  }
  if (auto* ta = dynamic_cast<lt::torrent_alert*>(a)) {
    const bool finished = lt::alert_cast<lt::torrent_finished_alert>(a) != nullptr;
    const bool change = finished || lt::alert_cast<lt::state_changed_alert>(a) ||
                        lt::alert_cast<lt::torrent_checked_alert>(a) ||
                        lt::alert_cast<lt::torrent_paused_alert>(a) ||
                        lt::alert_cast<lt::torrent_resumed_alert>(a) ||
                        lt::alert_cast<lt::torrent_error_alert>(a) ||
                        lt::alert_cast<lt::file_error_alert>(a);
    if ((a->category() & lt::alert_category::error) || lt::alert_cast<lt::torrent_error_alert>(a) ||
        lt::alert_cast<lt::file_error_alert>(a)) {
      Log(false, "*** ERROR *** %s", a->message().c_str());
    } else {
      Log(true, "%s", a->message().c_str());
    }
    if (!change) return;
    if (finished) ta->handle.save_resume_data(lt::torrent_handle::flush_disk_cache);
    lt::torrent_status st = ta->handle.status();
    std::lock_guard lock(mu_);
    const auto* sc = lt::alert_cast<lt::state_changed_alert>(a);
    if (Torrent* t = FindByHandle(ta->handle)) {
      if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
        t->disk_error = "Error: " + fe->error.message() + " (" + fe->filename() + ")";
      }
      UpdateStatus(*t, st);
      QueueChange(*t, reports, sc != nullptr ? static_cast<int>(sc->state) : -1);
      if (finished) {
        Log(false, "[%d] finished, %lld bytes downloaded", t->package_id,
            static_cast<long long>(st.total_payload_download));
      }
    }
    return;
  }
  if (a->category() & lt::alert_category::error) {
    Log(false, "*** ERROR *** %s", a->message().c_str());
  } else {
    Log(true, "%s", a->message().c_str());
  }
}

void CBtEngine::PeriodicReports(std::vector<Report>* reports) {
  std::lock_guard lock(mu_);
  for (auto& [id, t] : torrents_) {
    if (!t->reports) continue;
    RefreshCheckStatus(*t);
    Report r;
    FillStatus(*t, &r.status);
    r.id = id;
    r.package_id = t->package_id;
    r.event = IsChecking(t->status) ? LUMORA_BT_EVENT_CHECKING : LUMORA_BT_EVENT_STATUS;
    reports->push_back(r);
  }
}

void CBtEngine::Run() {
  {
    std::unique_lock lock(start_mu_);
    start_cv_.wait(lock, [&] { return started_; });
  }
  auto next_report = Clock::now() + kReportInterval;
  bool detail = false;
  while (!stopping_) {
    session_->wait_for_alert(std::chrono::milliseconds(100));
    std::vector<Report> reports;
    HandleAlerts(&reports);
    if (Clock::now() >= next_report) {
      next_report = Clock::now() + kReportInterval;
      PeriodicReports(&reports);
      session_->post_torrent_updates();
      const bool want_detail =
          block_ != nullptr && __atomic_load_n(&block_->detail_log, __ATOMIC_RELAXED) != 0;
      if (want_detail != detail) {
        detail = want_detail;
        lt::alert_category_t mask = lt::alert_category::error | lt::alert_category::status |
                                    lt::alert_category::storage | lt::alert_category::tracker;
        if (detail) mask |= lt::alert_category::peer | lt::alert_category::connect;
        lt::settings_pack pack;
        pack.set_int(lt::settings_pack::alert_mask,
                     static_cast<int>(static_cast<std::uint32_t>(mask)));
        session_->apply_settings(std::move(pack));
      }
    }
    if (!reports.empty()) {
      std::lock_guard lock(delivery_mu_);
      for (Report& r : reports) delivery_.push_back(r);
      delivery_cv_.notify_one();
    }
  }
}

// Reports go to the server from this thread, never from the alert thread: the server's callback
// takes the server lock, under which the server may wait in Remove for the alert thread.
void CBtEngine::DeliveryLoop() {
  if (progress_ == nullptr) return;
  while (true) {
    Report r;
    {
      std::unique_lock lock(delivery_mu_);
      delivery_cv_.wait(lock, [&] { return stopping_ || !delivery_.empty(); });
      if (stopping_) return;
      r = delivery_.front();
      delivery_.pop_front();
    }
    {
      std::lock_guard lock(mu_);
      auto it = torrents_.find(r.id);
      if (it == torrents_.end() || !it->second->reports) continue;
    }
    if (progress_(&r.status, r.package_id, r.event) == 0) {
      std::lock_guard lock(mu_);
      auto it = torrents_.find(r.id);
      if (it != torrents_.end()) it->second->reports = false;
    }
  }
}

void CBtEngine::RefreshCheckStatus(Torrent& t) {
  if (!t.check) return;
  t.status.total_wanted_done = std::min(t.check->bytes_present.load(), t.status.total_wanted);
}

void CBtEngine::CheckLoop() {
  const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
  while (true) {
    CheckJob job;
    {
      std::unique_lock lock(check_mu_);
      check_cv_.wait(lock, [&] { return stopping_ || !checks_.empty(); });
      if (stopping_) return;
      job = std::move(checks_.front());
      checks_.pop_front();
    }
    if (job.check->cancel) continue;
    FinishCheck(job, CheckPieces(*job.info, job.folder, threads, job.check.get()));
  }
}

// Hands the torrent to libtorrent with the pieces the check found: libtorrent then only confirms
// the file sizes (as for resume data) and downloads or seeds from there.
void CBtEngine::FinishCheck(CheckJob& job,
                            std::optional<lt::typed_bitfield<lt::piece_index_t>> have) {
  if (!have) return;  // cancelled: the torrent was removed or the engine is closing
  const int present = have->count();
  const int pieces = job.info->num_pieces();
  std::vector<Report> reports;
  int package_id = 0;
  {
    std::lock_guard lock(mu_);
    auto it = torrents_.find(job.id);
    if (it == torrents_.end() || it->second->check != job.check) return;
    package_id = it->second->package_id;
  }
  // Written before libtorrent has the torrent, so it precedes every report of the outcome.
  Log(false, "[%d] folder checked: %d of %d pieces present", package_id, present, pieces);
  lt::error_code ec;
  {
    std::lock_guard lock(mu_);
    auto it = torrents_.find(job.id);
    if (it == torrents_.end() || it->second->check != job.check) return;
    Torrent& t = *it->second;
    job.params.have_pieces = std::move(*have);
    const lt::torrent_handle handle = session_->add_torrent(std::move(job.params), ec);
    RefreshCheckStatus(t);
    t.check.reset();
    t.check_params.reset();
    if (ec) {
      t.status.state = lt::torrent_status::downloading;
      t.status.errc = ec;
      QueueChange(t, &reports, -1);
    } else {
      t.handle = handle;
      by_handle_[handle] = job.id;
    }
  }
  if (ec) {
    Log(false, "*** ERROR *** [%d] cannot add torrent after its check: %s", package_id,
        ec.message().c_str());
  }
  if (!reports.empty()) {
    std::lock_guard lock(delivery_mu_);
    for (Report& r : reports) delivery_.push_back(r);
    delivery_cv_.notify_one();
  }
}

}  // namespace corvane::engine
