/*
 * Drives the logger through a fake clock and a temporary program folder, checking the daily
 * Log-<date>.txt and Fatal-<date>.txt files under Log. The clock moves only when a test calls
 * NextSecond or sets g_now, so each test moves it after changing a setting or a file, for the
 * logger to notice. Tests cover error-line detection with the pending last error, message limits,
 * retention by file age, and lines from many threads. They also cover output in a legacy code
 * page, day changes, and the rules for adding and removing the activity sink.
 */
#include "host/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/ini_file.h"
#include "platform/last_error.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The logger's clock in these tests: it stands still unless a test moves it, so that a test
// decides when the logger's once-a-second look around (settings, date, removed files) happens.
std::atomic<time_t> g_now{0};
time_t FakeNow() { return g_now.load(); }
// A new second lets the logger's next write reread its settings and look at its files again.
void NextSecond() { g_now += 1; }

// Formats the local date as YYYY-MM-DD, the form used in log file names; 16 bytes hold the 10
// characters and the terminator.
std::string DateAt(time_t now) {
  tm local{};
  localtime_r(&now, &local);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

std::string Today() { return DateAt(g_now.load()); }

// Noon with tm_isdst -1 lets mktime choose daylight time itself, so the stamp lands on the named
// local day whatever the zone's offset.
void SetMtime(const std::filesystem::path& file, int year, int month, int day) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  utimbuf times{mktime(&t), mktime(&t)};
  ASSERT_EQ(utime(file.c_str(), &times), 0);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting at the real time keeps file ages measured with time(nullptr) in step with the
    // logger's clock.
    g_now = time(nullptr);
    SetLogClockForTesting(FakeNow);
    SetProgramFolderForTesting(dir_.path());
  }
  void TearDown() override {
    // Clears the sink and restores the real clock so later tests see neither.
    SetActivitySink(nullptr);
    SetLogClockForTesting(nullptr);
  }
  std::filesystem::path DailyLog() const { return dir_ / "Log" / ("Log-" + Today() + ".txt"); }
  std::filesystem::path FatalLog() const { return dir_ / "Log" / ("Fatal-" + Today() + ".txt"); }
  void SetOwn(const std::string& key, const std::string& value) {
    ASSERT_TRUE(WritePrivateProfileString("Config", key, value, dir_ / "CorvaneServer.ini"));
  }
  // The lines of a file with their time stamps replaced by "T".
  static std::string Untimed(const std::string& text) {
    // Only an HH:MM:SS stamp and space at the start of the text or after a newline are replaced,
    // so similar text inside a message is left alone.
    return std::regex_replace(text, std::regex("(^|\n)[0-2][0-9]:[0-5][0-9]:[0-6][0-9] "), "$1T ");
  }
  TempDir dir_;
};

TEST_F(LogTest, LinesAndErrorLines) {
  // A line is an error line only when it opens with three stars, a space, "error" in any case, a
  // space and three more stars. Such a line also goes to the fatal file and, when a last error is
  // pending, gains " reason: 0x<hex code> <text>"; EACCES is 13, shown as 0xd. An LF-ended message
  // still gets CRLF, a CRLF-ended one gets none.
  struct Case {
    std::string message;
    LastError error;
    std::string daily;  // what the call appends to the daily file
    bool fatal;
  } cases[] = {
      {"plain", {}, "T plain\r\n", false},
      {"ends in crlf\r\n", {}, "T ends in crlf\r\n", false},
      {"ends in lf\n", {}, "T ends in lf\n\r\n", false},
      {"*** Error *** x",
       {ErrorSpace::kSystem, EACCES},
       "T *** Error *** x reason: 0xd Permission denied\r\n",
       true},
      {"*** ERROR *** no pending error", {}, "T *** ERROR *** no pending error\r\n", true},
      {"*** error *** net",
       {ErrorSpace::kApplication, kErrorNetworkAccessDenied},
       "T *** error *** net reason: 0x41 Network access is denied.\r\n",
       true},
      {"not an error line", {ErrorSpace::kSystem, EACCES}, "T not an error line\r\n", false},
      {"*** ERROR**", {ErrorSpace::kSystem, EACCES}, "T *** ERROR**\r\n", false},
  };
  std::string daily, fatal;
  for (const auto& c : cases) {
    SetLastErrorValue(c.error);
    // Passing the message through %s keeps any % inside it from being read as a conversion.
    WriteLog(1, "%s", c.message.c_str());
    EXPECT_EQ(GetLastErrorValue(), c.error) << "logging keeps the caller's last error";
    daily += c.daily;
    if (c.fatal) fatal += c.daily;
    EXPECT_EQ(Untimed(ReadFile(DailyLog())), daily) << c.message;
    EXPECT_EQ(Untimed(ReadFile(FatalLog())), fatal) << c.message;
  }
  // Leaves no pending error behind for later tests.
  ClearLastError();
}

TEST_F(LogTest, FormatsPrintfStyleAndLimitsTheMessage) {
  WriteLog(0, "%d games, %s, %5.2f", 3, "ok", 1.5);
  // %5.2f pads 1.5 to width five, hence two spaces after the comma.
  EXPECT_EQ(Untimed(ReadFile(DailyLog())), "T 3 games, ok,  1.50\r\n");
  std::filesystem::remove(DailyLog());
  // The logger notices a removed file only on a new second, so the clock moves before the next
  // write.
  NextSecond();
  std::string huge(kMaxLogMessageUnits + 100, 'x');
  WriteLogText(0, huge);
  // 9 bytes for the "HH:MM:SS " stamp, the message cut to kMaxLogMessageUnits, and 2 for CRLF.
  EXPECT_EQ(ReadFile(DailyLog()).size(), 9 + kMaxLogMessageUnits + 2);
  std::filesystem::remove(DailyLog());
  NextSecond();
  // The limit counts UTF-16 units and never splits a character.
  std::string wide;
  // Each 4-byte UTF-8 character is two UTF-16 units, so kMaxLogMessageUnits / 2 + 1 of them
  // overrun the limit. The cut keeps kMaxLogMessageUnits / 2 whole characters, 4 bytes each in the
  // file.
  for (size_t i = 0; i < kMaxLogMessageUnits / 2 + 1; ++i) wide += "\xF0\x9F\x98\x80";
  WriteLogText(0, wide);
  EXPECT_EQ(ReadFile(DailyLog()).size(), 9 + (kMaxLogMessageUnits / 2) * 4 + 2);
}

TEST_F(LogTest, RetentionDeletesOldLogFiles) {
  std::filesystem::create_directories(dir_ / "Log");
  // Only old files named Log-*.txt or Fatal-*.txt go; the recent log, a file with another prefix
  // and a .log file stay.
  const std::pair<std::string, bool> files[] = {
      {"Log-2000-01-01.txt", false}, {"Fatal-2000-01-01.txt", false}, {"Log-recent.txt", true},
      {"notes-2000.txt", true},      {"Log-2000-01-02.log", true},
  };
  for (const auto& [name, stays] : files) {
    WriteFile(dir_ / "Log" / name, "old\r\n");
    if (name != "Log-recent.txt") SetMtime(dir_ / "Log" / name, 2000, 1, 1);
  }
  // The first write of the run applies retention with the default limit, which lets a 10-day-old
  // file stay below.
  WriteLog(0, "trigger");
  for (const auto& [name, stays] : files) {
    EXPECT_EQ(std::filesystem::exists(dir_ / "Log" / name), stays) << name;
  }
  // The limit follows SaveLogDays: a file 10 days old goes with 5, stays with 30.
  WriteFile(dir_ / "Log" / "Log-ten-days.txt", "x");
  // Ten days is 10 * 86400 seconds before the real time, where the fake clock also starts.
  utimbuf ten{time(nullptr) - 10 * 86400, time(nullptr) - 10 * 86400};
  ASSERT_EQ(utime((dir_ / "Log" / "Log-ten-days.txt").c_str(), &ten), 0);
  WriteLog(0, "30 days");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Log" / "Log-ten-days.txt"));
  // Retention otherwise runs only on a new day; a changed SaveLogDays, read on the next second,
  // applies it again at once.
  SetOwn("SaveLogDays", "5");
  NextSecond();
  WriteLog(0, "5 days");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Log" / "Log-ten-days.txt"));
}

TEST_F(LogTest, SwitchedOffWritesAndDeletesNothing) {
  std::filesystem::create_directories(dir_ / "Log");
  WriteFile(dir_ / "Log" / "Log-2000-01-01.txt", "old");
  SetMtime(dir_ / "Log" / "Log-2000-01-01.txt", 2000, 1, 1);
  // SaveLogDays of zero or below, like SaveLog 0, switches logging off entirely: no file is
  // written even for an error line, and retention deletes nothing.
  const std::pair<const char*, const char*> settings[] = {
      {"SaveLogDays", "0"}, {"SaveLogDays", "-3"}, {"SaveLog", "0"}};
  for (const auto& [key, value] : settings) {
    // An empty settings file each round keeps one setting from carrying into the next.
    std::filesystem::remove(dir_ / "CorvaneServer.ini");
    SetOwn(key, value);
    NextSecond();
    WriteLog(0, "*** ERROR *** nothing");
    EXPECT_FALSE(std::filesystem::exists(DailyLog())) << key << "=" << value;
    EXPECT_FALSE(std::filesystem::exists(FatalLog())) << key << "=" << value;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "Log" / "Log-2000-01-01.txt")) << key;
  }
}

TEST_F(LogTest, UnwritableLogFolderDoesNotFail) {
  // A plain file named Log takes the folder's place; writes and activity lines must be dropped
  // without touching it.
  WriteFile(dir_ / "Log", "a file where the folder should be");
  WriteLog(0, "lost");
  LogActivity("*** ERROR *** lost too");
  EXPECT_EQ(ReadFile(dir_ / "Log"), "a file where the folder should be");
  // A program folder whose parents do not exist yet gets them created along with its Log folder.
  SetProgramFolderForTesting(dir_ / "missing" / "deeper");
  WriteLog(0, "creates its folder");
  EXPECT_TRUE(
      std::filesystem::exists(dir_ / "missing" / "deeper" / "Log" / ("Log-" + Today() + ".txt")));
}

TEST_F(LogTest, ActivityLinesReachTheSinkAndTheFile) {
  struct Sink : IActivitySink {
    std::vector<std::string> lines;
    void OnActivityLine(const std::string& line) override { lines.push_back(line); }
  } sink;
  SetActivitySink(&sink);
  LogActivity("Begin update %d", 7);
  SetOwn("SaveLog", "0");
  NextSecond();
  LogActivity("window only");
  SetActivitySink(nullptr);
  // SaveLog is still 0 and no sink is set, so this line reaches neither outlet; the file keeps
  // only the first line.
  LogActivity("file only");
  ASSERT_EQ(sink.lines.size(), 2u);
  // The sink receives the same stamped, CRLF-ended line the file gets.
  EXPECT_EQ(Untimed(sink.lines[0]), "T Begin update 7\r\n");
  EXPECT_EQ(Untimed(sink.lines[1]), "T window only\r\n");
  EXPECT_EQ(Untimed(ReadFile(DailyLog())), "T Begin update 7\r\n");
}

TEST_F(LogTest, LinesOfManyThreadsStayWhole) {
  constexpr int kThreads = 4, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) WriteLog(0, "thread %d line %d %s", t, i, "payload");
    });
  }
  for (auto& th : threads) th.join();
  std::string text = Untimed(ReadFile(DailyLog()));
  // Counting whole-line matches and then removing them all to leave an empty string shows that no
  // line was split or mixed with another.
  std::regex line("T thread [0-9] line [0-9]+ payload\r\n");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()),
      kThreads * kLines);
  EXPECT_EQ(std::regex_replace(text, line, ""), "");
}

TEST_F(LogTest, WritesInTheLegacyCodePage) {
  SetOwn("LegacyCodePage", "CP1251");
  WriteLog(0, "\xD0\x9F\xD1\x83\xD1\x81\xD0\xBA");  // "Пуск"
  // The first write of the run reads the settings, so no clock move is needed before the UTF-8
  // text is written in the chosen code page.
  EXPECT_EQ(Untimed(ReadFile(DailyLog())), "T \xCF\xF3\xF1\xEA\r\n");
}

TEST_F(LogTest, NewDaySwitchesFilesAndDeletesOldOnes) {
  std::filesystem::create_directories(dir_ / "Log");
  const time_t day_one = g_now.load();
  const std::string first_date = Today();
  // 30 days kept: a file written 30 days less an hour ago stays today and goes tomorrow.
  WriteFile(dir_ / "Log" / "Log-aging.txt", "x");
  // 30 * 86400 - 3600 seconds before day one: under 30 days old today, over 30 tomorrow.
  utimbuf aging{day_one - 30 * 86400 + 3600, day_one - 30 * 86400 + 3600};
  ASSERT_EQ(utime((dir_ / "Log" / "Log-aging.txt").c_str(), &aging), 0);
  WriteLog(0, "*** ERROR *** day one");
  // Retention belongs to the new day, not to every line.
  WriteFile(dir_ / "Log" / "Fatal-2000-01-01.txt", "x");
  SetMtime(dir_ / "Log" / "Fatal-2000-01-01.txt", 2000, 1, 1);
  NextSecond();
  WriteLog(0, "day one, later");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Log" / "Log-aging.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Log" / "Fatal-2000-01-01.txt"));

  // A full day later by the fake clock; the assert makes sure the date actually changed.
  g_now = day_one + 86400;
  ASSERT_NE(Today(), first_date);
  // The first write of the new day leaves the old date's files as they were, starts new ones, and
  // runs retention, removing both the aging file and the year-2000 fatal file.
  WriteLog(0, "*** ERROR *** day two");
  EXPECT_EQ(Untimed(ReadFile(dir_ / "Log" / ("Log-" + first_date + ".txt"))),
            "T *** ERROR *** day one\r\nT day one, later\r\n");
  EXPECT_EQ(Untimed(ReadFile(dir_ / "Log" / ("Fatal-" + first_date + ".txt"))),
            "T *** ERROR *** day one\r\n");
  EXPECT_EQ(Untimed(ReadFile(DailyLog())), "T *** ERROR *** day two\r\n");
  EXPECT_EQ(Untimed(ReadFile(FatalLog())), "T *** ERROR *** day two\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Log" / "Log-aging.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Log" / "Fatal-2000-01-01.txt"));
}

TEST_F(LogTest, ChangedSettingsTakeEffect) {
  // Each step changes one setting, moves the clock so the logger rereads it, then writes. The
  // expectation is the whole file, so a line that should have been dropped shows up as a
  // difference.
  struct Step {
    const char* key;
    const char* value;
    const char* message;
    std::string daily;  // the whole daily file after the step
  } steps[] = {
      {"SaveLog", "0", "off", "T on\r\n"},
      {"SaveLog", "1", "on again", "T on\r\nT on again\r\n"},
      {"LegacyCodePage", "CP1251", "\xD0\x9F", "T on\r\nT on again\r\nT \xCF\r\n"},
      {"SaveLogDays", "0", "off by days", "T on\r\nT on again\r\nT \xCF\r\n"},
  };
  WriteLog(0, "on");
  for (const auto& step : steps) {
    SetOwn(step.key, step.value);
    NextSecond();
    WriteLog(0, "%s", step.message);
    EXPECT_EQ(Untimed(ReadFile(DailyLog())), step.daily) << step.key << "=" << step.value;
  }
}

TEST_F(LogTest, RemovedOrReplacedFilesAreRecreated) {
  const std::pair<std::string, bool> cases[] = {
      {"removed", false},
      {"replaced", true},
  };
  for (const auto& [what, replace] : cases) {
    WriteLog(0, "*** ERROR *** before");
    for (const auto& file : {DailyLog(), FatalLog()}) {
      if (replace) {
        WriteFile(dir_ / "other.txt", "other\r\n");
        // Renaming another file into place puts a different file at the path; on the new second
        // the logger appends after its content.
        std::filesystem::rename(dir_ / "other.txt", file);
      } else {
        std::filesystem::remove(file);
      }
    }
    NextSecond();
    WriteLog(0, "*** ERROR *** after");
    const std::string expected =
        std::string(replace ? "other\r\n" : "") + "T *** ERROR *** after\r\n";
    EXPECT_EQ(Untimed(ReadFile(DailyLog())), expected) << what;
    EXPECT_EQ(Untimed(ReadFile(FatalLog())), expected) << what;
    // Clearing the folder and moving the clock start the next case fresh.
    std::filesystem::remove_all(dir_ / "Log");
    NextSecond();
  }
}

// A sink that holds the call for the line "hold" until released, and takes every other line at
// once.
class HoldingSink : public IActivitySink {
 public:
  // Records every line, but for a line ending in " hold" it blocks the logging thread until
  // Release, setting holding_ while blocked and left_ once it is about to return.
  void OnActivityLine(const std::string& line) override {
    std::unique_lock lock(mu_);
    lines_.push_back(line);
    if (line.find(" hold\r\n") == std::string::npos) return;
    holding_ = true;
    cv_.notify_all();
    // The wait releases mu_, so Holding, Release, Left and LineCount can run on other threads
    // meanwhile.
    cv_.wait(lock, [&] { return released_; });
    holding_ = false;
    left_ = true;
  }
  bool Holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool Left() {
    std::lock_guard lock(mu_);
    return left_;
  }
  size_t LineCount() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool holding_ = false;            // guarded by mu_
  bool released_ = false;           // guarded by mu_
  bool left_ = false;               // guarded by mu_
};

TEST_F(LogTest, RemovingTheSinkWaitsForCallsUnderWay) {
  auto sink = std::make_unique<HoldingSink>();
  SetActivitySink(sink.get());
  std::thread logging([] { LogActivity("hold"); });
  ASSERT_TRUE(testing::WaitFor([&] { return sink->Holding(); }));

  std::atomic<bool> removed{false};
  bool left_before_removed = false;
  // Removal runs on its own thread because it is expected to block until the held call returns;
  // left_before_removed records whether that call had already left.
  std::thread owner([&] {
    SetActivitySink(nullptr);
    left_before_removed = sink->Left();
    removed = true;
  });
  // Once the sink is out, new lines no longer reach it ...
  ASSERT_TRUE(testing::WaitFor([&] {
    // Probes keep logging until one no longer reaches the sink, showing that the sink is unset
    // while the remover still waits.
    const size_t before = sink->LineCount();
    LogActivity("probe");
    return sink->LineCount() == before;
  }));
  // ... but the call under way keeps the remover waiting. The window gives an early return the
  // time to show.
  EXPECT_FALSE(testing::WaitFor([&] { return removed.load(); }, std::chrono::milliseconds(200)));
  sink->Release();
  owner.join();
  logging.join();
  EXPECT_TRUE(left_before_removed);
  sink.reset();  // safe now: no call can be under way
}

TEST_F(LogTest, SinkMayRemoveItselfFromInsideItsCall) {
  struct SelfRemovingSink : IActivitySink {
    int calls = 0;
    void OnActivityLine(const std::string&) override {
      ++calls;
      // Removing the sink from inside its own call must not wait for that same call; the second
      // line then finds no sink.
      SetActivitySink(nullptr);
    }
  } sink;
  SetActivitySink(&sink);
  LogActivity("first");
  LogActivity("second");
  EXPECT_EQ(sink.calls, 1);
}

TEST(BuildTextTest, FormsOfTheCompileDate) {
  // BuildDate is YYYYMMDD and BuildDateTime is "YYYY-MM-DD HH:MM:SS"; the parts at offsets 0, 5
  // and 8 of the latter must spell the former.
  EXPECT_TRUE(std::regex_match(BuildDate(), std::regex("20[0-9]{2}(0[1-9]|1[0-2])[0-3][0-9]")))
      << BuildDate();
  EXPECT_EQ(BuildStamp(), BuildDate());
  EXPECT_TRUE(std::regex_match(
      BuildDateTime(),
      std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
      << BuildDateTime();
  EXPECT_EQ(
      BuildDateTime().substr(0, 4) + BuildDateTime().substr(5, 2) + BuildDateTime().substr(8, 2),
      BuildDate());
  TempDir dir;
  // BuildText joins the program name given with the folder, " build " and BuildDate.
  SetProgramFolderForTesting(dir.path(), "CorvaneServer");
  EXPECT_EQ(BuildText(), "CorvaneServer build " + BuildDate());
}

}  // namespace
}  // namespace corvane
