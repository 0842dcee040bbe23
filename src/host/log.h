// The program's log: dated text files in "Log" beside the executable.
//
//   Log/Log-YYYY-MM-DD.txt     every line
//   Log/Fatal-YYYY-MM-DD.txt   lines starting with "*** ERROR ***" (any case)
//
// Line: "HH:MM:SS <message>" ending in CR LF; an error line written while the thread has a
// last error gets " reason: 0x<code> <text>". [Config] SaveLog and SaveLogDays of the
// program's own INI file switch logging off (0) and set how many days of files are kept.
//
// All threads log, so the write path holds no lock across disk work: a line is formatted by
// its thread and appended with one write(2) to the day's file, which stays open (O_APPEND, so
// service and manager append to the same file without mixing their lines). At most once a
// second one writer looks around: it re-reads the settings when the INI file changed, switches
// to the new day's file when the date changed, and reopens a file that was removed or
// replaced. Files older than SaveLogDays are deleted when the day or the setting changes.
//
// Activity lines (LogActivity) are written the same way and also handed to the activity sink,
// which the control channel implements to reach the connected manager windows.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace corvane {

// Format checking of the printf-style entry points.
#define CORVANE_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

void WriteLog(int level, const char* format, ...) CORVANE_PRINTF(2, 3);
void LogActivity(const char* format, ...) CORVANE_PRINTF(1, 2);

// The same for a message that is already formatted.
void WriteLogText(int level, std::string_view message);
void LogActivityText(std::string_view message);

// Receives every activity line as "HH:MM:SS <message>\r\n". Called on the logging thread,
// by many threads at once; it must not block.
class IActivitySink {
 public:
  virtual ~IActivitySink() = default;
  virtual void OnActivityLine(const std::string& line) = 0;
};

// Installs the sink (nullptr removes it). Returns once every call under way into the sink it
// replaces has returned, so that sink may be destroyed then (a call the current thread itself
// is making, when it replaces the sink from inside OnActivityLine, is not waited for).
void SetActivitySink(IActivitySink* sink);

// The build date "yyyymmdd", the build date and time "yyyy-mm-dd hh:mm:ss" (both fixed when
// the build was configured), and the build text "<application name> build <yyyymmdd>".
std::string BuildDate();
std::string BuildDateTime();
std::string BuildText();

// The build stamp the cloud is told ("build" query value): the build date, "yyyymmdd".
std::string BuildStamp();

// True when `message` starts with "*** ERROR ***" without regard to case.
bool IsErrorLine(std::string_view message);

// Tests drive the logger's clock (seconds as time() counts them); nullptr restores time().
void SetLogClockForTesting(time_t (*clock)());

// Messages are limited to this many UTF-16 units, as the fixed buffers of old were.
inline constexpr size_t kMaxLogMessageUnits = 8192;

}  // namespace corvane
