/*
 * Builds and appends web access log lines. FormatWebLogLine splits a request line, drops filtered
 * URLs, stamps the local time and standard zone, and escapes separator bytes. CWebLog then appends
 * the line to the day's file under its mutex, writing the header first when it created the file.
 * DeleteOldWebLogs prunes those daily files by modification time.
 */
#include "lan/web_log.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace corvane {
namespace {

// English month names whatever the process locale is.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Loops over partial writes and retries on EINTR; an error or a zero-byte write returns false,
// possibly after part of the bytes went out.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ShouldLogUrl(std::string_view url) {
  for (std::string_view ext : {".gif", ".jpg", ".bmp", ".jpeg", ".png", ".css", ".swf"}) {
    if (Contains(url, ext)) return false;
  }
  // ".jsp" contains ".js", hence the exception: "/app.jsp" is logged, "/lib.js" is not.
  return !Contains(url, ".js") || Contains(url, ".jsp");
}

std::string FormatZone(long seconds_west) {
  // Positive means west, hence '-': -19800 gives -330 minutes, '+', 05 and 30, so "+0530"; 0 gives
  // "+0000".
  const long minutes_west = seconds_west / 60;
  const long magnitude = std::labs(minutes_west);
  char buf[48];
  snprintf(buf, sizeof buf, "%c%02ld%02ld", minutes_west > 0 ? '-' : '+', magnitude / 60,
           magnitude % 60);
  return buf;
}

namespace {

// A field as it arrived, except the bytes that would end it or its line: ';', CR and LF become
// %3B, %0D and %0A, as a URL writes them, so every later column stays in its place.
void AppendField(std::string& line, std::string_view field) {
  for (char c : field) {
    switch (c) {
      case ';':
        line += "%3B";
        break;
      case '\r':
        line += "%0D";
        break;
      case '\n':
        line += "%0A";
        break;
      default:
        line += c;
    }
  }
  line += ';';
}

}  // namespace

std::optional<std::string> FormatWebLogLine(const std::tm& local, long seconds_west,
                                            std::string_view client_ip, std::string_view host,
                                            int port, std::string_view request_line) {
  // Only the first line counts. The URL is the text between the first two blanks, so "GET /a
  // HTTP/1.1" gives GET, /a and HTTP/1.1, and a doubled blank yields an empty URL.
  request_line = request_line.substr(0, request_line.find_first_of("\r\n"));
  const size_t first = request_line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = request_line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view method = request_line.substr(0, first);
  const std::string_view url = request_line.substr(first + 1, second - first - 1);
  std::string_view protocol = request_line.substr(second + 1);
  protocol = protocol.substr(0, protocol.find(' '));
  if (!ShouldLogUrl(url)) return std::nullopt;

  char time_text[64];
  // An out-of-range month falls back to Jan, so kMonths is never indexed outside its 12 entries.
  const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  snprintf(time_text, sizeof time_text, "%02d/%s/%04d:%02d:%02d:%02d", local.tm_mday,
           kMonths[month], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);

  std::string line;
  line.reserve(64 + request_line.size() + host.size());
  line += '[';
  line += time_text;
  line += ' ';
  line += FormatZone(seconds_west);
  line += "];";
  for (std::string_view field : {client_ip, host}) AppendField(line, field);
  line += std::to_string(port);
  line += ';';
  // Same column order as kWebLogHeader; the port is a number and needs no escaping.
  for (std::string_view field : {method, protocol, url}) AppendField(line, field);
  line += "\r\n";
  return line;
}

std::string WebLogFileName(const std::tm& local) {
  char buf[64];
  snprintf(buf, sizeof buf, "iplog-%04d%02d%02d.csv", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday);
  return buf;
}

int DeleteOldWebLogs(const std::filesystem::path& log_folder, int days, std::time_t now) {
  if (days < 1) return 0;
  // With days 5 the limit is now minus 432000 seconds; a file counts as old only when its mtime is
  // strictly earlier.
  const std::time_t limit = now - static_cast<std::time_t>(days) * 86400;
  std::vector<std::filesystem::path> old;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(log_folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (fnmatch("iplog-*.csv", name.c_str(), 0) != 0) continue;
    struct stat st {};
    // lstat skips symlinks and other non-regular entries, so only plain files are removed.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Paths are gathered first and unlinked after the iteration, so the directory is not changed
    // while it is being read.
    if (st.st_mtime < limit) old.push_back(it->path());
  }
  int deleted = 0;
  for (const auto& path : old) deleted += ::unlink(path.c_str()) == 0 ? 1 : 0;
  return deleted;
}

int CWebLog::WriteWebLog(std::string_view client_ip, std::string_view host, int port,
                         std::string_view request_line) {
  return WriteWebLogAt(std::time(nullptr), client_ip, host, port, request_line);
}

int CWebLog::WriteWebLogAt(std::time_t when, std::string_view client_ip, std::string_view host,
                           int port, std::string_view request_line) {
  // tzset refreshes the global timezone read below, which holds the standard-time offset in
  // seconds west.
  tzset();
  std::tm local{};
  localtime_r(&when, &local);
  auto line = FormatWebLogLine(local, timezone, client_ip, host, port, request_line);
  // Filtered requests return before the lock and never wait on other threads.
  if (!line) return 0;

  std::lock_guard lock(mu_);
  std::error_code ec;
  // A failure here goes unchecked; the open below then fails and the call returns 0.
  std::filesystem::create_directories(log_folder_, ec);
  const std::filesystem::path file = log_folder_ / WebLogFileName(local);
  // O_EXCL tells whether this call created the file and so owes it the header line.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
  const bool created = fd >= 0;
  if (!created) fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return 0;
  // Header and line go out in one write loop, so a new file starts with the header.
  const bool ok = WriteAll(fd, created ? kWebLogHeader + *line : *line);
  ::close(fd);
  return ok ? 1 : 0;
}

}  // namespace corvane
