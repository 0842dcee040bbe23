// Taking over a game folder from the previous version of its torrent (a quick update), and the
// small torrent helpers the engine shares with it.
//
// A piece of the new torrent is trusted without hashing when the previous version's resume data
// marks the piece of the previous torrent that covers exactly the same bytes (same files at the
// same offsets, which piece-aligned torrents give for every unchanged file) as present, and the
// two pieces have the same hash: then the bytes on disk were verified against that very hash.
#ifndef CORVANE_ENGINE_QUICK_UPDATE_H_
#define CORVANE_ENGINE_QUICK_UPDATE_H_

#include <filesystem>
#include <libtorrent/bitfield.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/units.hpp>
#include <optional>
#include <string>

namespace corvane::engine {

// 40 lower-case hex digits.
std::string HashText(const lt::sha1_hash& hash);

// Path of file `i` inside the game folder: without the torrent's root folder.
std::string RelativeFilePath(const lt::file_storage& storage, lt::file_index_t i);

// Pieces of `next` present in the folder according to the previous torrent and its resume data.
// nullopt (with `why`) when either file is missing, unreadable or belongs to another torrent.
std::optional<lt::typed_bitfield<lt::piece_index_t>> PiecesFromPrevious(
    const std::string& previous_torrent, const std::string& resume_file,
    const lt::torrent_info& next, std::string* why);

// Files in `folder` longer than the torrent says are cut to their size, so a file that shrank in
// the new version does not keep the old version's tail.
void TrimOversizedFiles(const lt::torrent_info& info, const std::filesystem::path& folder);

}  // namespace corvane::engine

#endif  // CORVANE_ENGINE_QUICK_UPDATE_H_
