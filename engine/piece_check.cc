#include "piece_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quick_update.h"

namespace corvane::engine {
namespace fs = std::filesystem;

namespace {

// Pieces a worker takes at once: consecutive pieces keep each worker's reads sequential within
// a file, so the kernel's read-ahead works for a folder that is not in the page cache.
constexpr int kPiecesPerTake = 16;

// One open file per worker: pieces run through the files in order, so the last file opened is
// nearly always the next one needed.
class FileReader {
 public:
  explicit FileReader(const fs::path& folder) : folder_(folder) {}
  ~FileReader() { Close(); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Reads exactly `size` bytes at `offset` of file `index`; false when the file is missing or
  // shorter.
  bool Read(const lt::file_storage& storage, lt::file_index_t index, std::int64_t offset,
            std::int64_t size, char* out) {
    if (index != index_) {
      Close();
      index_ = index;
      const fs::path path = folder_ / RelativeFilePath(storage, index);
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    if (fd_ < 0) return false;
    while (size > 0) {
      const ssize_t n = ::pread(fd_, out, static_cast<std::size_t>(size), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      offset += n;
      size -= n;
    }
    return true;
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const fs::path folder_;
  lt::file_index_t index_{-1};
  int fd_ = -1;
};

bool PieceMatches(const lt::torrent_info& info, lt::piece_index_t piece, FileReader& reader,
                  std::vector<char>& buffer) {
  const lt::file_storage& storage = info.files();
  const int size = storage.piece_size(piece);
  buffer.resize(static_cast<std::size_t>(size));
  std::int64_t at = 0;
  for (const lt::file_slice& slice : storage.map_block(piece, 0, size)) {
    char* out = buffer.data() + at;
    if (storage.pad_file_at(slice.file_index)) {
      std::memset(out, 0, static_cast<std::size_t>(slice.size));
    } else if (!reader.Read(storage, slice.file_index, slice.offset, slice.size, out)) {
      return false;
    }
    at += slice.size;
  }
  lt::hasher hash(buffer.data(), size);
  return hash.final() == info.hash_for_piece(piece);
}

}  // namespace

bool AnyFilePresent(const lt::torrent_info& info, const fs::path& folder) {
  const lt::file_storage& storage = info.files();
  for (const lt::file_index_t i : storage.file_range()) {
    if (storage.pad_file_at(i) || storage.file_size(i) == 0) continue;
    std::error_code ec;
    const auto size = fs::file_size(folder / RelativeFilePath(storage, i), ec);
    if (!ec && size > 0) return true;
  }
  return false;
}

std::optional<lt::typed_bitfield<lt::piece_index_t>> CheckPieces(const lt::torrent_info& info,
                                                                 const fs::path& folder,
                                                                 int threads, PieceCheck* check) {
  const int pieces = info.num_pieces();
  // One byte per piece: workers set their own pieces without sharing a word of a bitfield.
  std::vector<std::uint8_t> good(static_cast<std::size_t>(pieces), 0);
  std::atomic<int> next{0};
  auto work = [&] {
    FileReader reader(folder);
    std::vector<char> buffer;
    while (!check->cancel.load(std::memory_order_relaxed)) {
      const int first = next.fetch_add(kPiecesPerTake);
      if (first >= pieces) return;
      const int last = std::min(pieces, first + kPiecesPerTake);
      for (int p = first; p < last && !check->cancel.load(std::memory_order_relaxed); ++p) {
        const lt::piece_index_t piece{p};
        const int size = info.piece_size(piece);
        if (PieceMatches(info, piece, reader, buffer)) {
          good[static_cast<std::size_t>(p)] = 1;
          check->bytes_present += size;
        }
        check->bytes_read += size;
      }
    }
  };
  const int count = std::clamp(threads, 1, 64);
  std::vector<std::thread> workers;
  for (int i = 1; i < count; ++i) workers.emplace_back(work);
  work();
  for (std::thread& w : workers) w.join();
  if (check->cancel) return std::nullopt;
  lt::typed_bitfield<lt::piece_index_t> have(pieces, false);
  for (int p = 0; p < pieces; ++p) {
    if (good[static_cast<std::size_t>(p)] != 0) have.set_bit(lt::piece_index_t{p});
  }
  return have;
}

}  // namespace corvane::engine
