// What of a game folder belongs into its torrent, and the torrent operations that work on a
// folder without a session: making a torrent, reading its info-hash, comparing a folder with it.
//
// A game folder holds the game's files plus files this system keeps beside them: the torrents
// "QxPkg.torrent" and "QxPkgNew.torrent", the engine's resume file "<game name>.Qxresume" and the
// parking folder "__QX_TORRENT__". Those are never part of a torrent. Symbolic links are skipped
// (a game's content is regular files). Names are compared without regard to ASCII case, as the
// folders come from Windows games.
#ifndef CORVANE_ENGINE_GAME_FOLDER_H_
#define CORVANE_ENGINE_GAME_FOLDER_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::engine {

inline constexpr char kTorrentFileName[] = "QxPkg.torrent";
inline constexpr char kNewTorrentFileName[] = "QxPkgNew.torrent";
inline constexpr char kResumeSuffix[] = ".Qxresume";
inline constexpr char kParkingFolderName[] = "__QX_TORRENT__";

// Relative path ('/'-separated) → size in bytes.
using FileList = std::map<std::string, std::int64_t>;

// The files of `folder` that belong into its torrent. With `match_only`, only the metadata files
// of a "match only" game (pkg_match_only.dat, MenuLoader.png, poster.png at the top level).
// nullopt when the folder cannot be read (`error` says why).
std::optional<FileList> ListGameFiles(const std::filesystem::path& folder, bool match_only,
                                      std::string* error);

// The file list a torrent describes, relative to the game folder (the torrent's root folder is
// the game folder itself). nullopt when the torrent cannot be read.
std::optional<FileList> ListTorrentFiles(const std::filesystem::path& torrent_file,
                                         std::string* error);

// Piece size for `total_bytes`: `preferred`, halved towards `smallest` while the folder would
// have fewer than 64 pieces. Both are first made valid (powers of two of at least 16 KiB).
int ChoosePieceSize(std::int64_t total_bytes, int preferred, int smallest);

struct MakeOptions {
  bool match_only = false;
  int piece_size = 524288;
  int smallest_piece_size = 262144;
  std::vector<std::string> trackers;
};

// Writes a v1 torrent of `folder` with piece-aligned files (files start at piece boundaries, so
// a changed file never disturbs the pieces of another one) to `torrent_file`, atomically.
bool MakeTorrent(const std::filesystem::path& folder, const std::filesystem::path& torrent_file,
                 const MakeOptions& options, std::string* error);

// The torrent's info-hash (v1, or the truncated v2 hash of a v2-only torrent) as 40 lower-case
// hex digits; nullopt when the file is not a readable torrent.
std::optional<std::string> TorrentHashText(const std::filesystem::path& torrent_file,
                                           std::string* error);

// True when the folder's files (names and sizes) differ from its "QxPkg.torrent", or when that
// torrent or the folder cannot be read.
bool FolderDiffersFromTorrent(const std::filesystem::path& folder, bool match_only);

// The entry of `folder` named `name` without regard to ASCII case; `folder / name` when none.
std::filesystem::path FindCaseInsensitive(const std::filesystem::path& folder,
                                          const std::string& name);

}  // namespace corvane::engine

#endif  // CORVANE_ENGINE_GAME_FOLDER_H_
