/*
 * Appends bencoded integers ("i<decimal>e") and strings ("<length>:<bytes>") to a byte string,
 * both built on one shared decimal writer.
 */
#include "distribution/bencode.h"

#include <charconv>

namespace corvane {
namespace {

void AppendDecimal(std::string& out, int64_t value) {
  // Twenty-four bytes hold any int64_t with its sign, so to_chars always fits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

void BencodeInteger(std::string& out, int64_t value) {
  out.push_back('i');
  AppendDecimal(out, value);
  out.push_back('e');
}

void BencodeString(std::string& out, std::string_view bytes) {
  // The prefix counts bytes, not characters.
  AppendDecimal(out, static_cast<int64_t>(bytes.size()));
  out.push_back(':');
  out.append(bytes);
}

}  // namespace corvane
