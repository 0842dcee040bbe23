// The proxy's web access log: one CSV file per local day beside the executable.
//
//   Log/iplog-YYYYMMDD.csv
//   TIME;LOCAL_IP;HOST;PORT;METHOD;PROTOCOL;URL;\r\n                     (written on creation)
//   [13/Dec/2026:09:05:07 +0530];10.0.0.5;example.com;80;GET;HTTP/1.1;/app.jsp;\r\n
//
// The zone is the local zone's standard-time offset (daylight saving is not applied), as the
// files have always carried it. The request line's bytes are written as they arrived, except
// ';', CR and LF inside a field, written %3B, %0D and %0A so that the columns stay in place.
#pragma once

#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr char kWebLogHeader[] = "TIME;LOCAL_IP;HOST;PORT;METHOD;PROTOCOL;URL;\r\n";

// False for URLs of pictures, style sheets, Flash and scripts (".js" but not ".jsp"); the
// test is a case-sensitive substring test on the URL.
bool ShouldLogUrl(std::string_view url);

// "+0530" for a zone 5 h 30 min east of UTC, "-0500" for 5 h west. `seconds_west` is the
// standard-time offset as the C library's `timezone` holds it.
std::string FormatZone(long seconds_west);

// The line for one request, or nothing when the request line has fewer than two blanks or its
// URL is filtered out. `local` is the local time of the request.
std::optional<std::string> FormatWebLogLine(const std::tm& local, long seconds_west,
                                            std::string_view client_ip, std::string_view host,
                                            int port, std::string_view request_line);

// "iplog-YYYYMMDD.csv" for that local day.
std::string WebLogFileName(const std::tm& local);

// Deletes every iplog-*.csv in `log_folder` last written more than `days` days before `now`.
// `days` below 1 deletes nothing (a missing or zero value never wipes the current file).
// Returns the number of files deleted.
int DeleteOldWebLogs(const std::filesystem::path& log_folder, int days, std::time_t now);

// Appends lines to the daily files; one instance per proxy, safe to share between its
// connection threads.
class CWebLog {
 public:
  explicit CWebLog(std::filesystem::path log_folder) : log_folder_(std::move(log_folder)) {}

  // Filters and appends one line for the request at the current local time. Returns 1 when a
  // line was written, 0 when it was filtered out or the file could not be written.
  int WriteWebLog(std::string_view client_ip, std::string_view host, int port,
                  std::string_view request_line);
  // The same at a given time (for tests and replays).
  int WriteWebLogAt(std::time_t when, std::string_view client_ip, std::string_view host, int port,
                    std::string_view request_line);

  const std::filesystem::path& folder() const { return log_folder_; }

 private:
  const std::filesystem::path log_folder_;
  std::mutex mu_;  // serialises the open-append-close of the files
};

}  // namespace corvane
