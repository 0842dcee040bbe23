/*
 * Finds the language code and the translation file from the Language folder's INI and XML files
 * and looks up English texts there, reading the files on every call. CurrentLanguage prefers
 * Language.ini; otherwise it maps the locale (environment, then /etc/default/locale) to a
 * three-letter code through a fixed table and keeps it only when Language.xml lists it. Translate
 * escapes CR and LF in the key, reads the current language's file and records misses in lan.ini.
 * FillTranslated substitutes arguments itself rather than through printf.
 */
#include "host/language.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <pugixml.hpp>

#include "host/string_table.h"
#include "platform/ascii.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "platform/utf16.h"

namespace corvane {
namespace {

constexpr char kDefaultLanguage[] = "ENU";
constexpr size_t kMaxTranslationBytes = 1023;

std::filesystem::path LanguageIni() { return LanguageFolder() / "Language.ini"; }
std::filesystem::path LanguageXml() { return LanguageFolder() / "Language.xml"; }

// Loads Language.xml; nullopt when it is missing or does not parse.
std::optional<pugi::xml_document> LoadLanguageList() {
  // The document is built inside the optional because it is returned by value.
  std::optional<pugi::xml_document> doc(std::in_place);
  if (!doc->load_file(LanguageXml().c_str())) return std::nullopt;
  return doc;
}

// The LANG element for `code`. The code is bound as an XPath variable: it comes from a file
// the operator edits and must not change the query.
pugi::xml_node FindLanguage(const pugi::xml_document& doc, const std::string& code) {
  pugi::xpath_variable_set vars;
  vars.add("code", pugi::xpath_type_string);
  vars.set("code", code.c_str());
  pugi::xpath_query query("//root/LANG[@ITEM=$code]", &vars);
  return doc.select_node(query).node();
}

// Moving past the inserted text stops it from being matched again, so replacing "\n" with "\\n"
// ends.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

struct Abbreviation {
  const char* locale;  // "ll" for the language's main form, "ll_TT" for a territory's
  const char* code;
};

// LOCALE_SABBREVLANGNAME of the common languages.
constexpr Abbreviation kAbbreviations[] = {
    {"ar", "ARA"},    {"az", "AZE"},    {"be", "BEL"},    {"bg", "BGR"},    {"cs", "CSY"},
    {"da", "DAN"},    {"de", "DEU"},    {"de_AT", "DEA"}, {"de_CH", "DES"}, {"de_LU", "DEL"},
    {"el", "ELL"},    {"en", "ENU"},    {"en_AU", "ENA"}, {"en_CA", "ENC"}, {"en_GB", "ENG"},
    {"en_IE", "ENI"}, {"en_NZ", "ENZ"}, {"en_ZA", "ENS"}, {"es", "ESN"},    {"es_MX", "ESM"},
    {"et", "ETI"},    {"fa", "FAR"},    {"fi", "FIN"},    {"fr", "FRA"},    {"fr_BE", "FRB"},
    {"fr_CA", "FRC"}, {"fr_CH", "FRS"}, {"he", "HEB"},    {"hi", "HIN"},    {"hr", "HRV"},
    {"hu", "HUN"},    {"hy", "HYE"},    {"id", "IND"},    {"it", "ITA"},    {"it_CH", "ITS"},
    {"ja", "JPN"},    {"ka", "KAT"},    {"kk", "KKZ"},    {"ko", "KOR"},    {"ky", "KYR"},
    {"lt", "LTH"},    {"lv", "LVI"},    {"mn", "MON"},    {"ms", "MSL"},    {"nb", "NOR"},
    {"nl", "NLD"},    {"nl_BE", "NLB"}, {"nn", "NON"},    {"no", "NOR"},    {"pl", "PLK"},
    {"pt", "PTB"},    {"pt_PT", "PTG"}, {"ro", "ROM"},    {"ru", "RUS"},    {"sk", "SKY"},
    {"sl", "SLV"},    {"sr", "SRM"},    {"sv", "SVE"},    {"tg", "TAJ"},    {"th", "THA"},
    {"tk", "TUK"},    {"tr", "TRK"},    {"uk", "UKR"},    {"uz", "UZB"},    {"vi", "VIT"},
    {"zh", "CHS"},    {"zh_HK", "ZHH"}, {"zh_SG", "ZHI"}, {"zh_TW", "CHT"},
};

// Exact, case-sensitive match; callers pass a lower-case language and an upper-case territory.
const char* LookupAbbreviation(std::string_view name) {
  for (const auto& a : kAbbreviations) {
    if (name == a.locale) return a.code;
  }
  return nullptr;
}

// The system default locale from /etc/default/locale: LC_ALL before LC_MESSAGES before LANG.
std::string SystemDefaultLocale() {
  // The keys are listed in priority order; a key repeated in the file keeps its last value.
  static constexpr std::string_view kKeys[] = {"LC_ALL=", "LC_MESSAGES=", "LANG="};
  std::string found[std::size(kKeys)];
  std::ifstream in("/etc/default/locale");
  std::string line;
  while (std::getline(in, line)) {
    for (size_t k = 0; k < std::size(kKeys); ++k) {
      if (!line.starts_with(kKeys[k])) continue;
      std::string value = line.substr(kKeys[k].size());
      // One pair of surrounding quotes is removed: LANG="de_DE.UTF-8" gives de_DE.UTF-8.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      found[k] = value;
    }
  }
  for (const auto& value : found) {
    if (!value.empty()) return value;
  }
  return {};
}

}  // namespace

std::filesystem::path LanguageFolder() { return ProgramFolder() / "Language"; }

std::string LanguageAbbreviationOf(std::string_view locale) {
  // Drops the codeset and modifier: "de_AT.UTF-8@euro" becomes "de_AT".
  locale = locale.substr(0, locale.find_first_of(".@"));
  std::string name(locale);
  for (char& c : name) {
    // Accepts the "en-GB" form as well as "en_GB".
    if (c == '-') c = '_';
  }
  size_t sep = name.find('_');
  const std::string language = ToLowerAscii(name.substr(0, sep));
  // "C.UTF-8" becomes "c" and so names no language.
  if (language.empty() || language == "c" || language == "posix") return {};
  if (sep != std::string::npos) {
    // Only the first two territory characters count, in upper case: "en_gb" gives "ENG", while an
    // unlisted pair such as "de_BE" falls back to "de" and "DEU".
    const std::string territory = ToUpperAscii(name.substr(sep + 1, 2));
    if (const char* code = LookupAbbreviation(language + "_" + territory)) return code;
  }
  const char* code = LookupAbbreviation(language);
  return code ? code : "";
}

std::string UserLanguageAbbreviation() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) {
      std::string code = LanguageAbbreviationOf(value);
      if (!code.empty()) return code;
      break;  // the first set variable decides, as for the C library
    }
  }
  // Also reached when the deciding variable maps to nothing, such as LANG=C.
  return LanguageAbbreviationOf(SystemDefaultLocale());
}

std::string CurrentLanguage() {
  // A stored code wins without checking Language.xml.
  std::string code = GetPrivateProfileString("Settings", "Language", "", LanguageIni());
  if (!code.empty()) return code;
  code = kDefaultLanguage;
  if (auto doc = LoadLanguageList()) {
    std::string user = UserLanguageAbbreviation();
    // The locale's code is used only when Language.xml has a LANG for it; otherwise "ENU" stays.
    if (!user.empty() && FindLanguage(*doc, user)) code = user;
  }
  // Written even when "ENU" came from a missing list, so later calls stop consulting the locale.
  WritePrivateProfileString("Settings", "Language", code, LanguageIni());
  return code;
}

std::string LanguageFileName(const std::string& code) {
  auto doc = LoadLanguageList();
  // Without a readable list the code does not matter.
  if (!doc) return "enu.ini";
  pugi::xml_node lang = FindLanguage(*doc, code);
  if (!lang) {
    // For example, an unlisted "DEU" gives "deu.ini".
    return ToLowerAscii(code) + ".ini";
  }
  std::string url = lang.attribute("URL").as_string();
  size_t slash = url.rfind('/');
  if (slash == std::string::npos) return "enu.ini";
  // A URL such as "x/deu.ini" gives "deu.ini".
  return url.substr(slash + 1);
}

std::string Translate(std::string_view text) {
  if (text.empty()) return {};
  // Line breaks in the key become the two characters backslash-r and backslash-n, as the files
  // store them: "A\r\nB" is looked up as A\r\nB.
  const std::string key = ReplaceAll(ReplaceAll(std::string(text), "\r", "\\r"), "\n", "\\n");
  std::string code = CurrentLanguage();
  if (code.empty()) code = kDefaultLanguage;
  const auto file = LanguageFolder() / LanguageFileName(code);
  // Read with a 64 KiB buffer, then cut to kMaxTranslationBytes.
  std::string value = GetPrivateProfileString("Language", key, "", file, 64 * 1024);
  value = CutUtf8(value, kMaxTranslationBytes);
  // An entry present with an empty value counts as missing, so it shows the English text and is
  // recorded in lan.ini again.
  if (!value.empty()) return ReplaceAll(ReplaceAll(value, "\\r", "\r"), "\\n", "\n");
  WritePrivateProfileString("Language", key, "", LanguageFolder() / "lan.ini");
  return std::string(text);
}

std::string LoadTranslatedString(int id) { return Translate(LoadResourceString(id)); }

std::string FillTranslated(const std::string& format, std::initializer_list<TextArg> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A "%" that ends the format is copied as it is.
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    const char kind = format[i + 1];
    if (kind == '%') {
      out += '%';
      ++i;
    } else if (kind == 'd' || kind == 's') {
      // A placeholder with no argument left adds nothing, and extra arguments are ignored.
      if (next != args.end()) {
        // The argument's own type decides the output, whatever the letter: "%s" with 5 gives "5".
        if (const int* n = std::get_if<int>(&*next)) {
          out += std::to_string(*n);
        } else {
          out += std::get<std::string>(*next);
        }
        ++next;
      }
      ++i;
    } else {
      // Only the "%" is written here; the next pass copies the letter, so "%x" stays "%x".
      out += c;
    }
  }
  return out;
}

}  // namespace corvane
