/*
 * Every UTF-8 reader here goes through DecodeAt, which returns one code point (or U+FFFD) and the
 * number of bytes it consumed. The converters, the unit counter and both cut functions advance by
 * that length, so they agree on where characters begin. UnitsOf gives the UTF-16 size of a code
 * point, and the Append helpers encode one. Utf16ToUtf8 pairs surrogates itself and replaces
 * unpaired ones.
 */
#include "platform/utf16.h"

namespace corvane {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code;  // the character, or U+FFFD for an invalid sequence
  size_t length;  // bytes read, at least 1
};

// Reads the character at `i` (< text.size()). An invalid sequence ends at the first byte that
// cannot continue it, so the byte that broke it starts the next character.
Decoded DecodeAt(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1};
  size_t len;
  char32_t c;
  char32_t min;
  // The lead byte sets the length and its payload bits: 110xxxxx carries 5, 1110xxxx carries 4 and
  // 11110xxx carries 3. min is the smallest value that needs this length, which is how overlong
  // forms are caught.
  if ((b & 0xE0) == 0xC0) {
    len = 2, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, c = b & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};  // stray continuation or invalid lead byte
  }
  size_t k = 1;
  // Stops at the end of the text or at a byte without the 10 prefix and leaves that byte unread.
  while (k < len && i + k < text.size() &&
         (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    ++k;
  }
  // Example: C0 80 decodes to 0, which is below min 0x80, so it gives U+FFFD with length 2. E2 82
  // followed by 'A' stops at k = 2 and gives U+FFFD with length 2, and 'A' is read next. F4 90 80
  // 80 gives 0x110000, and the surrogates D800–DFFF are rejected as well.
  if (k < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {kReplacement, k};
  return {c, k};
}

constexpr size_t UnitsOf(char32_t c) { return c >= 0x10000 ? 2 : 1; }

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Values here are at most 0x10FFFF, coming from DecodeAt or from a combined surrogate pair, so
    // four bytes hold them.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    // Example: U+1F600 minus 0x10000 is 0xF600; the high unit is D800 + 0x3D = D83D and the low
    // unit is DC00 + 0x200 = DE00.
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Each UTF-16 unit comes from at least one input byte (a 4-byte sequence yields 2 units), so the
  // input size is an upper bound.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const Decoded d = DecodeAt(utf8, i);
    AppendUtf16(out, d.code);
    i += d.length;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // One unit becomes at most 3 bytes, and a surrogate pair takes 2 units for 4 bytes, so this is
  // an upper bound.
  out.reserve(utf16.size() * 3);
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the low unit is skipped
      // by the extra ++i.
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

size_t Utf16Units(std::string_view utf8) {
  size_t units = 0;
  for (size_t i = 0; i < utf8.size();) {
    const Decoded d = DecodeAt(utf8, i);
    units += UnitsOf(d.code);
    i += d.length;
  }
  return units;
}

std::string_view CutUtf8ToUtf16Units(std::string_view utf8, size_t max_units) {
  size_t units = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    const Decoded d = DecodeAt(utf8, i);
    // units never exceeds max_units, so the subtraction cannot wrap. With one unit left, a
    // character beyond U+FFFF needs 2 and ends the cut; with max_units 0 the result is empty.
    if (UnitsOf(d.code) > max_units - units) break;
    units += UnitsOf(d.code);
    i += d.length;
  }
  return utf8.substr(0, i);
}

std::string CutUtf8(std::string_view utf8, size_t max_bytes) {
  if (utf8.size() <= max_bytes) return std::string(utf8);
  size_t i = 0;
  while (i < utf8.size()) {
    const size_t next = i + DecodeAt(utf8, i).length;
    // Stops before the first character whose bytes would pass max_bytes. An invalid run counts as
    // a character of its DecodeAt length; a lone 0x80, for example, is one byte.
    if (next > max_bytes) break;
    i = next;
  }
  return std::string(utf8.substr(0, i));
}

}  // namespace corvane
