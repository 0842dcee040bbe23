// The engine's own check of a game folder against its torrent: every piece read with pread and
// hashed on every core, handed to libtorrent afterwards as the pieces the torrent has. A
// libtorrent check reads through memory-mapped files and runs at a fraction of the disk's speed
// in a process that has served games for a while; this check runs at the speed of the disk.
#ifndef CORVANE_ENGINE_PIECE_CHECK_H_
#define CORVANE_ENGINE_PIECE_CHECK_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <libtorrent/bitfield.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/units.hpp>
#include <optional>

namespace corvane::engine {

// Shared between a running check and whoever watches it.
struct PieceCheck {
  std::atomic<bool> cancel{false};
  std::atomic<std::int64_t> bytes_read{0};     // bytes of the pieces looked at so far
  std::atomic<std::int64_t> bytes_present{0};  // bytes of the pieces found good so far
};

// True when at least one of the torrent's files exists in `folder` with some bytes in it (the
// files are addressed without the torrent's root folder, as the engine stores them).
bool AnyFilePresent(const lt::torrent_info& info, const std::filesystem::path& folder);

// The pieces whose bytes in `folder` match the torrent's piece hashes (pad files count as
// zeros; a missing or short file fails the pieces it is part of), hashed on `threads` threads.
// nullopt when `check->cancel` was set before the end.
std::optional<lt::typed_bitfield<lt::piece_index_t>> CheckPieces(
    const lt::torrent_info& info, const std::filesystem::path& folder, int threads,
    PieceCheck* check);

}  // namespace corvane::engine

#endif  // CORVANE_ENGINE_PIECE_CHECK_H_
