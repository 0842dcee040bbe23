// The file list of a torrent, read from its bencoded bytes without the engine: the server asks it
// whether a script in a game folder came with the game (and must not run) or was placed there by
// the operator.
//
//   d ... 4:info d                               the info dictionary
//       4:name <root>                            the game folder's name (multi-file), or the
//                                                file's name (single file)
//       6:length i<n>e                           single file
//       5:files l d 6:length i<n>e 4:path l <component>... e [4:attr <flags>] e ... e
//   e e
//
// Paths come back relative to the game folder ('/' between components), as the engine lays the
// files out: the torrent's root folder is the game folder itself. Pad files ("attr" holding 'p')
// are left out. "path.utf-8" is taken over "path" when both are present.
//
// The reader is bounded: nesting depth, string lengths, the number of files and of path
// components are checked before use, and an error names the byte offset where reading stopped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr size_t kMaxTorrentFileBytes = 64u << 20;
inline constexpr size_t kMaxTorrentFiles = 1'000'000;

// The relative paths of the torrent's files; nullopt with `error` set when the bytes are not a
// torrent with a v1 file list.
std::optional<std::vector<std::string>> ReadTorrentFileList(std::string_view torrent,
                                                            std::string* error);
// The same for a torrent file of at most kMaxTorrentFileBytes.
std::optional<std::vector<std::string>> ReadTorrentFileListFrom(const std::filesystem::path& file,
                                                                std::string* error);

// True when `relative` ('/' or '\' between components) is one of `paths`, compared without
// regard to ASCII case as Windows game folders are.
bool TorrentListsPath(const std::vector<std::string>& paths, std::string_view relative);

}  // namespace corvane
