// INI files with the semantics of the Windows private-profile functions, which every settings
// file of the program relies on:
//
//   [Section]          sections and keys match without regard to (ASCII) case;
//   Key = Value        the first matching section and, in it, the first matching key win;
//   ; comment          blanks around names and values are trimmed; one pair of matching
//                      quotes around a value is removed;
//
// A UTF-8 byte order mark and LF or CR LF line ends are accepted; the file is always written
// with CR LF (and keeps its byte order mark). Every write is a read-modify-write of the whole
// file under an exclusive flock on its folder, written to a temporary file and renamed over the
// old one, so that the service and the manager can write the same file at once without losing
// a key. Text that would not read back as written (a line break anywhere, "]" in a section,
// "=" in a key, a key starting with "[" or ";") is refused.
//
// Reads never fail: a missing or unreadable file reads as empty.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// Value of [section] key, or `def` when the key (or the file) is missing. The result is cut to
// at most `max_chars` characters (the Windows buffer size less its terminator); a cut never
// splits a UTF-8 sequence.
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& def, const std::filesystem::path& file,
                                    size_t max_chars = 4095);

// Integer value: blanks, an optional sign and decimal digits, read up to the first other
// character ("12abc" is 12, "abc" is 0). A missing or empty value gives `def`.
int GetPrivateProfileInt(const std::string& section, const std::string& key, int def,
                         const std::filesystem::path& file);

// All key/value pairs of the first matching section, in file order.
std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(
    const std::string& section, const std::filesystem::path& file);

// Sets [section] key = value, creating the section and the file when missing. `value` nullopt
// deletes the key (every occurrence of it in the section read). Section and key names are
// matched trimmed, as they are read from the file. Returns false when the file cannot be written
// (errno is then kept in the thread's last error).
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::optional<std::string>& value,
                               const std::filesystem::path& file);

// Removes a whole section (every section of that name).
bool DeletePrivateProfileSection(const std::string& section, const std::filesystem::path& file);

// Parses an integer the way GetPrivateProfileInt does; exposed for the parsing tests.
int ParseProfileInt(const std::string& text);

}  // namespace corvane
