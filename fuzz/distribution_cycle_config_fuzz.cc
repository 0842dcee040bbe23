// The configuration a game list carries (Idc/configure) through ReadCycleConfig, and its value
// parsers on the element texts. Any document must be read without a crash or a read past it,
// and:
//  - reading the same element over the result again changes nothing;
//  - the extra sessions stay in 0..kMaxExtraSessions, the direct peers field is terminated and
//    a prefix of its element text, the upload torrent limit follows the seed time rule;
//  - the tracker list has at most kMaxTrackers non-empty entries of at most kMaxTrackerBytes
//    bytes without ';', CR or LF, and joined with ';' reads back as the same list;
//  - an update window and a number read back the same from their printed form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "distribution/cycle_config.h"
#include "fuzz_support.h"

namespace {

using corvane::fuzz::Check;

bool SameBt(const BtSettings& a, const BtSettings& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool SameConfig(const corvane::CycleConfig& a, const corvane::CycleConfig& b) {
  return a.game_drive == b.game_drive && a.save_drive == b.save_drive &&
         a.save_data_range == b.save_data_range && a.web_log_enable == b.web_log_enable &&
         a.web_log_days == b.web_log_days && a.allow_update_time == b.allow_update_time &&
         a.query_interval == b.query_interval && a.min_refresh_interval == b.min_refresh_interval &&
         a.quick_update == b.quick_update && a.max_seed_time == b.max_seed_time &&
         SameBt(a.bt, b.bt) && a.torrents_upload == b.torrents_upload &&
         a.use_internal_tracker == b.use_internal_tracker && a.trackers == b.trackers &&
         a.trackers_cut == b.trackers_cut && a.max_extra_session == b.max_extra_session &&
         a.requested_extra_session == b.requested_extra_session;
}

void CheckTrackers(const std::string& text) {
  bool cut = false;
  const std::vector<std::string> trackers = corvane::ParseTrackerList(text, &cut);
  Check(trackers.size() <= corvane::kMaxTrackers);
  std::string joined;
  for (const std::string& t : trackers) {
    Check(!t.empty() && t.size() <= corvane::kMaxTrackerBytes);
    Check(t.find_first_of(";\r\n") == std::string::npos);
    if (!joined.empty()) joined += ';';
    joined += t;
  }
  bool cut_again = true;
  Check(corvane::ParseTrackerList(joined, &cut_again) == trackers && !cut_again);
}

void CheckWindow(const std::string& text) {
  const corvane::UpdateWindow w = corvane::ParseUpdateWindow(text);
  if (!w.valid) return;
  char printed[64];
  std::snprintf(printed, sizeof printed, "%d:%d-%d:%d", w.start_hour, w.start_minute, w.end_hour,
                w.end_minute);
  const corvane::UpdateWindow again = corvane::ParseUpdateWindow(printed);
  Check(again.valid && again.start_hour == w.start_hour && again.start_minute == w.start_minute &&
        again.end_hour == w.end_hour && again.end_minute == w.end_minute);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pugi::xml_document document;
  if (!document.load_buffer(data, size)) return 0;
  const pugi::xml_node configure = document.child("Idc").child("configure");

  corvane::CycleConfig config;
  corvane::ReadCycleConfig(configure, config);
  corvane::CycleConfig again = config;
  corvane::ReadCycleConfig(configure, again);
  Check(SameConfig(config, again));

  Check(config.max_extra_session >= 0 && config.max_extra_session <= corvane::kMaxExtraSessions);
  const size_t peers_field = sizeof config.bt.direct_peers;
  const size_t peers = strnlen(config.bt.direct_peers, peers_field);
  Check(peers < peers_field);
  if (const pugi::xml_node element = configure.child("direct_peers")) {
    Check(std::string(element.text().get()).starts_with(std::string(config.bt.direct_peers)));
  } else {
    Check(peers == 0);
  }
  if (config.max_seed_time != 0 && config.torrents_upload == 0) {
    Check(config.bt.max_uploading_torrents == config.bt.max_downloading_torrents);
  } else {
    Check(config.bt.max_uploading_torrents == config.torrents_upload);
  }

  for (const pugi::xml_node child : configure.children()) {
    const std::string text = child.text().get();
    CheckTrackers(text);
    CheckWindow(text);
    const int value = corvane::ParseConfigInt(text);
    Check(corvane::ParseConfigInt(std::to_string(value)) == value);
  }
  return 0;
}
