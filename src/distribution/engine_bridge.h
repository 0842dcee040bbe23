// The server's side of the BT engine contract: the engine library loaded once by absolute path,
// and one engine instance (its block and its torrent map) per libtorrent session.
//
// The library calls the progress and log callbacks without any context pointer, so the
// callbacks the server passes are plain functions that reach the one running game server
// (game_server.h). Everything else the server does with the engine goes through
// CEngineInstance, which keeps the instance block at a fixed address for as long as the
// engine may use it.
//
// Paths: the catalogue speaks logical Windows paths ("E:\Games\Dota"); the engine takes host
// paths. GameFolderHostPath translates at this boundary (platform/host_path.h), so nothing
// outside the mapped drives ever reaches the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lumora_bt.h"
#include "lumora_bt_library.h"

namespace corvane {

// Torrent modes of TorrentEntry.
inline constexpr int32_t kTorrentSeeding = -1;
inline constexpr int32_t kTorrentQuickUpdate = 0;
inline constexpr int32_t kTorrentFullUpdate = 1;

// Files the server keeps in a game folder.
inline constexpr char kInstalledTorrentFile[] = "QxPkg.torrent";
inline constexpr char kNewTorrentFile[] = "QxPkgNew.torrent";

// The value of every torrent map: read and written as a whole under the torrent book's lock.
struct TorrentEntry {
  int32_t handle = -1;
  int32_t mode = kTorrentSeeding;
  std::string text;        // empty for every entry this system creates
  int64_t seed_start = 0;  // tick seconds when the torrent switched to seeding; 0 before
  // The game folder (logical path) the torrent was added with. An update finishes, renames its
  // torrent and seeds in this folder whatever the catalogue row says by then.
  std::string local_path;
  // The torrent's info-hash (20 bytes) while the server lists the game in its own tracker as
  // seeded by itself (local_seeders.h); empty otherwise.
  std::string info_hash;
};
using TorrentMap = std::map<int32_t, TorrentEntry>;

// The host folder of a game's logical path, or nothing when the path is empty, has no drive,
// names an unmapped drive or climbs out of its root.
std::optional<std::filesystem::path> GameFolderHostPath(const std::string& logical_path);

// Marks the calling thread as holding a lock that engine calls which wait on the disk or on the
// engine's threads must not run under (the torrent book's). Download, Close and a Remove that
// waits for resume data check it and stop a debug build that breaks the rule.
class CNoWaitingEngineCalls {
 public:
  CNoWaitingEngineCalls();
  ~CNoWaitingEngineCalls();
  CNoWaitingEngineCalls(const CNoWaitingEngineCalls&) = delete;
  CNoWaitingEngineCalls& operator=(const CNoWaitingEngineCalls&) = delete;
  static bool Active();
};

// One engine instance. The engine serialises its own calls; what the wrapper keeps (the block's
// open marker, the ports) changes only in Open and Close, which the torrent book makes while no
// other thread uses the instance (Open under its lock, Close once the instance left the book).
class CEngineInstance {
 public:
  // `library` must stay loaded while the instance lives.
  explicit CEngineInstance(const CLumoraBtLibrary& library);
  // Closes the instance when it is open.
  ~CEngineInstance();
  CEngineInstance(const CEngineInstance&) = delete;
  CEngineInstance& operator=(const CEngineInstance&) = delete;

  bool IsOpen() const { return block_->open != 0; }
  // 1 when the engine opened the session on the two ports.
  int Open(int port, int second_port, const BtSettings& settings, LumoraBtProgressCallback progress,
           LumoraBtLogCallback log);
  int ChangeSettings(const BtSettings& settings);
  // Drops every torrent and closes the session; the block is zeroed again (may be reopened).
  // Never call it under a lock the progress callback takes: the engine waits for its callback
  // thread.
  int Close();

  // Host paths. Returns the handle, or -1 when the engine refused the torrent.
  int32_t Download(const std::string& expected_hash, const std::filesystem::path& torrent_file,
                   const std::filesystem::path* previous_torrent,
                   const std::filesystem::path& save_folder, int32_t package_id, bool seed_only);
  int Remove(int32_t handle, int flag);
  int Announce(int32_t handle);
  int GetTorrentStatus(int32_t handle, BtTorrentStatus& status);
  int GetPeerStatus(int32_t handle, int32_t peer_index, BtPeerRecord& peer);
  int GetTotals(float& download_rate, float& upload_rate, int32_t& peers_connected,
                int32_t& peers_known);

  // The fields of the block the server writes: detail logging, trackers, torrent base URL.
  // The engine reads the flag on its own threads while it runs.
  void SetDetailLog(bool on) {
    __atomic_store_n(&block_->detail_log, on ? 1 : 0, __ATOMIC_RELAXED);
  }
  bool DetailLog() const { return __atomic_load_n(&block_->detail_log, __ATOMIC_RELAXED) != 0; }
  void ClearTrackers();
  // Entry `index` (0..9); the text is cut to 255 bytes at a UTF-8 boundary.
  void SetTracker(int index, const std::string& url);
  std::string Tracker(int index) const;
  void SetTorrentBaseUrl(const std::string& url);
  std::string TorrentBaseUrl() const;
  // Copies the tracker table and the base URL of `other`.
  void CopyTrackersFrom(const CEngineInstance& other);
  int ListenPort() const { return block_->listen_port; }
  // The two ports passed to the last successful Open (0, 0 while closed).
  std::pair<int, int> OpenedPorts() const { return opened_ports_; }

 private:
  const CLumoraBtLibrary& library_;
  std::unique_ptr<BtInstanceBlock> block_;  // fixed address while the engine may use it
  std::pair<int, int> opened_ports_{0, 0};
};

}  // namespace corvane
