#include "host/log.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "build_info.h"
#include "platform/ascii.h"
#include "platform/ini_file.h"
#include "platform/last_error.h"
#include "platform/legacy_codepage.h"
#include "platform/log_files.h"
#include "platform/program_folder.h"
#include "platform/text_format.h"
#include "platform/utf16.h"

namespace corvane {
namespace {

constexpr char kLogFolder[] = "Log";
constexpr char kDailyPrefix[] = "Log-";
constexpr char kFatalPrefix[] = "Fatal-";
constexpr char kFileSuffix[] = ".txt";

std::atomic<time_t (*)()> g_clock{nullptr};

time_t Now() {
  time_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : time(nullptr);
}

// `message` cut to at most kMaxLogMessageUnits UTF-16 units, at a character boundary.
std::string_view LimitMessage(std::string_view message) {
  return CutUtf8ToUtf16Units(message, kMaxLogMessageUnits);
}

// The local time of day and date of one second, kept per thread: localtime_r takes a lock of
// the C library, so it runs once a second per thread rather than once a line.
struct LineClock {
  time_t second = -1;
  std::string time;  // "HH:MM:SS"
  std::string date;  // "YYYY-MM-DD"
};

const LineClock& ClockAt(time_t now) {
  thread_local LineClock clock;
  if (clock.second != now) {
    tm local{};
    localtime_r(&now, &local);
    char buf[32];
    clock.time.assign(buf, strftime(buf, sizeof buf, "%H:%M:%S", &local));
    clock.date.assign(buf, strftime(buf, sizeof buf, "%Y-%m-%d", &local));
    clock.second = now;
  }
  return clock;
}

// [Config] of the program's own INI file, as far as the log follows it.
struct LogSettings {
  int save_log = 1;
  int save_days = 30;
  std::string code_page;

  bool Enabled() const { return save_log != 0 && save_days > 0; }
};

LogSettings ReadLogSettings(const std::filesystem::path& ini) {
  const auto config = GetPrivateProfileSection("Config", ini);
  auto value = [&config](const char* key) -> const std::string* {
    for (const auto& [name, text] : config) {
      if (EqualsIgnoreAsciiCase(name, key)) return &text;
    }
    return nullptr;
  };
  auto number = [&value](const char* key, int def) {
    const std::string* text = value(key);
    return !text || text->empty() ? def : ParseProfileInt(*text);
  };
  LogSettings settings;
  settings.save_log = number("SaveLog", 1);
  settings.save_days = number("SaveLogDays", 30);
  if (const std::string* code_page = value("LegacyCodePage")) settings.code_page = *code_page;
  return settings;
}

// What a writer needs for one line. Published whole and never changed afterwards: a writer
// keeps its copy of the pointer while it writes, so a file replaced meanwhile is closed only
// after the last line into it.
struct LogTarget {
  uint64_t folder_generation = 0;
  std::filesystem::path folder;  // <program folder>/Log
  std::string date;              // of the files below
  LogSettings settings;
  std::shared_ptr<const CAppendFile> daily;  // null while logging is off or it cannot be opened
  std::shared_ptr<const CAppendFile> fatal;  // opened with the day's first error line
};

std::filesystem::path FilePath(const LogTarget& target, const char* prefix) {
  return target.folder / (prefix + target.date + kFileSuffix);
}

// Old files to delete, found due while the lock was held and done after it.
struct Retention {
  bool due = false;
  std::filesystem::path folder;
  time_t limit = 0;
};

struct SinkSlot {
  IActivitySink* sink = nullptr;
  int calls = 0;  // calls into `sink` under way; guarded by CLogger::sink_mu_
};

// The sink slot this thread is calling into, and how deep.
thread_local const SinkSlot* t_sink_slot = nullptr;
thread_local int t_sink_depth = 0;

class CLogger {
 public:
  void Write(std::string_view message, LastError error);
  void SendToSink(const std::string& line);
  void SetSink(IActivitySink* sink);

 private:
  std::shared_ptr<const LogTarget> Target(time_t now, const std::string& date, bool is_error,
                                          Retention* retention);
  void Refresh(time_t now, const std::string& date, Retention* retention);

  std::mutex mu_;  // held only to look at or replace the target, never across a write
  std::shared_ptr<const LogTarget> target_;  // guarded by mu_
  std::filesystem::path ini_;                // guarded by mu_
  FileStamp ini_stamp_;                      // guarded by mu_; of the settings in target_
  time_t checked_ = 0;                       // guarded by mu_; second of the last look around

  std::mutex retention_mu_;  // one deletion pass at a time

  std::mutex sink_mu_;
  std::condition_variable sink_idle_;    // a slot's calls dropped to 0
  std::shared_ptr<SinkSlot> sink_slot_;  // guarded by sink_mu_
};

std::shared_ptr<const LogTarget> CLogger::Target(time_t now, const std::string& date, bool is_error,
                                                 Retention* retention) {
  std::lock_guard lock(mu_);
  // A writer whose clock reading is a moment older than the last look around (it read the
  // clock before taking the lock) uses the current target; a clock set back a while is
  // followed.
  if (!target_ || target_->folder_generation != ProgramFolderGeneration() || now > checked_ ||
      now < checked_ - 2) {
    Refresh(now, date, retention);
  }
  if (is_error && target_->daily && !target_->fatal) {
    auto next = std::make_shared<LogTarget>(*target_);
    next->fatal = CAppendFile::Open(FilePath(*next, kFatalPrefix));
    target_ = std::move(next);
  }
  return target_;
}

void CLogger::Refresh(time_t now, const std::string& date, Retention* retention) {
  checked_ = now;
  const uint64_t generation = ProgramFolderGeneration();
  std::shared_ptr<LogTarget> next;
  bool due = false;
  if (!target_ || target_->folder_generation != generation) {
    // First line, or (in tests) a new program folder: start afresh, with the defaults of a
    // missing settings file until the file is read below.
    next = std::make_shared<LogTarget>();
    next->folder_generation = generation;
    next->folder = ProgramFile(kLogFolder);
    ini_ = ProgramFile(ApplicationName() + ".ini");
    ini_stamp_ = {};
    due = true;
  } else {
    next = std::make_shared<LogTarget>(*target_);
  }
  if (const FileStamp stamp = StatFile(ini_); stamp != ini_stamp_) {
    ini_stamp_ = stamp;
    const LogSettings was = next->settings;
    next->settings = ReadLogSettings(ini_);
    // Switched on again or kept for fewer days: the old files are due now, not tomorrow.
    due |= next->settings.Enabled() != was.Enabled() || next->settings.save_days != was.save_days;
  }
  if (next->date != date) {
    next->date = date;
    next->daily.reset();
    next->fatal.reset();
    due = true;
  }
  if (!next->settings.Enabled()) {
    next->daily.reset();
    next->fatal.reset();
  } else {
    // A file removed or replaced underneath (by an operator or a clean-up job): the lines
    // belong in the file that now carries the name.
    const auto daily_path = FilePath(*next, kDailyPrefix);
    const auto fatal_path = FilePath(*next, kFatalPrefix);
    if (next->daily && !next->daily->IsNamedBy(daily_path)) next->daily.reset();
    if (next->fatal && !next->fatal->IsNamedBy(fatal_path)) next->fatal.reset();
    if (!next->daily) next->daily = CAppendFile::Open(daily_path);
    if (due) {
      retention->due = true;
      retention->folder = next->folder;
      retention->limit = now - static_cast<time_t>(next->settings.save_days) * 86400;
    }
  }
  target_ = std::move(next);
}

void CLogger::Write(std::string_view message, LastError error) {
  const time_t now = Now();
  const LineClock& clock = ClockAt(now);
  const bool is_error = IsErrorLine(message);
  std::string line;
  line.reserve(clock.time.size() + message.size() + 3);
  line.append(clock.time).append(" ").append(message);
  if (is_error && error.IsSet()) {
    char code[32];
    snprintf(code, sizeof code, "0x%x", error.code);
    line.append(" reason: ").append(code).append(" ").append(ErrorText(error));
  }
  if (!line.ends_with("\r\n")) line += "\r\n";

  Retention retention;
  const std::shared_ptr<const LogTarget> target = Target(now, clock.date, is_error, &retention);
  if (retention.due) {
    std::lock_guard lock(retention_mu_);
    DeleteFilesOlderThan(retention.folder,
                         {(std::string(kDailyPrefix) + "*" + kFileSuffix).c_str(),
                          (std::string(kFatalPrefix) + "*" + kFileSuffix).c_str()},
                         retention.limit);
  }
  if (!target->daily) return;
  if (!target->settings.code_page.empty()) line = Utf8ToCodePage(line, target->settings.code_page);
  target->daily->Write(line);
  if (is_error && target->fatal) target->fatal->Write(line);
}

void CLogger::SendToSink(const std::string& line) {
  std::shared_ptr<SinkSlot> slot;
  {
    std::lock_guard lock(sink_mu_);
    if (!sink_slot_ || !sink_slot_->sink) return;
    slot = sink_slot_;
    ++slot->calls;
  }
  const SinkSlot* outer_slot = t_sink_slot;
  const int outer_depth = t_sink_depth;
  t_sink_depth = outer_slot == slot.get() ? outer_depth + 1 : 1;
  t_sink_slot = slot.get();
  slot->sink->OnActivityLine(line);
  t_sink_slot = outer_slot;
  t_sink_depth = outer_depth;
  std::lock_guard lock(sink_mu_);
  if (--slot->calls == 0) sink_idle_.notify_all();
}

void CLogger::SetSink(IActivitySink* sink) {
  std::unique_lock lock(sink_mu_);
  std::shared_ptr<SinkSlot> old = std::move(sink_slot_);
  sink_slot_ = std::make_shared<SinkSlot>();
  sink_slot_->sink = sink;
  if (!old) return;
  const int own_calls = t_sink_slot == old.get() ? t_sink_depth : 0;
  sink_idle_.wait(lock, [&] { return old->calls <= own_calls; });
}

// Never destroyed: threads may still log while the process exits.
CLogger& Logger() {
  alignas(CLogger) static unsigned char storage[sizeof(CLogger)];
  static CLogger* const logger = new (storage) CLogger();
  return *logger;
}

}  // namespace

bool IsErrorLine(std::string_view message) {
  return StartsWithIgnoreAsciiCase(message, "*** ERROR ***");
}

void WriteLogText(int /*level*/, std::string_view message) {
  LastError error = GetLastErrorValue();
  Logger().Write(LimitMessage(message), error);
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
  const std::string_view limited = LimitMessage(message);
  WriteLogText(0, limited);
  Logger().SendToSink(ClockAt(Now()).time + " " + std::string(limited) + "\r\n");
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

void SetActivitySink(IActivitySink* sink) { Logger().SetSink(sink); }

void SetLogClockForTesting(time_t (*clock)()) { g_clock.store(clock); }

std::string BuildDate() { return kBuildDate; }
std::string BuildDateTime() { return kBuildDateTime; }
std::string BuildStamp() { return BuildDate(); }
std::string BuildText() { return ApplicationName() + " build " + BuildDate(); }

}  // namespace corvane
