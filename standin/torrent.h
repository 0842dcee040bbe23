// Torrent files for the stand-in's catalogue: made from a content folder (when the engine library
// is not at hand) and read back (info-hash and name of an uploaded torrent).
//
//   d 4:info d 5:files l d 6:lengthi<n>e 4:pathl<components>e e … e
//              4:name<len>:<name> 12:piece lengthi<n>e 6:pieces<20 bytes per piece> e e
// The info-hash is the SHA-1 of the bencoded "info" value exactly as it appears in the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::standin {

struct TorrentInfo {
  std::string info_hash;  // 40 lower-case hex digits
  std::string name;
  int64_t total_size = 0;  // padding files not counted
  int file_count = 0;
};

// Bencodes a multi-file torrent of every file below `folder` (sorted by path) named `name`,
// leaving out what the café keeps beside a game: QxPkg.torrent, QxPkgNew.torrent, *.Qxresume
// and the __QX_TORRENT__ folder.
// nullopt with `error` when the folder cannot be read or holds no file.
std::optional<std::string> MakeTorrent(const std::filesystem::path& folder, const std::string& name,
                                       int64_t piece_size, std::string* error);

// Reads a torrent's info dictionary: bounded, refuses trailing bytes and malformed values, and
// reports the offset where it failed.
std::optional<TorrentInfo> ReadTorrent(const std::string& bytes, std::string* error);

}  // namespace corvane::standin
