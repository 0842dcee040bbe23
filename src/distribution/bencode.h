// Writing bencoded values (the BitTorrent encoding) into a byte string.
//
//   integer   i<decimal>e          i1800e
//   string    <length>:<bytes>     12:192.168.1.20
//   list      l<values>e
//   dict      d<string key><value>...e   keys in byte order; the caller writes them so
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

void BencodeInteger(std::string& out, int64_t value);
void BencodeString(std::string& out, std::string_view bytes);
inline void BencodeBeginList(std::string& out) { out.push_back('l'); }
inline void BencodeBeginDict(std::string& out) { out.push_back('d'); }
inline void BencodeEnd(std::string& out) { out.push_back('e'); }

}  // namespace corvane
