// The icon reader over PE and .ico files the test builds byte by byte: which image of the
// first icon group is taken, how PNG and DIB images (each depth, alpha or AND mask) become the
// 48 x 48 PNG, pixel by pixel; and a table of malformed and hostile files that give no icon.
#include "lan/icon_extract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <map>

#include "host/text_utils.h"
#include "lan/device_commands.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "support/recording_responder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;

// Writes v little-endian over two bytes already present in b and drops bits above 16. For v =
// 0x14C, b[at] gets 0x4C and b[at + 1] gets 0x01. b must already hold at + 2 bytes, because
// operator[] does not grow it.
void Put16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so 0x80000000 puts 00 00 00 80 at at..at + 3. Every PE, ICO and DIB field below
// uses this byte order.
void Put32(std::string& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
void Append16(std::string& b, uint32_t v) {
  // Grows by two zeros first, so Put16 can overwrite the new tail in place.
  b.append(2, '\0');
  Put16(b, b.size() - 2, v);
}
void Append32(std::string& b, uint32_t v) {
  b.append(4, '\0');
  Put32(b, b.size() - 4, v);
}

// An image with a colour and an alpha of its own at every pixel.
QImage Gradient(int w, int h, int seed = 0) {
  // The seed shifts only red and alpha, so Gradient(48, 48) and Gradient(48, 48, 99) differ at
  // nearly every pixel. Alpha runs through 0..255, and with seed 0 pixel (0, 0) is fully
  // transparent, so every alpha level is exercised.
  QImage image(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      image.setPixel(x, y,
                     qRgba((x * 5 + seed) % 256, (y * 5) % 256, (x + y) * 2 % 256,
                           (x * 7 + y * 3 + seed) % 256));
    }
  }
  return image;
}

// `colours` opaque colours in 4 x 4 blocks, every 7th diagonal transparent (the AND mask).
QImage Masked(int w, int h, int colours) {
  QImage image(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Block index from the 4 x 4 block position, taken modulo colours: x = 5, y = 9 gives 1 + 2
      // * 3 = 7.
      const int i = (x / 4 + y / 4 * 3) % colours;
      // Blue is i itself, so distinct indices give distinct colours and Dib's palette has one
      // entry per index used. qRgb keeps only the low byte of each channel, so 255 - i * 9 wraps
      // for large i.
      image.setPixel(x, y,
                     (x + y) % 7 == 0 ? qRgba(0, 0, 0, 0) : qRgb(i * 40 % 256, 255 - i * 9, i));
    }
  }
  return image;
}

std::string Png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // EXPECT rather than ASSERT, since an ASSERT cannot return from a function that returns a value.
  EXPECT_TRUE(image.save(&buffer, "PNG"));
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// A DIB icon image of `image`: BITMAPINFOHEADER (height doubled), a colour table for 1, 4 and
// 8 bits, the XOR rows and the AND mask (from alpha 0), both bottom-up. With
// `alpha_in_mask_only` a 32-bit image stores alpha 0 everywhere and relies on the mask.
std::string Dib(const QImage& image, int bits = 32, bool alpha_in_mask_only = false) {
  const int w = image.width(), h = image.height();
  std::vector<QRgb> palette;
  std::map<QRgb, int> index;
  // The palette is built only for depths of 8 and below, in first-seen scan order; 24 and 32 bits
  // store colours directly.
  if (bits <= 8) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (qAlpha(image.pixel(x, y)) == 0) continue;  // drawn by the mask, any index
        // Alpha is forced to 0xFF, so the key matches the lookup in the row loop whatever alpha
        // the pixel had.
        const QRgb c = image.pixel(x, y) | 0xFF000000u;
        if (index.emplace(c, static_cast<int>(palette.size())).second) palette.push_back(c);
      }
    }
    EXPECT_LE(palette.size(), size_t{1} << bits);
    // Padded to the full 1 << bits entries, because the colours-used field in the header is left
    // 0.
    palette.resize(size_t{1} << bits, 0);
  }
  std::string b;
  // BITMAPINFOHEADER holds size 40, the width, twice the height for XOR plus AND rows, one plane
  // and the depth. The 24 zero bytes are compression (0, uncompressed), image size, both
  // resolutions, and colours used and important.
  Append32(b, 40);
  Append32(b, static_cast<uint32_t>(w));
  Append32(b, static_cast<uint32_t>(h * 2));
  Append16(b, 1);
  Append16(b, static_cast<uint32_t>(bits));
  b.append(24, '\0');
  // Each table entry is blue, green, red and a zero byte.
  for (QRgb c : palette) {
    b += static_cast<char>(qBlue(c));
    b += static_cast<char>(qGreen(c));
    b += static_cast<char>(qRed(c));
    b += '\0';
  }
  // Rows are padded to 4 bytes. Width 48 at 4 bits is 192 bits, and (192 + 31) / 32 * 4 = 24
  // bytes. The 1-bit mask row of width 48 takes (48 + 31) / 32 * 4 = 8 bytes, two of them padding.
  const size_t stride = ((static_cast<size_t>(w) * bits + 31) / 32) * 4;
  const size_t mask_stride = ((static_cast<size_t>(w) + 31) / 32) * 4;
  std::string mask;
  // Rows are stored bottom-up, starting at y = h - 1, for both the colours and the mask.
  for (int y = h - 1; y >= 0; --y) {
    std::string row(stride, '\0');
    std::string mask_row(mask_stride, '\0');
    for (int x = 0; x < w; ++x) {
      const QRgb c = image.pixel(x, y);
      // A set mask bit marks a transparent pixel, most significant bit first: x = 9 sets 0x40 in
      // byte 1.
      if (qAlpha(c) == 0) mask_row[x / 8] = static_cast<char>(mask_row[x / 8] | (0x80 >> (x % 8)));
      if (bits >= 24) {
        const size_t at = static_cast<size_t>(x) * (bits / 8);
        row[at] = static_cast<char>(qBlue(c));
        row[at + 1] = static_cast<char>(qGreen(c));
        row[at + 2] = static_cast<char>(qRed(c));
        // With alpha_in_mask_only every alpha byte is 0, so the reader gets opaque pixels only by
        // using the AND mask.
        if (bits == 32) row[at + 3] = static_cast<char>(alpha_in_mask_only ? 0 : qAlpha(c));
      } else {
        // A transparent pixel becomes 0xFF000000 here. If black is not in the palette, map's
        // operator[] inserts index 0, and the mask hides that pixel anyway.
        const int i = index[c | 0xFF000000u];
        const size_t bit = static_cast<size_t>(x) * bits;
        // Indices are packed from the top bit. At 4 bits, x = 3 starts at bit 12, which is byte 1,
        // shifted by 8 - 4 - 4 = 0 into the low nibble. At 1 bit, x = 10 is bit 10, byte 1, shift
        // 5.
        row[bit / 8] = static_cast<char>(row[bit / 8] | (i << (8 - bits - bit % 8)));
      }
    }
    b += row;
    mask += mask_row;
  }
  // The AND mask follows all the colour rows.
  return b + mask;
}

// width, height and bits go only into directory entries, and bytes is the image data as stored.
// Width and height are written as one byte each, so 256 is stored as 0.
struct Image {
  int width, height, bits;
  std::string bytes;
};

// Where the parts of a built PE file are, for the malformed variants.
struct PeFile {
  std::string bytes;
  // e_lfanew points at 0x40. The optional header follows the 4-byte signature and the 20-byte file
  // header at 0x58. The section table follows its 224 bytes at 0x138, and the section's raw data
  // starts at 0x200.
  size_t pe_at = 0x40;
  size_t optional_at = 0x58;
  size_t section_at = 0x138;
  size_t resources_at = 0x200;
  size_t group_names_at = 0;     // file offset of the RT_GROUP_ICON name directory
  size_t group_language_at = 0;  // of the first group's language directory
  size_t group_data_at = 0;      // of the first group's GRPICONDIR
  // File offset of the first image's data entry; its first word is the image's RVA and its second
  // the size.
  size_t first_icon_leaf_at = 0;
  size_t icons_data_at = 0;  // where the first image's bytes start
};

// Virtual address of the one section. Resource data entries hold RVAs, so each blob's section
// offset is shifted by this.
constexpr uint32_t kResourceRva = 0x1000;

// A PE32 file with one ".rsrc" section: icon images 1..n and groups 1..g listing them.
//   resources: root {3, 14} | icon names | group names | language dirs | leaves | groups | images
PeFile BuildPe(const std::vector<Image>& icons, const std::vector<std::vector<int>>& groups) {
  // Needs at least one icon and one group, since the first leaf of each is read below. Group
  // members are indices into icons.
  PeFile pe;
  std::string r;  // the resource section
  // Appends a resource directory: 16 header bytes, then 8 bytes per entry. The count goes in the
  // ID-entries field at +14, and the named-entries field at +12 stays 0. Returns the directory's
  // offset within the section.
  auto dir = [&](size_t count) {
    const size_t at = r.size();
    r.append(16 + 8 * count, '\0');
    Put16(r, at + 14, static_cast<uint32_t>(count));
    return at;
  };
  const size_t root = dir(2);
  const size_t icon_names = dir(icons.size());
  const size_t group_names = dir(groups.size());
  // Root entries are in ascending ID: 3 for icon images, 14 for icon groups. The high bit in each
  // second word marks the offset of a subdirectory.
  Put32(r, root + 16, 3);
  Put32(r, root + 20, 0x80000000u | static_cast<uint32_t>(icon_names));
  Put32(r, root + 24, 14);
  Put32(r, root + 28, 0x80000000u | static_cast<uint32_t>(group_names));
  std::vector<size_t> icon_leaves, group_leaves;
  // Name entry i gets ID i + 1, the same ID the group entries use. It points to a one-entry
  // language directory for 0x409, whose offset word add_leaf fills in later.
  auto add_language = [&](size_t names, size_t i, std::vector<size_t>& leaves) {
    const size_t language = dir(1);
    Put32(r, names + 16 + i * 8, static_cast<uint32_t>(i + 1));
    Put32(r, names + 20 + i * 8, 0x80000000u | static_cast<uint32_t>(language));
    Put32(r, language + 16, 0x409);
    leaves.push_back(language);
  };
  for (size_t i = 0; i < icons.size(); ++i) add_language(icon_names, i, icon_leaves);
  for (size_t i = 0; i < groups.size(); ++i) add_language(group_names, i, group_leaves);
  pe.group_language_at = pe.resources_at + group_leaves[0];
  // A leaf is a 16-byte data entry. Its offset is stored without the high bit, which tells a
  // reader it is data and not another directory.
  auto add_leaf = [&](size_t language) {
    const size_t leaf = r.size();
    r.append(16, '\0');
    Put32(r, language + 20, static_cast<uint32_t>(leaf));
    return leaf;
  };
  std::vector<size_t> icon_data_entries, group_data_entries;
  for (size_t l : icon_leaves) icon_data_entries.push_back(add_leaf(l));
  for (size_t l : group_leaves) group_data_entries.push_back(add_leaf(l));
  pe.first_icon_leaf_at = pe.resources_at + icon_data_entries[0];
  // Aligns each blob to 4 bytes, then stores its RVA and size in the leaf.
  auto add_blob = [&](size_t leaf, const std::string& blob) {
    while (r.size() % 4 != 0) r += '\0';
    Put32(r, leaf, kResourceRva + static_cast<uint32_t>(r.size()));
    Put32(r, leaf + 4, static_cast<uint32_t>(blob.size()));
    r += blob;
  };
  // GRPICONDIR is reserved 0, type 1 for icons and the count. A 14-byte entry per image follows:
  // width, height, two zero bytes, planes, depth, byte size and the icon ID.
  for (size_t g = 0; g < groups.size(); ++g) {
    std::string blob;
    Append16(blob, 0);
    Append16(blob, 1);
    Append16(blob, static_cast<uint32_t>(groups[g].size()));
    for (int i : groups[g]) {
      const Image& image = icons[static_cast<size_t>(i)];
      blob += static_cast<char>(image.width & 0xFF);
      blob += static_cast<char>(image.height & 0xFF);
      blob += '\0';
      blob += '\0';
      Append16(blob, 1);
      Append16(blob, static_cast<uint32_t>(image.bits));
      Append32(blob, static_cast<uint32_t>(image.bytes.size()));
      Append16(blob, static_cast<uint32_t>(i + 1));
    }
    // Recorded before add_blob pads, using the same rounding: an r.size() of 0x9A gives 0x9C.
    if (g == 0) pe.group_data_at = pe.resources_at + ((r.size() + 3) / 4 * 4);
    add_blob(group_data_entries[g], blob);
  }
  // Groups come before images, so this is where the first image blob lands.
  pe.icons_data_at = pe.resources_at + ((r.size() + 3) / 4 * 4);
  for (size_t i = 0; i < icons.size(); ++i) add_blob(icon_data_entries[i], icons[i].bytes);
  pe.group_names_at = pe.resources_at + group_names;

  std::string& b = pe.bytes;
  b.assign(pe.resources_at, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  // e_lfanew sits at 0x3C..0x3F, so a file of 63 bytes cannot hold it.
  Put32(b, 0x3C, static_cast<uint32_t>(pe.pe_at));
  b.replace(pe.pe_at, 4, std::string("PE\0\0", 4));
  // Machine 0x14C, one section, and a 224-byte PE32 optional header.
  Put16(b, pe.pe_at + 4, 0x14C);
  Put16(b, pe.pe_at + 6, 1);
  Put16(b, pe.pe_at + 20, 224);
  Put16(b, pe.optional_at, 0x10B);
  // NumberOfRvaAndSizes is at +92. The data directories start at +96, and the resource directory
  // is entry 2, 16 bytes in.
  Put32(b, pe.optional_at + 92, 16);
  Put32(b, pe.optional_at + 96 + 16, kResourceRva);
  Put32(b, pe.optional_at + 96 + 20, static_cast<uint32_t>(r.size()));
  // Section header fields: VirtualSize at +8, VirtualAddress at +12, SizeOfRawData at +16 and
  // PointerToRawData at +20.
  b.replace(pe.section_at, 5, ".rsrc");
  Put32(b, pe.section_at + 8, static_cast<uint32_t>(r.size()));
  Put32(b, pe.section_at + 12, kResourceRva);
  Put32(b, pe.section_at + 16, static_cast<uint32_t>(r.size()));
  Put32(b, pe.section_at + 20, static_cast<uint32_t>(pe.resources_at));
  // The headers fill exactly resources_at bytes, so the section lands at its raw data pointer.
  b += r;
  return pe;
}

// ICONDIR of 6 bytes, then a 16-byte entry per image with its size at +8 and its file offset at
// +12. The images follow in order, the first right after the entries.
std::string BuildIco(const std::vector<Image>& images) {
  std::string b;
  Append16(b, 0);
  Append16(b, 1);
  Append16(b, static_cast<uint32_t>(images.size()));
  size_t offset = 6 + 16 * images.size();
  for (const Image& image : images) {
    b += static_cast<char>(image.width & 0xFF);
    b += static_cast<char>(image.height & 0xFF);
    b.append(2, '\0');
    Append16(b, 1);
    Append16(b, static_cast<uint32_t>(image.bits));
    Append32(b, static_cast<uint32_t>(image.bytes.size()));
    Append32(b, static_cast<uint32_t>(offset));
    offset += image.bytes.size();
  }
  for (const Image& image : images) b += image.bytes;
  return b;
}

// Compares the PNG the reader made with the expected 48 x 48 image; a fully transparent
// pixel matches any other fully transparent one.
void ExpectIcon(const std::optional<std::string>& png, const QImage& expected) {
  // These ASSERTs return from this helper only, and the calling test goes on to its next case.
  ASSERT_TRUE(png.has_value());
  QImage got;
  ASSERT_TRUE(got.loadFromData(reinterpret_cast<const uchar*>(png->data()),
                               static_cast<int>(png->size()), "PNG"));
  ASSERT_EQ(got.width(), kIconSide);
  ASSERT_EQ(got.height(), kIconSide);
  got = got.convertToFormat(QImage::Format_ARGB32);
  int wrong = 0;
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      const QRgb a = got.pixel(x, y), b = expected.pixel(x, y);
      // Counts every wrong pixel but reports only the first three, keeping a bad case's output
      // short.
      if (a != b && !(qAlpha(a) == 0 && qAlpha(b) == 0) && ++wrong <= 3) {
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << a << " expected " << b;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// With two 2 x 2 blocks per output pixel every output pixel is one block's colour.
QImage Blocks(int side, int block) {
  // Colour depends only on x / block + y / block. For Blocks(96, 2) shrunk to 48, output pixel (5,
  // 7) covers input 10..11 by 14..15. That is one block with i = 12, the same i as Blocks(48, 1)
  // at (5, 7).
  QImage image(side, side, QImage::Format_ARGB32);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int i = x / block + y / block;
      image.setPixel(x, y, qRgb(i * 17 % 256, 200 - i % 100, 90));
    }
  }
  return image;
}

// Each case wants the 48 x 48 image of the first group whatever its format or depth, or failing
// that a larger image scaled down.
TEST(IconExtractTest, TakesTheRightImageOfTheFirstGroupAndConvertsIt) {
  const QImage gradient = Gradient(48, 48);
  const QImage other = Gradient(48, 48, 99);
  const Image png48{48, 48, 32, Png(gradient)};
  const Image dib48{48, 48, 32, Dib(gradient)};
  const Image small32{16, 16, 32, Dib(Gradient(16, 16, 5))};
  const Image mid32{32, 32, 32, Dib(Gradient(32, 32, 7))};
  const Image png16{16, 16, 32, Png(Gradient(16, 16, 3))};
  struct Case {
    const char* name;
    std::vector<Image> icons;
    std::vector<std::vector<int>> groups;
    QImage expected;
  } cases[] = {
      {"PNG 48 among DIBs", {small32, png48, mid32}, {{0, 1, 2}}, gradient},
      {"DIB 48 beside a PNG", {png16, dib48}, {{0, 1}}, gradient},
      {"first group wins", {dib48, {48, 48, 32, Dib(other)}}, {{0}, {1}}, gradient},
      {"8-bit with mask before 4-bit",
       {{16, 16, 4, Dib(Masked(16, 16, 16), 4)}, {48, 48, 8, Dib(Masked(48, 48, 200), 8)}},
       {{0, 1}},
       Masked(48, 48, 200)},
      {"4-bit", {{48, 48, 4, Dib(Masked(48, 48, 16), 4)}}, {{0}}, Masked(48, 48, 16)},
      {"1-bit", {{48, 48, 1, Dib(Masked(48, 48, 2), 1)}}, {{0}}, Masked(48, 48, 2)},
      {"24-bit", {{48, 48, 24, Dib(Masked(48, 48, 30), 24)}}, {{0}}, Masked(48, 48, 30)},
      {"32-bit whose alpha is in the mask",
       {{48, 48, 32, Dib(Masked(48, 48, 30), 32, true)}},
       {{0}},
       Masked(48, 48, 30)},
      {"96 scaled down before 16",
       {small32, {96, 96, 32, Png(Blocks(96, 2))}},
       {{0, 1}},
       Blocks(48, 1)},
      {"256 stored as 0 scaled down",
       {{256, 256, 32, Dib(Blocks(256, 16), 32)}},
       {{0}},
       Blocks(256, 16).scaled(48, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)},
  };
  // Each case is built as a PE with its own groups. In "256 stored as 0" the expected image is
  // Qt's own smooth scale, so the exact comparison holds only if the reader shrinks the same way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectIcon(ExtractIconPngFromBytes(BuildPe(c.icons, c.groups).bytes), c.expected);
  }

  // .ico: the 48 x 48 32-bit image of several.
  ExpectIcon(ExtractIconPngFromBytes(BuildIco({small32, png48, mid32})), gradient);
  // With no group, the .ico directory itself is searched, and the 48 x 48 entry wins over 16 and
  // 32 in both PNG and DIB form.
  ExpectIcon(ExtractIconPngFromBytes(BuildIco({small32, dib48})), gradient);
}

// The 32 x 16 image keeps its aspect as 48 x 24, leaving (48 - 24) / 2 = 12 transparent rows above
// and below.
TEST(IconExtractTest, OddShapedImageIsCentredOnTransparent) {
  // 32 x 16, left half red and right half blue: 48 x 24 in rows 12..35.
  QImage wide(32, 16, QImage::Format_ARGB32);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x) wide.setPixel(x, y, x < 16 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
  }
  auto png = ExtractIconPngFromBytes(BuildIco({{32, 16, 32, Png(wide)}}));
  ASSERT_TRUE(png);
  QImage got;
  ASSERT_TRUE(got.loadFromData(reinterpret_cast<const uchar*>(png->data()),
                               static_cast<int>(png->size()), "PNG"));
  ASSERT_EQ(got.size(), QSize(48, 48));
  // Rows 0, 11, 36 and 47 are the edges of the two transparent bands.
  for (int x = 0; x < 48; ++x) {
    EXPECT_EQ(qAlpha(got.pixel(x, 0)), 0);
    EXPECT_EQ(qAlpha(got.pixel(x, 11)), 0);
    EXPECT_EQ(qAlpha(got.pixel(x, 36)), 0);
    EXPECT_EQ(qAlpha(got.pixel(x, 47)), 0);
  }
  // x = 4 and x = 43 lie well inside the red half 0..23 and the blue half 24..47, away from where
  // scaling blends the two.
  EXPECT_EQ(got.pixel(4, 24), qRgb(255, 0, 0));
  EXPECT_EQ(got.pixel(43, 24), qRgb(0, 0, 255));
}

// Every case must give no value, rather than a crash or a partial image.
TEST(IconExtractTest, MalformedAndHostileFilesGiveNoIcon) {
  const Image dib48{48, 48, 32, Dib(Gradient(48, 48))};
  const Image png48{48, 48, 32, Png(Gradient(48, 48))};
  const PeFile good = BuildPe({dib48, png48}, {{0, 1}});
  // The unpatched files must succeed, so each refusal below comes from its own change.
  ASSERT_TRUE(ExtractIconPngFromBytes(good.bytes));
  const PeFile single = BuildPe({dib48}, {{0}});
  ASSERT_TRUE(ExtractIconPngFromBytes(single.bytes));

  auto truncated = [&](size_t size) { return good.bytes.substr(0, size); };
  auto patched16 = [](std::string b, size_t at, uint32_t v) {
    Put16(b, at, v);
    return b;
  };
  auto patched32 = [](std::string b, size_t at, uint32_t v) {
    Put32(b, at, v);
    return b;
  };
  // Each one-image, one-group BuildPe below has the same bytes before the image, so dib_at is the
  // image offset there too. DIB fields: +0 header size, +4 width, +8 height, +14 depth, +16
  // compression, +32 colours used. For a PNG, +16 and +20 are the IHDR width and height; PNG reads
  // them big-endian, which sets the byte order of the value Put32 writes.
  const size_t dib_at = single.icons_data_at;  // the one image's BITMAPINFOHEADER
  // Patching +12 from here hits the offset word of the second root entry, the groups. 0x80000000
  // points it back at offset 0, the root itself.
  const size_t root_entries = single.resources_at + 16;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"MZ only", truncated(2)},
      {"inside the DOS header", truncated(63)},
      {"inside the PE signature", truncated(good.pe_at + 3)},
      {"inside the file header", truncated(good.pe_at + 23)},
      {"inside the optional header", truncated(good.optional_at + 100)},
      {"inside the section table", truncated(good.section_at + 39)},
      {"inside the resource root", truncated(good.resources_at + 20)},
      {"inside the first group", truncated(good.group_data_at + 8)},
      {"before the images", truncated(good.icons_data_at + 10)},
      {"PE header past the end", patched32(good.bytes, 0x3C, 0xFFFFFFF0u)},
      {"no sections", patched16(good.bytes, good.pe_at + 6, 0)},
      {"65535 sections", patched16(good.bytes, good.pe_at + 6, 0xFFFF)},
      {"no optional header", patched16(good.bytes, good.pe_at + 20, 0)},
      {"optional header past the end", patched16(good.bytes, good.pe_at + 20, 0xFFFF)},
      {"unknown optional header", patched16(good.bytes, good.optional_at, 0x107)},
      {"no resource directory", patched32(good.bytes, good.optional_at + 112, 0)},
      {"resources outside every section", patched32(good.bytes, good.optional_at + 112, 0x9000)},
      {"section data past the end", patched32(good.bytes, good.section_at + 20, 0x7FFFFF00u)},
      {"no resource types", patched16(good.bytes, good.resources_at + 14, 0)},
      {"65535 resource types", patched16(good.bytes, good.resources_at + 14, 0xFFFF)},
      {"groups loop back to the root", patched32(good.bytes, root_entries + 12, 0x80000000u)},
      {"language loops back to the root",
       patched32(good.bytes, good.group_language_at + 20, 0x80000000u)},
      {"group leaf is a directory",
       patched32(good.bytes, good.group_language_at + 20,
                 0x80000000u | static_cast<uint32_t>(good.group_names_at - good.resources_at))},
      {"no group names", patched16(good.bytes, good.group_names_at + 14, 0)},
      {"empty group", patched16(good.bytes, good.group_data_at + 4, 0)},
      {"group of another type", patched16(good.bytes, good.group_data_at + 2, 2)},
      {"image data past the end", patched32(single.bytes, single.first_icon_leaf_at, 0x7FFFFFF0u)},
      {"image of 2 GB", patched32(single.bytes, single.first_icon_leaf_at + 4, 0x7FFFFFFFu)},
      {"DIB height not doubled", patched32(single.bytes, dib_at + 8, 47)},
      {"DIB of 16 bits", patched16(single.bytes, dib_at + 14, 16)},
      {"DIB compressed", patched32(single.bytes, dib_at + 16, 1)},
      {"DIB without width", patched32(single.bytes, dib_at + 4, 0)},
      {"DIB of negative width", patched32(single.bytes, dib_at + 4, 0xFFFFFFD0u)},
      {"DIB wider than its data", patched32(single.bytes, dib_at + 4, 1000)},
      {"DIB header larger than the image", patched32(single.bytes, dib_at, 0x10000)},
      {"8-bit DIB with 300 colours",
       patched32(BuildPe({{48, 48, 8, Dib(Masked(48, 48, 5), 8)}}, {{0}}).bytes, dib_at + 32, 300)},
      {"PNG of 100000 x 100000",
       patched32(patched32(BuildPe({png48}, {{0}}).bytes, dib_at + 16, 0xA0860100u), dib_at + 20,
                 0xA0860100u)},
      {"PNG cut short", BuildPe({{48, 48, 32, png48.bytes.substr(0, 60)}}, {{0}}).bytes},
      {"ico without images", BuildIco({})},
      {"ico image past the end", patched32(BuildIco({dib48}), 6 + 12, 0xFFFFFF00u)},
      {"ico image size past the end", patched32(BuildIco({dib48}), 6 + 8, 0xFFFFFFF0u)},
      {"ico of another type", patched16(BuildIco({dib48}), 2, 2)},
      {"text", "This program cannot be run in DOS mode."},
  };
  // Each case's bytes are parsed directly from memory, with no file involved.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ExtractIconPngFromBytes(c.bytes).has_value());
  }
}

TEST(IconExtractTest, LargeFilesAreReadOnlyWhereTheDirectoriesPoint) {
  TempDir dir;
  // truncate pads each file with zeros to 1 GB; the head holds all the structure.
  const uint64_t gigabyte = uint64_t{1} << 30;
  auto sparse = [&](const std::string& name, const std::string& head) {
    const auto path = dir / name;
    testing::WriteFile(path, head);
    EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(gigabyte)), 0);
    return path;
  };
  const QImage gradient = Gradient(48, 48);
  PeFile pe = BuildPe({{48, 48, 32, Dib(gradient)}}, {{0}});
  // A 1 GB program with its icon at the front: found without reading the rest.
  ExpectIcon(ExtractIconPngFromFile(sparse("big.exe", pe.bytes)), gradient);
  // The section claims nearly all of it and the image 900 MB of it: refused by size.
  Put32(pe.bytes, pe.section_at + 16, static_cast<uint32_t>(gigabyte - pe.resources_at));
  // 900 << 20 is 900 MB. Starting from the image's unchanged RVA, it still fits inside the
  // enlarged section and the 1 GB file.
  Put32(pe.bytes, pe.first_icon_leaf_at + 4, 900u << 20);
  EXPECT_FALSE(ExtractIconPngFromFile(sparse("huge-image.exe", pe.bytes)));
  // 1 GB of zeros.
  EXPECT_FALSE(ExtractIconPngFromFile(sparse("zeros.exe", "")));
  // Not a regular file, or not there.
  EXPECT_FALSE(ExtractIconPngFromFile(dir.path()));
  EXPECT_FALSE(ExtractIconPngFromFile(dir / "missing.exe"));
}

TEST(IconExtractTest, CommandAnswersADataUrlOrNullThroughTheDriveMap) {
  TempDir dir;
  // The drive map is read from the ini file in the program folder, so the folder is set to the
  // temp dir first. The map sends logical drive E to dir/e.
  SetProgramFolderForTesting(dir.path());
  ASSERT_TRUE(
      WritePrivateProfileString("DriveMap", "E", (dir / "e").string(), dir / "ZizaViraze.ini"));
  const QImage gradient = Gradient(48, 48);
  testing::WriteFile(dir / "e" / "Games" / "Dota" / "dota.exe",
                     BuildPe({{48, 48, 32, Dib(gradient)}}, {{0}}).bytes);
  testing::WriteFile(dir / "e" / "readme.txt", "hello");

  CDeviceCommands devices;
  // Each command must be answered exactly once. When no answer came, a default Answer is returned,
  // so the checks fail rather than index an empty vector.
  auto run = [&](const Json::Value& data) {
    RemoteCommand command;
    command.action = "Extract_Icon";
    command.from = "web-3";
    command.data = data;
    testing::RecordingResponder responder;
    EXPECT_TRUE(devices.RunHostCommand(command, responder));
    EXPECT_EQ(responder.answers.size(), 1u);
    return responder.answers.empty() ? testing::Answer{} : responder.answers[0];
  };
  auto file = [](const std::string& path) {
    Json::Value data(Json::objectValue);
    data["file"] = path;
    return data;
  };

  // The drive letter and folder names differ in case from the files on disk, so the logical path
  // must match without regard to case.
  const testing::Answer found = run(file("e:\\games\\DOTA\\dota.EXE"));
  EXPECT_EQ(found.target, "web-3");
  EXPECT_TRUE(found.ok);
  // The icon comes back as a base64 PNG data URL, which is decoded and compared pixel by pixel.
  const std::string url = found.data["icon"].asString();
  const std::string prefix = "data:image/png;base64,";
  // rfind at position 0 checks only the prefix.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  ExpectIcon(Base64Decode(url.substr(prefix.size())), gradient);

  // A host path is not a logical one: it is never looked up, even when the file is there.
  const std::string host_path = (dir / "e" / "Games" / "Dota" / "dota.exe").string();
  // A file with no icon, a missing file, an unmapped drive, a path climbing out of the mapped root
  // and a host path each answer ok, with icon present but null.
  for (const std::string& path :
       {std::string("E:\\readme.txt"), std::string("E:\\missing.exe"), std::string("Q:\\x.exe"),
        std::string("E:\\..\\x.exe"), host_path}) {
    SCOPED_TRACE(path);
    const testing::Answer none = run(file(path));
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(none.data.isMember("icon"));
    EXPECT_TRUE(none.data["icon"].isNull());
  }
  // Without a file member the request itself is rejected, with ok false.
  const testing::Answer invalid = run(Json::Value(Json::objectValue));
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.data["message"].asString(), "Invalid request");
}

}  // namespace
}  // namespace corvane
