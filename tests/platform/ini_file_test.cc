/*
 * Tests reading and writing ini files with GetPrivateProfileString, GetPrivateProfileInt,
 * GetPrivateProfileSection, WritePrivateProfileString and DeletePrivateProfileSection in a
 * temporary folder. Reads match section and key names case-insensitively after trimming, and the
 * first match wins. Writes rewrite the file with CRLF line ends while keeping comments, blank
 * lines, the stored spelling of names and the file's mode. Text that could not read back as
 * written is refused and the file stays byte for byte the same. An accepted write reads back as
 * requested whatever the file held before, and two processes writing at once lose no key.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include "platform/last_error.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class IniFileTest : public ::testing::Test {
 protected:
  std::filesystem::path Ini() const { return dir_ / "test.ini"; }
  std::string Get(const std::string& section, const std::string& key,
                  const std::string& def = "<def>") const {
    // The fixture default "<def>" lets a test tell a missing key apart from one that is present
    // but empty.
    return GetPrivateProfileString(section, key, def, Ini());
  }
  TempDir dir_;
};

TEST_F(IniFileTest, ReadsWithWindowsMatchingRules) {
  WriteFile(Ini(),
            "\xEF\xBB\xBF; leading comment\r\n"
            "orphan=before any section\r\n"
            "[Config]\r\n"
            "  Port = 4000  \r\n"
            "port=5000\r\n"
            "Empty=\r\n"
            "Quoted=\"  two blanks  \"\r\n"
            "Single='x'\r\n"
            "Mismatch=\"x'\r\n"
            "Lone=\"\r\n"
            "Eq=a=b\r\n"
            "no equals sign\r\n"
            ";Commented=1\r\n"
            "[config]\r\n"
            "Port=6000\r\n"
            "Later=only in the second section\r\n"
            "[ Spaced ]\n"
            "K=v\n"
            "[Broken\n"
            "B=1\n"
            "[Last]\n"
            "Tail=no line end");
  // Quotes are stripped only when a value starts and ends with the same quote character, so
  // "Mismatch" and the single-character "Lone" stay as written. A header missing its closing
  // bracket still opens its section, "[ Spaced ]" is trimmed to Spaced, and lines that have no
  // equals sign or start with ";" are skipped.
  struct Case {
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      {"CONFIG", "PORT", "4000"},    // case-insensitive, blanks trimmed
      {"Config", "Port", "4000"},    // first matching key wins
      {"Config", "Later", "<def>"},  // only the first matching section is read
      {"Config", "Empty", ""},       // present but empty is not the default
      {"Config", "Quoted", "  two blanks  "},
      {"Config", "Single", "x"},
      {"Config", "Mismatch", "\"x'"},
      {"Config", "Lone", "\""},
      {"Config", "Eq", "a=b"},
      {"Config", "Commented", "<def>"},
      {"Config", "orphan", "<def>"},
      {"Spaced", "k", "v"},
      {"Broken", "B", "1"},
      {"Last", "Tail", "no line end"},
      {"Missing", "Port", "<def>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.section, c.key), c.want) << c.section << "/" << c.key;

  using P = std::pair<std::string, std::string>;
  auto section = GetPrivateProfileSection("CONFIG", Ini());
  // The section is listed in file order with names as stored, including the second "port", which
  // Get never returns.
  ASSERT_GE(section.size(), 3u);
  EXPECT_EQ(section[0], (P{"Port", "4000"}));
  EXPECT_EQ(section[1], (P{"port", "5000"}));
  EXPECT_TRUE(GetPrivateProfileSection("Nope", Ini()).empty());
}

TEST_F(IniFileTest, MissingOrUnreadableFilesReadAsEmpty) {
  EXPECT_EQ(GetPrivateProfileString("a", "b", "dflt", dir_ / "none.ini"), "dflt");
  EXPECT_EQ(GetPrivateProfileInt("a", "b", 42, dir_ / "none.ini"), 42);
  // Passing the folder itself as the ini file also gives the default.
  EXPECT_EQ(GetPrivateProfileString("a", "b", "dflt", dir_.path()), "dflt") << "a folder";
  // The explicit length of 14 keeps the leading NUL, which would otherwise end the string
  // immediately; unparseable content must still give the default rather than a value.
  WriteFile(Ini(), std::string("\0\xFF\xFE[a]\0b=1\n\x01\x02", 14));
  EXPECT_EQ(Get("a", "c"), "<def>");
}

TEST_F(IniFileTest, IntegerParsing) {
  // Parsing allows leading blanks and one sign, then reads decimal digits up to the first
  // non-digit, with no hex prefix. Values wrap at 32 bits: 4294967295 is 2^32 - 1 and reads as -1,
  // while 4294967296 is 2^32 and reads as 0.
  const std::pair<std::string, int> cases[] = {
      {"12", 12},
      {"12abc", 12},
      {"abc", 0},
      {"-7", -7},
      {"+7", 7},
      {" \t 9", 9},
      {"0x1F", 0},
      {"--1", 0},
      {"- 1", 0},
      {"2147483647", INT_MAX},
      {"4294967295", -1},  // wraps
      {"4294967296", 0},
      {"-2147483648", INT_MIN},
      {"", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseProfileInt(text), value) << text;

  WriteFile(Ini(), "[S]\nA=12abc\nB=\nC=x\nD=  -3  \n");
  EXPECT_EQ(GetPrivateProfileInt("s", "a", 5, Ini()), 12);
  // An empty value gives the default, whereas "x" below, present but with no digits, gives 0.
  EXPECT_EQ(GetPrivateProfileInt("s", "b", 5, Ini()), 5) << "empty value gives the default";
  EXPECT_EQ(GetPrivateProfileInt("s", "c", 5, Ini()), 0) << "no digits reads as 0";
  EXPECT_EQ(GetPrivateProfileInt("s", "d", 5, Ini()), -3);
  EXPECT_EQ(GetPrivateProfileInt("s", "missing", 5, Ini()), 5);
}

TEST_F(IniFileTest, LengthLimitCountsCharactersAndNeverSplitsOne) {
  WriteFile(Ini(), "[S]\nK=abcdef\nU=\xD0\xB0\xD0\xB1\xD0\xB2\xF0\x9F\x98\x80z\n");
  // A limit of 3 on "abcdef" gives "abc", and a limit of 0 gives an empty string.
  EXPECT_EQ(GetPrivateProfileString("S", "K", "", Ini(), 3), "abc");
  EXPECT_EQ(GetPrivateProfileString("S", "K", "", Ini(), 0), "");
  EXPECT_EQ(GetPrivateProfileString("S", "U", "", Ini(), 2), "\xD0\xB0\xD0\xB1");
  EXPECT_EQ(GetPrivateProfileString("S", "U", "", Ini(), 4),
            "\xD0\xB0\xD0\xB1\xD0\xB2\xF0\x9F\x98\x80");
  EXPECT_EQ(GetPrivateProfileString("S", "none", "defaultlong", Ini(), 7), "default")
      << "the default is cut too";
  std::string big(5000, 'x');
  WriteFile(Ini(), "[S]\nK=" + big + "\n");
  // A 5000-character value comes back as 4095 characters when no limit is passed.
  EXPECT_EQ(GetPrivateProfileString("S", "K", "", Ini()).size(), 4095u);
}

TEST_F(IniFileTest, WritesKeepTheFileAndItsFormat) {
  WriteFile(Ini(),
            "\xEF\xBB\xBF; keep me\n"
            "[Config]\n"
            "Port=1\n"
            "Other = kept as written \n"
            "\n"
            "[Next]\n"
            "A=1\n");
  // The mode is set first so the rewrite has to carry 0640 over to the new file.
  ASSERT_EQ(::chmod(Ini().c_str(), 0640), 0);
  // Section and key are given in another case; the existing "Port" line is updated in place.
  ASSERT_TRUE(WritePrivateProfileString("CONFIG", "port", "2", Ini()));
  // A new key goes after the last key of its section, before the blank line that follows it.
  ASSERT_TRUE(WritePrivateProfileString("Config", "New", "3", Ini()));
  // An unknown section is appended at the end of the file.
  ASSERT_TRUE(WritePrivateProfileString("Added", "Key", "v", Ini()));
  // std::nullopt deletes the key, which leaves an empty [Next] header; deleting a key that does
  // not exist still succeeds.
  ASSERT_TRUE(WritePrivateProfileString("Next", "A", std::nullopt, Ini()));
  ASSERT_TRUE(WritePrivateProfileString("Next", "Missing", std::nullopt, Ini()));
  EXPECT_EQ(ReadFile(Ini()),
            "\xEF\xBB\xBF; keep me\r\n"
            "[Config]\r\n"
            "Port=2\r\n"  // the stored name keeps its case
            "Other = kept as written \r\n"
            "New=3\r\n"
            "\r\n"
            "[Next]\r\n"
            "[Added]\r\n"
            "Key=v\r\n");
  struct stat st;
  ASSERT_EQ(::stat(Ini().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";

  // The section is named in lower case; its header goes while [Config] is left as it was.
  ASSERT_TRUE(DeletePrivateProfileSection("next", Ini()));
  EXPECT_EQ(Get("Config", "New"), "3");
  EXPECT_EQ(GetPrivateProfileSection("Next", Ini()).size(), 0u);
  EXPECT_EQ(ReadFile(Ini()).find("[Next]"), std::string::npos);
  // No temporary files are left beside it.
  size_t files = 0;
  // Only test.ini may remain, so every temporary file the writes used must be gone.
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) files += 1, (void)e;
  EXPECT_EQ(files, 1u);
}

// Whatever a write accepts reads back as written, even where the file already holds something
// that reads differently: names with blanks around them, a key given twice, a quoted value.
TEST_F(IniFileTest, AcceptedWritesReadBackOverAnyContent) {
  struct Case {
    const char* content;
    const char* section;
    const char* key;
    std::optional<std::string> value;
    const char* want;  // as read afterwards ("<def>": missing)
    const char* file;  // the file afterwards
  } cases[] = {
      // Names are trimmed on reading, so the ones asked for must be trimmed too: otherwise the
      // write appends a second " S " section that no read ever finds.
      {"[S]\r\nK=old\r\n", " S ", " K ", "new", "new", "[S]\r\nK=new\r\n"},
      {"", "\tT ", "K", "v", "v", "[\tT ]\r\nK=v\r\n"},
      // Only the first of two equal keys is read: deleting must take both.
      {"[S]\r\nK=a\r\nk=b\r\nX=1\r\n", "S", "K", std::nullopt, "<def>", "[S]\r\nX=1\r\n"},
      // A stored "'x'" reads as 'x'; writing 'x' (read as x) is a change.
      {"[S]\r\nK=\"'x'\"\r\n", "S", "K", "'x'", "x", "[S]\r\nK='x'\r\n"},
      {"[S]\r\nK='x'\r\n", "S", "K", "x", "x", "[S]\r\nK='x'\r\n"},
  };
  // In the last two cases, writing "'x'" over a stored "\"'x'\"" rewrites the line, because the
  // stored value reads as 'x'. Writing x over 'x' leaves the file unchanged, because 'x' already
  // reads as x.
  for (const auto& c : cases) {
    WriteFile(Ini(), c.content);
    ASSERT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, Ini())) << c.content;
    EXPECT_EQ(Get(c.section, c.key), c.want) << c.content;
    EXPECT_EQ(ReadFile(Ini()), c.file) << c.content;
  }
}

TEST_F(IniFileTest, WriteCreatesFileButNotFolderAndNoOpsLeaveNothing) {
  ASSERT_TRUE(WritePrivateProfileString("S", "K", "v", dir_ / "new.ini"));
  EXPECT_EQ(ReadFile(dir_ / "new.ini"), "[S]\r\nK=v\r\n");

  ClearLastError();
  // The missing folders make the write fail with a system error, and no folder is created.
  EXPECT_FALSE(WritePrivateProfileString("S", "K", "v", dir_ / "no" / "such" / "x.ini"));
  EXPECT_EQ(GetLastErrorValue().space, ErrorSpace::kSystem);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));

  // Deleting from a file that does not exist changes nothing and creates nothing.
  EXPECT_TRUE(WritePrivateProfileString("S", "K", std::nullopt, dir_ / "absent.ini"));
  EXPECT_TRUE(DeletePrivateProfileSection("S", dir_ / "absent.ini"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.ini"));
}

TEST_F(IniFileTest, RefusesTextThatWouldNotReadBackAsWritten) {
  // Each refused write must leave these bytes unchanged, including the [Authenicate] section that
  // the first case's value would add a second copy of if written raw.
  WriteFile(Ini(), "[Authenicate]\r\nPassword=secret\r\n[S]\r\nK=1\r\n");
  const std::string before = ReadFile(Ini());
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"S", "K", "x\r\n[Authenicate]\r\nPassword=evil"},
      {"S", "K", "x\nY=1"},
      {"S\n[T", "K", "1"},
      {"S]", "K", "1"},
      {"S", "K=1", "1"},
      {"S", "", "1"},
      {"S", "  ", "1"},
      {"S", "[T]", "1"},
      {"S", ";c", "1"},
  };
  // Refused: a line break anywhere, "]" in a section name, "=" in a key, an empty or blank key,
  // and a key that would read as a section header or a comment.
  for (const auto& c : cases) {
    EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, std::string(c.value), Ini()))
        << c.section << "/" << c.key;
  }
  EXPECT_EQ(ReadFile(Ini()), before);
}

TEST_F(IniFileTest, ConcurrentWritersInTwoProcessesLoseNoKey) {
  constexpr int kKeys = 200;
  WriteFile(Ini(), "[Config]\r\nSeed=1\r\n");
  // Writing from a forked process means the writers must coordinate across processes, not only
  // between threads of one process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    for (int i = 0; i < kKeys; ++i) {
      // The call comes before "&& ok", so every write still runs after an earlier one fails.
      ok = WritePrivateProfileString("Config", "child" + std::to_string(i), std::to_string(i),
                                     Ini()) &&
           ok;
    }
    // The child reports through its exit status, which the parent checks with waitpid.
    _exit(ok ? 0 : 1);
  }
  bool ok = true;
  for (int i = 0; i < kKeys; ++i) {
    // The parent writes to "config" in lower case, so both processes must land in the same
    // section.
    ok = WritePrivateProfileString("config", "parent" + std::to_string(i), std::to_string(i),
                                   Ini()) &&
         ok;
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(ok);
  auto pairs = GetPrivateProfileSection("Config", Ini());
  // 1 + 2 * 200 = 401 pairs: the seed key plus every key from both processes, so no rewrite
  // dropped a key the other process had written.
  EXPECT_EQ(pairs.size(), 1u + 2 * kKeys);
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(Get("Config", "child" + std::to_string(i)), std::to_string(i));
    EXPECT_EQ(Get("Config", "parent" + std::to_string(i)), std::to_string(i));
  }
  EXPECT_EQ(Get("Config", "Seed"), "1");
}

}  // namespace
}  // namespace corvane
