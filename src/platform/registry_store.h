// The stand-in for the parts of the Windows registry the program uses: a file-backed store
// of keys and typed values, kept in Data/Registry.ini below the program folder (one INI
// section per key, written through the INI module, so the service and the manager can write at
// once). Key paths and value names match without regard to ASCII case, as in the registry.
//
//   [HKLM\SYSTEM\CurrentControlSet\Control\CrashControl]
//   *=                                   marks a key that exists (also without values)
//   CrashDumpEnabled=dword:3
//   MinidumpDir=expand_sz:"%SystemRoot%\Minidump"
//
// String data is stored in quotes with "\" written as "\\", CR as "\r" and LF as "\n", so any
// text survives. Value names must not contain "=" (such a write fails).
//
// Where Linux has the real facility the store does it too:
//  - the current user's Run key (autostart): setting a value also writes the XDG autostart
//    entry <autostart folder>/<value name>.desktop with Exec= the command line; deleting the
//    value removes the entry. The folder is /etc/xdg/autostart unless set otherwise.
//  - content types of file extensions (HKEY_CLASSES_ROOT\.ext "Content Type") come from
//    /etc/mime.types (path settable).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

enum class RegistryRoot { kLocalMachine, kCurrentUser, kClassesRoot };

enum class RegistryType { kString, kExpandString, kDword };

struct RegistryValue {
  RegistryType type = RegistryType::kString;
  std::string text;    // kString, kExpandString
  uint32_t dword = 0;  // kDword
  bool operator==(const RegistryValue&) const = default;
};

// The current user's autostart key, relative to RegistryRoot::kCurrentUser.
inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::filesystem::path RegistryStorePath();

// Folder of XDG autostart entries; tests point it at a temporary folder. An empty path
// restores the default.
std::filesystem::path AutostartFolder();
void SetAutostartFolder(const std::filesystem::path& folder);

// File of the extension → content type table; an empty path restores the default.
std::filesystem::path MimeTypesPath();
void SetMimeTypesPath(const std::filesystem::path& file);

bool RegistryCreateKey(RegistryRoot root, const std::string& key);
bool RegistryKeyExists(RegistryRoot root, const std::string& key);
// Deletes the key with its values and every key below it.
bool RegistryDeleteKey(RegistryRoot root, const std::string& key);

// Writing a value creates its key. Writes return false when the store (or, for the Run key,
// the autostart entry) cannot be written; the thread's last error then says why.
bool RegistrySetValue(RegistryRoot root, const std::string& key, const std::string& name,
                      const RegistryValue& value);
bool RegistrySetString(RegistryRoot root, const std::string& key, const std::string& name,
                       const std::string& text);
bool RegistrySetDword(RegistryRoot root, const std::string& key, const std::string& name,
                      uint32_t dword);
bool RegistryDeleteValue(RegistryRoot root, const std::string& key, const std::string& name);

std::optional<RegistryValue> RegistryGetValue(RegistryRoot root, const std::string& key,
                                              const std::string& name);
// The data when the value exists with that type (a string read accepts kExpandString too).
std::optional<std::string> RegistryGetString(RegistryRoot root, const std::string& key,
                                             const std::string& name);
std::optional<uint32_t> RegistryGetDword(RegistryRoot root, const std::string& key,
                                         const std::string& name);
// Every value of a key, in the order written.
std::vector<std::pair<std::string, RegistryValue>> RegistryListValues(RegistryRoot root,
                                                                      const std::string& key);

// Content type of a file by its extension (from the last "."), looked up without regard to
// case in the mime.types table; "application/octet-stream" when the name has no extension or
// the table does not know it. At most 1024 bytes of a type are used.
std::string ContentTypeOfFile(const std::string& file_name);

// The Exec= line value of a desktop entry for a Windows-style command line ("\"<exe>\" -mini"):
// the program always quoted, each argument quoted where the desktop entry rules need it, "%"
// doubled and the whole escaped for the entry's string syntax.
std::string DesktopExecOf(const std::string& command_line);

}  // namespace corvane
