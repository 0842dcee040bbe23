// Text conversions and digests shared by every part of the program.
//
// Text is UTF-8 in std::string everywhere inside the program; UTF-16 (std::u16string) appears
// only where a peer or a file format counts UTF-16 units. The "ANSI" conversions go through
// the configured legacy code page ([Config] LegacyCodePage of the program's own INI file).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// UTF-16 → UTF-8 and back. A null pointer gives the empty string; unpaired surrogates and
// invalid UTF-8 sequences become U+FFFD.
std::string ToUtf8(const std::u16string& text);
std::string ToUtf8(const char16_t* text);
std::u16string FromUtf8(std::string_view utf8);
std::u16string FromUtf8(const char* utf8);

// UTF-8 → legacy code page bytes, and back.
std::string ToAnsi(const std::string& utf8);
std::string FromAnsi(const std::string& bytes);

// Form encoding of the UTF-8 bytes: a blank becomes "+", "-", ".", "_" and ASCII letters and
// digits stay, every other byte becomes "%XX" (upper-case hex). "a b~é" → "a+b%7E%C3%A9".
std::string UrlEncode(std::string_view text);

// The reverse: "+" becomes a blank and "%XX" (either case) the byte it spells; a "%" not
// followed by two hex digits stays as it is. The text is decoded whole (no legacy code page
// step, no length cut), and bytes that do not form UTF-8 become U+FFFD.
std::string UrlDecode(std::string_view text);

// MD5 of the text's UTF-8 bytes: 32 lower-case hex digits, or the 16 raw bytes.
std::string Md5HexOfText(std::string_view text);
std::array<uint8_t, 16> Md5OfText(std::string_view text);

// MD5 of a file's bytes as 32 lower-case hex digits in `hex`. Returns 1 on success, 0 when the
// file cannot be opened or read (`hex` is then empty).
int Md5HexOfFile(const std::filesystem::path& file, std::string& hex);

// Base64, standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);
// Decodes Base64 text; carriage returns, line feeds, blanks and tabs inside are skipped and
// missing padding is accepted. Any other character outside the alphabet, padding in the middle
// or a dangling single character fails (nullopt).
std::optional<std::string> Base64Decode(std::string_view text);

// The credentials of an HTTP Basic header: Base64 of "user:password" in UTF-8, without the
// closing "=" characters.
std::string MakeBasicAuth(std::string_view user, std::string_view password);

// Lower-case hex of bytes.
std::string HexLower(std::string_view bytes);

}  // namespace corvane
