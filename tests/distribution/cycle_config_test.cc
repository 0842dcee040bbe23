/*
 * Checks how ReadCycleConfig fills a CycleConfig from the configure element of a game list, and
 * the helpers it relies on. Numbers go through ParseConfigInt, which saturates instead of
 * overflowing. The update window is read by ParseUpdateWindow and checked by UpdateAllowedAt, and
 * the tracker list is split and cut by ParseTrackerList. ReadCycleConfig can run on the same
 * config more than once: most values survive a later list that lacks them, while some are reset at
 * every read, and the upload torrent limit is derived again each time. ConfigDocument wraps test
 * elements in a whole list so they are read as a cloud list would be.
 */
#include "distribution/cycle_config.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <vector>

namespace corvane {
namespace {

// The configuration element of a game list with the given children.
class ConfigDocument {
 public:
  // ok_ records whether the text parsed, so a test can assert before it uses configure().
  explicit ConfigDocument(const std::string& children) {
    text_ = "<?xml version=\"1.0\"?><Idc><configure>" + children + "</configure><Packages/></Idc>";
    ok_ = static_cast<bool>(document_.load_string(text_.c_str()));
  }
  // On a failed parse this is an empty pugixml node, as the chained child() calls on an empty node
  // return empty nodes.
  pugi::xml_node configure() const { return document_.child("Idc").child("configure"); }
  bool ok() const { return ok_; }

 private:
  std::string text_;
  pugi::xml_document document_;
  bool ok_ = false;
};

// The value is not escaped, so tests can pass raw text, including text that is not a valid number.
std::string Element(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}

TEST(CycleConfigTest, DefaultsBeforeAnyConfiguration) {
  // A default-constructed config, read by nothing: the values a server works with before the first
  // list arrives.
  const CycleConfig config;
  EXPECT_EQ(config.query_interval, 0);
  EXPECT_EQ(config.min_refresh_interval, 0);
  EXPECT_EQ(config.max_extra_session, 0);
  EXPECT_EQ(config.bt.max_download_speed_kb, -1);
  EXPECT_EQ(config.bt.max_upload_speed_kb, -1);
  EXPECT_EQ(config.bt.max_upload_connections, 20);
  EXPECT_EQ(config.bt.max_download_connections, 200);
  EXPECT_EQ(config.bt.max_uploading_torrents, 20);
  EXPECT_EQ(config.bt.max_downloading_torrents, 10);
  EXPECT_EQ(config.bt.max_active_torrents, 2000);
  EXPECT_EQ(config.bt.cache_size_mb, 512);
  // torrents_upload starts equal to bt.max_uploading_torrents.
  EXPECT_EQ(config.torrents_upload, 20);
  EXPECT_EQ(config.bt.direct_peers[0], '\0');
  EXPECT_TRUE(config.trackers.empty());
}

// Every known element is set once, so each field can be tied to its element name.
TEST(CycleConfigTest, ReadsEveryElement) {
  ConfigDocument doc(
      Element("game_drive", "G:") + Element("save_drive", "F:") +
      Element("license_save_userdata_range", "2") + Element("license_web_log_enable", "1") +
      Element("license_web_log_days", "14") + Element("license_allow_update_time", "8:30-23:00") +
      Element("interval_query_gamelist_secs_min", "10") +
      Element("interval_query_gamelist_secs", "600") + Element("enable_quick_update", "1") +
      Element("max_seed_time", "3600") + Element("max_torrents_download", "4") +
      Element("max_torrents_upload", "6") + Element("max_torrents_active", "100") +
      Element("max_connections_download", "150") + Element("max_connections_upload", "15") +
      Element("max_download_speed_kb", "2048") + Element("max_upload_speed_kb", "1024") +
      Element("cache_size_mb", "64") + Element("direct_peers", "10.0.0.5:6881") +
      Element("use_internal_tracker", "1") +
      Element("tracker_url", "http://t1/announce;http://t2/announce") +
      Element("max_extra_session", "2"));
  ASSERT_TRUE(doc.ok());
  CycleConfig config;
  ReadCycleConfig(doc.configure(), config);
  EXPECT_EQ(config.game_drive, "G:");
  EXPECT_EQ(config.save_drive, "F:");
  EXPECT_EQ(config.save_data_range, 2);
  EXPECT_EQ(config.web_log_enable, 1);
  EXPECT_EQ(config.web_log_days, 14);
  EXPECT_EQ(config.allow_update_time, "8:30-23:00");
  EXPECT_EQ(config.min_refresh_interval, 10);
  EXPECT_EQ(config.query_interval, 600);
  EXPECT_EQ(config.quick_update, 1);
  EXPECT_EQ(config.max_seed_time, 3600);
  EXPECT_EQ(config.bt.max_downloading_torrents, 4);
  EXPECT_EQ(config.bt.max_uploading_torrents, 6);
  // max_torrents_upload sets both the engine limit and torrents_upload.
  EXPECT_EQ(config.torrents_upload, 6);
  EXPECT_EQ(config.bt.max_active_torrents, 100);
  EXPECT_EQ(config.bt.max_download_connections, 150);
  EXPECT_EQ(config.bt.max_upload_connections, 15);
  EXPECT_EQ(config.bt.max_download_speed_kb, 2048);
  EXPECT_EQ(config.bt.max_upload_speed_kb, 1024);
  EXPECT_EQ(config.bt.cache_size_mb, 64);
  EXPECT_STREQ(config.bt.direct_peers, "10.0.0.5:6881");
  EXPECT_EQ(config.use_internal_tracker, 1);
  // tracker_url is split at ';' into separate entries.
  EXPECT_EQ(config.trackers,
            (std::vector<std::string>{"http://t1/announce", "http://t2/announce"}));
  EXPECT_FALSE(config.trackers_cut);
  EXPECT_EQ(config.max_extra_session, 2);
}

// A later list that lacks elements keeps what the earlier one set, except the two values that
// start from 0 at every read and the values that start an action, which act only in the cycle
// that carries them.
TEST(CycleConfigTest, MissingElementsKeepPreviousValues) {
  // Only the first list sets these; the second sets a single element that the first lacks.
  ConfigDocument first(Element("save_drive", "F:") +
                       Element("interval_query_gamelist_secs", "600") +
                       Element("max_seed_time", "60") + Element("max_extra_session", "3") +
                       Element("cache_size_mb", "64") + Element("tracker_url", "http://t1/a") +
                       Element("license_allow_update_time", "1:00-2:00") +
                       Element("game_drive", "G:") + Element("license_web_log_enable", "1") +
                       Element("license_web_log_days", "7") + Element("use_internal_tracker", "1"));
  ConfigDocument second(Element("enable_quick_update", "1"));
  CycleConfig config;
  ReadCycleConfig(first.configure(), config);
  ReadCycleConfig(second.configure(), config);
  // Values absent from the second list are kept from the first.
  EXPECT_EQ(config.save_drive, "F:");
  EXPECT_EQ(config.query_interval, 600);
  EXPECT_EQ(config.bt.cache_size_mb, 64);
  EXPECT_EQ(config.trackers, std::vector<std::string>{"http://t1/a"});
  EXPECT_EQ(config.quick_update, 1);
  // max_seed_time and max_extra_session go back to 0 when a list lacks them.
  EXPECT_EQ(config.max_seed_time, 0);
  EXPECT_EQ(config.max_extra_session, 0);
  // The optional fields are cleared when absent, so what they start acts only in the cycle whose
  // list carries them.
  EXPECT_FALSE(config.game_drive.has_value());
  EXPECT_FALSE(config.allow_update_time.has_value());
  EXPECT_FALSE(config.web_log_enable.has_value());
  EXPECT_FALSE(config.web_log_days.has_value());
  EXPECT_FALSE(config.use_internal_tracker.has_value());
}

// Input the cloud should not send: nothing is read past the text, nothing overflows.
TEST(CycleConfigTest, BadInput) {
  {
    // Not XML at all, and XML without "configure": the reader gets an empty node.
    pugi::xml_document not_xml;
    // Fails to parse; child() on the empty document still gives an empty node, which is what
    // ReadCycleConfig receives.
    EXPECT_FALSE(not_xml.load_string("this is <not xml"));
    pugi::xml_document other;
    ASSERT_TRUE(other.load_string("<Idc><Packages/></Idc>"));
    for (const pugi::xml_node& node :
         {not_xml.child("Idc").child("configure"), other.child("Idc").child("configure")}) {
      CycleConfig config;
      config.query_interval = 300;
      config.max_seed_time = 5;
      // An empty node behaves like a configure element without children: kept values stay, reset
      // ones go to 0, and defaults stay as they were.
      ReadCycleConfig(node, config);
      EXPECT_EQ(config.query_interval, 300);
      EXPECT_EQ(config.max_seed_time, 0);
      EXPECT_EQ(config.bt.cache_size_mb, 512);
    }
  }
  ConfigDocument doc(Element("interval_query_gamelist_secs", "-30") +
                     Element("interval_query_gamelist_secs_min", "99999999999999999999") +
                     Element("max_torrents_active", "-99999999999999999999") +
                     Element("cache_size_mb", "12abc") + Element("max_upload_speed_kb", "abc") +
                     Element("license_allow_update_time", "25:99-x") +
                     Element("max_extra_session", "40"));
  ASSERT_TRUE(doc.ok());
  CycleConfig config;
  ReadCycleConfig(doc.configure(), config);
  // A negative interval is stored as given; ParseConfigInt clamps the huge values to INT_MAX and
  // INT_MIN, keeps the 12 before "abc" and gives 0 when no digit comes first.
  EXPECT_EQ(config.query_interval, -30);
  EXPECT_EQ(config.min_refresh_interval, INT_MAX);
  EXPECT_EQ(config.bt.max_active_torrents, INT_MIN);
  EXPECT_EQ(config.bt.cache_size_mb, 12);
  EXPECT_EQ(config.bt.max_upload_speed_kb, 0);
  // The window text is stored unchecked; only ParseUpdateWindow marks it invalid.
  EXPECT_FALSE(ParseUpdateWindow(*config.allow_update_time).valid);
  // The requested count is kept as sent while the count used is clamped.
  EXPECT_EQ(config.requested_extra_session, 40);
  EXPECT_EQ(config.max_extra_session, kMaxExtraSessions);
}

TEST(CycleConfigTest, ExtraSessionsClampedToPortRange) {
  struct Case {
    const char* value;
    int taken;
  };
  // The count is clamped to 0..18: 19 and 40 become 18, -3 becomes 0, and an empty element parses
  // as 0. The preset 5 shows the read always overwrites it.
  for (const Case& c :
       {Case{"2", 2}, Case{"18", 18}, Case{"19", 18}, Case{"40", 18}, Case{"-3", 0}, Case{"", 0}}) {
    ConfigDocument doc(Element("max_extra_session", c.value));
    CycleConfig config;
    config.max_extra_session = 5;
    ReadCycleConfig(doc.configure(), config);
    EXPECT_EQ(config.max_extra_session, c.taken) << c.value;
  }
}

// A seed time limit without an upload limit gives the upload limit the download limit.
TEST(CycleConfigTest, SeedTimeWithoutUploadLimit) {
  struct Case {
    const char* seed_time;
    const char* upload;
    int uploads;
  };
  // A seed time of 3600 with an upload limit of 0 takes the download limit 7; no seed time leaves
  // 0; a nonzero upload limit 5 is used as it is.
  for (const Case& c : {Case{"3600", "0", 7}, Case{"0", "0", 0}, Case{"3600", "5", 5}}) {
    ConfigDocument doc(Element("max_seed_time", c.seed_time) +
                       Element("max_torrents_download", "7") +
                       Element("max_torrents_upload", c.upload));
    CycleConfig config;
    ReadCycleConfig(doc.configure(), config);
    EXPECT_EQ(config.bt.max_uploading_torrents, c.uploads) << c.seed_time << " " << c.upload;
    // The cloud's own value stays for the seeding limit.
    EXPECT_EQ(config.torrents_upload, ParseConfigInt(c.upload)) << c.seed_time << " " << c.upload;
  }
  // The limit taken over goes again with the seed time, even when the next list does not
  // repeat the upload limit.
  ConfigDocument with_seed_time(Element("max_seed_time", "60") +
                                Element("max_torrents_download", "7") +
                                Element("max_torrents_upload", "0"));
  ConfigDocument without(Element("enable_quick_update", "1"));
  CycleConfig config;
  ReadCycleConfig(with_seed_time.configure(), config);
  ASSERT_EQ(config.bt.max_uploading_torrents, 7);
  // The second list has no max_seed_time, so it is 0 again. torrents_upload keeps 0 from the first
  // list, and the engine limit derived from them falls back from 7 to 0.
  ReadCycleConfig(without.configure(), config);
  EXPECT_EQ(config.max_seed_time, 0);
  EXPECT_EQ(config.torrents_upload, 0);
  EXPECT_EQ(config.bt.max_uploading_torrents, 0);
}

TEST(CycleConfigTest, DirectPeersFitTheEngineField) {
  // 600 bytes, more than the field holds; only 511 fit before the terminating NUL.
  const std::string long_list(600, '1');
  // 510 ASCII bytes and a two-byte character that would end past byte 511.
  const std::string split_character = std::string(510, 'a') + "\xC3\xA9" + "tail";
  struct Case {
    std::string value;
    std::string taken;
  };
  for (const Case& c :
       {Case{long_list, std::string(511, '1')}, Case{split_character, std::string(510, 'a')},
        Case{"1.2.3.4:5;6.7.8.9:10", "1.2.3.4:5;6.7.8.9:10"}}) {
    ConfigDocument doc(Element("direct_peers", c.value));
    CycleConfig config;
    // Filling the field with 'x' first proves that ReadCycleConfig writes the terminator itself.
    std::memset(config.bt.direct_peers, 'x', sizeof config.bt.direct_peers);
    ReadCycleConfig(doc.configure(), config);
    ASSERT_EQ(config.bt.direct_peers[sizeof config.bt.direct_peers - 1], '\0');
    EXPECT_EQ(std::string(config.bt.direct_peers), c.taken);
  }
}

TEST(CycleConfigTest, ParseConfigInt) {
  struct Case {
    const char* text;
    int value;
  };
  // Leading white space and one sign are accepted and digits stop at the first non-digit. Text
  // without a leading digit, such as "-" or "- 5", gives 0. Values past the int range saturate at
  // INT_MAX or INT_MIN, and leading zeros do not count toward overflow.
  const std::vector<Case> cases = {
      {"42", 42},
      {"  -7", -7},
      {"\t+5", 5},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"- 5", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"99999999999999999999999999999", INT_MAX},
      {"-99999999999999999999999999999", INT_MIN},
      {"0000000000000000000000000000012", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseConfigInt(c.text), c.value) << "'" << c.text << "'";
}

TEST(CycleConfigTest, UpdateWindowParsing) {
  struct Case {
    const char* text;
    bool valid;
    int start_hour, start_minute, end_hour, end_minute;
  };
  // The form is hour:minute-hour:minute. A text not read whole gives valid false with 0:00-23:59;
  // the numbers are not range-checked, and an overflowing hour saturates like ParseConfigInt.
  const std::vector<Case> cases = {
      {"8:30-23:00", true, 8, 30, 23, 0},
      {"0:0-23:59", true, 0, 0, 23, 59},
      {" 8: 30- 23: 5", true, 8, 30, 23, 5},  // "%d" skips white space before a number
      {"25:99-26:99", true, 25, 99, 26, 99},  // read, not checked
      {"25:99-x", false, 0, 0, 23, 59},
      {"8:30 -23:00", false, 0, 0, 23, 59},  // a literal does not skip white space
      {"8:30-23", false, 0, 0, 23, 59},
      {"", false, 0, 0, 23, 59},
      {"8.30-23.00", false, 0, 0, 23, 59},
      {"99999999999:0-1:0", true, INT_MAX, 0, 1, 0},
  };
  for (const Case& c : cases) {
    const UpdateWindow w = ParseUpdateWindow(c.text);
    EXPECT_EQ(w.valid, c.valid) << c.text;
    EXPECT_EQ(w.start_hour, c.start_hour) << c.text;
    EXPECT_EQ(w.start_minute, c.start_minute) << c.text;
    EXPECT_EQ(w.end_hour, c.end_hour) << c.text;
    EXPECT_EQ(w.end_minute, c.end_minute) << c.text;
  }
}

TEST(CycleConfigTest, UpdateAllowedAtTimeOfDay) {
  const UpdateWindow day = ParseUpdateWindow("8:30-23:00");
  struct Case {
    int hour, minute;
    bool allowed;
  };
  // Both ends count at minute resolution: 8:30 and 23:00 are allowed, while 8:29 and 23:05 are
  // not.
  for (const Case& c :
       {Case{23, 5, false}, Case{23, 0, true}, Case{22, 59, true}, Case{8, 29, false},
        Case{8, 30, true}, Case{12, 0, true}, Case{0, 0, false}, Case{7, 45, false}}) {
    EXPECT_EQ(UpdateAllowedAt(day, c.hour, c.minute), c.allowed) << c.hour << ":" << c.minute;
  }
  // A window that was not read whole allows every time.
  EXPECT_TRUE(UpdateAllowedAt(ParseUpdateWindow("25:99-x"), 23, 5));
  EXPECT_TRUE(UpdateAllowedAt(ParseUpdateWindow("25:99-x"), 3, 0));
}

TEST(CycleConfigTest, TrackerLists) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> trackers;
    bool cut;
  };
  // An entry of exactly 255 bytes, the longest kept without a cut.
  const std::string e255(255, 'e');
  // Pieces are split at ';' and the list ends at the first empty piece: "a;b;;c" gives a and b,
  // and ";a" gives nothing. CR and LF are removed inside entries. An entry over 255 bytes is cut
  // and reported: 254 'g' plus a two-byte character is 256 bytes, and the cut backs off to 254 so
  // the character is not split, while bytes that are not UTF-8 are still cut to 255.
  const std::vector<Case> cases = {
      {"empty piece ends", "a;b;;c", {"a", "b"}, false},
      {"empty text", "", {}, false},
      {"leading empty", ";a", {}, false},
      {"trailing separator", "a;b;", {"a", "b"}, false},
      {"line breaks removed", "http://x/\r\nannounce;\nb\r", {"http://x/announce", "b"}, false},
      {"exactly 255 bytes", e255 + ";b", {e255, "b"}, false},
      {"256 bytes cut", e255 + "f;b", {e255, "b"}, true},
      {"cut before a split character",
       std::string(254, 'g') + "\xC3\xA9",
       {std::string(254, 'g')},
       true},
      // Found by fuzzing: stray continuation bytes once cut the entry down to nothing.
      {"no UTF-8 is cut, not emptied",
       "w" + std::string(255, '\x9C'),
       {"w" + std::string(254, '\x9C')},
       true},
  };
  for (const Case& c : cases) {
    // `cut` starts opposite to the expected value, so the check proves ParseTrackerList sets it
    // either way.
    bool cut = !c.cut;
    EXPECT_EQ(ParseTrackerList(c.text, &cut), c.trackers) << c.name;
    EXPECT_EQ(cut, c.cut) << c.name;
  }

  // Twenty entries of 400 bytes: ten entries of 255 bytes, each the start of its entry.
  std::string many;
  for (int i = 0; i < 20; ++i) {
    many += std::string(1, static_cast<char>('A' + i)) + std::string(399, 'x') + ";";
  }
  bool cut = false;
  // Each entry is cut to 255 bytes and only the first kMaxTrackers entries are kept, so each
  // result is its letter followed by 254 'x'.
  const auto trackers = ParseTrackerList(many, &cut);
  EXPECT_TRUE(cut);
  ASSERT_EQ(trackers.size(), kMaxTrackers);
  for (size_t i = 0; i < trackers.size(); ++i) {
    EXPECT_EQ(trackers[i], std::string(1, static_cast<char>('A' + i)) + std::string(254, 'x'));
  }
  // Eleven short entries: the eleventh is dropped.
  bool dropped = false;
  // Eleven short entries: none is cut, but dropping the eleventh still sets the flag.
  EXPECT_EQ(ParseTrackerList("1;2;3;4;5;6;7;8;9;10;11", &dropped).size(), kMaxTrackers);
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace corvane
