// The icon of a program file as a 48 x 48 PNG, read by our own parser of the two containers
// that carry Windows icons:
//
//   PE file (.exe, .dll)                      .ico file
//   0x00  "MZ" ... e_lfanew (u32 at 0x3C)     ICONDIR   reserved 0 | type 1 | count (u16 each)
//   e_lfanew  "PE\0\0" | COFF header (20)     ICONDIRENTRY x count (16 bytes each):
//             | optional header               w | h | colours | 0 | planes | bits | size | offset
//               (data directory 2: resources)
//             | section table (40 each)
//   resources: type dir -> name dir -> language dir -> data entry (RVA, size)
//     RT_GROUP_ICON (14): GRPICONDIR, entries of 14 bytes ending in the RT_ICON (3) id
//
// An image is a PNG stream (used as it is) or a DIB: BITMAPINFOHEADER with the height doubled,
// the colour table for 1/4/8 bits, the XOR bitmap and the 1-bit AND mask, rows bottom-up.
// The first icon group is taken; from it the 48 x 48 32-bit image, else the best other image,
// scaled to 48 x 48 (aspect kept, centred on transparent).
//
// Hostile files are expected (the path comes from the cloud console): only the bytes the
// directories point at are read, each offset and size is checked against the file size, the
// tree has a fixed depth, and counts and image sizes are bounded. No display is needed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr int kIconSide = 48;

// Random access to the bytes of a file or of a buffer: false when [offset, offset + size) is
// not wholly inside.
class CIconSource {
 public:
  using ReadFn = std::function<bool(uint64_t offset, size_t size, uint8_t* out)>;
  CIconSource(uint64_t size, ReadFn read) : size_(size), read_(std::move(read)) {}
  uint64_t size() const { return size_; }
  bool Read(uint64_t offset, size_t size, uint8_t* out) const;

 private:
  uint64_t size_;
  ReadFn read_;
};

// The PNG bytes of the icon (48 x 48, ARGB) of a PE or .ico image; nullopt when there is none
// or the container is malformed.
std::optional<std::string> ExtractIconPng(const CIconSource& source);
std::optional<std::string> ExtractIconPngFromBytes(std::string_view bytes);
std::optional<std::string> ExtractIconPngFromFile(const std::filesystem::path& file);

// "data:image/png;base64,..." of the file's icon; nullopt when the file is missing, is not a
// regular file or has no icon.
std::optional<std::string> IconDataUrlOfFile(const std::filesystem::path& file);

}  // namespace corvane
