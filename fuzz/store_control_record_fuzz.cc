// The control channel's catalogue records (commands 12-15) through their parsers: any text must
// give a record or nothing, without a crash or a read past the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/store_control_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)corvane::ParsePackageEditRecord(text, false);
  (void)corvane::ParsePackageEditRecord(text, true);
  (void)corvane::ParseUpdateOptionsRecord(text);
  return 0;
}
