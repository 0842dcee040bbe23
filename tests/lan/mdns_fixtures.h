// Byte builders for mDNS datagrams as the plugs send them, and the plugs' own AES-128-CBC,
// written here on OpenSSL directly so that the fixtures do not lean on the code under test.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/text_utils.h"

namespace corvane::testing {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

inline void PutBytes(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// `dotted` as labels; with `pointer` >= 0 the name ends in a pointer there instead of the root.
inline void PutName(Bytes& b, std::string_view dotted, int pointer = -1) {
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    b.push_back(static_cast<uint8_t>(label.size()));
    PutBytes(b, label);
    dotted = dot == std::string_view::npos ? "" : dotted.substr(dot + 1);
  }
  if (pointer >= 0) {
    Put16(b, static_cast<uint16_t>(0xC000 | pointer));
  } else {
    b.push_back(0);
  }
}

inline Bytes Header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  Bytes b;
  for (uint16_t v : {uint16_t{0}, flags, qd, an, ns, ar}) Put16(b, v);
  return b;
}

// Type, class, TTL and the data of a record whose name was just written.
inline void PutRecordTail(Bytes& b, uint16_t type, std::string_view data, uint16_t rclass = 1,
                          uint32_t ttl = 120) {
  Put16(b, type);
  Put16(b, rclass);
  Put32(b, ttl);
  Put16(b, static_cast<uint16_t>(data.size()));
  PutBytes(b, data);
}

// TXT record data from its strings.
inline std::string TxtData(const std::vector<std::string>& strings) {
  std::string out;
  for (const std::string& s : strings) {
    out.push_back(static_cast<char>(s.size()));
    out += s;
  }
  return out;
}

// What a plug in LAN mode answers to the service query: the PTR to its instance, then TXT, SRV
// and A under the instance name (names compressed against the PTR's).
inline Bytes PlugAnnouncement(const std::string& device_id, const std::vector<std::string>& txt,
                              std::array<uint8_t, 4> address = {10, 77, 0, 2}) {
  Bytes b = Header(0x8400, 0, 1, 0, 3);
  PutName(b, "_ewelink._tcp.local");  // at 12
  const std::string instance_label = "eWeLink_" + device_id;
  std::string ptr_data;
  ptr_data.push_back(static_cast<char>(instance_label.size()));
  ptr_data += instance_label;
  ptr_data += "\xC0\x0C";
  Put16(b, 12);
  Put16(b, 1);
  Put32(b, 4500);
  Put16(b, static_cast<uint16_t>(ptr_data.size()));
  const size_t instance_at = b.size();  // the PTR data begins with the instance name
  PutBytes(b, ptr_data);
  PutName(b, "", static_cast<int>(instance_at));
  PutRecordTail(b, 16, TxtData(txt), 0x8001);
  PutName(b, "", static_cast<int>(instance_at));
  std::string srv("\x00\x00\x00\x00\x1F\x91", 6);  // priority, weight, port 8081
  srv.push_back(static_cast<char>(instance_label.size()));
  srv += instance_label;
  srv += "\x05local";
  srv.push_back('\0');
  PutRecordTail(b, 33, srv, 0x8001);
  PutName(b, instance_label + ".local");
  PutRecordTail(b, 1, std::string(address.begin(), address.end()), 0x8001);
  return b;
}

// AES-128-CBC with PKCS#7 padding, key = MD5 of the API key.
inline std::string PlugCipher(bool encrypt, const std::string& api_key, const std::string& iv,
                              const std::string& input) {
  const std::array<uint8_t, 16> key = Md5OfText(api_key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(input.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return "";
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// The TXT strings of an encrypted announcement of `state_json`.
inline std::vector<std::string> EncryptedTxt(const std::string& api_key, const std::string& iv,
                                             const std::string& state_json) {
  return {"txtvers=1", "encrypt=true", "iv=" + Base64Encode(iv),
          "data1=" + Base64Encode(PlugCipher(true, api_key, iv, state_json))};
}

// The 37-byte service query and the nudge for a device, byte by byte as the plugs expect them.
inline Bytes ExpectedQuery() {
  Bytes b = Header(0, 1, 0, 0, 0);
  PutName(b, "_ewelink._tcp.local");
  Put16(b, 12);
  Put16(b, 1);
  return b;
}

inline Bytes ExpectedNudge(const std::string& device_id) {
  Bytes b = Header(0, 1, 1, 0, 0);
  PutName(b, "_ewelink._tcp.local");
  Put16(b, 12);
  Put16(b, 1);
  Put16(b, 0xC00C);
  Put16(b, 12);
  Put16(b, 1);
  Put32(b, 294);
  Put16(b, static_cast<uint16_t>(1 + 8 + device_id.size() + 2));
  b.push_back(static_cast<uint8_t>(8 + device_id.size()));
  PutBytes(b, "eWeLink_" + device_id);
  Put16(b, 0xC00C);
  return b;
}

}  // namespace corvane::testing
