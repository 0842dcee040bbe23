// The "ANSI code page" of the program's Windows heritage: a single setting,
// [Config] LegacyCodePage in the program's own INI file (an iconv name, default UTF-8), used
// only where text is handed to something that expects the legacy encoding (log files, the
// client echo, a few digests). Also the code page independent UTF-8 <-> UTF-16 conversions.
#pragma once

#include <string>

namespace corvane {

// The configured iconv name ("UTF-8" when unset).
std::string LegacyCodePageName();

// UTF-8 → legacy code page. Characters the code page lacks become '?'. With UTF-8 configured
// the text is returned unchanged.
std::string Utf8ToLegacy(const std::string& utf8);

// The same with the code page given (empty means UTF-8), for a caller that has read the setting.
std::string Utf8ToCodePage(const std::string& utf8, const std::string& code_page);

// Legacy code page → UTF-8. Invalid bytes become U+FFFD.
std::string LegacyToUtf8(const std::string& legacy);

// UTF-8 → UTF-16. Invalid or truncated sequences, overlong forms and encoded surrogates each
// become U+FFFD.
std::u16string Utf8ToUtf16(const std::string& utf8);

// UTF-16 → UTF-8. An unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& utf16);

}  // namespace corvane
