// Any bytes as a PE or .ico file for the icon reader:
//  - it either finds no icon or returns a PNG that decodes to 48 x 48;
//  - the same bytes read through a file give the same answer (the two sources agree on every
//    bound).
#include <QImage>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "lan/icon_extract.h"

using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto png = corvane::ExtractIconPngFromBytes(bytes);
  if (png) {
    QImage image;
    Check(image.loadFromData(reinterpret_cast<const uchar*>(png->data()),
                             static_cast<int>(png->size()), "PNG"));
    Check(image.width() == corvane::kIconSide && image.height() == corvane::kIconSide);
  }

  const auto file = corvane::fuzz::ScratchProgramFolder() / "input.bin";
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    Check(corvane::ExtractIconPngFromFile(file) == png);
  }
  return 0;
}
