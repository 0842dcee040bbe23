/*
 * Converts text between UTF-8 and the legacy code page named by LegacyCodePage under [Config] in
 * the program's INI file, which is read on each call and defaults to UTF-8. A UTF-8 code page name
 * returns the text unchanged. Otherwise both directions go through Convert, which runs iconv
 * through a 1024-byte buffer and replaces bytes it cannot convert instead of failing.
 */
#include "platform/legacy_codepage.h"

#include <iconv.h>

#include <cerrno>

#include "platform/ascii.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"

namespace corvane {
namespace {

bool IsUtf8Name(std::string_view name) {
  return EqualsIgnoreAsciiCase(name, "UTF-8") || EqualsIgnoreAsciiCase(name, "UTF8");
}

// Converting from UTF-8, an invalid lead byte followed by two continuation bytes is skipped as one
// sequence and gives a single `bad` marker, not three.
std::string Convert(const std::string& in, const char* to, const char* from, const char* bad) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;  // unknown code page: pass through
  std::string out;
  out.reserve(in.size() * 2);
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char buf[1024];
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: replace one input byte (a whole UTF-8 sequence when converting
      // from UTF-8) and go on.
      size_t skip = 1;
      if (IsUtf8Name(from)) {
        while (skip < left && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80) ++skip;
      }
      out += bad;
      src += skip;
      left -= skip;
      // Resets the descriptor's conversion state after a skip, so nothing pending carries into the
      // bytes that follow.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string LegacyCodePageName() {
  std::string name = GetPrivateProfileString("Config", "LegacyCodePage", "UTF-8",
                                             ProgramFile(ApplicationName() + ".ini"), 63);
  return name.empty() ? "UTF-8" : name;
}

std::string Utf8ToLegacy(const std::string& utf8) {
  return Utf8ToCodePage(utf8, LegacyCodePageName());
}

std::string Utf8ToCodePage(const std::string& utf8, const std::string& code_page) {
  if (code_page.empty() || IsUtf8Name(code_page)) return utf8;
  return Convert(utf8, code_page.c_str(), "UTF-8", "?");
}

std::string LegacyToUtf8(const std::string& legacy) {
  std::string cp = LegacyCodePageName();
  if (IsUtf8Name(cp)) return legacy;
  return Convert(legacy, "UTF-8", cp.c_str(), "\xEF\xBF\xBD");
}

}  // namespace corvane
