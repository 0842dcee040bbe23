// Any bytes as one tracker request: the answer must be well formed (status line first, body
// length as announced) and the table must stay within its bounds. The same bytes as an
// info_hash value must give a torrent key of the allowed forms.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "distribution/tracker_request.h"
#include "platform/program_folder.h"

namespace {

corvane::CTrackerTable& Table() {
  static corvane::CTrackerTable* table = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    corvane::SetProgramFolderForTesting(pattern);  // the parser's log lines land there
    return new corvane::CTrackerTable(64);
  }();
  return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::CTrackerTable& table = Table();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = corvane::AnswerTrackerRequest(table, text, "10.0.0.2");
  if (answer) {
    if (answer->rfind("HTTP/1.1 ", 0) != 0) abort();
    const size_t head_end = answer->find("\r\n\r\n");
    if (head_end == std::string::npos) abort();
    const size_t length = answer->find("Content-Length: ");
    if (length != std::string::npos && length < head_end) {
      const size_t body = answer->size() - head_end - 4;
      if (std::stoul(answer->substr(length + 16)) != body) abort();
    }
  }
  if (table.TorrentCount() > 64) abort();

  // The torrent key is the value as spelled or the 20 bytes it decodes to, and escaping those
  // 20 bytes again leads back to the same key.
  const std::string key = corvane::TorrentKey(text);
  if (key != text && key.size() != corvane::kInfoHashBytes) abort();
  if (key.size() == corvane::kInfoHashBytes) {
    std::string escaped;
    for (unsigned char c : key) {
      static const char kHex[] = "0123456789abcdef";
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
    if (corvane::TorrentKey(escaped) != key) abort();
  }
  return 0;
}
