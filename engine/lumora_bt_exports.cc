// The exported C functions of libLumoraBt.so: argument checks and the hand-over to CBtEngine.
// No exception leaves this file; every failure is an ordinary return value.
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "bt_engine.h"
#include "game_folder.h"
#include "lumora_bt.h"

using corvane::engine::CBtEngine;

namespace {

// Returns the engine only for a block that has been opened. A null block, or one whose open flag
// is 0, yields null, so every export below treats a closed block as a failure without touching its
// engine field.
CBtEngine* EngineOf(BtInstanceBlock* block) {
  if (block == nullptr || block->open == 0) return nullptr;
  return static_cast<CBtEngine*>(block->engine);
}

// Maps a null C string to an empty std::string, so the optional string arguments can be passed as
// null.
std::string Text(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// Copies the caller's settings, or starts from all-zero settings when none are given. It then
// forces the last byte of direct_peers to NUL, so the engine can read it as a C string even when
// the caller filled the whole array.
BtSettings Terminated(const BtSettings* settings) {
  BtSettings copy{};
  if (settings != nullptr) copy = *settings;
  copy.direct_peers[sizeof(copy.direct_peers) - 1] = '\0';
  return copy;
}

// Runs `fn` and turns any exception into `failure`, so no C++ exception crosses the C boundary.
// The failure value has the lambda's own return type.
template <typename Fn>
auto Guard(Fn fn, decltype(fn()) failure) noexcept -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception&) {
    return failure;
  } catch (...) {
    return failure;
  }
}

}  // namespace

extern "C" {

int LumoraBt_Open(BtInstanceBlock* block, int32_t port, int32_t second_port, int32_t,
                  const BtSettings* settings, LumoraBtProgressCallback progress,
                  LumoraBtLogCallback log) {
  // A block that is already open is refused, so a second Open cannot replace the running engine.
  if (block == nullptr || block->open != 0) return 0;
  return Guard(
      [&] {
        std::unique_ptr<CBtEngine> engine =
            CBtEngine::Open(block, port, second_port, Terminated(settings), progress, log);
        if (!engine) return 0;
        block->listen_port = engine->listen_port();
        // Ownership passes to the block only after CBtEngine::Open succeeded. If anything earlier
        // throws, the unique_ptr still deletes the engine and the block stays closed.
        block->engine = engine.release();
        block->open = 1;
        return 1;
      },
      0);
}

int LumoraBt_ChangeSettings(BtInstanceBlock* block, const BtSettings* settings) {
  CBtEngine* engine = EngineOf(block);
  if (engine == nullptr || settings == nullptr) return 0;
  return Guard(
      [&] {
        engine->ChangeSettings(Terminated(settings));
        return 1;
      },
      0);
}

int LumoraBt_Close(BtInstanceBlock* block) {
  CBtEngine* engine = EngineOf(block);
  if (engine == nullptr) return 0;
  // The block is marked closed before the engine is deleted. Even a throwing destructor then
  // leaves a block that the other exports see as closed and that Open accepts again.
  block->open = 0;
  block->engine = nullptr;
  block->listen_port = 0;
  return Guard(
      [&] {
        delete engine;
        return 1;
      },
      0);
}

int32_t LumoraBt_Download(BtInstanceBlock* block, const char* expected_hash,
                          const char* torrent_file, const char* previous_torrent,
                          const char* save_folder, int32_t package_id, int32_t seed_only,
                          const char* game_name, int32_t, int32_t, int32_t) {
  CBtEngine* engine = EngineOf(block);
  // The torrent file and the save folder are required and must be non-empty; the other strings are
  // optional and the three trailing int32 arguments are ignored. Failure here is -1, unlike the 0
  // of the other exports.
  if (engine == nullptr || torrent_file == nullptr || *torrent_file == '\0' ||
      save_folder == nullptr || *save_folder == '\0') {
    return -1;
  }
  corvane::engine::DownloadRequest request;
  request.expected_hash = Text(expected_hash);
  request.torrent_file = torrent_file;
  request.previous_torrent = Text(previous_torrent);
  request.save_folder = save_folder;
  request.game_name = Text(game_name);
  request.package_id = package_id;
  request.seed_only = seed_only != 0;
  return Guard([&] { return engine->Download(request); }, -1);
}

int LumoraBt_Remove(BtInstanceBlock* block, int32_t handle, int32_t flag) {
  CBtEngine* engine = EngineOf(block);
  if (engine == nullptr) return 0;
  return Guard([&] { return engine->Remove(handle, flag) ? 1 : 0; }, 0);
}

int LumoraBt_AnnounceTracker(BtInstanceBlock* block, int32_t handle) {
  CBtEngine* engine = EngineOf(block);
  if (engine == nullptr) return 0;
  return Guard([&] { return engine->Announce(handle) ? 1 : 0; }, 0);
}

int LumoraBt_GetTorrentStatus(BtInstanceBlock* block, int32_t handle, BtTorrentStatus* status) {
  CBtEngine* engine = EngineOf(block);
  // The output is zeroed before any check, so a caller that ignores the 0 return still reads an
  // all-zero status.
  if (status != nullptr) std::memset(status, 0, sizeof(*status));
  if (engine == nullptr || status == nullptr) return 0;
  return Guard([&] { return engine->GetStatus(handle, status) ? 1 : 0; }, 0);
}

int LumoraBt_GetPeerStatus(BtInstanceBlock* block, int32_t handle, int32_t peer_index,
                           BtPeerRecord* peer) {
  CBtEngine* engine = EngineOf(block);
  // Zeroed first for the same reason as the status in LumoraBt_GetTorrentStatus.
  if (peer != nullptr) std::memset(peer, 0, sizeof(*peer));
  if (engine == nullptr || peer == nullptr) return 0;
  return Guard([&] { return engine->GetPeer(handle, peer_index, peer) ? 1 : 0; }, 0);
}

int LumoraBt_GetBtStatusValue(BtInstanceBlock* block, float* download_rate, float* upload_rate,
                              int32_t* peers_connected, int32_t* peers_known) {
  // Each non-null output is set to zero first; null outputs are allowed and are simply skipped.
  if (download_rate) *download_rate = 0;
  if (upload_rate) *upload_rate = 0;
  if (peers_connected) *peers_connected = 0;
  if (peers_known) *peers_known = 0;
  CBtEngine* engine = EngineOf(block);
  if (engine == nullptr) return 0;
  return Guard(
      [&] {
        engine->GetTotals(download_rate, upload_rate, peers_connected, peers_known);
        return 1;
      },
      0);
}

// Works without an open engine. The block, when given, only supplies tracker URLs, and when it is
// also open it is where the error gets logged.
int LumoraBt_Make(BtInstanceBlock* block, const char* folder, const char* torrent_file, const char*,
                  int32_t match_only, int32_t piece_size, int32_t smallest_piece_size) {
  if (folder == nullptr || *folder == '\0' || torrent_file == nullptr || *torrent_file == '\0') {
    return 0;
  }
  return Guard(
      [&] {
        corvane::engine::MakeOptions options;
        options.match_only = match_only != 0;
        options.piece_size = piece_size;
        options.smallest_piece_size = smallest_piece_size;
        if (block != nullptr) {
          for (const auto& entry : block->trackers) {
            // strnlen bounds each tracker entry by its array size, so an entry without a NUL is
            // read no further than its array; empty entries are skipped.
            const std::string url(entry, strnlen(entry, sizeof(entry)));
            if (!url.empty()) options.trackers.push_back(url);
          }
        }
        std::string error;
        if (corvane::engine::MakeTorrent(folder, torrent_file, options, &error)) return 1;
        if (CBtEngine* engine = EngineOf(block)) {
          engine->Log(false, "*** ERROR *** %s", error.c_str());
        }
        return 0;
      },
      0);
}

// `out` is set to an empty string first, so on any failure it holds empty text.
int LumoraBt_GetTorrentHash(const char* torrent_file, char* out) {
  if (out != nullptr) out[0] = '\0';
  if (torrent_file == nullptr || out == nullptr) return 0;
  return Guard(
      [&] {
        std::string error;
        const auto hash = corvane::engine::TorrentHashText(torrent_file, &error);
        if (!hash) return 0;
        std::memcpy(out, hash->c_str(), hash->size() + 1);
        return 1;
      },
      0);
}

int LumoraBt_File_Changed(const char* folder, int32_t match_only) {
  // A missing or empty folder, and any exception, report 1, so a failure counts as a changed
  // folder.
  if (folder == nullptr || *folder == '\0') return 1;
  return Guard(
      [&] { return corvane::engine::FolderDiffersFromTorrent(folder, match_only != 0) ? 1 : 0; },
      1);
}

}  // extern "C"
