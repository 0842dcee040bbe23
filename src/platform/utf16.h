// UTF-8 <-> UTF-16, and UTF-8 text measured and cut in UTF-16 units, for the places that count
// what a Windows peer counts (WCHAR buffers, command-line limits, text replies); and UTF-8 cut
// to a number of bytes, for fixed byte buffers.
//
// All of them read UTF-8 the same way: an invalid or truncated sequence, an overlong form or an
// encoded surrogate is one character, U+FFFD, so Utf16Units(t) == Utf8ToUtf16(t).size() for
// any bytes t, and a cut never lands inside what the converter would read as one character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// UTF-8 → UTF-16. Invalid or truncated sequences, overlong forms and encoded surrogates each
// become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);

// UTF-16 → UTF-8. An unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

// The UTF-16 units of UTF-8 text: one per character, two for a character beyond U+FFFF.
size_t Utf16Units(std::string_view utf8);

// The longest prefix of `utf8` that takes at most `max_units` UTF-16 units, ending between
// characters (a character that needs a surrogate pair is dropped whole when only one unit is
// left). A view into `utf8`.
std::string_view CutUtf8ToUtf16Units(std::string_view utf8, size_t max_units);

// The longest prefix of `utf8` of at most `max_bytes` bytes that ends between characters as the
// converter reads them: a valid sequence is never split, and a stray continuation byte counts as
// a character of its own, so text that is no UTF-8 is cut at `max_bytes` (not emptied).
std::string CutUtf8(std::string_view utf8, size_t max_bytes);

}  // namespace corvane
