// Translation of the program's English texts through the files of the "Language" folder
// beside the executable:
//
//   Language/Language.ini   [Settings] Language = ENU        the chosen code, written once
//   Language/Language.xml   <root><LANG ITEM="DEU" URL=".../deu.ini"/>...</root>
//   Language/<file>.ini     [Language] English text = translation   (UTF-8; CR and LF in
//                           both written as the two characters \r and \n)
//   Language/lan.ini        [Language] every text asked for and not found, empty value
//
// The English text is the key, so a missing folder, file or entry shows the English text.
// Every call reads the files again; there is no state, any thread may translate.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace corvane {

std::filesystem::path LanguageFolder();

// The language code: Language.ini's value when set; otherwise the user's locale's three-letter
// abbreviation when Language.xml lists it, else "ENU" — and the choice is written to
// Language.ini (silently not, when the folder is missing).
std::string CurrentLanguage();

// File name of a language's translations: the text after the last "/" of its URL in
// Language.xml; the code in lower case + ".ini" when the list lacks it; "enu.ini" when there is
// no readable Language.xml.
std::string LanguageFileName(const std::string& code);

// The translation of `text` in the current language, or `text` itself (recorded in lan.ini)
// when there is none. Translations are cut to 1023 bytes.
std::string Translate(std::string_view text);

// The string table's text for `id`, translated.
std::string LoadTranslatedString(int id);

// Fills the "%d" and "%s" of a translated text in order with `args`. A translation is outside
// input, so it never becomes a printf format: any other conversion stays as written, "%%" is one
// "%", and a placeholder without a value stays empty.
using TextArg = std::variant<int, std::string>;
std::string FillTranslated(const std::string& format, std::initializer_list<TextArg> args);

// The three-letter abbreviation (as Windows names languages: "ENU", "DEU", "RUS", …) of a POSIX
// locale name such as "de_AT.UTF-8" or "ru"; empty for "C", "POSIX" and unknown languages.
// The territory picks the variant where one is known ("en_GB" → "ENG"), else the language's
// main one.
std::string LanguageAbbreviationOf(std::string_view locale);

// The abbreviation of the user's locale (LC_ALL, LC_MESSAGES, LANG in that order), falling back
// to the system default locale in /etc/default/locale; empty when neither names a language.
std::string UserLanguageAbbreviation();

}  // namespace corvane
