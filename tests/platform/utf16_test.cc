#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace corvane {
namespace {

// "é" (2 bytes), "€" (3 bytes), "😀" U+1F600 (4 bytes, a surrogate pair in UTF-16).
constexpr char kE[] = "\xC3\xA9";
constexpr char kEuro[] = "\xE2\x82\xAC";
constexpr char kSmile[] = "\xF0\x9F\x98\x80";

std::string Hex(std::u16string_view text) {
  std::string out;
  for (char16_t u : text) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(u));
    out += buf;
  }
  return out;
}

struct Conversion {
  std::string utf8;
  std::u16string utf16;
};

// Valid text both ways, and each kind of invalid UTF-8 with the U+FFFD it becomes.
const Conversion kConversions[] = {
    {"", u""},
    {"abc", u"abc"},
    {kE, u"\u00E9"},
    {kEuro, u"\u20AC"},
    {kSmile, u"\U0001F600"},
    {std::string("a") + kE + kEuro + kSmile + "z", u"a\u00E9\u20AC\U0001F600z"},
    {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},  // the last code point
    {"\x80", u"\uFFFD"},                  // stray continuation byte
    {"\xFF\xFE", u"\uFFFD\uFFFD"},        // bytes that never start a character
    {"\xC3", u"\uFFFD"},                  // truncated at the end
    {"\xE2\x82z", u"\uFFFDz"},            // truncated before an ASCII byte, which stays
    {"\xC0\xAF", u"\uFFFD"},              // overlong "/"
    {"\xE0\x80\xAF", u"\uFFFD"},          // overlong "/" in three bytes
    {"\xED\xA0\x80", u"\uFFFD"},          // an encoded surrogate
    {"\xF4\x90\x80\x80", u"\uFFFD"},      // beyond U+10FFFF
    {std::string("\xF0\x9F\x98") + kE, u"\uFFFD\u00E9"},  // a pair cut short, then a character
};

TEST(Utf16Test, ConvertsAndCountsAlike) {
  for (const Conversion& c : kConversions) {
    SCOPED_TRACE(Hex(c.utf16));
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16Units(c.utf8), c.utf16.size());
  }
}

TEST(Utf16Test, ValidTextSurvivesTheRoundTrip) {
  for (const Conversion& c : kConversions) {
    if (c.utf16.find(u'\uFFFD') != std::u16string::npos) continue;
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(Utf16Test, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {std::u16string(1, char16_t{0xD83D}), "\xEF\xBF\xBD"},  // lone high
      {std::u16string(1, char16_t{0xDE00}), "\xEF\xBF\xBD"},  // lone low
      {std::u16string{char16_t{0xDE00}, char16_t{0xD83D}}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed
      {std::u16string{char16_t{0xD83D}, u'a'},
       "\xEF\xBF\xBD"
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.utf16));
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(Utf16Test, CutsBetweenCharactersWithinTheUnits) {
  const std::string mixed = std::string("a") + kE + kEuro + kSmile + "z";  // units 1,1,1,2,1
  struct Case {
    std::string text;
    size_t units;
    std::string want;
  } cases[] = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 99, "abc"},
      {mixed, 1, "a"},
      {mixed, 2, std::string("a") + kE},
      {mixed, 3, std::string("a") + kE + kEuro},
      {mixed, 4, std::string("a") + kE + kEuro},  // the pair does not fit in one unit
      {mixed, 5, std::string("a") + kE + kEuro + kSmile},
      {mixed, 6, mixed},
      {kSmile, 1, ""},
      {"\xE2\x82z", 1, "\xE2\x82"},  // a broken sequence is one character, kept whole
      {"\xFF\xFEz", 2, "\xFF\xFE"},
      {std::string("\xF0\x9F\x98") + kE, 1, "\xF0\x9F\x98"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.units));
    EXPECT_EQ(CutUtf8ToUtf16Units(c.text, c.units), c.want);
  }
}

// Byte cuts for fixed buffers: a valid sequence is never split, and text that is no UTF-8 is
// cut at the limit, not emptied (a tracker address made of stray continuation bytes once became
// an empty entry when the cut walked back over all of them).
TEST(Utf16Test, ByteCutsKeepSequencesWholeAndNeverEmptyInvalidText) {
  const std::string stray(300, '\x9C');
  struct Case {
    std::string text;
    size_t bytes;
    std::string want;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"abc", 10, "abc"},
      {"", 0, ""},
      {"ab" + std::string(kE), 3, "ab"},  // é would be cut in two
      {"ab" + std::string(kE), 4, "ab" + std::string(kE)},
      {"a" + std::string(kEuro) + "b", 3, "a"},  // € needs three bytes
      {kSmile, 3, ""},                           // a four-byte character alone
      {"w" + stray, 255, "w" + stray.substr(0, 254)},
      {stray, 255, stray.substr(0, 255)},
      {"ab\xE2\x82", 3, "ab"},  // a truncated sequence is one character, kept whole or not at all
      {"ab\xE2\x82", 4, "ab\xE2\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 16) + " / " + std::to_string(c.bytes));
    EXPECT_EQ(CutUtf8(c.text, c.bytes), c.want);
  }
}

// Every cut of every sample is a prefix whose conversion is a prefix of the whole conversion
// (no character split) and is the longest such prefix within the limit.
TEST(Utf16Test, CutNeverSplitsWhatTheConverterReadsAsOneCharacter) {
  for (const Conversion& c : kConversions) {
    for (size_t units = 0; units <= c.utf16.size() + 1; ++units) {
      SCOPED_TRACE(Hex(c.utf16) + "/ " + std::to_string(units));
      const std::string_view cut = CutUtf8ToUtf16Units(c.utf8, units);
      ASSERT_TRUE(std::string_view(c.utf8).starts_with(cut));
      const std::u16string wide = Utf8ToUtf16(cut);
      EXPECT_LE(wide.size(), units);
      EXPECT_TRUE(std::u16string_view(c.utf16).starts_with(wide));
      // One more character would pass the limit, or there is none.
      if (cut.size() < c.utf8.size()) {
        const size_t next = wide.size() + 1;
        const bool pair_next = next < c.utf16.size() && c.utf16[wide.size()] >= 0xD800 &&
                               c.utf16[wide.size()] <= 0xDBFF;
        EXPECT_GT(wide.size() + (pair_next ? 2 : 1), units);
      }
    }
  }
}

}  // namespace
}  // namespace corvane
