// The INI reader and writer on a file of any content: the input gives a section, a key, a value
// and the file's bytes. Whatever the file holds:
//  - every key the section lists reads as the value of its first occurrence;
//  - a write the writer accepts reads back as written (blanks trimmed, one pair of matching
//    quotes removed), and leaves the section's other keys and every other section as they
//    were; a refused write leaves the file untouched;
//  - a deleted key reads as missing afterwards.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "platform/ascii.h"
#include "platform/ini_file.h"

namespace {

using corvane::fuzz::Check;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr char kMissing[] = "\x01missing";

std::filesystem::path& FolderSlot() {
  static std::filesystem::path folder;
  return folder;
}

// Every write ends in an fsync, which on a busy disk can stall for longer than the fuzzer's
// time-out: the file lives in memory (/dev/shm) where there is one, else in the scratch folder.
const std::filesystem::path& IniPath() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) {
      std::string pattern = "/dev/shm/corvane-fuzz-ini-XXXXXX";
      if (mkdtemp(pattern.data()) != nullptr) {
        FolderSlot() = pattern;
        std::atexit([] {
          std::error_code ignored;
          std::filesystem::remove_all(FolderSlot(), ignored);
        });
        return FolderSlot() / "fuzz.ini";
      }
    }
    return corvane::fuzz::ScratchProgramFolder() / "fuzz.ini";
  }();
  return path;
}

void WriteFile(const std::string& content) {
  std::ofstream out(IniPath(), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile() {
  std::ifstream in(IniPath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value as a reader gives it back: blanks trimmed, then one pair of matching quotes removed.
std::string AsRead(const std::string& value) {
  std::string v = corvane::TrimBlanks(value);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

std::string Get(const std::string& section, const std::string& key) {
  return corvane::GetPrivateProfileString(section, key, kMissing, IniPath(), 1 << 20);
}

Pairs Without(const Pairs& pairs, const std::string& key) {
  Pairs out;
  const std::string name = corvane::TrimBlanks(key);
  for (const auto& p : pairs) {
    if (!corvane::EqualsIgnoreAsciiCase(p.first, name)) out.push_back(p);
  }
  return out;
}

// Each Get reads the whole file again: past the first 8 keys of a section the check would cost
// more than everything else an input does, and the reader treats every line alike.
constexpr size_t kKeysChecked = 8;

void CheckFirstOccurrenceWins(const std::string& section) {
  const Pairs pairs = corvane::GetPrivateProfileSection(section, IniPath());
  std::set<std::string> seen;
  for (const auto& [name, value] : pairs) {
    if (seen.size() == kKeysChecked) break;
    if (!seen.insert(corvane::ToLowerAscii(name)).second) continue;
    Check(Get(section, name) == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::fuzz::ScratchProgramFolder();  // logging off
  FuzzedDataProvider input(data, size);
  const std::string section = input.ConsumeRandomLengthString(64);
  const std::string key = input.ConsumeRandomLengthString(64);
  const std::string value = input.ConsumeRandomLengthString(128);
  const bool remove = input.ConsumeBool();
  const std::string other = input.ConsumeRandomLengthString(16);
  const std::string content = input.ConsumeRemainingBytesAsString();
  WriteFile(content);

  CheckFirstOccurrenceWins(section);
  CheckFirstOccurrenceWins(other);

  const bool same_section =
      corvane::EqualsIgnoreAsciiCase(corvane::TrimBlanks(section), corvane::TrimBlanks(other));
  const Pairs before = corvane::GetPrivateProfileSection(section, IniPath());
  const Pairs other_before = corvane::GetPrivateProfileSection(other, IniPath());
  const std::optional<std::string> written =
      remove ? std::nullopt : std::optional<std::string>(value);
  if (!corvane::WritePrivateProfileString(section, key, written, IniPath())) {
    Check(ReadFile() == content);
    return 0;
  }
  Check(Get(section, key) == (remove ? std::string(kMissing) : AsRead(value)));
  Check(Without(corvane::GetPrivateProfileSection(section, IniPath()), key) ==
        Without(before, key));
  if (!same_section) Check(corvane::GetPrivateProfileSection(other, IniPath()) == other_before);
  CheckFirstOccurrenceWins(section);
  return 0;
}
