/*
 * Converts text between UTF-8, UTF-16 and the legacy code page by passing it to the platform
 * converters, form-encodes and decodes URL text, and makes MD5 digests, Base64 and lower-case hex.
 * MD5 goes through OpenSSL's EVP interface, and the file variant streams the file in 64 KiB reads
 * into one digest context. Base64 is coded by hand with the standard alphabet; MakeBasicAuth and
 * the MD5 hex routines build on Base64Encode and HexLower.
 */
#include "host/text_utils.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/ascii.h"
#include "platform/last_error.h"
#include "platform/legacy_codepage.h"
#include "platform/utf16.h"

namespace corvane {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The reverse of kBase64Alphabet: a character maps to its 6-bit value 0 to 63, and anything else,
// "=" included, maps to -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Deleter for the unique_ptr, so the digest context is freed on every return path of Md5HexOfFile.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

std::string ToUtf8(const std::u16string& text) { return Utf16ToUtf8(text); }
std::string ToUtf8(const char16_t* text) { return text ? Utf16ToUtf8(text) : std::string(); }
std::u16string FromUtf8(std::string_view utf8) { return Utf8ToUtf16(utf8); }
std::u16string FromUtf8(const char* utf8) { return utf8 ? Utf8ToUtf16(utf8) : std::u16string(); }

std::string ToAnsi(const std::string& utf8) { return Utf8ToLegacy(utf8); }
std::string FromAnsi(const std::string& bytes) { return LegacyToUtf8(bytes); }

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b == ' ') {
      out += '+';
    } else if (IsAsciiAlnum(ch) || b == '-' || b == '.' || b == '_') {
      out += static_cast<char>(b);
    } else {
      out += '%';
      // High nibble first, then low nibble: byte 0xC3 gives kHex[12] 'C' and kHex[3] '3', so
      // "%C3".
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string UrlDecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && AsciiHexValue(text[i + 1]) >= 0 &&
               AsciiHexValue(text[i + 2]) >= 0) {
      bytes += static_cast<char>(AsciiHexValue(text[i + 1]) << 4 | AsciiHexValue(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Decoded bytes come from outside: never hand on anything but valid UTF-8.
  return Utf16ToUtf8(Utf8ToUtf16(bytes));
}

std::array<uint8_t, 16> Md5OfText(std::string_view text) {
  std::array<uint8_t, 16> digest{};
  unsigned int size = 0;
  // digest is sized for MD5's 16 bytes; the length written into size is not used.
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

std::string Md5HexOfText(std::string_view text) {
  auto digest = Md5OfText(text);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

int Md5HexOfFile(const std::filesystem::path& file, std::string& hex) {
  hex.clear();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // An open failure records errno as the last system error and returns with hex already cleared.
    SetLastSystemError(errno);
    return 0;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  std::unique_ptr<char[]> buf(new char[64 * 1024]);
  while (ok) {
    ssize_t n = ::read(fd, buf.get(), 64 * 1024);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastSystemError(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The final step runs only if every read and update succeeded, and a digest that is not 16 bytes
  // long also counts as failure.
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &size) == 1 && size == 16;
  if (!ok) return 0;
  hex = HexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
  return 1;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of 3 bytes is packed into 24 bits and comes out as four 6-bit characters.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // "Ma" leaves rest 2: v = 0x4D6100 gives the values 19, 22 and 4, so "TWE" and one "="; a lone
  // "M" gives "TQ==".
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int count = 0;    // characters in the current group
  int padding = 0;  // "=" seen
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = Base64Value(c);
    if (v < 0 || padding > 0) return std::nullopt;  // foreign character or data after padding
    acc = acc << 6 | static_cast<uint32_t>(v);
    // After four characters acc holds 24 bits, which are written out as three bytes before acc is
    // reset.
    if (++count == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      count = 0;
    }
  }
  if (count == 1) return std::nullopt;
  // Leftover characters without padding are decoded too: 2 give 12 bits, whose top 8 make one
  // byte. "TWE" leaves acc 79236, and 79236 >> 10 = 77 ('M') and (79236 >> 2) & 0xFF = 97 ('a').
  if (count == 2) out += static_cast<char>(acc >> 4);
  if (count == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  // More than two "=", or "=" after a complete group, fails; "TWE=" passes because count is 3.
  if (padding > 2 || (padding > 0 && count == 0)) return std::nullopt;
  return out;
}

std::string MakeBasicAuth(std::string_view user, std::string_view password) {
  std::string credentials(user);
  credentials += ':';
  credentials += password;
  std::string encoded = Base64Encode(credentials);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return encoded;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace corvane
