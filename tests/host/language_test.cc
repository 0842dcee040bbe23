/*
 * Exercises translation against a temporary program folder whose Language folder may hold
 * Language.ini (the chosen code), Language.xml (a code-to-file list) and per-language ini files.
 * The fixture points the program folder at a fresh temp dir and clears LC_ALL, LC_MESSAGES and
 * LANG, restoring them afterwards, so a locale-based choice starts from a known state. The tests
 * cover the English fallback, escaped line breaks, case-blind keys, the byte cap and the recording
 * of misses. They also cover the file-name lookup, the locale choice that is then stored, and the
 * placeholder filler.
 */
#include "host/language.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "host/string_table.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Three entries: the file name is taken from the last path part of each URL, and the entry with no
// slash is expected to fall back to enu.ini.
constexpr char kXml[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<root>\n"
    "  <LANG ITEM=\"ENU\" URL=\"http://example.invalid/lang/enu.ini\"/>\n"
    "  <LANG ITEM=\"RUS\" URL=\"http://example.invalid/lang/russian.ini\"/>\n"
    "  <LANG ITEM=\"DEU\" URL=\"deutsch.ini\"/>\n"
    "</root>\n";

class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(dir_.path());
    // Each variable's earlier value, or its absence as nullopt, is saved before unsetting, so
    // TearDown can put back exactly what was there.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = getenv(var);
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(var);
    }
  }
  void TearDown() override {
    // A variable that was absent is unset again rather than set to an empty string.
    for (const auto& [var, value] : saved_) {
      if (value)
        setenv(var.c_str(), value->c_str(), 1);
      else
        unsetenv(var.c_str());
    }
  }
  std::filesystem::path Lang(const std::string& name) const { return dir_ / "Language" / name; }

  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LanguageTest, WithoutLanguageFolderEverythingIsEnglishAndNothingIsCreated) {
  EXPECT_EQ(Translate("Begin update"), "Begin update");
  EXPECT_EQ(Translate("two\r\nlines"), "two\r\nlines");
  EXPECT_EQ(Translate(""), "");
  EXPECT_EQ(LoadTranslatedString(kIdsRefreshTooFast), "Refresh too fast");
  EXPECT_EQ(CurrentLanguage(), "ENU");
  // With no folder, every lookup falls back to the given text or to English and leaves the disk as
  // it was.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Language"));
}

TEST_F(LanguageTest, TranslatesWithLineBreaksAndRecordsMisses) {
  WriteFile(Lang("Language.ini"), "[Settings]\r\nLanguage=RUS\r\n");
  WriteFile(Lang("Language.xml"), kXml);
  // The file begins with a UTF-8 byte order mark that the reader must skip for the first section
  // header to match. A key written with \n escapes matches a text with a real newline, and the
  // \r\n escapes in a value become CRLF.
  WriteFile(Lang("russian.ini"),
            "\xEF\xBB\xBF[Language]\r\n"
            "Begin update=\xD0\x9D\xD0\xB0\xD1\x87\xD0\xB0\xD1\x82\xD1\x8C\r\n"
            "first\\nsecond=\xD0\xBE\xD0\xB4\xD0\xB8\xD0\xBD\\r\\n\xD0\xB4\xD0\xB2\xD0\xB0\r\n"
            "Empty=\r\n");
  EXPECT_EQ(LoadTranslatedString(kIdsBeginUpdate),
            "\xD0\x9D\xD0\xB0\xD1\x87\xD0\xB0\xD1\x82\xD1\x8C");
  EXPECT_EQ(Translate("first\nsecond"),
            "\xD0\xBE\xD0\xB4\xD0\xB8\xD0\xBD\r\n\xD0\xB4\xD0\xB2\xD0\xB0");
  // A long translation is cut to 1023 bytes without splitting a character.
  std::string long_value;
  // 700 two-byte characters make 1400 bytes. Cutting at 1023 would split the 512th character, so
  // 511 whole ones are kept, which is 1022 bytes.
  for (int i = 0; i < 700; ++i) long_value += "\xD0\xB6";
  ASSERT_TRUE(WritePrivateProfileString("Language", "Long", long_value, Lang("russian.ini")));
  EXPECT_EQ(Translate("Long"), long_value.substr(0, 1022));
  EXPECT_EQ(Translate("BEGIN UPDATE"), "\xD0\x9D\xD0\xB0\xD1\x87\xD0\xB0\xD1\x82\xD1\x8C")
      << "keys match without regard to case";
  // Misses, also an empty translation, are collected once each for translators.
  EXPECT_EQ(Translate("Empty"), "Empty");
  // Asked twice, yet lan.ini lists this key once, with its CRLF written back in escaped form.
  EXPECT_EQ(Translate("Not\r\nthere"), "Not\r\nthere");
  EXPECT_EQ(Translate("Not\r\nthere"), "Not\r\nthere");
  // Misses land in lan.ini in the Language folder, under section Language, each with an empty
  // value.
  auto missed = GetPrivateProfileSection("Language", Lang("lan.ini"));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(missed, (std::vector<P>{{"Empty", ""}, {"Not\\r\\nthere", ""}}));
}

TEST_F(LanguageTest, LanguageFileFollowsTheListOrTheCode) {
  std::filesystem::create_directories(dir_ / "Language");
  // With no list, the answer is enu.ini whatever the code.
  EXPECT_EQ(LanguageFileName("RUS"), "enu.ini") << "no Language.xml";
  WriteFile(Lang("Language.xml"), "<root><LANG ITEM=");
  // A truncated XML file counts the same as a missing one.
  EXPECT_EQ(LanguageFileName("RUS"), "enu.ini") << "Language.xml does not parse";
  WriteFile(Lang("Language.xml"), kXml);
  const std::pair<std::string, std::string> cases[] = {
      {"RUS", "russian.ini"},
      {"ENU", "enu.ini"},
      {"DEU", "enu.ini"},                    // a URL without "/"
      {"FRA", "fra.ini"},                    // missing from the list: the code in lower case
      {"x' or '1'='1", "x' or '1'='1.ini"},  // the code never changes the query
  };
  for (const auto& [code, file] : cases) EXPECT_EQ(LanguageFileName(code), file) << code;

  // A code in Language.ini but not in Language.xml reads "<code>.ini".
  WriteFile(Lang("Language.ini"), "[Settings]\nLanguage=FRA\n");
  WriteFile(Lang("fra.ini"),
            "[Language]\nSearch finished=Recherche termin\xC3\xA9"
            "e\n");
  // The string id resolves through fra.ini even though the list has no FRA entry.
  EXPECT_EQ(LoadTranslatedString(kIdsSearchFinished),
            "Recherche termin\xC3\xA9"
            "e");
}

TEST_F(LanguageTest, CurrentLanguageIsChosenFromTheLocaleOnceAndKept) {
  std::filesystem::create_directories(dir_ / "Language");
  setenv("LANG", "ru_RU.UTF-8", 1);
  // The locale asks for RUS, but with no list ENU is chosen and the choice is written to
  // Language.ini.
  EXPECT_EQ(CurrentLanguage(), "ENU") << "no Language.xml";
  EXPECT_EQ(GetPrivateProfileString("Settings", "Language", "", Lang("Language.ini")), "ENU");

  // Removing Language.ini forces a fresh choice; now the list has RUS, so the locale's language
  // wins and is stored.
  std::filesystem::remove(Lang("Language.ini"));
  WriteFile(Lang("Language.xml"), kXml);
  EXPECT_EQ(CurrentLanguage(), "RUS");
  EXPECT_EQ(GetPrivateProfileString("Settings", "Language", "", Lang("Language.ini")), "RUS");
  // Once Language.ini holds a code, a changed locale is ignored.
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(CurrentLanguage(), "RUS") << "the choice is kept";

  std::filesystem::remove(Lang("Language.ini"));
  setenv("LANG", "ja_JP.UTF-8", 1);
  EXPECT_EQ(CurrentLanguage(), "ENU") << "the locale's language is not in the list";
}

// Region decides the variant (en_GB gives ENG, de_AT gives DEA), a bare language takes its default
// (en gives ENU), and a charset or @modifier after it is ignored. C, POSIX, empty and unknown
// locales give an empty code.
TEST(LanguageAbbreviationTest, MapsPosixLocalesToWindowsAbbreviations) {
  const std::pair<std::string, std::string> cases[] = {
      {"en_US.UTF-8", "ENU"},
      {"en", "ENU"},
      {"en_GB", "ENG"},
      {"de", "DEU"},
      {"de_AT.UTF-8", "DEA"},
      {"de_DE@euro", "DEU"},
      {"ru_RU.UTF-8", "RUS"},
      {"ru", "RUS"},
      {"uk_UA", "UKR"},
      {"zh_CN.GB2312", "CHS"},
      {"zh_TW", "CHT"},
      {"pt_BR", "PTB"},
      {"pt_PT", "PTG"},
      {"fr-CA", "FRC"},
      {"kk_KZ", "KKZ"},
      {"C", ""},
      {"POSIX", ""},
      {"C.UTF-8", ""},
      {"", ""},
      {"xx_YY", ""},
  };
  for (const auto& [locale, code] : cases)
    EXPECT_EQ(LanguageAbbreviationOf(locale), code) << locale;
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A translated text is filled in, never used as a printf format.
TEST(FillTranslatedTest, FillsNumbersAndTextsInOrderAndNothingElse) {
  // Values fill %d and %s strictly in order whatever the letter, so in the third case the int 7
  // fills the first %s. %% becomes a single %, other conversions and a lone trailing % are copied
  // as they stand, and placeholders past the three values become empty.
  struct Case {
    std::string format;
    std::string expected;
  } cases[] = {
      {"Download [%d][%s] failed: %s", "Download [7][Dota] failed: no room"},
      {"%d game has been updated", "7 game has been updated"},
      {"100%% [%s] %n %x", "100% [7] %n %x"},  // other conversions stay as written
      {"%s %s %s %s %s", "7 Dota no room  "},  // a placeholder without a value stays empty
      {"trailing %", "trailing %"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FillTranslated(c.format, {7, std::string("Dota"), std::string("no room")}),
              c.expected)
        << c.format;
  }
}

}  // namespace
}  // namespace corvane
