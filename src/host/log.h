// The program's log: dated text files in "Log" beside the executable.
//
//   Log/Log-YYYY-MM-DD.txt     every line
//   Log/Fatal-YYYY-MM-DD.txt   lines starting with "*** ERROR ***" (any case)
//
// Line: "HH:MM:SS <message>" ending in CR LF; an error line written while the thread has a
// last error gets " reason: 0x<code> <text>". Every call reads [Config] SaveLog and SaveLogDays
// from the program's own INI file (0 switches logging off) and deletes log files older than
// SaveLogDays. Service and manager append to the same files line by line.
//
// Activity lines (LogActivity) are written the same way and also handed to the activity sink,
// which the control channel implements to reach the connected manager windows.
#pragma once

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

// Receives every activity line as "HH:MM:SS <message>\r\n". Called on the logging thread;
// it must not block.
class IActivitySink {
 public:
  virtual ~IActivitySink() = default;
  virtual void OnActivityLine(const std::string& line) = 0;
};

// Installs the sink (nullptr removes it). The sink must outlive its installation.
void SetActivitySink(IActivitySink* sink);

// The build date "yyyymmdd", the compile date and time "yyyy-mm-dd hh:mm:ss", and the build
// text "<application name> build <yyyymmdd>".
std::string BuildDate();
std::string BuildDateTime();
std::string BuildText();

// The build stamp the cloud is told ("build" query value): the build date, "yyyymmdd".
std::string BuildStamp();

// True when `message` starts with "*** ERROR ***" without regard to case.
bool IsErrorLine(std::string_view message);

// Messages are limited to this many UTF-16 units, as the fixed buffers of old were.
inline constexpr size_t kMaxLogMessageUnits = 8192;

}  // namespace corvane
