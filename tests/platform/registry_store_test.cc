/*
 * Tests a registry emulation used with the program folder pointed into a temporary folder. Typed
 * values are set and read by root, key path and name, and both paths and names match without case.
 * Keys exist without values and are deleted together with their subkeys. A value under the current
 * user's Run key also writes and removes a desktop autostart entry, whose Exec line DesktopExecOf
 * builds. ContentTypeOfFile maps extensions through a mime.types file. TearDown resets the
 * autostart folder and mime types path so later tests see the defaults.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr auto kHklm = RegistryRoot::kLocalMachine;
constexpr auto kHkcu = RegistryRoot::kCurrentUser;
// One key path is used under both roots to show that each root keeps its own values.
constexpr char kCrash[] = "SYSTEM\\CurrentControlSet\\Control\\CrashControl";

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(dir_ / "prog");
    SetAutostartFolder(dir_ / "autostart");
    std::filesystem::create_directories(dir_ / "prog");
    std::filesystem::create_directories(dir_ / "autostart");
  }
  void TearDown() override {
    SetAutostartFolder({});
    SetMimeTypesPath({});
  }
  TempDir dir_;
};

TEST_F(RegistryStoreTest, TypedValuesRoundTripAndMatchWithoutCase) {
  // Each value is type, text and number. 0xFFFFFFFF is the largest DWORD, and the strings hold
  // quotes, outer blanks, CR LF, a literal backslash-n, a trailing backslash and an empty text,
  // all of which must come back unchanged.
  const std::pair<std::string, RegistryValue> values[] = {
      {"CrashDumpEnabled", {RegistryType::kDword, "", 3}},
      {"Max", {RegistryType::kDword, "", 0xFFFFFFFFu}},
      {"MinidumpDir", {RegistryType::kExpandString, "%SystemRoot%\\Minidump", 0}},
      {"Quoted", {RegistryType::kString, "\"abc\"", 0}},
      {"Blanks", {RegistryType::kString, "  padded  ", 0}},
      {"Lines", {RegistryType::kString, "a\r\nb\\n\\", 0}},
      {"Empty", {RegistryType::kString, "", 0}},
  };
  for (const auto& [name, value] : values) {
    ASSERT_TRUE(RegistrySetValue(kHklm, kCrash, name, value)) << name;
  }
  for (const auto& [name, value] : values) {
    EXPECT_EQ(RegistryGetValue(kHklm, kCrash, name), value) << name;
  }
  // The key path is matched ignoring case and the trailing backslash, and the value name ignoring
  // case.
  EXPECT_EQ(RegistryGetDword(kHklm, "system\\currentcontrolset\\control\\CRASHCONTROL\\",
                             "crashdumpenabled"),
            3u);
  EXPECT_EQ(RegistryGetString(kHklm, kCrash, "minidumpdir"), "%SystemRoot%\\Minidump");
  // Type checks and missing values.
  EXPECT_EQ(RegistryGetString(kHklm, kCrash, "CrashDumpEnabled"), std::nullopt);
  EXPECT_EQ(RegistryGetDword(kHklm, kCrash, "MinidumpDir"), std::nullopt);
  EXPECT_EQ(RegistryGetDword(kHklm, kCrash, "Missing"), std::nullopt);
  EXPECT_EQ(RegistryGetDword(kHkcu, kCrash, "CrashDumpEnabled"), std::nullopt) << "other root";
  // Overwrite keeps one value.
  ASSERT_TRUE(RegistrySetDword(kHklm, kCrash, "crashdumpenabled", 1));
  EXPECT_EQ(RegistryGetDword(kHklm, kCrash, "CrashDumpEnabled"), 1u);
  EXPECT_EQ(RegistryListValues(kHklm, kCrash).size(), std::size(values));
  // Names the store cannot hold are refused rather than written wrongly.
  EXPECT_FALSE(RegistrySetString(kHklm, kCrash, "a=b", "x"));
  EXPECT_FALSE(RegistrySetString(kHklm, kCrash, "", "x"));
}

TEST_F(RegistryStoreTest, KeysExistWithoutValuesAndDeleteWithTheirSubkeys) {
  const std::string conquer = "SOFTWARE\\Wow6432Node\\Conquer Online\\Conquer";
  EXPECT_FALSE(RegistryKeyExists(kHklm, conquer));
  ASSERT_TRUE(RegistryCreateKey(kHklm, conquer));
  EXPECT_TRUE(RegistryKeyExists(kHklm, conquer));
  EXPECT_TRUE(RegistryListValues(kHklm, conquer).empty());
  ASSERT_TRUE(RegistrySetString(kHklm, conquer, "Path", "C:\\Games\\Conquer"));
  ASSERT_TRUE(RegistrySetString(kHklm, conquer + "\\Sub", "x", "1"));
  // This sibling's name extends the deleted key's name, to check that deletion compares whole key
  // components.
  ASSERT_TRUE(
      RegistrySetString(kHklm, "SOFTWARE\\Wow6432Node\\Conquer Online\\ConquerX", "x", "1"));
  // Deleting the last value keeps the key.
  ASSERT_TRUE(RegistryDeleteValue(kHklm, conquer + "\\Sub", "X"));
  EXPECT_TRUE(RegistryKeyExists(kHklm, conquer + "\\Sub"));

  ASSERT_TRUE(RegistryDeleteKey(kHklm, "software\\wow6432node\\conquer online\\conquer"));
  EXPECT_FALSE(RegistryKeyExists(kHklm, conquer));
  EXPECT_FALSE(RegistryKeyExists(kHklm, conquer + "\\Sub"));
  EXPECT_TRUE(RegistryKeyExists(kHklm, "SOFTWARE\\Wow6432Node\\Conquer Online\\ConquerX"))
      << "a sibling sharing the prefix stays";
}

TEST_F(RegistryStoreTest, RunValueWritesAndRemovesTheAutostartEntry) {
  // The program path contains a space, so the quotes must survive into the Exec line.
  const std::string command = "\"/opt/corvane server/CorvaneServer\" -mini";
  ASSERT_TRUE(RegistrySetString(kHkcu, kRunKey, "CorvaneServer", command));
  EXPECT_EQ(RegistryGetString(kHkcu, kRunKey, "CorvaneServer"), command);
  const auto entry = dir_ / "autostart" / "CorvaneServer.desktop";
  std::string content = ReadFile(entry);
  EXPECT_NE(content.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(content.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(content.find("\nExec=\"/opt/corvane server/CorvaneServer\" -mini\n"), std::string::npos)
      << content;
  struct stat st;
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // Readable by everyone, writable only by the owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The key path matches without case, as the registry's does.
  ASSERT_TRUE(RegistryDeleteValue(kHkcu, "software\\microsoft\\windows\\currentversion\\run",
                                  "CorvaneServer"));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(RegistryGetString(kHkcu, kRunKey, "CorvaneServer"), std::nullopt);
  // Other keys never touch the autostart folder; a name that is not a file name is refused.
  ASSERT_TRUE(RegistrySetString(kHklm, kRunKey, "Other", command));
  EXPECT_FALSE(RegistrySetString(kHkcu, kRunKey, "..", command));
  EXPECT_FALSE(RegistrySetString(kHkcu, kRunKey, "../evil", command));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "autostart"));
  EXPECT_EQ(RegistryListValues(kHkcu, kRunKey).size(), 0u) << "refused names are not stored";
}

TEST_F(RegistryStoreTest, UnwritableAutostartFolderIsReported) {
  // A folder that does not exist makes the set fail, rather than succeed with no entry written.
  SetAutostartFolder(dir_ / "missing");
  EXPECT_FALSE(RegistrySetString(kHkcu, kRunKey, "CorvaneServer", "\"/x\" -mini"));
}

TEST(DesktopExecTest, QuotesAndEscapesArguments) {
  // An unquoted program gains quotes, and % doubles to %%. Inside quotes, $ and " get a backslash
  // that is written doubled, so a$b becomes a\\$b; an argument holding a quote is quoted whole.
  const std::pair<std::string, std::string> cases[] = {
      {"\"/opt/c/CorvaneServer\" -mini", "\"/opt/c/CorvaneServer\" -mini"},
      {"/opt/c/CorvaneServer -mini", "\"/opt/c/CorvaneServer\" -mini"},
      {"\"/opt/100%/a$b\" -x", "\"/opt/100%%/a\\\\$b\" -x"},
      {"\"/p\" \"two words\"", "\"/p\" \"two words\""},
      {"\"/p\" a\\\"b", "\"/p\" \"a\\\\\"b\""},
  };
  for (const auto& [line, exec] : cases) EXPECT_EQ(DesktopExecOf(line), exec) << line;
}

TEST(ContentTypeTest, LooksUpExtensionsInMimeTypes) {
  TempDir dir;
  // The file mixes a comment line, runs of tabs, a CR LF ending and a trailing comment, so only
  // words before # may count and png must match despite its CR.
  WriteFile(dir / "mime.types",
            "# comment line png\n"
            "application/x-bittorrent\t\t\ttorrent\n"
            "image/png png\r\n"
            "text/plain  txt text  conf # trailing comment zip\n");
  SetMimeTypesPath(dir / "mime.types");
  // The extension is the text after the last dot, matched without case; a name with no dot or an
  // empty extension falls back to application/octet-stream.
  const std::pair<std::string, std::string> cases[] = {
      {"QxPkg.torrent", "application/x-bittorrent"},
      {"poster.PNG", "image/png"},
      {"a.b.conf", "text/plain"},
      {"archive.zip", "application/octet-stream"},  // only in a comment
      {"png", "application/octet-stream"},          // no extension
      {"name.", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(ContentTypeOfFile(name), type) << name;
  // A missing mime.types file gives the fallback type.
  SetMimeTypesPath(dir / "none");
  EXPECT_EQ(ContentTypeOfFile("a.png"), "application/octet-stream");
  SetMimeTypesPath({});
}

}  // namespace
}  // namespace corvane
