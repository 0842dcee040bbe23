// The "ANSI code page" of the program's Windows heritage: a single setting,
// [Config] LegacyCodePage in the program's own INI file (an iconv name, default UTF-8), used
// only where text is handed to something that expects the legacy encoding (log files, the
// client echo, a few digests).
#pragma once

#include <string>

// The code page independent UTF-8 <-> UTF-16 conversions live in platform/utf16.h; included
// here for the callers that found them in this header before.
#include "platform/utf16.h"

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

}  // namespace corvane
