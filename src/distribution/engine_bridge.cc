/*
 * Forwards each engine call through the loaded library's function pointers, together with this
 * instance's block. When the pointer is missing or the session is not open, Download returns -1,
 * Close returns 1 and the other calls return 0; otherwise a non-zero engine result becomes 1. A
 * thread-local counter, raised by each live CNoWaitingEngineCalls on the thread, lets Download,
 * Close and a resume-saving Remove notice that they run under the torrent book's lock. The tracker
 * table and the base URL are fixed-size byte fields of the block, written zero-padded and read
 * back up to the first NUL.
 */
#include "distribution/engine_bridge.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "platform/host_path.h"
#include "platform/utf16.h"

namespace corvane {

namespace {
// A count rather than a flag, so guards nest: two live guards on one thread give 2, and Active
// stays true until both are destroyed.
thread_local int t_no_waiting_calls = 0;

// A waiting engine call made where CNoWaitingEngineCalls forbids it.
void CheckMayWait(const char* call) {
  // Outside debug builds the assert does nothing, so only the stderr line remains and the engine
  // call still runs.
  if (!CNoWaitingEngineCalls::Active()) return;
  std::fprintf(stderr, "*** ERROR *** %s called under the torrent book's lock\n", call);
  assert(false && "an engine call that waits runs under the torrent book's lock");
}
}  // namespace

CNoWaitingEngineCalls::CNoWaitingEngineCalls() { ++t_no_waiting_calls; }
CNoWaitingEngineCalls::~CNoWaitingEngineCalls() { --t_no_waiting_calls; }
bool CNoWaitingEngineCalls::Active() { return t_no_waiting_calls > 0; }

std::optional<std::filesystem::path> GameFolderHostPath(const std::string& logical_path) {
  if (logical_path.empty()) return std::nullopt;
  return HostPath(logical_path);
}

CEngineInstance::CEngineInstance(const CLumoraBtLibrary& library)
    : library_(library), block_(std::make_unique<BtInstanceBlock>()) {
  // Zeroing leaves the block's open marker at 0, so IsOpen is false until Open succeeds, and the
  // tracker table and base URL start empty.
  std::memset(block_.get(), 0, sizeof(BtInstanceBlock));
}

CEngineInstance::~CEngineInstance() { Close(); }

int CEngineInstance::Open(int port, int second_port, const BtSettings& settings,
                          LumoraBtProgressCallback progress, LumoraBtLogCallback log) {
  if (library_.Open == nullptr) return 0;
  // Reopening an open session returns 1 without touching its ports or settings; new settings must
  // go through ChangeSettings.
  if (IsOpen()) return 1;
  // The engine must also set the block's open marker; a non-zero return without it counts as a
  // failure and records no ports.
  if (library_.Open(block_.get(), port, second_port, 0, &settings, progress, log) == 0 ||
      !IsOpen()) {
    return 0;
  }
  opened_ports_ = {port, second_port};
  return 1;
}

int CEngineInstance::ChangeSettings(const BtSettings& settings) {
  if (library_.ChangeSettings == nullptr || !IsOpen()) return 0;
  return library_.ChangeSettings(block_.get(), &settings) != 0 ? 1 : 0;
}

int CEngineInstance::Close() {
  CheckMayWait("Close");
  // Closing an instance that was never opened counts as success.
  if (library_.Close == nullptr || !IsOpen()) return 1;
  library_.Close(block_.get());
  // The tracker table and the flags stay meaningful only for an open session.
  std::memset(block_.get(), 0, sizeof(BtInstanceBlock));
  opened_ports_ = {0, 0};
  return 1;
}

int32_t CEngineInstance::Download(const std::string& expected_hash,
                                  const std::filesystem::path& torrent_file,
                                  const std::filesystem::path* previous_torrent,
                                  const std::filesystem::path& save_folder, int32_t package_id,
                                  bool seed_only) {
  CheckMayWait("Download");
  if (library_.Download == nullptr || !IsOpen()) return -1;
  const std::string torrent = torrent_file.string();
  const std::string previous = previous_torrent != nullptr ? previous_torrent->string() : "";
  const std::string folder = save_folder.string();
  // An empty expected hash and an absent previous torrent both reach the engine as null pointers,
  // not as empty strings.
  return library_.Download(block_.get(), expected_hash.empty() ? nullptr : expected_hash.c_str(),
                           torrent.c_str(),
                           previous_torrent != nullptr ? previous.c_str() : nullptr, folder.c_str(),
                           package_id, seed_only ? 1 : 0, nullptr, 0, 0, 0);
}

int CEngineInstance::Remove(int32_t handle, int flag) {
  // Only the flag that waits for resume data is checked; LUMORA_BT_REMOVE_SAVE_RESUME_LATER passes
  // under the lock.
  if (flag == LUMORA_BT_REMOVE_SAVE_RESUME) CheckMayWait("Remove with resume data");
  if (library_.Remove == nullptr || !IsOpen()) return 0;
  return library_.Remove(block_.get(), handle, flag) != 0 ? 1 : 0;
}

int CEngineInstance::Announce(int32_t handle) {
  if (library_.AnnounceTracker == nullptr || !IsOpen()) return 0;
  return library_.AnnounceTracker(block_.get(), handle) != 0 ? 1 : 0;
}

int CEngineInstance::GetTorrentStatus(int32_t handle, BtTorrentStatus& status) {
  // Zeroed first, so a caller that ignores the 0 result still reads a blank status.
  std::memset(&status, 0, sizeof(status));
  if (library_.GetTorrentStatus == nullptr || !IsOpen()) return 0;
  return library_.GetTorrentStatus(block_.get(), handle, &status) != 0 ? 1 : 0;
}

int CEngineInstance::GetPeerStatus(int32_t handle, int32_t peer_index, BtPeerRecord& peer) {
  std::memset(&peer, 0, sizeof(peer));
  if (library_.GetPeerStatus == nullptr || !IsOpen()) return 0;
  return library_.GetPeerStatus(block_.get(), handle, peer_index, &peer) != 0 ? 1 : 0;
}

int CEngineInstance::GetTotals(float& download_rate, float& upload_rate, int32_t& peers_connected,
                               int32_t& peers_known) {
  download_rate = upload_rate = 0;
  peers_connected = peers_known = 0;
  if (library_.GetBtStatusValue == nullptr || !IsOpen()) return 0;
  return library_.GetBtStatusValue(block_.get(), &download_rate, &upload_rate, &peers_connected,
                                   &peers_known) != 0
             ? 1
             : 0;
}

void CEngineInstance::ClearTrackers() {
  std::memset(block_->trackers, 0, sizeof(block_->trackers));
}

void CEngineInstance::SetTracker(int index, const std::string& url) {
  if (index < 0 || index >= LUMORA_BT_TRACKER_COUNT) return;
  // A 300-byte URL keeps at most 255 bytes, leaving the field's last byte as the NUL terminator.
  const std::string cut = CutUtf8(url, LUMORA_BT_URL_BYTES - 1);
  std::memset(block_->trackers[index], 0, LUMORA_BT_URL_BYTES);
  std::memcpy(block_->trackers[index], cut.data(), cut.size());
}

std::string CEngineInstance::Tracker(int index) const {
  if (index < 0 || index >= LUMORA_BT_TRACKER_COUNT) return {};
  // strnlen keeps the read inside the field even when no NUL ends it.
  return std::string(block_->trackers[index],
                     strnlen(block_->trackers[index], LUMORA_BT_URL_BYTES));
}

void CEngineInstance::SetTorrentBaseUrl(const std::string& url) {
  const std::string cut = CutUtf8(url, LUMORA_BT_URL_BYTES - 1);
  std::memset(block_->torrent_base_url, 0, LUMORA_BT_URL_BYTES);
  std::memcpy(block_->torrent_base_url, cut.data(), cut.size());
}

std::string CEngineInstance::TorrentBaseUrl() const {
  return std::string(block_->torrent_base_url,
                     strnlen(block_->torrent_base_url, LUMORA_BT_URL_BYTES));
}

void CEngineInstance::CopyTrackersFrom(const CEngineInstance& other) {
  // Whole arrays are copied, padding included, whether or not either instance is open.
  std::memcpy(block_->trackers, other.block_->trackers, sizeof(block_->trackers));
  std::memcpy(block_->torrent_base_url, other.block_->torrent_base_url,
              sizeof(block_->torrent_base_url));
}

}  // namespace corvane
