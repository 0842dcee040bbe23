/*
 * Decides which files of a game folder go into its torrent and performs the session-free torrent
 * work on that folder. ListGameFiles walks the folder, skipping the system's own top-level entries
 * and, for match-only games, every top-level name outside the metadata set. MakeTorrent hashes
 * that listing into a piece-aligned v1 torrent and writes it via a temporary file and a rename.
 * FolderDiffersFromTorrent compares the same listing with the one ListTorrentFiles reads back,
 * keyed the same way ('/'-separated paths relative to the folder).
 */
#include "game_folder.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <system_error>

#include "platform/ascii.h"
#include "quick_update.h"

namespace corvane::engine {
namespace fs = std::filesystem;

namespace {

// Piece sizes stay powers of two between 16 KiB and 16 MiB; ChoosePieceSize halves while the
// folder would have fewer than kFewPieces pieces.
constexpr int kMinPieceSize = 16 * 1024;
constexpr int kMaxPieceSize = 16 * 1024 * 1024;
constexpr std::int64_t kFewPieces = 64;
// The metadata files of a "match only" game: the engine publishes these and nothing else.
constexpr const char* kMatchOnlyFiles[] = {"pkg_match_only.dat", "MenuLoader.png", "poster.png"};

// Top-level names the system keeps in a game folder beside the game.
bool IsSystemEntry(const std::string& name) {
  // The ".tmp" variants are the temporary names WriteFileAtomically uses, so a half-written
  // torrent or resume file left beside a game is never listed as content.
  const std::string tmp = ".tmp";
  return EqualsIgnoreAsciiCase(name, kTorrentFileName) ||
         EqualsIgnoreAsciiCase(name, kNewTorrentFileName) ||
         EqualsIgnoreAsciiCase(name, kTorrentFileName + tmp) ||
         EqualsIgnoreAsciiCase(name, kNewTorrentFileName + tmp) ||
         EqualsIgnoreAsciiCase(name, kParkingFolderName) ||
         EndsWithIgnoreAsciiCase(name, kResumeSuffix) ||
         EndsWithIgnoreAsciiCase(name, kResumeSuffix + tmp);
}

bool IsMatchOnlyFile(const std::string& name) {
  return std::any_of(std::begin(kMatchOnlyFiles), std::end(kMatchOnlyFiles),
                     [&](const char* f) { return EqualsIgnoreAsciiCase(name, f); });
}

// Rounds up to the next power of two from 16 KiB, capped at 16 MiB; anything below 16 KiB, zero
// and negatives included, yields `fallback`. Example: 300000 passes 262144 and stops at 524288.
int ValidPieceSize(int size, int fallback) {
  if (size < kMinPieceSize) return fallback;
  int p = kMinPieceSize;
  while (p < size && p < kMaxPieceSize) p *= 2;
  return p;
}

bool WriteFileAtomically(const fs::path& target, const std::vector<char>& bytes,
                         std::string* error) {
  // The temporary file sits beside the target, so the rename stays on one filesystem and replaces
  // the target in one step.
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the state check makes buffered write failures, such as a full disk, show up
    // here rather than only when the stream closes.
    out.flush();
    if (!out) {
      if (error) *error = "cannot write " + tmp.string();
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    if (error) *error = "cannot rename " + tmp.string() + ": " + ec.message();
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

fs::path FindCaseInsensitive(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  // The exact name is tried first; the scan runs only on a miss, and an iteration error ends it
  // with the plain `folder / name`.
  if (fs::exists(folder / name, ec)) return folder / name;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (EqualsIgnoreAsciiCase(it->path().filename().string(), name)) return it->path();
  }
  return folder / name;
}

std::optional<FileList> ListGameFiles(const fs::path& folder, bool match_only, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    if (error) *error = "not a folder: " + folder.string();
    return std::nullopt;
  }
  FileList files;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    const bool top = it.depth() == 0;
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder is neither walked nor listed. An
    // entry whose status cannot be read is skipped silently.
    const fs::file_status status = entry.symlink_status(sec);
    if (sec) continue;
    // The filter applies only at depth 0. A skipped folder such as the parking folder is not
    // descended into, and with `match_only` no subfolder is walked at all.
    if (top && (IsSystemEntry(name) || (match_only && !IsMatchOnlyFile(name)))) {
      if (fs::is_directory(status)) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status)) continue;  // folders are walked, links and devices skipped
    // Unlike a status failure, a size that cannot be read fails the whole listing.
    const auto size = entry.file_size(sec);
    if (sec) {
      if (error) *error = "cannot read " + entry.path().string() + ": " + sec.message();
      return std::nullopt;
    }
    files[fs::relative(entry.path(), folder).generic_string()] = static_cast<std::int64_t>(size);
  }
  if (ec) {
    if (error) *error = "cannot list " + folder.string() + ": " + ec.message();
    return std::nullopt;
  }
  return files;
}

std::optional<FileList> ListTorrentFiles(const fs::path& torrent_file, std::string* error) {
  lt::error_code ec;
  lt::torrent_info info(torrent_file.string(), ec);
  if (ec) {
    if (error) *error = torrent_file.string() + ": " + ec.message();
    return std::nullopt;
  }
  const lt::file_storage& storage = info.files();
  FileList files;
  for (const lt::file_index_t i : storage.file_range()) {
    // Pad files exist only in the torrent (canonical_files inserts them for alignment) and never
    // on disk, so they stay out of the comparison.
    if (!storage.pad_file_at(i)) files[RelativeFilePath(storage, i)] = storage.file_size(i);
  }
  return files;
}

// Example: preferred 524288, smallest 262144, 10 MiB in total: 20 pieces is below 64, so it halves
// once to 262144 and stops at the floor. Taking the minimum keeps a smallest above preferred from
// raising the size.
int ChoosePieceSize(std::int64_t total_bytes, int preferred, int smallest) {
  int piece = ValidPieceSize(preferred, 524288);
  const int floor = std::min(piece, ValidPieceSize(smallest, piece));
  while (piece > floor && total_bytes / piece < kFewPieces) piece /= 2;
  return piece;
}

bool MakeTorrent(const fs::path& folder, const fs::path& torrent_file, const MakeOptions& options,
                 std::string* error) {
  // A trailing separator leaves an empty filename, so the parent is used and the torrent is still
  // named after the folder.
  const fs::path root = folder.lexically_normal().has_filename()
                            ? folder.lexically_normal()
                            : folder.lexically_normal().parent_path();
  const std::optional<FileList> files = ListGameFiles(root, options.match_only, error);
  if (!files) return false;
  // The output may sit inside the folder under another name than the usual one.
  FileList content = *files;
  std::error_code ec;
  if (fs::exists(torrent_file, ec)) {
    const fs::path rel = fs::relative(torrent_file, root, ec);
    if (!ec) content.erase(rel.generic_string());
  }
  if (content.empty()) {
    if (error) *error = "no files to put into a torrent in " + root.string();
    return false;
  }
  std::int64_t total = 0;
  lt::file_storage storage;
  const std::string name = root.filename().string();
  for (const auto& [path, size] : content) {
    // Every path is prefixed with the folder's name, which is why hashing reads from the root's
    // parent.
    storage.add_file(name + "/" + path, size);
    total += size;
  }
  const int piece = ChoosePieceSize(total, options.piece_size, options.smallest_piece_size);
  try {
    lt::create_torrent torrent(storage, piece,
                               lt::create_torrent::v1_only | lt::create_torrent::canonical_files);
    torrent.set_creator("CorvaneServer");
    // Each tracker gets its own tier; empty entries are skipped without using up a tier number.
    int tier = 0;
    for (const std::string& tracker : options.trackers) {
      if (!tracker.empty()) torrent.add_tracker(tracker, tier++);
    }
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::hashing_threads, 2);
    lt::error_code hash_error;
    lt::set_piece_hashes(
        torrent, root.parent_path().string(), pack, [](lt::piece_index_t) {}, hash_error);
    if (hash_error) {
      if (error) *error = "hashing " + root.string() + ": " + hash_error.message();
      return false;
    }
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), torrent.generate());
    return WriteFileAtomically(torrent_file, bytes, error);
  } catch (const std::exception& e) {
    if (error) *error = std::string("making torrent of ") + root.string() + ": " + e.what();
    return false;
  }
}

std::optional<std::string> TorrentHashText(const fs::path& torrent_file, std::string* error) {
  lt::error_code ec;
  lt::torrent_info info(torrent_file.string(), ec);
  if (ec) {
    if (error) *error = torrent_file.string() + ": " + ec.message();
    return std::nullopt;
  }
  return HashText(info.info_hashes().get_best());
}

// Any read failure counts as a difference. The map comparison is exact, so a name differing only
// in case also counts as changed.
bool FolderDiffersFromTorrent(const fs::path& folder, bool match_only) {
  std::string error;
  const std::optional<FileList> in_torrent =
      ListTorrentFiles(FindCaseInsensitive(folder, kTorrentFileName), &error);
  if (!in_torrent) return true;
  const std::optional<FileList> on_disk = ListGameFiles(folder, match_only, &error);
  if (!on_disk) return true;
  return *in_torrent != *on_disk;
}

}  // namespace corvane::engine
