// Any bytes as a torrent's file list:
//  - reading never fails without naming an offset inside the input (or just past its end);
//  - every path read is made of bytes of the input (no more paths than the input could hold);
//  - reading the same bytes again gives the same answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "distribution/torrent_files.h"
#include "fuzz_support.h"

using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto paths = corvane::ReadTorrentFileList(input, &error);
  if (!paths) {
    const size_t at = error.rfind(" at byte ");
    Check(at != std::string::npos);
    Check(std::stoull(error.substr(at + 9)) <= size);
  } else {
    size_t bytes = 0;
    for (const std::string& p : *paths) bytes += p.size();
    Check(bytes <= size);
    Check(paths->size() <= size);
  }
  std::string again_error;
  const auto again = corvane::ReadTorrentFileList(input, &again_error);
  Check(again.has_value() == paths.has_value() && again_error == error);
  if (again) Check(*again == *paths);
  return 0;
}
