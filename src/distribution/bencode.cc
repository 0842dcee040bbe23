#include "distribution/bencode.h"

namespace corvane {

void BencodeInteger(std::string& out, int64_t value) {
  out.push_back('i');
  out += std::to_string(value);
  out.push_back('e');
}

void BencodeString(std::string& out, std::string_view bytes) {
  out += std::to_string(bytes.size());
  out.push_back(':');
  out.append(bytes);
}

}  // namespace corvane
