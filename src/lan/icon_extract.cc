#include "lan/icon_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <algorithm>
#include <cstring>
#include <vector>

#include "host/text_utils.h"

namespace corvane {
namespace {

constexpr uint32_t kRtIcon = 3;
constexpr uint32_t kRtGroupIcon = 14;
constexpr size_t kMaxSections = 96;            // the PE loader's own limit
constexpr size_t kMaxDirectoryEntries = 4096;  // per resource directory
constexpr size_t kMaxGroupEntries = 256;
constexpr size_t kMaxImageBytes = 4u << 20;  // a 256 x 256 32-bit DIB is about 0.27 MiB
constexpr int kMaxImageSide = 1024;
constexpr int kMaxDecodeAttempts = 8;
constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// One image a directory offers: its declared size and depth and where its bytes are.
struct IconEntry {
  int width = 0;  // 256 for a stored 0
  int height = 0;
  int bits = 0;
  uint64_t offset = 0;
  uint32_t size = 0;
  uint32_t resource_id = 0;  // PE only: the RT_ICON id
};

// Reads bounded blocks of the source.
class Reader {
 public:
  explicit Reader(const CIconSource& source) : source_(source) {}
  bool Bytes(uint64_t offset, size_t size, std::vector<uint8_t>& out) const {
    out.resize(size);
    return size == 0 || source_.Read(offset, size, out.data());
  }
  uint64_t size() const { return source_.size(); }

 private:
  const CIconSource& source_;
};

struct Section {
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
};

// The PE image's section table and resource directory: enough to turn resource RVAs into file
// offsets.
class PeResources {
 public:
  explicit PeResources(const Reader& reader) : reader_(reader) {}

  bool Open() {
    std::vector<uint8_t> dos;
    if (!reader_.Bytes(0, 64, dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
    const uint64_t pe = U32(&dos[0x3C]);
    std::vector<uint8_t> head;
    if (!reader_.Bytes(pe, 24, head) || std::memcmp(head.data(), "PE\0\0", 4) != 0) return false;
    const size_t sections = U16(&head[6]);
    const size_t optional_size = U16(&head[20]);
    if (sections == 0 || sections > kMaxSections) return false;
    std::vector<uint8_t> optional;
    if (optional_size < 2 || !reader_.Bytes(pe + 24, optional_size, optional)) return false;
    // The data directories follow the Windows-specific fields, whose size depends on the kind.
    const uint16_t magic = U16(optional.data());
    size_t count_at;
    if (magic == 0x10B) {
      count_at = 92;
    } else if (magic == 0x20B) {
      count_at = 108;
    } else {
      return false;
    }
    if (optional_size < count_at + 4) return false;
    const uint32_t directories = U32(&optional[count_at]);
    const size_t resource_at = count_at + 4 + 2 * 8;
    if (directories < 3 || optional_size < resource_at + 8) return false;
    resource_rva_ = U32(&optional[resource_at]);
    if (resource_rva_ == 0 || U32(&optional[resource_at + 4]) == 0) return false;

    std::vector<uint8_t> table;
    if (!reader_.Bytes(pe + 24 + optional_size, sections * 40, table)) return false;
    for (size_t i = 0; i < sections; ++i) {
      const uint8_t* s = &table[i * 40];
      sections_.push_back({U32(s + 12), U32(s + 16), U32(s + 20)});
    }
    return FileOffset(resource_rva_, 16).has_value();
  }

  // The file offset of [rva, rva + size), which must lie in the raw data of one section.
  std::optional<uint64_t> FileOffset(uint64_t rva, uint64_t size) const {
    for (const Section& s : sections_) {
      const uint64_t start = s.virtual_address;
      const uint64_t length = s.raw_size;  // the bytes the file holds for the section
      if (rva >= start && rva - start <= length && size <= length - (rva - start)) {
        const uint64_t offset = s.raw_offset + (rva - start);
        if (offset + size <= reader_.size()) return offset;
      }
    }
    return std::nullopt;
  }

  // The entries (name or id, target) of the resource directory at `offset` (relative to the
  // resource root).
  struct DirEntry {
    uint32_t name;
    uint32_t target;
  };
  std::optional<std::vector<DirEntry>> Directory(uint32_t offset) const {
    auto at = FileOffset(uint64_t{resource_rva_} + offset, 16);
    std::vector<uint8_t> head;
    if (!at || !reader_.Bytes(*at, 16, head)) return std::nullopt;
    const size_t count = size_t{U16(&head[12])} + U16(&head[14]);
    if (count == 0 || count > kMaxDirectoryEntries) return std::nullopt;
    auto entries_at = FileOffset(uint64_t{resource_rva_} + offset + 16, count * 8);
    std::vector<uint8_t> raw;
    if (!entries_at || !reader_.Bytes(*entries_at, count * 8, raw)) return std::nullopt;
    std::vector<DirEntry> entries;
    for (size_t i = 0; i < count; ++i) entries.push_back({U32(&raw[i * 8]), U32(&raw[i * 8 + 4])});
    return entries;
  }

  // The name directory of a resource type (the second level of the tree).
  std::optional<std::vector<DirEntry>> NamesOf(uint32_t type) const {
    auto types = Directory(0);
    if (!types) return std::nullopt;
    auto names_at = Child(*types, type);
    if (!names_at) return std::nullopt;
    return Directory(*names_at);
  }

  // The data of the first language below a name entry, as a file offset and size. The depth
  // is fixed at three, so a directory that points back at an upper one ends here, where a
  // leaf is required.
  std::optional<std::pair<uint64_t, uint32_t>> Data(const DirEntry& name) const {
    if ((name.target & 0x80000000u) == 0) return std::nullopt;
    auto languages = Directory(name.target & 0x7FFFFFFFu);
    if (!languages || (languages->front().target & 0x80000000u) != 0) return std::nullopt;
    auto leaf_at = FileOffset(uint64_t{resource_rva_} + languages->front().target, 16);
    std::vector<uint8_t> leaf;
    if (!leaf_at || !reader_.Bytes(*leaf_at, 16, leaf)) return std::nullopt;
    const uint32_t size = U32(&leaf[4]);
    auto data_at = FileOffset(U32(&leaf[0]), size);
    if (!data_at || size == 0) return std::nullopt;
    return std::make_pair(*data_at, size);
  }

  // The subdirectory offset of the id entry `id`; names (high bit of the name) never match.
  static std::optional<uint32_t> Child(const std::vector<DirEntry>& entries, uint32_t id) {
    for (const DirEntry& e : entries) {
      if (e.name != id) continue;
      if ((e.target & 0x80000000u) == 0) return std::nullopt;
      return e.target & 0x7FFFFFFFu;
    }
    return std::nullopt;
  }

 private:
  const Reader& reader_;
  uint32_t resource_rva_ = 0;
  std::vector<Section> sections_;
};

int Side(uint8_t stored) { return stored == 0 ? 256 : stored; }

// The icon group of a PE file; each entry's bytes located through its RT_ICON resource.
std::optional<std::vector<IconEntry>> PeIconEntries(const Reader& reader) {
  PeResources pe(reader);
  if (!pe.Open()) return std::nullopt;
  auto groups = pe.NamesOf(kRtGroupIcon);
  auto icons = pe.NamesOf(kRtIcon);
  if (!groups || !icons) return std::nullopt;
  auto group = pe.Data(groups->front());
  if (!group || group->second < 6) return std::nullopt;
  std::vector<uint8_t> raw;
  const size_t group_size = std::min<size_t>(group->second, 6 + kMaxGroupEntries * 14);
  if (!reader.Bytes(group->first, group_size, raw)) return std::nullopt;
  if (U16(&raw[0]) != 0 || U16(&raw[2]) != 1) return std::nullopt;
  const size_t count = std::min<size_t>(U16(&raw[4]), (group_size - 6) / 14);
  std::vector<IconEntry> entries;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = &raw[6 + i * 14];
    IconEntry entry;
    entry.width = Side(e[0]);
    entry.height = Side(e[1]);
    entry.bits = U16(e + 6);
    entry.resource_id = U16(e + 12);
    entries.push_back(entry);
  }
  std::vector<IconEntry> located;
  for (IconEntry& entry : entries) {
    auto named = std::find_if(icons->begin(), icons->end(), [&](const PeResources::DirEntry& e) {
      return e.name == entry.resource_id;
    });
    if (named == icons->end()) continue;
    auto data = pe.Data(*named);
    if (!data) continue;
    entry.offset = data->first;
    entry.size = data->second;
    located.push_back(entry);
  }
  return located;
}

std::optional<std::vector<IconEntry>> IcoEntries(const Reader& reader) {
  std::vector<uint8_t> head;
  if (!reader.Bytes(0, 6, head) || U16(&head[0]) != 0 || U16(&head[2]) != 1) return std::nullopt;
  const size_t count = U16(&head[4]);
  if (count == 0 || count > kMaxGroupEntries) return std::nullopt;
  std::vector<uint8_t> raw;
  if (!reader.Bytes(6, count * 16, raw)) return std::nullopt;
  std::vector<IconEntry> entries;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = &raw[i * 16];
    IconEntry entry;
    entry.width = Side(e[0]);
    entry.height = Side(e[1]);
    entry.bits = U16(e + 6);
    entry.size = U32(e + 8);
    entry.offset = U32(e + 12);
    if (entry.size == 0 || entry.offset + entry.size > reader.size()) continue;
    entries.push_back(entry);
  }
  return entries;
}

// Best first: the 48 x 48 32-bit image; then the smallest image not under 48 (scaling down
// keeps detail), then the larger ones below 48; deeper colour before shallower at one size.
void SortByPreference(std::vector<IconEntry>& entries) {
  auto rank = [](const IconEntry& e) {
    const bool exact = e.width == kIconSide && e.height == kIconSide && e.bits == 32;
    const int side = std::max(e.width, e.height);
    const int distance = side >= kIconSide ? side - kIconSide : 1000 + (kIconSide - side);
    return std::make_tuple(exact ? 0 : 1, distance, -e.bits);
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const IconEntry& a, const IconEntry& b) { return rank(a) < rank(b); });
}

bool Bit(const uint8_t* row, int x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

// A DIB image (BITMAPINFOHEADER, doubled height, colour table, XOR bitmap, AND mask).
std::optional<QImage> DecodeDib(const std::vector<uint8_t>& data) {
  if (data.size() < 40) return std::nullopt;
  const uint32_t header_size = U32(&data[0]);
  const int32_t width = static_cast<int32_t>(U32(&data[4]));
  const int32_t doubled = static_cast<int32_t>(U32(&data[8]));
  const int bits = U16(&data[14]);
  const uint32_t compression = U32(&data[16]);
  const uint32_t used = U32(&data[32]);
  if (header_size < 40 || header_size > data.size()) return std::nullopt;
  if (width <= 0 || width > kMaxImageSide || doubled <= 0 || doubled % 2 != 0 ||
      doubled / 2 > kMaxImageSide || compression != 0) {
    return std::nullopt;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return std::nullopt;
  const int height = doubled / 2;
  size_t colours = 0;
  if (bits <= 8) {
    colours = used != 0 ? used : (size_t{1} << bits);
    if (colours > (size_t{1} << bits)) return std::nullopt;
  }
  const size_t table_at = header_size;
  const size_t pixels_at = table_at + colours * 4;
  const size_t stride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
  const size_t mask_stride = ((static_cast<size_t>(width) + 31) / 32) * 4;
  const size_t mask_at = pixels_at + stride * height;
  if (mask_at > data.size()) return std::nullopt;
  // Old 32-bit images carry no alpha (all zero) and rely on the mask; some new ones omit the
  // mask. Without a mask every pixel counts as drawn.
  const bool has_mask = mask_at + mask_stride * height <= data.size();
  if (!has_mask && bits != 32) return std::nullopt;
  bool any_alpha = false;
  if (bits == 32) {
    for (size_t i = pixels_at + 3; i < mask_at; i += 4) any_alpha |= data[i] != 0;
  }

  QImage image(width, height, QImage::Format_ARGB32);
  if (image.isNull()) return std::nullopt;
  for (int y = 0; y < height; ++y) {
    const size_t stored_row = static_cast<size_t>(height - 1 - y);
    const uint8_t* row = &data[pixels_at + stored_row * stride];
    const uint8_t* mask = has_mask ? &data[mask_at + stored_row * mask_stride] : nullptr;
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      QRgb pixel;
      if (bits == 32) {
        const uint8_t* p = row + x * 4;
        pixel = qRgba(p[2], p[1], p[0], any_alpha ? p[3] : 255);
      } else if (bits == 24) {
        const uint8_t* p = row + x * 3;
        pixel = qRgb(p[2], p[1], p[0]);
      } else {
        size_t index;
        if (bits == 8) {
          index = row[x];
        } else if (bits == 4) {
          index = (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
        } else {
          index = Bit(row, x);
        }
        if (index >= colours) return std::nullopt;
        const uint8_t* c = &data[table_at + index * 4];
        pixel = qRgb(c[2], c[1], c[0]);
      }
      const bool masked_out = (bits != 32 || !any_alpha) && mask != nullptr && Bit(mask, x);
      out[x] = masked_out ? qRgba(0, 0, 0, 0) : pixel;
    }
  }
  return image;
}

std::optional<QImage> DecodeEntry(const Reader& reader, const IconEntry& entry) {
  if (entry.size > kMaxImageBytes) return std::nullopt;
  std::vector<uint8_t> data;
  if (!reader.Bytes(entry.offset, entry.size, data)) return std::nullopt;
  if (data.size() >= 8 && std::memcmp(data.data(), kPngSignature, 8) == 0) {
    // Check the declared size before Qt allocates for it: IHDR width and height follow the
    // signature, the chunk length and the chunk type.
    if (data.size() < 24) return std::nullopt;
    auto be32 = [&](size_t at) {
      return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
             (uint32_t{data[at + 2]} << 8) | data[at + 3];
    };
    if (std::memcmp(&data[12], "IHDR", 4) != 0) return std::nullopt;
    const uint32_t w = be32(16), h = be32(20);
    if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide) return std::nullopt;
    QImage image;
    if (!image.loadFromData(data.data(), static_cast<int>(data.size()), "PNG")) {
      return std::nullopt;
    }
    return image.convertToFormat(QImage::Format_ARGB32);
  }
  return DecodeDib(data);
}

// The image at 48 x 48: as it is, or scaled with its aspect kept and centred on transparent.
QImage ToIconSide(const QImage& image) {
  if (image.width() == kIconSide && image.height() == kIconSide) return image;
  const QImage scaled =
      image.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)
          .convertToFormat(QImage::Format_ARGB32);
  QImage canvas(kIconSide, kIconSide, QImage::Format_ARGB32);
  canvas.fill(qRgba(0, 0, 0, 0));
  const int left = (kIconSide - scaled.width()) / 2;
  const int top = (kIconSide - scaled.height()) / 2;
  for (int y = 0; y < scaled.height(); ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(scaled.constScanLine(y));
    auto* out = reinterpret_cast<QRgb*>(canvas.scanLine(top + y));
    std::copy(in, in + scaled.width(), out + left);
  }
  return canvas;
}

std::optional<std::string> EncodePng(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace

bool CIconSource::Read(uint64_t offset, size_t size, uint8_t* out) const {
  if (offset > size_ || size > size_ - offset) return false;
  return read_(offset, size, out);
}

std::optional<std::string> ExtractIconPng(const CIconSource& source) {
  Reader reader(source);
  std::vector<uint8_t> magic;
  if (!reader.Bytes(0, 2, magic)) return std::nullopt;
  auto entries = magic[0] == 'M' && magic[1] == 'Z' ? PeIconEntries(reader) : IcoEntries(reader);
  if (!entries) return std::nullopt;
  SortByPreference(*entries);
  int attempts = 0;
  for (const IconEntry& entry : *entries) {
    if (++attempts > kMaxDecodeAttempts) break;
    if (auto image = DecodeEntry(reader, entry)) return EncodePng(ToIconSide(*image));
  }
  return std::nullopt;
}

std::optional<std::string> ExtractIconPngFromBytes(std::string_view bytes) {
  CIconSource source(bytes.size(), [bytes](uint64_t offset, size_t size, uint8_t* out) {
    std::memcpy(out, bytes.data() + offset, size);
    return true;
  });
  return ExtractIconPng(source);
}

std::optional<std::string> ExtractIconPngFromFile(const std::filesystem::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> png;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    CIconSource source(
        static_cast<uint64_t>(st.st_size), [fd](uint64_t offset, size_t size, uint8_t* out) {
          size_t done = 0;
          while (done < size) {
            const ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
          }
          return true;
        });
    png = ExtractIconPng(source);
  }
  close(fd);
  return png;
}

std::optional<std::string> IconDataUrlOfFile(const std::filesystem::path& file) {
  auto png = ExtractIconPngFromFile(file);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + Base64Encode(*png);
}

}  // namespace corvane
