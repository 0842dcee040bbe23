#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include "platform/ascii.h"
#include "platform/atomic_file.h"
#include "platform/last_error.h"

namespace corvane {
namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// One parsed line. Lines are kept as read so that a rewrite changes only what it must.
struct Line {
  enum Kind { kOther, kSection, kKey } kind = kOther;
  std::string text;   // the raw line without its line end
  std::string name;   // section or key name, trimmed
  std::string value;  // key value, trimmed and unquoted
};

struct Document {
  bool bom = false;
  std::vector<Line> lines;
};

Line ParseLine(std::string raw) {
  Line line;
  line.text = std::move(raw);
  std::string t = TrimBlanks(line.text);
  if (t.empty() || t[0] == ';') return line;
  if (t[0] == '[') {
    size_t close = t.find(']');
    line.kind = Line::kSection;
    line.name = TrimBlanks(
        std::string_view(t).substr(1, close == std::string::npos ? t.size() - 1 : close - 1));
    return line;
  }
  size_t eq = t.find('=');
  if (eq == std::string::npos) return line;
  line.kind = Line::kKey;
  line.name = TrimBlanks(std::string_view(t).substr(0, eq));
  line.value = TrimBlanks(std::string_view(t).substr(eq + 1));
  if (line.value.size() >= 2 && (line.value.front() == '"' || line.value.front() == '\'') &&
      line.value.back() == line.value.front()) {
    line.value = line.value.substr(1, line.value.size() - 2);
  }
  return line;
}

Document Parse(const std::string& content) {
  Document doc;
  std::string_view rest(content);
  if (rest.starts_with(kBom)) {
    doc.bom = true;
    rest.remove_prefix(3);
  }
  doc.lines.reserve(static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    doc.lines.push_back(ParseLine(std::string(raw)));
    if (nl == std::string::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return doc;
}

std::string Serialise(const Document& doc) {
  std::string out;
  if (doc.bom) out += kBom;
  for (const Line& l : doc.lines) {
    out += l.text;
    out += "\r\n";
  }
  return out;
}

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Index range [begin, end) of the lines of the first section named `section` (begin is the
// section line itself), or nullopt. Names in the file are read trimmed, so the name asked for
// is trimmed too: a section written as " x " must be found again.
std::optional<std::pair<size_t, size_t>> FindSection(const Document& doc,
                                                     const std::string& section) {
  const std::string_view name = TrimBlanksView(section);
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    if (doc.lines[i].kind == Line::kSection && EqualsIgnoreAsciiCase(doc.lines[i].name, name)) {
      size_t end = i + 1;
      while (end < doc.lines.size() && doc.lines[end].kind != Line::kSection) ++end;
      return std::make_pair(i, end);
    }
  }
  return std::nullopt;
}

const Line* FindKey(const Document& doc, const std::string& section, const std::string& key) {
  auto range = FindSection(doc, section);
  if (!range) return nullptr;
  const std::string_view name = TrimBlanksView(key);
  for (size_t i = range->first + 1; i < range->second; ++i) {
    if (doc.lines[i].kind == Line::kKey && EqualsIgnoreAsciiCase(doc.lines[i].name, name))
      return &doc.lines[i];
  }
  return nullptr;
}

std::string CutChars(std::string s, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max_chars) {
      s.resize(i);
      break;
    }
    ++chars;
  }
  return s;
}

// Holds an exclusive flock on the folder of the file. The file itself is replaced by rename on
// every write, so a lock on it would guard an inode that is gone after the first write, and a
// writer could starve re-locking successive inodes; the folder stays. Writes of different INI
// files in one folder are serialised too, which costs nothing at the rate settings change.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      ::close(fd);
      return;
    }
    fd_ = fd;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode_ = st.st_mode & 07777;
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }
  // Mode of the existing file, to be kept by its replacement.
  mode_t mode() const { return mode_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  mode_t mode_ = 0664;
};

// Runs `edit` on the parsed file under the lock and writes the result back when it reports a
// change.
template <typename Edit>
bool Modify(const std::filesystem::path& file, Edit edit) {
  FileLock lock(file);
  if (!lock.ok()) {
    SetLastSystemError(lock.error());
    return false;
  }
  Document doc = Parse(ReadAll(file));
  if (!edit(doc)) return true;
  return WriteFileAtomically(file, Serialise(doc), {.mode = lock.mode()});
}

}  // namespace

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& def, const std::filesystem::path& file,
                                    size_t max_chars) {
  Document doc = Parse(ReadAll(file));
  const Line* line = FindKey(doc, section, key);
  return CutChars(line ? line->value : def, max_chars);
}

int ParseProfileInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // Windows accumulates into an unsigned 32-bit value and wraps; so do we.
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<int>(value);
}

int GetPrivateProfileInt(const std::string& section, const std::string& key, int def,
                         const std::filesystem::path& file) {
  std::string text = GetPrivateProfileString(section, key, "", file, 29);
  if (text.empty()) return def;
  return ParseProfileInt(text);
}

std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(
    const std::string& section, const std::filesystem::path& file) {
  std::vector<std::pair<std::string, std::string>> out;
  Document doc = Parse(ReadAll(file));
  auto range = FindSection(doc, section);
  if (!range) return out;
  for (size_t i = range->first + 1; i < range->second; ++i) {
    if (doc.lines[i].kind == Line::kKey) out.emplace_back(doc.lines[i].name, doc.lines[i].value);
  }
  return out;
}

bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::optional<std::string>& value,
                               const std::filesystem::path& file) {
  // A line break would end the line and let the rest of the text be read as further keys or
  // sections; a "]" in a section name, "=" in a key or a key starting like a section or a
  // comment would not read back as written and would split the section it lands in.
  const std::string name = TrimBlanks(key);
  if (HasLineBreak(section) || HasLineBreak(key) || (value && HasLineBreak(*value)) ||
      section.find(']') != std::string::npos || name.empty() ||
      name.find('=') != std::string::npos || name[0] == '[' || name[0] == ';') {
    SetLastSystemError(EINVAL);
    return false;
  }
  return Modify(file, [&](Document& doc) {
    auto range = FindSection(doc, section);
    if (!range) {
      if (!value) return false;
      // A new section follows the last line, separated by nothing (as Windows does).
      doc.lines.push_back(ParseLine("[" + section + "]"));
      doc.lines.push_back(ParseLine(key + "=" + *value));
      return true;
    }
    if (!value) {
      // Every occurrence goes: only the first is read, so deleting only it would bring back
      // the value of a second one.
      bool removed = false;
      for (size_t i = range->second; i-- > range->first + 1;) {
        const Line& l = doc.lines[i];
        if (l.kind == Line::kKey && EqualsIgnoreAsciiCase(l.name, name)) {
          doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i));
          removed = true;
        }
      }
      return removed;
    }
    size_t last_content = range->first;
    for (size_t i = range->first + 1; i < range->second; ++i) {
      Line& l = doc.lines[i];
      if (l.kind == Line::kKey && EqualsIgnoreAsciiCase(l.name, name)) {
        // Compared as read: a stored "'x'" reads as x, so writing 'x' again changes nothing.
        Line fresh = ParseLine(l.name + "=" + *value);
        if (l.value == fresh.value) return false;
        l = std::move(fresh);
        return true;
      }
      if (!TrimBlanks(l.text).empty()) last_content = i;
    }
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(last_content + 1),
                     ParseLine(key + "=" + *value));
    return true;
  });
}

bool DeletePrivateProfileSection(const std::string& section, const std::filesystem::path& file) {
  return Modify(file, [&](Document& doc) {
    bool changed = false;
    while (auto range = FindSection(doc, section)) {
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(range->first),
                      doc.lines.begin() + static_cast<std::ptrdiff_t>(range->second));
      changed = true;
    }
    return changed;
  });
}

}  // namespace corvane
