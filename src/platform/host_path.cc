/*
 * Maps logical Windows-style paths, a drive letter or a \\host\share prefix, onto host folders
 * named in an INI file beside the program, maps host paths back, and deletes below the mapped
 * roots. ResolveHostPath refuses control bytes, ".." and drive-relative forms. It then picks the
 * root from kSectionDriveMap, kSectionUncMap or a default drives folder, and matches each
 * component against existing entries without regard to ASCII case. LogicalPathOf picks the longest
 * mapped root containing a host path. Deletes resolve first, check the resolved parent against the
 * root and the program folder, then repeat the walk by descriptors that refuse links.
 */
#include "platform/host_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/ascii.h"
#include "platform/ini_file.h"
#include "platform/last_error.h"
#include "platform/program_folder.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Deeper trees than this are not removed (each level holds one descriptor).
constexpr int kMaxDeleteDepth = 256;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// NUL would end the path early at the system call ("E:\..<NUL>x" names the parent of the
// root there), and the other control bytes are no valid part of a Windows name.
bool HasControlByte(std::string_view text) {
  // The unsigned cast keeps UTF-8 bytes of 0x80 and above, negative where char is signed, from
  // counting as control bytes.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

fs::path DriveMapIni() { return ProgramFile("ZizaViraze.ini"); }

// A relative setting such as "Games" is taken below the program folder; normalising folds "." and
// ".." of the setting itself instead of refusing them.
fs::path RootFromSetting(const std::string& value) {
  fs::path root(value);
  if (root.is_relative()) root = ProgramFolder() / root;
  return root.lexically_normal();
}

fs::path DefaultDriveRoot(char letter) {
  return ProgramFolder() / "drives" / std::string(1, letter);
}

// Host folder of a drive letter (upper case), or nullopt when the letter is unmapped.
std::optional<fs::path> DriveRoot(char letter) {
  // An explicit setting wins even when its folder does not exist; the default folder counts only
  // when it is a directory.
  const std::string value =
      GetPrivateProfileString(kSectionDriveMap, std::string(1, letter), "", DriveMapIni());
  if (!value.empty()) return RootFromSetting(value);
  std::error_code ec;
  const fs::path def = DefaultDriveRoot(letter);
  if (fs::is_directory(def, ec)) return def;
  return std::nullopt;
}

// "\\host\share" with backslashes and no trailing separator, for comparing [UncMap] keys.
std::string NormaliseShareKey(std::string key) {
  // "//nas/games/" becomes "\\nas\games"; stopping at size 2 keeps the leading pair of
  // backslashes.
  std::replace(key.begin(), key.end(), '/', '\\');
  while (key.size() > 2 && key.back() == '\\') key.pop_back();
  return key;
}

std::optional<fs::path> ShareRoot(const std::string& key) {
  // The first key that matches wins; entries with an empty value are passed over.
  for (const auto& [k, v] : GetPrivateProfileSection(kSectionUncMap, DriveMapIni())) {
    if (!v.empty() && EqualsIgnoreAsciiCase(NormaliseShareKey(k), key)) return RootFromSetting(v);
  }
  return std::nullopt;
}

// Splits at both separators, dropping empty and "." parts. False on "..".
bool SplitComponents(std::string_view text, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsSeparator(text[j])) ++j;
    std::string_view part = text.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    out.emplace_back(part);
  }
  return true;
}

// The entry of `dir` named `name`: the exact name when it exists, else the first (in byte
// order) entry that matches without regard to ASCII case, else `name` itself.
std::string FindComponent(const fs::path& dir, const std::string& name) {
  struct stat st;
  // lstat, so a link of exactly that name is kept even when it dangles.
  if (::lstat((dir / name).c_str(), &st) == 0) return name;
  std::error_code ec;
  std::optional<std::string> best;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    // Among "GAMES" and "Games" for "games", "GAMES" wins since 'A' sorts before 'a'; a listing
    // error just ends the scan.
    if (EqualsIgnoreAsciiCase(entry, name) && (!best || entry < *best)) best = std::move(entry);
  }
  return best ? *best : name;
}

// Compares whole components, so /a/bc is not within /a/b, and a path is within itself.
bool IsWithin(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator of "outer/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::optional<fs::path> RealPath(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return fs::path(buf);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// O_NOFOLLOW makes the open fail on a link, so a walk built from these never leaves through one.
int OpenDirNoFollow(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes everything inside the open folder `dir`; links are unlinked, never followed.
bool RemoveContents(int dir, int depth) {
  // Past this depth the folder is left in place and the delete reports failure.
  if (depth > kMaxDeleteDepth) return false;
  std::vector<std::string> names;
  {
    // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is handed
    // over and dir stays open for the fstatat and unlinkat calls below.
    const int dup_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return false;
    DIR* d = ::fdopendir(dup_fd);
    if (d == nullptr) {
      ::close(dup_fd);
      return false;
    }
    // Names are collected before anything is removed, so removal does not disturb the listing.
    while (dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  bool all = true;
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished meanwhile is not a failure.
      if (errno != ENOENT) all = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      Fd child(OpenDirNoFollow(dir, name.c_str()));
      if (!child.ok() || !RemoveContents(child.get(), depth + 1)) all = false;
      // The folder's removal is still tried after a failed emptying; it then fails, as the folder
      // is not empty, and counts as failure.
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) all = false;
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      all = false;
    }
  }
  return all;
}

DeleteResult DeleteChecked(std::string_view logical, bool allow_folder) {
  const HostPathResult r = ResolveHostPath(logical);
  // The mapped root itself is never deleted.
  if (!r.ok() || r.IsRoot()) return DeleteResult::kRefused;

  struct stat st;
  if (::lstat(r.path.c_str(), &st) != 0) {
    // ENOTDIR: some component on the way is a file.
    if (errno == ENOENT || errno == ENOTDIR) return DeleteResult::kNotFound;
    SetLastSystemError(errno);
    return DeleteResult::kFailed;
  }
  const auto root_real = RealPath(r.root);
  const auto parent_real = RealPath(r.path.parent_path());
  if (!root_real || !parent_real || !IsWithin(*parent_real, *root_real)) {
    return DeleteResult::kRefused;
  }
  const fs::path name = r.path.filename();
  // The last component is kept unresolved, so a link there is itself deleted, never its target.
  const fs::path target = *parent_real / name;
  // Refused when the program folder lies at or below the target, which would remove the program's
  // own files.
  if (const auto program = RealPath(ProgramFolder()); program && IsWithin(*program, target)) {
    return DeleteResult::kRefused;
  }
  const bool is_folder = S_ISDIR(st.st_mode);
  if (is_folder && !allow_folder) return DeleteResult::kRefused;

  // Walk from the root to the parent again without following links, so that a link swapped in
  // after the checks above cannot move the delete elsewhere.
  Fd at(::open(root_real->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.ok()) return DeleteResult::kFailed;
  // The chain keeps every folder of the walk open until return, since parent_fd points at its last
  // entry.
  std::vector<std::unique_ptr<Fd>> chain;
  int parent_fd = at.get();
  for (const fs::path& part : parent_real->lexically_relative(*root_real)) {
    if (part.empty() || part == ".") continue;
    auto next = std::make_unique<Fd>(OpenDirNoFollow(parent_fd, part.c_str()));
    if (!next->ok()) return DeleteResult::kRefused;
    parent_fd = next->get();
    chain.push_back(std::move(next));
  }
  // Stated again under the walked parent, as the entry may have changed since the lstat above.
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? DeleteResult::kNotFound : DeleteResult::kFailed;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!allow_folder) return DeleteResult::kRefused;
    Fd folder(OpenDirNoFollow(parent_fd, name.c_str()));
    bool ok = folder.ok() && RemoveContents(folder.get(), 0);
    // Removing the folder is attempted even after a partial emptying; its errno becomes the last
    // error.
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) {
      SetLastSystemError(errno);
      ok = false;
    }
    return ok ? DeleteResult::kDeleted : DeleteResult::kFailed;
  }
  if (::unlinkat(parent_fd, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return DeleteResult::kNotFound;
    SetLastSystemError(errno);
    return DeleteResult::kFailed;
  }
  return DeleteResult::kDeleted;
}

}  // namespace

HostPathResult ResolveHostPath(std::string_view logical) {
  HostPathResult r;
  if (HasControlByte(logical)) {
    r.error = HostPathError::kControlByte;
    return r;
  }
  std::string_view rest;
  // Two leading separators of either kind make a share path; its first two parts name the host and
  // the share, and the rest lies below the mapped folder.
  if (logical.size() >= 2 && IsSeparator(logical[0]) && IsSeparator(logical[1])) {
    std::vector<std::string> parts;
    if (!SplitComponents(logical.substr(2), parts)) {
      r.error = HostPathError::kParent;
      return r;
    }
    if (parts.size() < 2) {
      r.error = HostPathError::kUnmappedShare;
      return r;
    }
    auto root = ShareRoot("\\\\" + parts[0] + "\\" + parts[1]);
    if (!root) {
      r.error = HostPathError::kUnmappedShare;
      return r;
    }
    r.root = *root;
    r.components.assign(parts.begin() + 2, parts.end());
  } else if (logical.size() >= 2 && logical[1] == ':' && IsAsciiAlpha(logical[0])) {
    rest = logical.substr(2);
    // "E:Games" is relative to the drive's current folder, which a service has not got.
    if (!rest.empty() && !IsSeparator(rest[0])) {
      r.error = HostPathError::kNoDrive;
      return r;
    }
    if (!SplitComponents(rest, r.components)) {
      // Parts read before the ".." are cleared, so a refused result carries no components.
      r.components.clear();
      r.error = HostPathError::kParent;
      return r;
    }
    r.drive = AsciiUpper(logical[0]);
    auto root = DriveRoot(r.drive);
    if (!root) {
      r.components.clear();
      r.error = HostPathError::kUnmappedDrive;
      return r;
    }
    r.root = *root;
  } else {
    std::vector<std::string> parts;
    const bool no_parent = SplitComponents(logical, parts);
    // An empty text, "\" or "/." gives kEmpty; "Games\x" or "..\x" gives kNoDrive.
    r.error = (no_parent && parts.empty()) ? HostPathError::kEmpty : HostPathError::kNoDrive;
    return r;
  }

  fs::path cur = r.root;
  bool on_disk = true;
  for (std::string& part : r.components) {
    // Once a part is missing or is not a folder, the later parts are kept as written, since
    // nothing below can be matched.
    if (on_disk) {
      part = FindComponent(cur, part);
      std::error_code ec;
      on_disk = fs::is_directory(cur / part, ec);
    }
    cur /= part;
  }
  r.path = cur;
  return r;
}

std::string UnmappedDriveText(std::string_view logical) {
  const HostPathResult r = ResolveHostPath(logical);
  if (r.error == HostPathError::kUnmappedDrive) {
    const std::string letter(1, r.drive);
    return "Drive " + letter + ": is not mapped: map it with " + letter + "=<folder> under [" +
           kSectionDriveMap + "] in " + DriveMapIni().filename().string() +
           ", or create the folder " + DefaultDriveRoot(r.drive).string();
  }
  if (r.error == HostPathError::kUnmappedShare) {
    return "The share of " + std::string(logical) + " is not mapped: map it with " +
           "\\\\<host>\\<share>=<folder> under [" + kSectionUncMap + "] in " +
           DriveMapIni().filename().string();
  }
  return "";
}

std::optional<fs::path> HostPath(std::string_view logical) {
  HostPathResult r = ResolveHostPath(logical);
  if (!r.ok()) return std::nullopt;
  return std::move(r.path);
}

const char* HostPathErrorText(HostPathError error) {
  switch (error) {
    case HostPathError::kNone:
      return "ok";
    case HostPathError::kEmpty:
      return "empty path";
    case HostPathError::kNoDrive:
      return "path without a drive";
    case HostPathError::kParent:
      return "path with a \"..\" component";
    case HostPathError::kUnmappedDrive:
      return "drive not mapped";
    case HostPathError::kUnmappedShare:
      return "network share not mapped";
    case HostPathError::kControlByte:
      return "path with a control character";
  }
  return "unknown";
}

std::optional<std::string> LogicalPathOf(const fs::path& host) {
  std::error_code ec;
  const fs::path target = fs::absolute(host, ec).lexically_normal();
  if (ec) return std::nullopt;

  struct Root {
    std::string logical;  // "E:" or "\\nas\games"
    fs::path path;
  };
  std::vector<Root> roots;
  const fs::path ini = DriveMapIni();
  // Only single-letter keys with a value count as drives.
  for (const auto& [k, v] : GetPrivateProfileSection(kSectionDriveMap, ini)) {
    if (k.size() == 1 && IsAsciiAlpha(k[0]) && !v.empty()) {
      roots.push_back({std::string(1, AsciiUpper(k[0])) + ":", RootFromSetting(v)});
    }
  }
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // The default folder of a letter counts only when the letter has no setting, as in DriveRoot.
    if (GetPrivateProfileString(kSectionDriveMap, std::string(1, letter), "", ini).empty() &&
        fs::is_directory(DefaultDriveRoot(letter), ec)) {
      roots.push_back({std::string(1, letter) + ":", DefaultDriveRoot(letter).lexically_normal()});
    }
  }
  for (const auto& [k, v] : GetPrivateProfileSection(kSectionUncMap, ini)) {
    const std::string key = NormaliseShareKey(k);
    if (key.size() > 2 && key[0] == '\\' && key[1] == '\\' && !v.empty()) {
      roots.push_back({key, RootFromSetting(v)});
    }
  }

  // Compare both as written and with links resolved, so a mapped root that is itself a link
  // (or lies below one) still matches.
  const Root* best = nullptr;
  fs::path best_rel;
  size_t best_len = 0;
  const fs::path target_real = fs::weakly_canonical(target, ec);
  for (const Root& root : roots) {
    // Pass 0 compares paths as written, pass 1 with links resolved; the break stops after the
    // first pass that matches.
    for (int pass = 0; pass < 2; ++pass) {
      const fs::path r = pass == 0 ? root.path : fs::weakly_canonical(root.path, ec);
      const fs::path t = pass == 0 ? target : target_real;
      if (r.empty() || t.empty() || !IsWithin(t, r)) continue;
      // Length in components: /srv/games has three ("/", srv, games), so a deeper root beats a
      // shallower one; on a tie the earlier root, drive settings first, stays.
      const size_t len = std::distance(r.begin(), r.end());
      if (!best || len > best_len) {
        best = &root;
        best_len = len;
        best_rel = t.lexically_relative(r);
      }
      break;
    }
  }
  if (!best) return std::nullopt;
  std::string out = best->logical;
  bool any = false;
  for (const fs::path& part : best_rel) {
    if (part.empty() || part == ".") continue;
    out += '\\';
    out += part.string();
    any = true;
  }
  // With no part, "E:" becomes "E:\"; a share root stays as its key.
  if (!any && out.size() == 2) out += '\\';  // "E:\" for a drive root
  return out;
}

bool IsSingleComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Rejects separators of both kinds, ':' and control bytes, so the name cannot reach outside its
  // folder.
  return name.find_first_of("\\/:") == std::string_view::npos && !HasControlByte(name);
}

// Only the tree form lets a folder be deleted, with all its contents.
DeleteResult DeleteHostTree(std::string_view logical) { return DeleteChecked(logical, true); }

DeleteResult DeleteHostFile(std::string_view logical) { return DeleteChecked(logical, false); }

}  // namespace corvane
