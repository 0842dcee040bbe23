// The configuration the cloud sends with every game list ("Idc"/"configure"), read into one
// record. Each value is the element's text (integers by decimal conversion); a missing element
// keeps the value the record had, so the caller passes the previous cycle's record in.
//
//   <Idc><configure>
//     <game_drive>E:</game_drive> <save_drive>F:</save_drive> ...
//     <license_allow_update_time>8:30-23:00</license_allow_update_time>
//     <tracker_url>http://a/announce;http://b/announce</tracker_url>
//   </configure> <Packages>...</Packages> </Idc>
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumora_bt.h"

namespace pugi {
class xml_node;
}

namespace corvane {

// The engine instances' ports stay below base + 40: the main instance takes base and base + 20,
// extra instance i takes base + i + 2 and base + i + 22, so at most 18 extra instances fit.
inline constexpr int kMaxExtraSessions = 18;
inline constexpr size_t kMaxTrackers = LUMORA_BT_TRACKER_COUNT;
inline constexpr size_t kMaxTrackerBytes = LUMORA_BT_URL_BYTES - 1;

// The update window "%d:%d-%d:%d"; `valid` only when all four numbers were read.
struct UpdateWindow {
  bool valid = false;
  int start_hour = 0, start_minute = 0, end_hour = 23, end_minute = 59;
};

// The engine settings before the cloud names any: no speed limits, 20 upload and 200 download
// connections, 20 uploading, 10 downloading and 2000 active torrents, a 512 MB cache, no direct
// peers.
BtSettings DefaultBtSettings();

struct CycleConfig {
  std::optional<std::string> game_drive;  // set when the element was present
  std::string save_drive;
  int save_data_range = 0;
  std::optional<int> web_log_enable;  // set when present
  std::optional<int> web_log_days;    // set when present
  std::optional<std::string> allow_update_time;
  int query_interval = 0;        // seconds; 0 until a game list carries it
  int min_refresh_interval = 0;  // seconds
  int quick_update = 0;
  int max_seed_time = 0;  // reset to 0 before every read
  BtSettings bt = DefaultBtSettings();
  // max_torrents_upload as the cloud sent it. With a seed time limit and no upload limit the
  // engine takes the download limit for its uploading torrents, while the seeding limit still
  // applies: a finished game seeds for max_seed_time seconds and then leaves the engine.
  int torrents_upload = 20;
  std::optional<int> use_internal_tracker;
  std::vector<std::string> trackers;  // empty: leave the instances' tables alone
  bool trackers_cut = false;          // entries or bytes were dropped
  int max_extra_session = 0;          // clamped to 0..kMaxExtraSessions
  int requested_extra_session = 0;    // as the cloud sent it (for the activity line)
};

// Reads the children of `configure` over `config` (the previous values). max_seed_time and
// max_extra_session start from 0 at every read, and the values that start an action (game_drive,
// the web log's switch and days, the update window, use_internal_tracker) are set only when this
// configuration carries them; when max_seed_time is not 0 and
// max_torrents_upload is 0, the upload torrent limit takes the download torrent limit.
void ReadCycleConfig(const pugi::xml_node& configure, CycleConfig& config);

// "a;b;;c" -> {a, b}: CR and LF removed, split at ';', the first empty piece ends the list, at
// most kMaxTrackers entries of at most kMaxTrackerBytes bytes (cut at a UTF-8 boundary).
std::vector<std::string> ParseTrackerList(const std::string& text, bool* cut = nullptr);

// "%d:%d-%d:%d" as sscanf reads it.
UpdateWindow ParseUpdateWindow(const std::string& text);
// False when the window is valid and (hour, minute) lies before its start or after its end
// (hour first, then minute).
bool UpdateAllowedAt(const UpdateWindow& window, int hour, int minute);

// Decimal conversion as the cloud's values are read: leading blanks, sign, digits; anything
// else ends the number; no digits gives 0; out of range saturates.
int ParseConfigInt(const std::string& text);

}  // namespace corvane
