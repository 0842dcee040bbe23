/*
 * Tests the text helpers: URL and Base64 coding, MD5 digests of text and files, Basic auth tokens,
 * and conversion between UTF-16, UTF-8 and a legacy code page. The code page conversion reads
 * LegacyCodePage from CorvaneServer.ini in the program folder, so that test first points the
 * program folder at a temporary directory.
 */
#include "host/text_utils.h"

#include <gtest/gtest.h>

#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(UrlEncodeTest, EncodesEveryByteButTheUnreservedSet) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b~\xC3\xA9", "a+b%7E%C3%A9"},
      {"", ""},
      {"AZaz09-._", "AZaz09-._"},
      {"a&b=c/d?e#f%", "a%26b%3Dc%2Fd%3Fe%23f%25"},
      {"+", "%2B"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UrlEncode(in), out) << in;
}

TEST(UrlDecodeTest, DecodesPlusPercentAndKeepsStrayPercent) {
  const std::pair<std::string, std::string> cases[] = {
      {"a+b%7E%C3%A9", "a b~\xC3\xA9"},
      {"%7e%7E", "~~"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"%%41", "%A"},
      {"%FF", "\xEF\xBF\xBD"},  // not UTF-8: replaced, never passed on raw
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  // A '%' not followed by two hex digits is kept as text and scanning goes on after it, so "%%41"
  // gives "%A". Hex of either case is accepted.
  for (const auto& [in, out] : cases) EXPECT_EQ(UrlDecode(in), out) << in;
}

TEST(UrlDecodeTest, RoundTripsEncodeWithoutCuttingLongTexts) {
  std::string text = "Ключ = значение & more ~ 100%";
  EXPECT_EQ(UrlDecode(UrlEncode(text)), text);
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "\xD0\x96";  // 4000 bytes of "Ж"
  // Every byte of "Ж" is 0x80 or higher, so the 4000 bytes encode to 12000 characters. The literal
  // '+' must come back as '+', since encoding turned it into %2B.
  EXPECT_EQ(UrlDecode(UrlEncode(long_text + "+tail")), long_text + "+tail");
}

TEST(Base64Test, EncodesAndDecodesRfcVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    auto decoded = Base64Decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64Test, DecodeSkipsLineBreaksAcceptsMissingPaddingAndRejectsJunk) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Zm9v\r\nYmFy", "foobar"}, {"Zm9vYg", "foob"},         {"Zm8", "fo"},
      {" Zm9v YmE= \n", "fooba"}, {"Zm9v*mFy", std::nullopt}, {"Zg==Zg==", std::nullopt},
      {"Z", std::nullopt},        {"Zm9v=", std::nullopt},    {"Zg===", std::nullopt},
  };
  // Whitespace and line breaks are skipped and missing padding is allowed. A character outside the
  // alphabet, data after padding, a lone character (6 bits cannot make a byte) and more '=' than
  // the last group needs are all rejected.
  for (const auto& [text, bytes] : cases) EXPECT_EQ(Base64Decode(text), bytes) << text;
}

TEST(Md5Test, KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const auto& [text, hex] : cases) EXPECT_EQ(Md5HexOfText(text), hex) << text;
  auto raw = Md5OfText("abc");
  // Md5OfText returns the 16 raw digest bytes, and their lowercase hex must equal the hex digest.
  EXPECT_EQ(HexLower(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())),
            "900150983cd24fb0d6963f7d28e17f72");
  // Wide input is digested as UTF-8.
  EXPECT_EQ(Md5HexOfText(ToUtf8(u"\u00e9")), Md5HexOfText("\xC3\xA9"));
}

TEST(Md5Test, FileDigestMatchesTextDigestAndFailsForMissingFile) {
  TempDir dir;
  // Larger than one read chunk so the streaming path is taken.
  std::string content(200 * 1024 + 17, '\0');
  // Each byte is i*31+7 truncated to a char, which gives varied, mostly non-zero data across the
  // read chunk boundary.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  WriteFile(dir / "f.bin", content);
  WriteFile(dir / "empty", "");
  // The stale value shows that a success overwrites the output and a failure clears it to empty
  // rather than leaving the old digest.
  std::string hex = "stale";
  EXPECT_EQ(Md5HexOfFile(dir / "f.bin", hex), 1);
  EXPECT_EQ(hex, Md5HexOfText(content));
  EXPECT_EQ(Md5HexOfFile(dir / "empty", hex), 1);
  EXPECT_EQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5HexOfFile(dir / "missing", hex), 0);
  EXPECT_EQ(hex, "");
  EXPECT_EQ(Md5HexOfFile(dir.path(), hex), 0) << "a folder is not a file";
}

TEST(BasicAuthTest, NeverEmitsPadding) {
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"", ""}, "Og"},  // lone colon
      {{"Aladdin", "open sesame"}, "QWxhZGRpbjpvcGVuIHNlc2FtZQ"},
      {{"ab", "c"}, "YWI6Yw"},        // 4 bytes: 2 characters in the last group
      {{"ab", "cd"}, "YWI6Y2Q"},      // 5 bytes: 3 characters
      {{"ab", "cde"}, "YWI6Y2Rl"},    // 6 bytes: no partial group
      {{"\xD0\xBA", "1"}, "0Lo6MQ"},  // UTF-8 bytes of the name
  };
  for (const auto& [cred, out] : cases) {
    // The token is Base64 of "name:password" with the '=' padding dropped: "ab:c" would pad to
    // "YWI6Yw==".
    EXPECT_EQ(MakeBasicAuth(cred.first, cred.second), out);
  }
}

TEST(TextConversionTest, Utf16AndLegacyCodePage) {
  EXPECT_EQ(ToUtf8(u"a\u00e9\u4e2d\U0001F600"), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(FromUtf8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), u"a\u00e9\u4e2d\U0001F600");
  EXPECT_EQ(ToUtf8(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(FromUtf8(static_cast<const char*>(nullptr)), u"");
  EXPECT_EQ(ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD") << "unpaired surrogate";
  const std::pair<std::string, std::u16string> bad_utf8[] = {
      {"\xC3", u"\uFFFD"},              // truncated
      {"\xC0\xAF", u"\uFFFD"},          // overlong "/"
      {"\xED\xA0\x80", u"\uFFFD"},      // encoded surrogate
      {"\x80x", u"\uFFFDx"},            // stray continuation
      {"\xF4\x90\x80\x80", u"\uFFFD"},  // above U+10FFFF
  };
  // Each malformed sequence turns into one U+FFFD, and decoding resumes at the next byte, so the
  // 'x' after a stray continuation survives.
  for (const auto& [in, out] : bad_utf8) EXPECT_EQ(FromUtf8(in), out);

  TempDir dir;
  SetProgramFolderForTesting(dir.path());
  // No LegacyCodePage is set in the temporary folder yet, so ToAnsi returns its input unchanged.
  EXPECT_EQ(ToAnsi("\xD0\xAF"), "\xD0\xAF") << "UTF-8 by default";
  ASSERT_TRUE(
      WritePrivateProfileString("Config", "LegacyCodePage", "CP1251", dir / "CorvaneServer.ini"));
  EXPECT_EQ(ToAnsi("\xD0\xAF\xE2\x82\xAC"), "\xDF\x88");  // Я and the euro sign in CP1251
  EXPECT_EQ(FromAnsi("\xDF\x88"), "\xD0\xAF\xE2\x82\xAC");
  EXPECT_EQ(ToAnsi("\xE4\xB8\xAD"), "?") << "a character the code page lacks";
}

}  // namespace
}  // namespace corvane
