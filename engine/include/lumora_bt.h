// The BT engine contract: the records shared between libLumoraBt.so and the server's bridge, the
// callbacks and the exported functions (all extern "C"). Both sides include this one header, so
// the layout of every record here is part of the library's binary interface.
//
// Conventions:
//  - Paths are host paths (UTF-8, absolute); the bridge translates the server's logical paths.
//  - Functions return 1 for success and 0 for failure, except LumoraBt_Download (handle >= 0, or
//    -1 when the torrent is refused) and LumoraBt_File_Changed (non-zero when the folder differs).
//  - A BtInstanceBlock is zero-filled by its owner, opened by LumoraBt_Open and must stay at the
//    same address until LumoraBt_Close returns; the engine keeps its state behind `engine`.
#ifndef CORVANE_ENGINE_LUMORA_BT_H_
#define CORVANE_ENGINE_LUMORA_BT_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LUMORA_BT_TRACKER_COUNT 10
#define LUMORA_BT_URL_BYTES 256
#define LUMORA_BT_TRACKER_TEXT_BYTES 256
#define LUMORA_BT_DIRECT_PEERS_BYTES 512
#define LUMORA_BT_PEER_ADDRESS_BYTES 64
#define LUMORA_BT_INSTANCE_BLOCK_BYTES 3928
#define LUMORA_BT_HASH_TEXT_BYTES 41  // 40 lower-case hex digits and the terminator

// Event values of the progress callback.
#define LUMORA_BT_EVENT_STATUS 0    // periodic report, about once a second per torrent
#define LUMORA_BT_EVENT_CHANGED 1   // the torrent's state changed (this includes finishing)
#define LUMORA_BT_EVENT_CHECKING 2  // files are being checked: the torrent must not be finished

// Flags of LumoraBt_Remove.
#define LUMORA_BT_REMOVE_KEEP_NOTHING 0  // drop the torrent; resume data is not written
#define LUMORA_BT_REMOVE_SAVE_RESUME 1   // write "<game name>.Qxresume" first, then drop it
// Ask for the resume data and return at once: the engine writes "<game name>.Qxresume" and drops
// the torrent when the data comes in. For stopping with thousands of games, which would
// otherwise wait for each one in turn; LumoraBt_Close waits (bounded) for every file still due.
#define LUMORA_BT_REMOVE_SAVE_RESUME_LATER 2

// One engine instance. The server writes only `detail_log`, `trackers` and `torrent_base_url`
// and reads only `open` and `listen_port`; the engine reads the tracker table at every
// LumoraBt_Download.
typedef struct BtInstanceBlock {
  int32_t open;  // non-zero while the instance is open
  // Non-zero: the log callback also gets peer and tracker detail. The server may switch it while
  // the engine runs: both sides access it with atomic loads and stores.
  int32_t detail_log;
  char trackers[LUMORA_BT_TRACKER_COUNT][LUMORA_BT_URL_BYTES];  // UTF-8, empty entries unused
  char torrent_base_url[LUMORA_BT_URL_BYTES];                   // UTF-8; kept for the server
  void* engine;                                                 // owned by the engine
  int32_t listen_port;  // written by the engine at open: the port it listens on (0: none)
  unsigned char reserved[LUMORA_BT_INSTANCE_BLOCK_BYTES - 12 -
                         LUMORA_BT_TRACKER_COUNT * LUMORA_BT_URL_BYTES - LUMORA_BT_URL_BYTES -
                         sizeof(void*)];
} BtInstanceBlock;

// Limits of one instance. A speed of 0 or below means no limit; a count of 0 or below means the
// engine's own default.
typedef struct BtSettings {
  int32_t max_download_speed_kb;     // KB/s (1 KB = 1024 bytes)
  int32_t max_upload_speed_kb;       // KB/s
  int32_t max_upload_connections;    // peers unchoked at once
  int32_t max_download_connections;  // open peer connections
  int32_t max_uploading_torrents;
  int32_t max_downloading_torrents;
  int32_t max_active_torrents;
  int32_t cache_size_mb;
  // Peers every torrent connects to directly: "ip:port" items separated by ';', ',' or blanks,
  // UTF-8, always terminated (at most 511 bytes are used).
  char direct_peers[LUMORA_BT_DIRECT_PEERS_BYTES];
} BtSettings;

// Status of one torrent, also the first argument of the progress callback.
typedef struct BtTorrentStatus {
  int32_t download_rate;    // payload bytes per second
  int32_t upload_rate;      // payload bytes per second
  int64_t done;             // bytes present and verified
  int64_t total;            // bytes of the torrent
  uint8_t finished;         // non-zero when every piece is present
  int32_t peers_known;      // peer figure 1: peers the engine knows of in the swarm
  int32_t peers_connected;  // peer figure 2: peers connected now
  // Tracker state, or the torrent's error ("Error: ..." for disk and file errors), for display.
  // A tracker's own failure or warning text lands here as it was sent. UTF-8.
  char tracker[LUMORA_BT_TRACKER_TEXT_BYTES];
  // Non-zero when the files in a seed-only torrent's folder do not match the torrent.
  int32_t hash_error;
  // The torrent's disk or file error ("Error: ..."), empty while there is none. Only the engine
  // writes it, so a tracker's text can never pass for one. UTF-8.
  char disk_error[LUMORA_BT_TRACKER_TEXT_BYTES];
} BtTorrentStatus;

// One connected peer of a torrent.
typedef struct BtPeerRecord {
  char address[LUMORA_BT_PEER_ADDRESS_BYTES];  // "ip:port"
  double download_rate;                        // bytes per second from this peer
  double upload_rate;                          // bytes per second to this peer
  double progress;                             // fraction 0..1 of the torrent the peer has
  int32_t flags;                               // libtorrent peer flags (connection kind, state)
  int64_t total_downloaded;                    // payload bytes received from this peer
} BtPeerRecord;

// Called on the engine's own thread, never under an engine lock (the callee may call back into
// the engine, LumoraBt_Remove included). Returns 1 to go on, 0 to stop reports for the torrent.
typedef int (*LumoraBtProgressCallback)(const BtTorrentStatus* status, int32_t package_id,
                                        int32_t event);
// printf-style; called from any engine thread.
typedef void (*LumoraBtLogCallback)(const char* format, ...);

// Opens the instance: one BT session listening on `port` and `second_port` (0: any free port;
// a second port equal to the first or 0 is not opened twice). `reserved` must be 0.
typedef int (*LumoraBt_Open_Fn)(BtInstanceBlock* block, int32_t port, int32_t second_port,
                                int32_t reserved, const BtSettings* settings,
                                LumoraBtProgressCallback progress, LumoraBtLogCallback log);
typedef int (*LumoraBt_ChangeSettings_Fn)(BtInstanceBlock* block, const BtSettings* settings);
// Waits (at most 30 s in all) for the resume files still due from
// LUMORA_BT_REMOVE_SAVE_RESUME_LATER and logs the package ids of those that did not come in time,
// then drops every torrent (without resume data) and closes the session; the block may then be
// freed.
typedef int (*LumoraBt_Close_Fn)(BtInstanceBlock* block);
// Adds a torrent. `expected_hash` (null or empty: no check) is compared without regard to case
// with the torrent's info-hash; a different hash refuses the torrent. `previous_torrent` (null:
// none) names the torrent of the version already in `save_folder`: pieces of files the two share
// unchanged are taken over from the previous version's resume data without hashing or transfer.
// Without a previous torrent a download checks every file; a seed-only torrent uses its resume
// data when there is one and never downloads. `game_name` (null or empty: the last component of
// `save_folder`) names the resume file "<game name>.Qxresume" in `save_folder`. The trailing
// three values are reserved and must be 0.
typedef int32_t (*LumoraBt_Download_Fn)(BtInstanceBlock* block, const char* expected_hash,
                                        const char* torrent_file, const char* previous_torrent,
                                        const char* save_folder, int32_t package_id,
                                        int32_t seed_only, const char* game_name, int32_t reserved1,
                                        int32_t reserved2, int32_t reserved3);
// Removes a torrent (flag: LUMORA_BT_REMOVE_*). Game files are never deleted. The handle is
// invalid on return (it answers as an unknown handle). With flag 1, called from another thread
// than the engine's, the resume file exists on return; with flag 2 it is written later, and a
// LumoraBt_Download of the same torrent meanwhile waits for it.
typedef int (*LumoraBt_Remove_Fn)(BtInstanceBlock* block, int32_t handle, int32_t flag);
typedef int (*LumoraBt_AnnounceTracker_Fn)(BtInstanceBlock* block, int32_t handle);
typedef int (*LumoraBt_GetTorrentStatus_Fn)(BtInstanceBlock* block, int32_t handle,
                                            BtTorrentStatus* status);
// Fills the record of the peer at `peer_index` (0-based); 0 when there is no such peer.
typedef int (*LumoraBt_GetPeerStatus_Fn)(BtInstanceBlock* block, int32_t handle, int32_t peer_index,
                                         BtPeerRecord* peer);
// Totals of the instance: payload rates in bytes/s, connected peers, peers known in the swarms.
typedef int (*LumoraBt_GetBtStatusValue_Fn)(BtInstanceBlock* block, float* download_rate,
                                            float* upload_rate, int32_t* peers_connected,
                                            int32_t* peers_known);
// Writes a torrent of `folder` to `torrent_file`. `block` may be null (else its trackers are put
// into the torrent and errors reach its log callback); `reserved` must be null. Pieces are
// `piece_size` bytes, smaller (down to `smallest_piece_size`) for small folders. With
// `match_only`, only the metadata files this system writes into a game folder are included.
// The torrent files, resume files and "__QX_TORRENT__" of the folder are never part of it.
typedef int (*LumoraBt_Make_Fn)(BtInstanceBlock* block, const char* folder,
                                const char* torrent_file, const char* reserved, int32_t match_only,
                                int32_t piece_size, int32_t smallest_piece_size);
// The torrent's info-hash as 40 lower-case hex digits into `out` (LUMORA_BT_HASH_TEXT_BYTES).
typedef int (*LumoraBt_GetTorrentHash_Fn)(const char* torrent_file, char* out);
// Non-zero when the file list or a size in `folder` differs from its "QxPkg.torrent" (or that
// torrent cannot be read); 0 when they match.
typedef int (*LumoraBt_File_Changed_Fn)(const char* folder, int32_t match_only);

// The exports themselves. The server never links against them: it loads the library with dlopen by
// absolute path and looks every name up with dlsym (see lumora_bt_library.h).
#if defined(LUMORA_BT_BUILDING)
#define LUMORA_BT_EXPORT __attribute__((visibility("default")))
#else
#define LUMORA_BT_EXPORT
#endif
LUMORA_BT_EXPORT int LumoraBt_Open(BtInstanceBlock* block, int32_t port, int32_t second_port,
                                   int32_t reserved, const BtSettings* settings,
                                   LumoraBtProgressCallback progress, LumoraBtLogCallback log);
LUMORA_BT_EXPORT int LumoraBt_ChangeSettings(BtInstanceBlock* block, const BtSettings* settings);
LUMORA_BT_EXPORT int LumoraBt_Close(BtInstanceBlock* block);
LUMORA_BT_EXPORT int32_t LumoraBt_Download(BtInstanceBlock* block, const char* expected_hash,
                                           const char* torrent_file, const char* previous_torrent,
                                           const char* save_folder, int32_t package_id,
                                           int32_t seed_only, const char* game_name,
                                           int32_t reserved1, int32_t reserved2, int32_t reserved3);
LUMORA_BT_EXPORT int LumoraBt_Remove(BtInstanceBlock* block, int32_t handle, int32_t flag);
LUMORA_BT_EXPORT int LumoraBt_AnnounceTracker(BtInstanceBlock* block, int32_t handle);
LUMORA_BT_EXPORT int LumoraBt_GetTorrentStatus(BtInstanceBlock* block, int32_t handle,
                                               BtTorrentStatus* status);
LUMORA_BT_EXPORT int LumoraBt_GetPeerStatus(BtInstanceBlock* block, int32_t handle,
                                            int32_t peer_index, BtPeerRecord* peer);
LUMORA_BT_EXPORT int LumoraBt_GetBtStatusValue(BtInstanceBlock* block, float* download_rate,
                                               float* upload_rate, int32_t* peers_connected,
                                               int32_t* peers_known);
LUMORA_BT_EXPORT int LumoraBt_Make(BtInstanceBlock* block, const char* folder,
                                   const char* torrent_file, const char* reserved,
                                   int32_t match_only, int32_t piece_size,
                                   int32_t smallest_piece_size);
LUMORA_BT_EXPORT int LumoraBt_GetTorrentHash(const char* torrent_file, char* out);
LUMORA_BT_EXPORT int LumoraBt_File_Changed(const char* folder, int32_t match_only);

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(BtInstanceBlock) == LUMORA_BT_INSTANCE_BLOCK_BYTES,
              "the instance block keeps its size");
#endif

// The library's file name in the program folder.
#define LUMORA_BT_LIBRARY_FILE "libLumoraBt.so"

#endif  // CORVANE_ENGINE_LUMORA_BT_H_
