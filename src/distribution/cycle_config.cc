#include "distribution/cycle_config.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <pugixml.hpp>

#include "distribution/engine_bridge.h"
#include "platform/ascii.h"
#include "platform/utf16.h"

namespace corvane {

namespace {

// The element's text, or nothing when `configure` has no such child.
std::optional<std::string> ElementText(const pugi::xml_node& configure, const char* name) {
  const pugi::xml_node element = configure.child(name);
  if (!element) return std::nullopt;
  return std::string(element.text().get());
}

void ReadInt(const pugi::xml_node& configure, const char* name, int& value) {
  if (auto text = ElementText(configure, name)) value = ParseConfigInt(*text);
}

void ReadOptionalInt(const pugi::xml_node& configure, const char* name, std::optional<int>& value) {
  if (auto text = ElementText(configure, name)) value = ParseConfigInt(*text);
}

// The engine reads a terminated field: at most one byte less than the field, never half a
// UTF-8 sequence.
void SetDirectPeers(BtSettings& bt, const std::string& text) {
  const std::string cut = CutUtf8(text, sizeof bt.direct_peers - 1);
  std::memset(bt.direct_peers, 0, sizeof bt.direct_peers);
  std::memcpy(bt.direct_peers, cut.data(), cut.size());
}

// One decimal number as "%d" reads it: leading white space, a sign, at least one digit.
// Saturates instead of overflowing. Advances `pos` past it.
bool ScanInt(std::string_view text, size_t& pos, int& value) {
  size_t at = pos;
  while (at < text.size() && IsAsciiSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  if (at >= text.size() || !IsAsciiDigit(text[at])) return false;
  // Accumulated as a negative number, whose range holds INT_MIN.
  long long magnitude = 0;
  bool saturated = false;
  for (; at < text.size() && IsAsciiDigit(text[at]); ++at) {
    if (!saturated) {
      magnitude = magnitude * 10 + (text[at] - '0');
      if (magnitude > static_cast<long long>(INT_MAX) + 1) saturated = true;
    }
  }
  if (negative) {
    value = saturated || magnitude > static_cast<long long>(INT_MAX) + 1
                ? INT_MIN
                : static_cast<int>(-magnitude);
  } else {
    value = saturated || magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
  }
  pos = at;
  return true;
}

}  // namespace

BtSettings DefaultBtSettings() {
  BtSettings bt{};
  bt.max_download_speed_kb = -1;
  bt.max_upload_speed_kb = -1;
  bt.max_upload_connections = 20;
  bt.max_download_connections = 200;
  bt.max_uploading_torrents = 20;
  bt.max_downloading_torrents = 10;
  bt.max_active_torrents = 2000;
  bt.cache_size_mb = 512;
  return bt;
}

int ParseConfigInt(const std::string& text) {
  size_t pos = 0;
  int value = 0;
  return ScanInt(text, pos, value) ? value : 0;
}

UpdateWindow ParseUpdateWindow(const std::string& text) {
  UpdateWindow window;
  int numbers[4] = {0, 0, 0, 0};
  const char separators[3] = {':', '-', ':'};
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (!ScanInt(text, pos, numbers[i])) return window;
    if (i < 3) {
      // A literal of the format matches only itself: no white space is skipped before it.
      if (pos >= text.size() || text[pos] != separators[i]) return window;
      ++pos;
    }
  }
  window.valid = true;
  window.start_hour = numbers[0];
  window.start_minute = numbers[1];
  window.end_hour = numbers[2];
  window.end_minute = numbers[3];
  return window;
}

bool UpdateAllowedAt(const UpdateWindow& window, int hour, int minute) {
  if (!window.valid) return true;
  const bool before_start =
      hour < window.start_hour || (hour == window.start_hour && minute < window.start_minute);
  const bool after_end =
      hour > window.end_hour || (hour == window.end_hour && minute > window.end_minute);
  return !before_start && !after_end;
}

std::vector<std::string> ParseTrackerList(const std::string& text, bool* cut) {
  if (cut != nullptr) *cut = false;
  std::string joined;
  joined.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') joined += c;
  }
  std::vector<std::string> trackers;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find(';', start);
    if (end == std::string::npos) end = joined.size();
    if (end == start) break;  // an empty piece ends the list
    if (trackers.size() == kMaxTrackers) {
      if (cut != nullptr) *cut = true;
      break;
    }
    std::string piece = joined.substr(start, end - start);
    if (piece.size() > kMaxTrackerBytes) {
      piece = CutUtf8(piece, kMaxTrackerBytes);
      if (cut != nullptr) *cut = true;
    }
    trackers.push_back(std::move(piece));
    start = end + 1;
  }
  return trackers;
}

void ReadCycleConfig(const pugi::xml_node& configure, CycleConfig& config) {
  // Values that start an action act only in the cycle whose configuration carries them.
  config.game_drive.reset();
  config.web_log_enable.reset();
  config.web_log_days.reset();
  config.allow_update_time.reset();
  config.use_internal_tracker.reset();
  if (auto text = ElementText(configure, "game_drive")) config.game_drive = *text;
  if (auto text = ElementText(configure, "save_drive")) config.save_drive = *text;
  ReadInt(configure, "license_save_userdata_range", config.save_data_range);
  ReadOptionalInt(configure, "license_web_log_enable", config.web_log_enable);
  ReadOptionalInt(configure, "license_web_log_days", config.web_log_days);
  if (auto text = ElementText(configure, "license_allow_update_time")) {
    config.allow_update_time = *text;
  }
  ReadInt(configure, "interval_query_gamelist_secs_min", config.min_refresh_interval);
  ReadInt(configure, "interval_query_gamelist_secs", config.query_interval);
  ReadInt(configure, "enable_quick_update", config.quick_update);
  config.max_seed_time = 0;
  ReadInt(configure, "max_seed_time", config.max_seed_time);

  BtSettings& bt = config.bt;
  ReadInt(configure, "max_torrents_download", bt.max_downloading_torrents);
  ReadInt(configure, "max_torrents_upload", config.torrents_upload);
  ReadInt(configure, "max_torrents_active", bt.max_active_torrents);
  ReadInt(configure, "max_connections_download", bt.max_download_connections);
  ReadInt(configure, "max_connections_upload", bt.max_upload_connections);
  ReadInt(configure, "max_download_speed_kb", bt.max_download_speed_kb);
  ReadInt(configure, "max_upload_speed_kb", bt.max_upload_speed_kb);
  ReadInt(configure, "cache_size_mb", bt.cache_size_mb);
  if (auto text = ElementText(configure, "direct_peers")) SetDirectPeers(bt, *text);
  // The engine's limit is derived at every read, so that a limit taken over once does not
  // stay when the seed time goes. With a seed time limit and no upload limit, finished torrents
  // seed under the download limit.
  bt.max_uploading_torrents = config.torrents_upload;
  if (config.max_seed_time != 0 && bt.max_uploading_torrents == 0) {
    bt.max_uploading_torrents = bt.max_downloading_torrents;
  }

  ReadOptionalInt(configure, "use_internal_tracker", config.use_internal_tracker);
  config.trackers_cut = false;
  if (auto text = ElementText(configure, "tracker_url")) {
    config.trackers = ParseTrackerList(*text, &config.trackers_cut);
  }
  config.requested_extra_session = 0;
  ReadInt(configure, "max_extra_session", config.requested_extra_session);
  config.max_extra_session = std::clamp(config.requested_extra_session, 0, kMaxExtraSessions);
}

}  // namespace corvane
