/*
 * Reads a torrent's bencoded bytes only far enough to list its v1 file paths. BencodeCursor moves
 * forward through a string_view, and each reader returns false after recording the first failure
 * with its byte offset. ReadTorrentFileList descends from the top dictionary into ReadInfo,
 * ReadFileEntry and ReadPath, and every other key is stepped over with Skip. Paths are built as
 * fresh strings from views into the input. ReadTorrentFileListFrom loads a whole file first, and
 * TorrentListsPath matches one relative path against the list.
 */
#include "distribution/torrent_files.h"

#include <cstdint>
#include <fstream>
#include <system_error>

#include "platform/ascii.h"

namespace corvane {
namespace {

// kMaxDepth bounds Skip's recursion; kMaxPathComponents bounds a single path list.
constexpr int kMaxDepth = 32;
constexpr size_t kMaxPathComponents = 256;

// Reads bencoded values from the front of `text`; the first failure is kept with its offset.
class BencodeCursor {
 public:
  explicit BencodeCursor(std::string_view text) : text_(text) {}

  // Only the first message is kept, so later failures while unwinding don't overwrite it. It
  // always returns false, so callers can write return Fail(...).
  bool Fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " at byte " + std::to_string(pos_);
    return false;
  }
  const std::string& error() const { return error_; }
  bool AtEnd() const { return pos_ >= text_.size(); }
  // The next byte, or 0 at the end.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

  bool Expect(char c) {
    if (Peek() != c) return Fail("unexpected byte");
    ++pos_;
    return true;
  }
  // True (and consumed) when the container ends here.
  bool AtContainerEnd() {
    if (Peek() != 'e') return false;
    ++pos_;
    return true;
  }

  // "i-42e" sets negative, reads magnitude 42, stores -42 and consumes the closing 'e'.
  bool ReadInt(int64_t& value) {
    if (!Expect('i')) return false;
    const bool negative = Peek() == '-';
    if (negative) ++pos_;
    uint64_t magnitude = 0;
    size_t digits = 0;
    while (IsAsciiDigit(Peek())) {
      // At most 18 digits keeps the magnitude below 10^18, so both the uint64 arithmetic and the
      // negation stay within int64.
      if (++digits > 18) return Fail("integer too long");
      magnitude = magnitude * 10 + static_cast<uint64_t>(text_[pos_] - '0');
      ++pos_;
    }
    if (digits == 0) return Fail("integer without digits");
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return Expect('e');
  }

  // "4:spam" gives length 4, sets out to "spam" and advances pos_ by 6.
  bool ReadString(std::string_view& out) {
    if (!IsAsciiDigit(Peek())) return Fail("expected a string");
    uint64_t length = 0;
    size_t digits = 0;
    while (IsAsciiDigit(Peek())) {
      // Ten digits keep the length below 10^10, far from uint64 overflow.
      if (++digits > 10) return Fail("string length too long");
      length = length * 10 + static_cast<uint64_t>(text_[pos_] - '0');
      ++pos_;
    }
    if (!Expect(':')) return false;
    // Expect succeeded, so pos_ is within the text and the subtraction cannot wrap; a longer
    // length is refused before substr.
    if (length > text_.size() - pos_) return Fail("string runs past the end");
    out = text_.substr(pos_, length);
    pos_ += length;
    return true;
  }

  // Steps over one value of any kind.
  bool Skip(int depth = 0) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    const char c = Peek();
    if (c == 'i') {
      int64_t ignored = 0;
      return ReadInt(ignored);
    }
    if (IsAsciiDigit(c)) {
      std::string_view ignored;
      return ReadString(ignored);
    }
    if (c == 'l' || c == 'd') {
      ++pos_;
      while (!AtContainerEnd()) {
        if (AtEnd()) return Fail("container not closed");
        if (c == 'd') {
          std::string_view key;
          if (!ReadString(key)) return false;
        }
        if (!Skip(depth + 1)) return false;
      }
      return true;
    }
    return Fail(AtEnd() ? "unexpected end" : "unexpected byte");
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

// Clearing first means a repeated "path" key replaces the earlier list. An empty list gives no
// components and an empty path.
bool ReadPath(BencodeCursor& in, std::vector<std::string_view>& components) {
  components.clear();
  if (!in.Expect('l')) return false;
  while (!in.AtContainerEnd()) {
    if (in.AtEnd()) return in.Fail("path not closed");
    if (components.size() >= kMaxPathComponents) return in.Fail("path too deep");
    std::string_view component;
    if (!in.ReadString(component)) return false;
    components.push_back(component);
  }
  return true;
}

// {"Data", "maps", "a.pak"} becomes "Data/maps/a.pak".
std::string JoinPath(const std::vector<std::string_view>& components) {
  std::string path;
  for (std::string_view c : components) {
    if (!path.empty()) path += '/';
    path.append(c);
  }
  return path;
}

// One entry of the "files" list.
bool ReadFileEntry(BencodeCursor& in, std::vector<std::string>& paths) {
  if (!in.Expect('d')) return false;
  std::vector<std::string_view> path, path_utf8;
  bool has_path = false, has_utf8 = false, pad = false;
  while (!in.AtContainerEnd()) {
    if (in.AtEnd()) return in.Fail("file entry not closed");
    std::string_view key;
    if (!in.ReadString(key)) return false;
    // Keys may come in any order; the choice between path and path.utf-8 is made only after the
    // dictionary closes.
    if (key == "path") {
      if (!ReadPath(in, path)) return false;
      has_path = true;
    } else if (key == "path.utf-8") {
      if (!ReadPath(in, path_utf8)) return false;
      has_utf8 = true;
    } else if (key == "attr") {
      std::string_view attr;
      if (!in.ReadString(attr)) return false;
      // Any 'p' anywhere in attr marks a pad file; it must still carry a path to be accepted.
      pad = attr.find('p') != std::string_view::npos;
    } else if (!in.Skip()) {
      return false;
    }
  }
  if (!has_path && !has_utf8) return in.Fail("file entry without a path");
  if (!pad) paths.push_back(JoinPath(has_utf8 ? path_utf8 : path));
  return true;
}

bool ReadInfo(BencodeCursor& in, std::vector<std::string>& paths) {
  if (!in.Expect('d')) return false;
  std::string_view name, name_utf8;
  bool single_file = false, multi_file = false;
  while (!in.AtContainerEnd()) {
    if (in.AtEnd()) return in.Fail("info not closed");
    std::string_view key;
    if (!in.ReadString(key)) return false;
    if (key == "name") {
      if (!in.ReadString(name)) return false;
    } else if (key == "name.utf-8") {
      if (!in.ReadString(name_utf8)) return false;
    } else if (key == "length") {
      int64_t length = 0;
      if (!in.ReadInt(length)) return false;
      single_file = true;
    } else if (key == "files") {
      if (!in.Expect('l')) return false;
      while (!in.AtContainerEnd()) {
        if (in.AtEnd()) return in.Fail("file list not closed");
        // Checked before each entry, against paths kept; pad entries add nothing and so don't
        // count.
        if (paths.size() >= kMaxTorrentFiles) return in.Fail("too many files");
        if (!ReadFileEntry(in, paths)) return false;
      }
      multi_file = true;
    } else if (!in.Skip()) {
      return false;
    }
  }
  // When both "length" and "files" appear, the file list wins.
  if (multi_file) return true;
  if (single_file) {
    // An empty or absent name.utf-8 falls back to name.
    paths.emplace_back(name_utf8.empty() ? name : name_utf8);
    return true;
  }
  return in.Fail("info without a v1 file list");
}

}  // namespace

std::optional<std::vector<std::string>> ReadTorrentFileList(std::string_view torrent,
                                                            std::string* error) {
  BencodeCursor in(torrent);
  std::vector<std::string> paths;
  bool have_info = false;
  bool ok = in.Expect('d');
  while (ok && !in.AtContainerEnd()) {
    if (in.AtEnd()) {
      ok = in.Fail("torrent not closed");
      break;
    }
    std::string_view key;
    ok = in.ReadString(key);
    if (!ok) break;
    // Only the first "info" key is parsed; any later one is stepped over like any other value.
    if (key == "info" && !have_info) {
      ok = ReadInfo(in, paths);
      have_info = true;
    } else {
      ok = in.Skip();
    }
  }
  if (ok && !have_info) ok = in.Fail("no info dictionary");
  // error is written only on failure, and only the cursor's first recorded message.
  if (!ok) {
    if (error != nullptr) *error = in.error();
    return std::nullopt;
  }
  return paths;
}

std::optional<std::vector<std::string>> ReadTorrentFileListFrom(const std::filesystem::path& file,
                                                                std::string* error) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // The size is checked before allocating, which bounds the buffer at kMaxTorrentFileBytes.
  if (ec || size > kMaxTorrentFileBytes) {
    if (error != nullptr) *error = ec ? ec.message() : "torrent file too large";
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes(static_cast<size_t>(size), '\0');
  // A file that shrank after file_size was read gives a short read and fails here.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    if (error != nullptr) *error = "cannot read " + file.string();
    return std::nullopt;
  }
  return ReadTorrentFileList(bytes, error);
}

// "Bin\Setup.BAT" becomes "Bin/Setup.BAT" and matches a listed "bin/setup.bat".
bool TorrentListsPath(const std::vector<std::string>& paths, std::string_view relative) {
  std::string wanted(relative);
  for (char& c : wanted) {
    if (c == '\\') c = '/';
  }
  for (const std::string& path : paths) {
    if (EqualsIgnoreAsciiCase(path, wanted)) return true;
  }
  return false;
}

}  // namespace corvane
