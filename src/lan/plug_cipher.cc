/*
 * Runs AES-128-CBC through an OpenSSL EVP context in either direction and draws random bytes from
 * OpenSSL's generator. Each step that can fail writes its own log line and gives an empty string,
 * so callers test for emptiness rather than an error code.
 */
#include "lan/plug_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "host/log.h"

namespace corvane {

namespace {

// One log text for each failing step, so the log shows which stage broke.
constexpr char kCryptAcquireContextFailed[] = "CryptAcquireContext failed";
constexpr char kCryptImportKeyFailed[] = "CryptImportKey failed";
constexpr char kCryptSetKeyParamFailed[] = "CryptSetKeyParam failed";
constexpr char kCryptEncryptFailed[] = "CryptEncrypt failed";
constexpr char kCryptDecryptFailed[] = "CryptDecrypt failed";
constexpr char kCryptGenRandomFailed[] = "Error: CryptGenRandom failed";

// Frees the context whenever AesCbc returns.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One AES-128-CBC pass with padding; `encrypt` picks the direction.
std::string AesCbc(bool encrypt, const std::array<uint8_t, 16>& key, std::string_view iv,
                   std::string_view input) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    WriteLogText(1, kCryptAcquireContextFailed);
    return "";
  }
  // The cipher and key are set first; the vector follows in a second call once its size is
  // checked, and -1 keeps the chosen direction.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1) {
    WriteLogText(1, kCryptImportKeyFailed);
    return "";
  }
  if (iv.size() != kPlugAesBlock ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr,
                        reinterpret_cast<const unsigned char*>(iv.data()), -1) != 1) {
    WriteLogText(1, kCryptSetKeyParamFailed);
    return "";
  }
  // Padding adds at most one block when encrypting and decrypting never grows the data, so this
  // room suffices.
  std::string out(input.size() + kPlugAesBlock, '\0');
  int n = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + n, &tail) != 1) {
    WriteLogText(1, encrypt ? kCryptEncryptFailed : kCryptDecryptFailed);
    return "";
  }
  // A 20-byte plaintext gives 16 bytes from the update and 16 from the final step: 32 in all.
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

std::string PlugAesEncrypt(const std::array<uint8_t, 16>& key, std::string_view iv,
                           std::string_view plain) {
  return AesCbc(true, key, iv, plain);
}

std::string PlugAesDecrypt(const std::array<uint8_t, 16>& key, std::string_view iv,
                           std::string_view cipher) {
  return AesCbc(false, key, iv, cipher);
}

std::string PlugRandomBytes(size_t count) {
  std::string out(count, '\0');
  // RAND_bytes reports success with 1; anything else leaves the bytes unusable, so nothing is
  // returned.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    WriteLogText(1, kCryptGenRandomFailed);
    return "";
  }
  return out;
}

}  // namespace corvane
