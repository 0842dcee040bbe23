/*
 * Emulates registry keys and values in one INI file under the program folder. Each key becomes a
 * section named after its root and normalized path, each value a line whose text carries a type
 * prefix, and a "*" entry keeps a key alive when it has no values. Values in the current user's
 * Run key are mirrored as desktop autostart entries, with the command line turned into Exec
 * syntax. The autostart folder and mime types file can be redirected under a mutex, and
 * ContentTypeOfFile looks up a file's extension in the mime types file.
 */
#include "platform/registry_store.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include "platform/ascii.h"
#include "platform/atomic_file.h"
#include "platform/ini_file.h"
#include "platform/last_error.h"
#include "platform/program_folder.h"

namespace corvane {
namespace {

constexpr char kKeyMarker[] = "*";
constexpr char kDefaultAutostart[] = "/etc/xdg/autostart";
constexpr char kDefaultMimeTypes[] = "/etc/mime.types";
constexpr char kOctetStream[] = "application/octet-stream";

std::mutex g_paths_mu;
std::filesystem::path g_autostart;   // guarded by g_paths_mu; empty = default
std::filesystem::path g_mime_types;  // guarded by g_paths_mu; empty = default

// "HKLM\<key>" with single separators and no separator at either end.
std::string SectionOf(RegistryRoot root, const std::string& key) {
  // Any root other than local machine or current user maps to HKCR.
  std::string out = root == RegistryRoot::kLocalMachine  ? "HKLM"
                    : root == RegistryRoot::kCurrentUser ? "HKCU"
                                                         : "HKCR";
  std::string part;
  auto flush = [&] {
    if (!part.empty()) out += "\\" + part;
    part.clear();
  };
  // Both slash kinds separate parts, and empty parts are dropped: for the local machine, "/A//B\\"
  // becomes "HKLM\A\B".
  for (char c : key) {
    if (c == '\\' || c == '/') {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  return out;
}

bool IsRunKey(RegistryRoot root, const std::string& key) {
  // Both sides are normalized and compared ignoring ASCII case, so spelling or separator variants
  // of the Run key still match.
  return root == RegistryRoot::kCurrentUser &&
         EqualsIgnoreAsciiCase(SectionOf(root, key), SectionOf(root, kRunKey));
}

bool ValidName(const std::string& name) {
  // '=' would split the INI line, CR or LF would break it, a leading '[' or ';' would read as a
  // section or a comment, and "*" is reserved for the key marker.
  return name != kKeyMarker && name.find_first_of("=\r\n") == std::string::npos && !name.empty() &&
         name.front() != '[' && name.front() != ';';
}

std::string Escape(const std::string& text) {
  std::string out;
  // Backslashes are doubled, so Unescape can tell an escaped "\\n" from an escaped newline: a
  // backslash followed by 'n' is stored as "\\\\n".
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An unknown escape yields its second character as-is, and a lone trailing backslash is kept
    // literally.
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      out += n == 'r' ? '\r' : n == 'n' ? '\n' : n;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Encode(const RegistryValue& v) {
  switch (v.type) {
    case RegistryType::kDword:
      return "dword:" + std::to_string(v.dword);
    case RegistryType::kExpandString:
      return "expand_sz:\"" + Escape(v.text) + "\"";
    case RegistryType::kString:
      break;
  }
  return "sz:\"" + Escape(v.text) + "\"";
}

std::optional<RegistryValue> Decode(const std::string& stored) {
  RegistryValue v;
  auto quoted = [&](std::string_view rest) -> bool {
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return false;
    v.text = Unescape(rest.substr(1, rest.size() - 2));
    return true;
  };
  std::string_view s(stored);
  if (s.starts_with("dword:")) {
    s.remove_prefix(6);
    // At most ten digits keeps stoull from overflowing, and the following check rejects anything
    // above 4294967295.
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != s.npos) {
      return std::nullopt;
    }
    uint64_t n = std::stoull(std::string(s));
    if (n > UINT32_MAX) return std::nullopt;
    v.type = RegistryType::kDword;
    v.dword = static_cast<uint32_t>(n);
    return v;
  }
  if (s.starts_with("expand_sz:")) {
    v.type = RegistryType::kExpandString;
    if (quoted(s.substr(10))) return v;
    return std::nullopt;
  }
  // Both string kinds need their text wrapped in double quotes; any other prefix or shape is
  // rejected.
  if (s.starts_with("sz:") && quoted(s.substr(3))) return v;
  return std::nullopt;
}

// A single file name component, so a value name never reaches outside the autostart folder.
bool SafeFileName(const std::string& name) {
  // The count of 2 makes the search include the NUL character as well as '/'.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\0", 0, 2) == std::string::npos;
}

bool WriteAutostartEntry(const std::string& name, const std::string& command_line) {
  if (!SafeFileName(name)) {
    SetLastSystemError(EINVAL);
    return false;
  }
  std::string content =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      Escape(name) +
      "\n"
      "Exec=" +
      DesktopExecOf(command_line) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomically(AutostartFolder() / (name + ".desktop"), content, {.mode = 0644});
}

bool RemoveAutostartEntry(const std::string& name) {
  if (!SafeFileName(name)) return true;  // no entry could have been written for it
  // A missing file counts as removed, so removing an entry twice succeeds.
  if (::unlink((AutostartFolder() / (name + ".desktop")).c_str()) != 0 && errno != ENOENT) {
    SetLastSystemError(errno);
    return false;
  }
  return true;
}

// Splits a command line the Windows way far enough for an autostart entry: blanks separate
// arguments, double quotes group, a backslash before a quote escapes it.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::string cur;
  bool in_quotes = false, have = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      cur += '"';
      have = true;
      ++i;
    } else if (c == '"') {
      in_quotes = !in_quotes;
      have = true;
    } else if ((c == ' ' || c == '\t') && !in_quotes) {
      if (have) args.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) args.push_back(cur);
  return args;
}

}  // namespace

std::filesystem::path RegistryStorePath() { return ProgramFolder() / "Data" / "Registry.ini"; }

std::filesystem::path AutostartFolder() {
  std::lock_guard lock(g_paths_mu);
  return g_autostart.empty() ? std::filesystem::path(kDefaultAutostart) : g_autostart;
}

void SetAutostartFolder(const std::filesystem::path& folder) {
  std::lock_guard lock(g_paths_mu);
  g_autostart = folder;
}

std::filesystem::path MimeTypesPath() {
  std::lock_guard lock(g_paths_mu);
  return g_mime_types.empty() ? std::filesystem::path(kDefaultMimeTypes) : g_mime_types;
}

void SetMimeTypesPath(const std::filesystem::path& file) {
  std::lock_guard lock(g_paths_mu);
  g_mime_types = file;
}

bool RegistryCreateKey(RegistryRoot root, const std::string& key) {
  // An existing key is left untouched, so its values and marker survive.
  if (RegistryKeyExists(root, key)) return true;
  std::error_code ec;
  std::filesystem::create_directories(RegistryStorePath().parent_path(), ec);
  // An empty "*" entry makes the section non-empty, which is all RegistryKeyExists checks.
  return WritePrivateProfileString(SectionOf(root, key), kKeyMarker, "", RegistryStorePath());
}

bool RegistryKeyExists(RegistryRoot root, const std::string& key) {
  // A key exists when its section holds the marker or any value.
  return !GetPrivateProfileSection(SectionOf(root, key), RegistryStorePath()).empty();
}

bool RegistryDeleteKey(RegistryRoot root, const std::string& key) {
  const std::string section = SectionOf(root, key);
  const auto store = RegistryStorePath();
  // Sections below the key: read the file's section names and delete each match.
  std::ifstream in(store, std::ios::binary);
  std::vector<std::string> doomed;
  std::string line;
  while (std::getline(in, line)) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] != '[') continue;
    size_t e = line.find(']', b);
    if (e == std::string::npos) continue;
    std::string name = line.substr(b + 1, e - b - 1);
    if (EqualsIgnoreAsciiCase(name, section) ||
        (name.size() > section.size() && name[section.size()] == '\\' &&
         EqualsIgnoreAsciiCase(std::string_view(name).substr(0, section.size()), section))) {
      doomed.push_back(name);
    }
  }
  bool ok = true;
  // Autostart entries are removed while the section still exists, because listing the values needs
  // it.
  if (IsRunKey(root, key)) {
    for (const auto& [name, value] : RegistryListValues(root, key))
      ok = RemoveAutostartEntry(name) && ok;
  }
  for (const auto& name : doomed) ok = DeletePrivateProfileSection(name, store) && ok;
  return ok;
}

bool RegistrySetValue(RegistryRoot root, const std::string& key, const std::string& name,
                      const RegistryValue& value) {
  const bool run = IsRunKey(root, key);
  // In the Run key a value name also becomes a file name, so it must pass both checks.
  if (!ValidName(name) || (run && !SafeFileName(name))) {
    SetLastSystemError(EINVAL);
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(RegistryStorePath().parent_path(), ec);
  const std::string section = SectionOf(root, key);
  if (!WritePrivateProfileString(section, name, Encode(value), RegistryStorePath())) return false;
  // The store is written first, and the autostart entry only after that write succeeds.
  return !run || WriteAutostartEntry(name, value.text);
}

bool RegistrySetString(RegistryRoot root, const std::string& key, const std::string& name,
                       const std::string& text) {
  return RegistrySetValue(root, key, name, RegistryValue{RegistryType::kString, text, 0});
}

bool RegistrySetDword(RegistryRoot root, const std::string& key, const std::string& name,
                      uint32_t dword) {
  return RegistrySetValue(root, key, name, RegistryValue{RegistryType::kDword, {}, dword});
}

bool RegistryDeleteValue(RegistryRoot root, const std::string& key, const std::string& name) {
  if (!ValidName(name)) return true;
  const std::string section = SectionOf(root, key);
  bool ok = true;
  // The lookup returns the default only when the name is absent; text written by Encode always
  // starts with a type prefix.
  if (GetPrivateProfileString(section, name, "\x01", RegistryStorePath()) != "\x01") {
    // Keep the key itself when its last value goes.
    ok = WritePrivateProfileString(section, kKeyMarker, "", RegistryStorePath()) &&
         WritePrivateProfileString(section, name, std::nullopt, RegistryStorePath());
  }
  // The autostart file is removed even when no stored value existed, so a leftover entry is still
  // cleaned up.
  if (IsRunKey(root, key)) ok = RemoveAutostartEntry(name) && ok;
  return ok;
}

std::optional<RegistryValue> RegistryGetValue(RegistryRoot root, const std::string& key,
                                              const std::string& name) {
  if (!ValidName(name)) return std::nullopt;
  constexpr char kMissing[] = "\x01";
  std::string stored =
      GetPrivateProfileString(SectionOf(root, key), name, kMissing, RegistryStorePath(), 64 * 1024);
  if (stored == kMissing) return std::nullopt;
  return Decode(stored);
}

std::optional<std::string> RegistryGetString(RegistryRoot root, const std::string& key,
                                             const std::string& name) {
  auto v = RegistryGetValue(root, key, name);
  // Both the plain and the expandable string kinds are returned as strings.
  if (!v || v->type == RegistryType::kDword) return std::nullopt;
  return v->text;
}

std::optional<uint32_t> RegistryGetDword(RegistryRoot root, const std::string& key,
                                         const std::string& name) {
  auto v = RegistryGetValue(root, key, name);
  if (!v || v->type != RegistryType::kDword) return std::nullopt;
  return v->dword;
}

std::vector<std::pair<std::string, RegistryValue>> RegistryListValues(RegistryRoot root,
                                                                      const std::string& key) {
  std::vector<std::pair<std::string, RegistryValue>> out;
  for (const auto& [name, stored] :
       GetPrivateProfileSection(SectionOf(root, key), RegistryStorePath())) {
    // The key marker is skipped, and lines that fail to decode are left out of the list.
    if (name == kKeyMarker) continue;
    if (auto v = Decode(stored)) out.emplace_back(name, *v);
  }
  return out;
}

std::string ContentTypeOfFile(const std::string& file_name) {
  size_t dot = file_name.rfind('.');
  // With no dot, or a dot at the very end such as "archive.", there is no extension to look up.
  if (dot == std::string::npos || dot + 1 == file_name.size()) return kOctetStream;
  const std::string ext = file_name.substr(dot + 1);
  std::ifstream in(MimeTypesPath());
  std::string line;
  while (std::getline(in, line)) {
    // A CR left over from a CRLF file is stripped, and everything from '#' onward is a comment.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    // "type ext ext ..." separated by blanks or tabs.
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      size_t b = line.find_first_not_of(" \t", i);
      if (b == std::string::npos) break;
      size_t e = line.find_first_of(" \t", b);
      words.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      i = e == std::string::npos ? line.size() : e;
    }
    // The first word is the type and the rest are extensions; the first matching line in the file
    // wins, and the type is cut to 1024 characters.
    for (size_t w = 1; w < words.size(); ++w) {
      if (EqualsIgnoreAsciiCase(words[w], ext)) return words[0].substr(0, 1024);
    }
  }
  return kOctetStream;
}

std::string DesktopExecOf(const std::string& command_line) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string exec;
  auto args = SplitCommandLine(command_line);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string quoted;
    if (i == 0 || arg.empty() || arg.find_first_of(kReserved) != std::string::npos) {
      quoted = "\"";
      for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
      }
      quoted += '"';
    } else {
      quoted = arg;
    }
    if (i > 0) exec += ' ';
    for (char c : quoted) {
      // A percent sign is doubled so it is not read as an Exec field code.
      if (c == '%')
        exec += "%%";
      else
        exec += c;
    }
  }
  // The entry's string syntax comes first when a reader unescapes: double every backslash and
  // write line ends as escapes.
  return Escape(exec);
}

}  // namespace corvane
