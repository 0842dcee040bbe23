/*
 * Decides which pieces of a new torrent can be taken as present from the previous version's resume
 * data, without reading the folder. PiecesFromPrevious loads the previous torrent and its resume
 * file and checks that the resume data belongs to that torrent. It then maps each new piece to the
 * previous piece holding its first real byte, trusting it only when that piece is marked present,
 * both hashes match and SpanOf gives identical file, offset and length lists. RelativeFilePath
 * keys files by path without the root folder, so a changed root name still matches, and
 * TrimOversizedFiles cuts files back to the new sizes.
 */
#include "quick_update.h"

#include <fstream>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <map>
#include <system_error>
#include <vector>

namespace corvane::engine {
namespace fs = std::filesystem;

namespace {

// Resume files larger than 64 MiB are refused as "no resume data" instead of being read into
// memory.
constexpr std::uintmax_t kMaxResumeBytes = 64 * 1024 * 1024;

// A piece as the bytes it covers: (file inside the game folder, offset, length) per real file.
using Span = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;

Span SpanOf(const lt::file_storage& storage, lt::piece_index_t piece) {
  Span span;
  for (const lt::file_slice& slice : storage.map_block(piece, 0, storage.piece_size(piece))) {
    // Pad files are left out, so two pieces compare equal when they cover the same real bytes even
    // if their padding differs.
    if (storage.pad_file_at(slice.file_index)) continue;
    span.emplace_back(RelativeFilePath(storage, slice.file_index), slice.offset, slice.size);
  }
  return span;
}

}  // namespace

std::string HashText(const lt::sha1_hash& hash) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high nibble first: the byte 0xa3 becomes "a3".
  for (const char c : hash) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string RelativeFilePath(const lt::file_storage& storage, lt::file_index_t i) {
  std::string path = storage.file_path(i);
  const auto slash = path.find('/');
  // "Game/data/a.pak" becomes "data/a.pak"; a path with no slash is kept whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<lt::typed_bitfield<lt::piece_index_t>> PiecesFromPrevious(
    const std::string& previous_torrent, const std::string& resume_file,
    const lt::torrent_info& next, std::string* why) {
  lt::error_code ec;
  lt::torrent_info previous(previous_torrent, ec);
  if (ec) {
    *why = "previous torrent: " + ec.message();
    return std::nullopt;
  }
  std::error_code fec;
  const auto size = fs::file_size(resume_file, fec);
  if (fec || size > kMaxResumeBytes) {
    *why = "no resume data";
    return std::nullopt;
  }
  std::vector<char> bytes(static_cast<std::size_t>(size));
  std::ifstream in(resume_file, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) {
    *why = "resume data unreadable";
    return std::nullopt;
  }
  lt::add_torrent_params rd = lt::read_resume_data(bytes, ec);
  if (ec) {
    *why = "resume data: " + ec.message();
    return std::nullopt;
  }
  // Comparing the best info-hash ensures the have bits describe the previous torrent's pieces and
  // not another torrent's.
  if (rd.info_hashes.get_best() != previous.info_hashes().get_best()) {
    *why = "resume data of another torrent";
    return std::nullopt;
  }

  const lt::file_storage& old_files = previous.files();
  const lt::file_storage& new_files = next.files();
  std::map<std::string, lt::file_index_t> old_index;
  for (const lt::file_index_t i : old_files.file_range()) {
    if (!old_files.pad_file_at(i)) old_index[RelativeFilePath(old_files, i)] = i;
  }
  lt::typed_bitfield<lt::piece_index_t> trusted(next.num_pieces(), false);
  for (const lt::piece_index_t p : new_files.piece_range()) {
    const Span span = SpanOf(new_files, p);
    if (span.empty()) continue;
    const auto& [first_path, first_offset, first_size] = span.front();
    auto found = old_index.find(first_path);
    if (found == old_index.end()) continue;
    // This is the absolute offset, in the previous torrent, of the new piece's first real byte.
    // With that file starting at 1,048,576, a first offset of 0 and an old piece length of
    // 262,144, q becomes 4.
    const std::int64_t position = old_files.file_offset(found->second) + first_offset;
    if (position >= old_files.total_size()) continue;
    const lt::piece_index_t q(static_cast<int>(position / old_files.piece_length()));
    // The bounds check guards against resume data whose have bitfield is shorter than the previous
    // torrent's piece count.
    if (q >= rd.have_pieces.end_index() || !rd.have_pieces[q]) continue;
    if (previous.hash_for_piece(q) != next.hash_for_piece(p)) continue;
    // The full span comparison rejects a piece q that starts before that byte or covers other
    // files, offsets or lengths. Matching hashes alone therefore never make a piece trusted.
    if (SpanOf(old_files, q) != span) continue;
    trusted.set_bit(p);
  }
  return trusted;
}

void TrimOversizedFiles(const lt::torrent_info& info, const fs::path& folder) {
  const lt::file_storage& storage = info.files();
  for (const lt::file_index_t i : storage.file_range()) {
    if (storage.pad_file_at(i)) continue;
    const fs::path file = folder / RelativeFilePath(storage, i);
    std::error_code ec;
    // symlink_status keeps symlinks, directories and missing paths out, so only regular files are
    // resized; a file is only ever shortened, never grown.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    const auto size = fs::file_size(file, ec);
    if (!ec && static_cast<std::int64_t>(size) > storage.file_size(i)) {
      fs::resize_file(file, static_cast<std::uintmax_t>(storage.file_size(i)), ec);
    }
  }
}

}  // namespace corvane::engine
