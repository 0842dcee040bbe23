#include "host/log.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/ascii.h"
#include "platform/ini_file.h"
#include "platform/last_error.h"
#include "platform/legacy_codepage.h"
#include "platform/program_folder.h"

namespace corvane {
namespace {

std::mutex g_log_mu;  // serialises retention and file writes
std::atomic<IActivitySink*> g_sink{nullptr};

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Cuts a UTF-8 message to at most kMaxLogMessageUnits UTF-16 units, at a character boundary.
std::string LimitMessage(std::string_view message) {
  size_t units = 0;
  for (size_t i = 0; i < message.size();) {
    unsigned char c = static_cast<unsigned char>(message[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    size_t u = len == 4 ? 2 : 1;
    if (units + u > kMaxLogMessageUnits) return std::string(message.substr(0, i));
    units += u;
    i += len;
  }
  return std::string(message);
}

std::string LocalTime(const char* format, time_t now) {
  tm local{};
  localtime_r(&now, &local);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

void AppendToFile(const std::filesystem::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
  if (fd < 0) return;
  // One write of the whole line so that the two processes' lines never mix.
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  (void)n;
  ::close(fd);
}

void DeleteOldLogs(const std::filesystem::path& folder, int days, time_t now) {
  const time_t limit = now - static_cast<time_t>(days) * 86400;
  std::error_code ec;
  for (const char* pattern : {"Log-*.txt", "Fatal-*.txt"}) {
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (fnmatch(pattern, name.c_str(), 0) != 0) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (st.st_mtime < limit) ::unlink(it->path().c_str());
    }
    ec.clear();
  }
}

void WriteLogLine(std::string message, LastError error) {
  std::lock_guard lock(g_log_mu);
  // The settings are read on every line (the operator may change them at any time), but the
  // file is read once: its [Config] section holds all three.
  const auto config = GetPrivateProfileSection("Config", ProgramFile(ApplicationName() + ".ini"));
  auto value = [&config](const char* key) -> std::string {
    for (const auto& [name, text] : config) {
      if (EqualsIgnoreAsciiCase(name, key)) return text;
    }
    return {};
  };
  auto number = [&value](const char* key, int def) {
    const std::string text = value(key);
    return text.empty() ? def : ParseProfileInt(text);
  };
  const int save_log = number("SaveLog", 1);
  const int save_days = number("SaveLogDays", 30);
  if (save_log == 0 || save_days <= 0) return;

  const time_t now = time(nullptr);
  const std::filesystem::path folder = ProgramFile("Log");
  DeleteOldLogs(folder, save_days, now);

  const bool is_error = IsErrorLine(message);
  std::string line = LocalTime("%H:%M:%S", now) + " " + message;
  if (is_error && error.IsSet()) {
    char code[32];
    snprintf(code, sizeof code, "0x%x", error.code);
    line += std::string(" reason: ") + code + " " + ErrorText(error);
  }
  if (!line.ends_with("\r\n")) line += "\r\n";

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string bytes = Utf8ToCodePage(line, value("LegacyCodePage"));
  const std::string date = LocalTime("%Y-%m-%d", now);
  AppendToFile(folder / ("Log-" + date + ".txt"), bytes);
  if (is_error) AppendToFile(folder / ("Fatal-" + date + ".txt"), bytes);
}

// __DATE__ is "Mmm dd yyyy" in the C locale.
std::string CompileDate(const char* format) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string date = __DATE__;
  const std::string clock = __TIME__;
  int month = 1;
  for (int i = 0; i < 12; ++i) {
    if (date.compare(0, 3, kMonths[i]) == 0) month = i + 1;
  }
  int day = std::atoi(date.substr(4, 2).c_str());
  int year = std::atoi(date.substr(7, 4).c_str());
  char buf[64];
  if (format[0] == 'd') {
    snprintf(buf, sizeof buf, "%04d%02d%02d", year, month, day);
  } else {
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %s", year, month, day, clock.c_str());
  }
  return buf;
}

}  // namespace

bool IsErrorLine(std::string_view message) {
  return StartsWithIgnoreAsciiCase(message, "*** ERROR ***");
}

void WriteLogText(int /*level*/, std::string_view message) {
  LastError error = GetLastErrorValue();
  WriteLogLine(LimitMessage(message), error);
  SetLastErrorValue(error);  // logging never changes what the caller sees
}

void WriteLog(int level, const char* format, ...) {
  LastError error = GetLastErrorValue();
  va_list args;
  va_start(args, format);
  std::string message = FormatV(format, args);
  va_end(args);
  SetLastErrorValue(error);
  WriteLogText(level, message);
}

void LogActivityText(std::string_view message) {
  std::string limited = LimitMessage(message);
  WriteLogText(0, limited);
  if (IActivitySink* sink = g_sink.load()) {
    sink->OnActivityLine(LocalTime("%H:%M:%S", time(nullptr)) + " " + limited + "\r\n");
  }
}

void LogActivity(const char* format, ...) {
  LastError error = GetLastErrorValue();
  va_list args;
  va_start(args, format);
  std::string message = FormatV(format, args);
  va_end(args);
  SetLastErrorValue(error);
  LogActivityText(message);
}

void SetActivitySink(IActivitySink* sink) { g_sink.store(sink); }

std::string BuildDate() { return CompileDate("d"); }
std::string BuildDateTime() { return CompileDate("t"); }
std::string BuildStamp() { return BuildDate(); }
std::string BuildText() { return ApplicationName() + " build " + BuildDate(); }

}  // namespace corvane
