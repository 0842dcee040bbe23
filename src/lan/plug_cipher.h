// The smart plugs' cipher: AES-128-CBC with PKCS#7 padding over their JSON state, the key being
// MD5 of the plug's API key (lan/smart_plugs.h has the record it protects), and the random
// bytes of a request's vector.
//
// Failures write the log line the Windows CryptoAPI step of the same name wrote and give empty
// output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// AES-128-CBC with PKCS#7 padding. A vector that is not 16 bytes fails as a bad key parameter.
std::string PlugAesEncrypt(const std::array<uint8_t, 16>& key, std::string_view iv,
                           std::string_view plain);
std::string PlugAesDecrypt(const std::array<uint8_t, 16>& key, std::string_view iv,
                           std::string_view cipher);
// `count` random bytes; empty (with its log line) when the generator fails.
std::string PlugRandomBytes(size_t count);

// The cipher's block, and so the length of a request's vector.
inline constexpr size_t kPlugAesBlock = 16;

}  // namespace corvane
