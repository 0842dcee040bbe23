// Logical Windows paths ("E:\Games\Dota") and the real folders behind them.
//
// The cloud, the databases and the control channel keep every path in Windows form; only the
// file-system boundary translates, through the maps in ZizaViraze.ini:
//
//   [DriveMap]                       [UncMap]
//   E=/srv/games                     \\nas\games=/srv/nas
//
// A drive letter without a [DriveMap] entry maps to <program folder>/drives/<LETTER> when that
// folder exists; otherwise the drive is unmapped. Mapping splits at '\' and '/', drops empty and
// "." components and refuses "..", control bytes (NUL, 0x01-0x1F, 0x7F), unmapped drives and
// shares, and paths without a drive. Each component is looked up exactly first, then without
// regard to ASCII case, so a file written as "poster.png" is found as "Poster.png" and a new
// file reuses an existing case variant.
//
// The maps are read on every call; nothing here is cached.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr char kSectionDriveMap[] = "DriveMap";
inline constexpr char kSectionUncMap[] = "UncMap";

enum class HostPathError {
  kNone,
  kEmpty,          // nothing but blanks and separators
  kNoDrive,        // "\Games\Dota", "Games\Dota"
  kParent,         // a ".." component
  kUnmappedDrive,  // a letter with neither a [DriveMap] entry nor a default folder
  kUnmappedShare,  // "\\host\share" without an [UncMap] entry, "\\?\..." forms
  kControlByte,    // NUL or another control byte: the OS would cut the path at a NUL
};

// One mapped path: the host folder of its drive or share (`root`), the components below it as
// found on disk (`path` = root / components), and the logical drive letter (upper case, 0 for
// a share).
struct HostPathResult {
  HostPathError error = HostPathError::kNone;
  std::filesystem::path root;
  std::filesystem::path path;
  std::vector<std::string> components;
  char drive = 0;

  bool ok() const { return error == HostPathError::kNone; }
  bool IsRoot() const { return ok() && components.empty(); }
};

// Maps a logical path. See the rules above.
HostPathResult ResolveHostPath(std::string_view logical);

// The host path of `logical`, or nullopt when it is refused.
std::optional<std::filesystem::path> HostPath(std::string_view logical);

// English text of a refusal, for log lines.
const char* HostPathErrorText(HostPathError error);

// For a log line beside a refused path: when `logical` is on an unmapped drive or share, how the
// operator maps it, e.g. "Drive E: is not mapped: map it with E=<folder> under [DriveMap] in
// ZizaViraze.ini, or create the folder /opt/corvane-server/drives/E"; otherwise empty.
std::string UnmappedDriveText(std::string_view logical);

// The reverse map: the logical path of a host folder or file below a mapped root (longest root
// wins), with backslashes ("E:\Games\Dota"). Nullopt outside every mapped root.
std::optional<std::string> LogicalPathOf(const std::filesystem::path& host);

// True for a name that is one path component: not empty, not "." or "..", and without '\',
// '/', ':' or a control byte (which ResolveHostPath refuses). Class and game names from the
// cloud must pass before they become folders.
bool IsSingleComponent(std::string_view name);

enum class DeleteResult {
  kDeleted,   // removed
  kNotFound,  // nothing there; counts as success for callers that delete
  kRefused,   // the path fails a guard below; nothing was touched
  kFailed,    // an entry could not be removed (the rest was)
};

// Deletes the folder (or file) of `logical` with everything in it. Refused: unmappable paths,
// a drive or share root, a target that is not strictly below its mapped root once symbolic
// links are resolved, the program folder and every folder above it. Symbolic links inside the
// tree are removed as links, never followed; a target that is itself a link loses only the
// link.
DeleteResult DeleteHostTree(std::string_view logical);

// Removes one file (never a folder; a link is removed as a link). Refused like DeleteHostTree.
DeleteResult DeleteHostFile(std::string_view logical);

}  // namespace corvane
