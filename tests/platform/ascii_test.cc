#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvane {
namespace {

// Bytes of UTF-8 characters outside ASCII: "Ä" (C3 84), "ß" (C3 9F), "İ" (C4 B0), and the
// Latin-1 bytes of "Ä" and "ä" (C4, E4), which a Latin-1 locale would fold into each other.
constexpr char kUtf8Umlaut[] = "\xC3\x84";
constexpr char kLatin1Pair[] = "\xC4\xE4";

TEST(AsciiTest, CaseFoldingTouchesOnlyAsciiLetters) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Poster.PNG", "poster.png", "POSTER.PNG"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z stay
      {"0-9_ \t", "0-9_ \t", "0-9_ \t"},
      {std::string("Stra\xC3\x9F") + "e", std::string("stra\xC3\x9F") + "e",
       std::string("STRA\xC3\x9F") + "E"},
      {kUtf8Umlaut, kUtf8Umlaut, kUtf8Umlaut},
      {kLatin1Pair, kLatin1Pair, kLatin1Pair},
      {"\xC4\xB0i", "\xC4\xB0i", "\xC4\xB0I"},  // no Turkish dotted I rules
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLowerAscii(c.in), c.lower);
    EXPECT_EQ(ToUpperAscii(c.in), c.upper);
  }
}

TEST(AsciiTest, ComparisonsIgnoreAsciiCaseOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal, a_starts_with_b, a_ends_with_b;
  } cases[] = {
      {"Content-Length", "content-length", true, true, true},
      {"CONNECT", "connect", true, true, true},
      {"", "", true, true, true},
      {"abc", "", false, true, true},
      {"", "a", false, false, false},
      {"HTTP/1.1 200", "http/", false, true, false},
      {"resume.DAT", ".dat", false, false, true},
      {"a.dat", "a.dat.tmp", false, false, false},  // longer needle
      {"@", "`", false, false, false},              // 0x40 and 0x60 differ by the case bit only
      {"[", "{", false, false, false},
      {"\xC4", "\xE4", false, false, false},          // "Ä" and "ä" in Latin-1
      {"\xC3\x84", "\xC3\xA4", false, false, false},  // "Ä" and "ä" in UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.b, c.a), c.equal);
    EXPECT_EQ(StartsWithIgnoreAsciiCase(c.a, c.b), c.a_starts_with_b);
    EXPECT_EQ(EndsWithIgnoreAsciiCase(c.a, c.b), c.a_ends_with_b);
  }
}

// Every byte value against the classes of the C locale spelt out, so the answers cannot
// follow a locale a library switches the process to.
TEST(AsciiTest, ClassesAndFoldingCoverEveryByte) {
  const std::string_view digits = "0123456789";
  const std::string_view lower = "abcdefghijklmnopqrstuvwxyz";
  const std::string_view upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string_view spaces = " \t\n\v\f\r";
  const std::string_view hex = "0123456789abcdefABCDEF";
  auto in = [](std::string_view set, char c) { return set.find(c) != std::string_view::npos; };
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char c = static_cast<char>(b);
    const bool letter = in(lower, c) || in(upper, c);
    EXPECT_EQ(IsAsciiDigit(c), in(digits, c));
    EXPECT_EQ(IsAsciiAlpha(c), letter);
    EXPECT_EQ(IsAsciiAlnum(c), letter || in(digits, c));
    EXPECT_EQ(IsAsciiSpace(c), in(spaces, c));
    EXPECT_EQ(IsAsciiHexDigit(c), in(hex, c));
    EXPECT_EQ(AsciiLower(c), in(upper, c) ? lower[upper.find(c)] : c);
    EXPECT_EQ(AsciiUpper(c), in(lower, c) ? upper[lower.find(c)] : c);
  }
}

TEST(AsciiTest, HexValues) {
  struct Case {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
               {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},  {':', -1},
               {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xC0', -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(AsciiHexValue(c.c), c.value);
  }
}

TEST(AsciiTest, TrimsBlanksAtBothEndsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},           {" \t\r\n", ""}, {"  a b  ", "a b"}, {"\r\nkey\r\n", "key"},
      {"\va\f", "\va\f"},  // vertical tab and form feed are not blanks
      {"x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimBlanks(c.in), c.out);
  }
}

}  // namespace
}  // namespace corvane
