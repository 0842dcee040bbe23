// Text as XML character data or an attribute value that a parser gives back byte for byte:
// markup characters and every control byte and the space as character references (a raw line break
// or tab in an attribute would come back as a space, text of blanks only would be dropped).
#pragma once

#include <cstdio>
#include <string>

namespace corvane::fuzz {

inline std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') {
      char ref[8];
      std::snprintf(ref, sizeof ref, "&#%u;", u);
      out += ref;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace corvane::fuzz
