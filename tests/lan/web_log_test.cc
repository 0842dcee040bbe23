#include "lan/web_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::tm Local(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(WebLogTest, FilterByUrlSubstring) {
  struct Case {
    const char* url;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"/a.png", false},
      {"/x.gif?v=1", false},
      {"/p.jpg", false},
      {"/p.jpeg", false},
      {"/b.bmp", false},
      {"/s.css", false},
      {"/f.swf", false},
      {"/app.js", false},
      {"/app.jsp", true},
      {"/app.json", false},
      {"/index.html", true},
      {"/A.PNG", true},
      {"secure.example:443", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ShouldLogUrl(c.url), c.logged) << c.url;
}

TEST(WebLogTest, ZoneFields) {
  struct Case {
    long seconds_west;
    const char* text;
  };
  const std::vector<Case> cases = {
      {-19800, "+0530"}, {-28800, "+0800"}, {18000, "-0500"}, {0, "+0000"},
      {12600, "-0330"},  {-20700, "+0545"}, {1800, "-0030"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatZone(c.seconds_west), c.text) << c.seconds_west;
}

TEST(WebLogTest, LineFormat) {
  auto line = FormatWebLogLine(Local(2026, 12, 3, 9, 5, 7), -19800, "10.0.0.5", "example.com", 80,
                               "GET /app.jsp?a=b HTTP/1.1\r\n");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "[03/Dec/2026:09:05:07 +0530];10.0.0.5;example.com;80;GET;HTTP/1.1;/app.jsp?a=b;\r\n");

  auto connect = FormatWebLogLine(Local(2026, 1, 31, 23, 59, 59), 18000, "10.0.0.6", "h", 443,
                                  "CONNECT h:443 HTTP/1.1");
  ASSERT_TRUE(connect);
  EXPECT_EQ(*connect, "[31/Jan/2026:23:59:59 -0500];10.0.0.6;h;443;CONNECT;HTTP/1.1;h:443;\r\n");

  EXPECT_FALSE(
      FormatWebLogLine(Local(2026, 1, 1, 0, 0, 0), 0, "a", "h", 80, "GET /x.png HTTP/1.1"));
  EXPECT_FALSE(FormatWebLogLine(Local(2026, 1, 1, 0, 0, 0), 0, "a", "h", 80, "GET /x"));
  EXPECT_EQ(WebLogFileName(Local(2026, 3, 4, 0, 0, 0)), "iplog-20260304.csv");

  // A ';' (or a line end) inside a field would shift every later column.
  auto semicolons = FormatWebLogLine(Local(2026, 1, 1, 0, 0, 0), 0, "10.0.0.7", "a;b\r\nc", 80,
                                     "GET /?q=a;b&r=%3B HTTP/1.1");
  ASSERT_TRUE(semicolons);
  EXPECT_EQ(
      *semicolons,
      "[01/Jan/2026:00:00:00 +0000];10.0.0.7;a%3Bb%0D%0Ac;80;GET;HTTP/1.1;/?q=a%3Bb&r=%3B;\r\n");
}

TEST(WebLogTest, DailyFileGetsHeaderOnceAndStandardTimeZone) {
  // Standard time +05:30 all year; a zone with daylight saving still writes its standard offset.
  for (const char* tz : {"IST-5:30", "XST-5:30XDT-6:30,M3.5.0,M10.5.0"}) {
    ScopedTimeZone zone(tz);
    TempDir dir;
    CWebLog log(dir / "Log");
    const std::time_t when = 1784000000;  // mid-July 2026, inside the daylight-saving span
    EXPECT_EQ(log.WriteWebLogAt(when, "10.0.0.5", "h", 80, "GET /app.jsp HTTP/1.1"), 1);
    EXPECT_EQ(log.WriteWebLogAt(when + 1, "10.0.0.5", "h", 80, "GET /a.png HTTP/1.1"), 0);
    EXPECT_EQ(log.WriteWebLogAt(when + 2, "10.0.0.6", "h", 8080, "POST /form HTTP/1.0"), 1);

    std::tm local{};
    localtime_r(&when, &local);
    const std::string text = ReadFile(dir / "Log" / WebLogFileName(local));
    const std::string prefix = std::string(kWebLogHeader) + "[";
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    EXPECT_EQ(text.find(kWebLogHeader, 1), std::string::npos) << "header written twice";
    EXPECT_NE(text.find(" +0530];10.0.0.5;h;80;GET;HTTP/1.1;/app.jsp;\r\n"), std::string::npos)
        << tz << "\n"
        << text;
    EXPECT_NE(text.find(" +0530];10.0.0.6;h;8080;POST;HTTP/1.0;/form;\r\n"), std::string::npos);
    EXPECT_EQ(text.find("a.png"), std::string::npos);
  }
}

TEST(WebLogTest, UnwritableFolderLosesTheLineOnly) {
  TempDir dir;
  WriteFile(dir / "Log", "a file where the folder should be");
  CWebLog log(dir / "Log");
  EXPECT_EQ(log.WriteWebLog("10.0.0.5", "h", 80, "GET /x HTTP/1.1"), 0);
}

TEST(WebLogTest, RetentionDeletesOnlyOldWebLogs) {
  TempDir dir;
  const std::time_t now = 1784000000;
  auto make = [&](const std::string& name, int age_days) {
    WriteFile(dir / name, "x");
    utimbuf times{now - age_days * 86400 - 60, now - age_days * 86400 - 60};
    ASSERT_EQ(utime((dir / name).c_str(), &times), 0);
  };
  make("iplog-20260101.csv", 40);
  make("iplog-20260601.csv", 29);
  make("iplog-today.csv", 0);
  make("Log-2026-01-01.txt", 40);  // not a web log
  EXPECT_EQ(DeleteOldWebLogs(dir.path(), 0, now), 0);
  EXPECT_EQ(DeleteOldWebLogs(dir.path(), 30, now), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "iplog-20260101.csv"));
  EXPECT_TRUE(std::filesystem::exists(dir / "iplog-20260601.csv"));
  EXPECT_TRUE(std::filesystem::exists(dir / "iplog-today.csv"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Log-2026-01-01.txt"));
  EXPECT_EQ(DeleteOldWebLogs(dir / "missing", 30, now), 0);
}

}  // namespace
}  // namespace corvane
