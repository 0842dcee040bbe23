/*
 * Builds and reads bencoded torrent files. MakeTorrent walks a folder, leaves out the café's own
 * files and sorts the rest by relative path. It streams them through one piece buffer to hash
 * SHA-1 pieces and writes the dictionaries as text through the Str and Int helpers. ReadTorrent
 * makes two passes with Reader: the first only validates the whole document and records the offset
 * of its first fault, and the second relies on that check to walk the info dictionary, sum file
 * sizes and hash its exact bytes.
 */
#include "standin/torrent.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/ascii.h"

namespace corvane::standin {
namespace {

namespace fs = std::filesystem;

// Two lower-case hex digits per byte, high nibble first.
std::string Hex(const unsigned char* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// Files the café's system keeps in a game folder beside the game; never part of its torrent.
bool IsSystemFile(const std::string& name) {
  const std::string lower = ToLowerAscii(name);
  // The size test needs at least one character before the nine-character ".qxresume", so the bare
  // suffix alone is not matched.
  return lower == "qxpkg.torrent" || lower == "qxpkgnew.torrent" || lower == "__qx_torrent__" ||
         (lower.size() > 9 && lower.ends_with(".qxresume"));
}

// Bencode string and integer forms: Str("path") gives "4:path" and Int(-3) gives "i-3e".
std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
std::string Int(int64_t v) { return "i" + std::to_string(v) + "e"; }

// A bounded bencode walker over one buffer.
class Reader {
 public:
  // Keeps a reference to the buffer, which must outlive the reader; pos_ only moves forward.
  explicit Reader(const std::string& data) : data_(data) {}

  bool Fail(const std::string& what) {
    // Only the first failure is kept, so the offset is where parsing went wrong and not where
    // callers gave up.
    if (error_.empty()) error_ = what + " at offset " + std::to_string(pos_);
    return false;
  }
  const std::string& error() const { return error_; }
  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }
  // Past the end Peek yields '\0', which matches no bencode token, so loops that test Peek stop or
  // fail there.
  char Peek() const { return pos_ < data_.size() ? data_[pos_] : '\0'; }
  void Consume(char c) {
    if (Peek() == c) ++pos_;
  }

  bool ReadInt(int64_t* out) {
    if (Peek() != 'i') return Fail("integer expected");
    ++pos_;
    bool negative = Peek() == '-';
    if (negative) ++pos_;
    int64_t value = 0;
    size_t digits = 0;
    while (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9') {
      // Eighteen digits keep the value below 10^18, inside int64_t, so the accumulation cannot
      // overflow.
      if (++digits > 18) return Fail("integer too long");
      value = value * 10 + (data_[pos_++] - '0');
    }
    if (digits == 0 || Peek() != 'e') return Fail("bad integer");
    ++pos_;
    *out = negative ? -value : value;
    return true;
  }

  bool ReadString(std::string* out) {
    size_t length = 0;
    size_t digits = 0;
    while (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9') {
      // Ten digits cap the length at 9,999,999,999 before the bounds check below compares it with
      // the bytes left.
      if (++digits > 10) return Fail("string length too long");
      length = length * 10 + static_cast<size_t>(data_[pos_++] - '0');
    }
    if (digits == 0 || Peek() != ':') return Fail("string expected");
    ++pos_;
    // pos_ never exceeds the size here, so the subtraction cannot wrap; "4:spam" needs four bytes
    // after the colon.
    if (length > data_.size() - pos_) return Fail("string runs past the end");
    if (out != nullptr) *out = data_.substr(pos_, length);
    pos_ += length;
    return true;
  }

  // Skips any value, at most `depth` levels deep.
  bool Skip(int depth) {
    // depth counts enclosing containers, so the thirty-third nested level fails.
    if (depth > 32) return Fail("nested too deeply");
    char c = Peek();
    if (c == 'i') {
      int64_t ignored;
      return ReadInt(&ignored);
    }
    if (c == 'l' || c == 'd') {
      ++pos_;
      while (Peek() != 'e') {
        if (AtEnd()) return Fail("unterminated container");
        // A dictionary entry is a string key followed by any value; a list holds values only.
        if (c == 'd' && !ReadString(nullptr)) return false;
        if (!Skip(depth + 1)) return false;
      }
      ++pos_;
      return true;
    }
    return ReadString(nullptr);
  }

 private:
  const std::string& data_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::optional<std::string> MakeTorrent(const fs::path& folder, const std::string& name,
                                       int64_t piece_size, std::string* error) {
  std::vector<std::pair<std::string, fs::path>> files;  // relative path with '/', full path
  std::error_code ec;
  // increment(ec) stores errors instead of throwing, and the loop stops on the first one.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsSystemFile(it->path().filename().string())) {
      // A system folder such as __QX_TORRENT__ is not descended into, so none of its files are
      // listed.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) {
      files.emplace_back(fs::relative(it->path(), folder, ec).generic_string(), it->path());
    }
  }
  if (ec) {
    *error = "cannot read " + folder.string() + ": " + ec.message();
    return std::nullopt;
  }
  if (files.empty()) {
    *error = "no files in " + folder.string();
    return std::nullopt;
  }
  // Sorting by the '/'-joined relative path fixes the order of files and of piece data, so the
  // same folder yields the same bytes.
  std::sort(files.begin(), files.end());

  std::string file_list = "l";
  std::string pieces;
  std::string piece;
  // One piece buffer serves all files, so pieces run across file boundaries. With 16384-byte
  // pieces and a 40960-byte first file, two pieces are flushed and 8192 bytes carry into the next
  // file.
  piece.reserve(static_cast<size_t>(piece_size));
  auto flush = [&] {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), digest);
    pieces.append(reinterpret_cast<const char*>(digest), sizeof digest);
    piece.clear();
  };
  std::vector<char> buffer(1 << 16);
  for (const auto& [relative, full] : files) {
    std::ifstream in(full, std::ios::binary);
    if (!in) {
      *error = "cannot read " + full.string();
      return std::nullopt;
    }
    int64_t length = 0;
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      size_t got = static_cast<size_t>(in.gcount());
      length += static_cast<int64_t>(got);
      for (size_t offset = 0; offset < got;) {
        // Takes whichever is smaller: what is left in the chunk or what the current piece still
        // lacks.
        size_t take = std::min(got - offset, static_cast<size_t>(piece_size) - piece.size());
        piece.append(buffer.data() + offset, take);
        offset += take;
        if (piece.size() == static_cast<size_t>(piece_size)) flush();
      }
    }
    // Keys go out in sorted order as bencode dictionaries require: "length" before "path", and
    // later "files", "name", "piece length", "pieces".
    file_list += "d" + Str("length") + Int(length) + Str("path") + "l";
    size_t start = 0;
    // Splits at each '/': "a/b.txt" gives "1:a" and "5:b.txt", and start passing the size ends the
    // loop.
    while (start <= relative.size()) {
      size_t slash = relative.find('/', start);
      if (slash == std::string::npos) slash = relative.size();
      file_list += Str(relative.substr(start, slash - start));
      start = slash + 1;
    }
    file_list += "ee";
  }
  // The last, shorter piece is hashed too.
  if (!piece.empty()) flush();
  file_list += "e";
  std::string info = "d" + Str("files") + file_list + Str("name") + Str(name) +
                     Str("piece length") + Int(piece_size) + Str("pieces") + Str(pieces) + "e";
  // "created by" sorts before "info" in the outer dictionary.
  return "d" + Str("created by") + Str("vaz-standin") + Str("info") + info + "e";
}

std::optional<TorrentInfo> ReadTorrent(const std::string& bytes, std::string* error) {
  // First the whole document is checked, so the walk below only meets well-formed values.
  Reader check(bytes);
  // The fault is recorded without returning, so the check below reports it with its offset.
  if (check.Peek() != 'd') check.Fail("dictionary expected");
  if (check.error().empty() && check.Skip(0) && !check.AtEnd())
    check.Fail("bytes after the torrent");
  if (!check.error().empty()) {
    *error = check.error();
    return std::nullopt;
  }
  // A bencode string starts with a digit of its length.
  auto is_string = [](char c) { return c >= '0' && c <= '9'; };
  TorrentInfo result;
  bool have_info = false;
  Reader r(bytes);
  r.Consume('d');
  // After the validation pass, the return values of the reads below need no checking.
  while (r.Peek() != 'e') {
    std::string key;
    r.ReadString(&key);
    // Only an "info" whose value is a dictionary is walked; any other entry is skipped whole.
    if (key != "info" || r.Peek() != 'd') {
      r.Skip(0);
      continue;
    }
    have_info = true;
    size_t start = r.pos();
    r.Consume('d');
    while (r.Peek() != 'e') {
      std::string name;
      r.ReadString(&name);
      if (name == "name" && is_string(r.Peek())) {
        r.ReadString(&result.name);
      } else if (name == "length" && r.Peek() == 'i') {
        int64_t length = 0;
        r.ReadInt(&length);
        // A single-file torrent gives its length directly and counts as one file.
        result.total_size += length;
        result.file_count = 1;
      } else if (name == "files" && r.Peek() == 'l') {
        r.Consume('l');
        while (r.Peek() != 'e') {
          // List entries that are not dictionaries are skipped.
          if (r.Peek() != 'd') {
            r.Skip(0);
            continue;
          }
          r.Consume('d');
          int64_t length = 0;
          bool padding = false;  // alignment filler, not part of the game (BEP 47 "attr": "p")
          while (r.Peek() != 'e') {
            std::string field;
            r.ReadString(&field);
            std::string attr;
            if (field == "length" && r.Peek() == 'i') {
              r.ReadInt(&length);
            } else if (field == "attr" && is_string(r.Peek())) {
              r.ReadString(&attr);
              // An attr containing 'p' anywhere keeps this file out of the size and the count.
              padding = attr.find('p') != std::string::npos;
            } else {
              r.Skip(0);
            }
          }
          r.Consume('e');
          if (!padding) {
            result.total_size += length;
            ++result.file_count;
          }
        }
        r.Consume('e');
      } else {
        r.Skip(0);
      }
    }
    r.Consume('e');
    // The hash covers the info value's bytes as they stand in the input, from its 'd' to its
    // closing 'e', not a re-encoding.
    std::string info = bytes.substr(start, r.pos() - start);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(info.data()), info.size(), digest);
    result.info_hash = Hex(digest, sizeof digest);
  }
  if (!have_info) {
    *error = "torrent without an info dictionary";
    return std::nullopt;
  }
  return result;
}

}  // namespace corvane::standin
