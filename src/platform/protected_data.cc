/*
 * Encrypts and decrypts short byte strings with AES-256-GCM under a key file in the program's Data
 * folder. Only Protect may create that file; Unprotect only reads it. ProtectText turns UTF-8 into
 * UTF-16LE with a zero terminator, runs CProtectedData::Protect and hex-encodes the version,
 * nonce, ciphertext and tag; UnprotectText reverses each step. A failure records a last-error
 * value and yields an empty result, and key and clear bytes are wiped after use.
 */
#include "platform/protected_data.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/ascii.h"
#include "platform/atomic_file.h"
#include "platform/last_error.h"
#include "platform/program_folder.h"
#include "platform/utf16.h"

namespace corvane {
namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kMaxHexDigits = 4096;

using Key = std::array<uint8_t, kKeySize>;

std::filesystem::path KeyPath() { return ProgramFolder() / "Data" / ".machine.key"; }

// Reads exactly one key; a short, long or unreadable file is an error (never replaced: that
// would make every text protected so far unreadable).
std::optional<Key> ReadKey(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastSystemError(errno);
    return std::nullopt;
  }
  Key key;
  uint8_t extra;
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t r = ::read(fd, key.data() + got, kKeySize - got);
    // A read interrupted by a signal is retried rather than treated as a short file.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  // One further read must report end of file, so a 33-byte file fails even though its first 32
  // bytes filled the key.
  ssize_t more = ::read(fd, &extra, 1);
  ::close(fd);
  if (got != kKeySize || more != 0) {
    SetLastSystemError(EINVAL);
    return std::nullopt;
  }
  return key;
}

// Writes a fresh key without replacing one, so a reader never sees a half-written key and of
// two processes creating it at once, one key wins for both.
bool CreateKey(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    SetLastSystemError(EIO);
    return false;
  }
  bool ok = WriteFileAtomically(
      path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
      {.mode = 0640, .replace = false});
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok && GetLastErrorValue() == LastError{ErrorSpace::kSystem, EEXIST}) {
    ClearLastError();
    return true;  // another process created it first; both use that one
  }
  return ok;
}

std::optional<Key> LoadKey(bool create) {
  auto path = KeyPath();
  struct stat st;
  // Only a missing file leads to creation, and only when create is set. Any other stat failure,
  // such as a permission error, is reported instead of being hidden behind a new key.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) {
      SetLastSystemError(errno);
      return std::nullopt;
    }
    if (!CreateKey(path)) return std::nullopt;
  }
  return ReadKey(path);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

bool CProtectedData::Protect() {
  output_.clear();
  auto key = LoadKey(/*create=*/true);
  if (!key) return false;
  // For a 5-byte input the buffer is 1+12+5+16 = 34 bytes: the version at 0, the nonce at 1..12,
  // the ciphertext at 13..17 and the tag at 18..33.
  std::vector<uint8_t> out(1 + kNonceSize + input_.size() + kTagSize);
  out[0] = kVersion;
  uint8_t* nonce = out.data() + 1;
  uint8_t* cipher = nonce + kNonceSize;
  uint8_t* tag = cipher + input_.size();
  // Each call draws a fresh random nonce, so protecting the same input twice gives different
  // outputs.
  bool ok = RAND_bytes(nonce, static_cast<int>(kNonceSize)) == 1;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  ok = ok && ctx &&
       EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
       EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
       EVP_EncryptUpdate(ctx.get(), cipher, &len, input_.data(), static_cast<int>(input_.size())) ==
           1 &&
       static_cast<size_t>(len) == input_.size() &&
       EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  // The key copy is wiped before the result is checked, so it is cleared on the failure path as
  // well.
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return false;
  output_ = std::move(out);
  return true;
}

bool CProtectedData::Unprotect() {
  output_.clear();
  // The shortest valid input is 29 bytes, holding an empty ciphertext. Anything shorter, or with
  // another version byte, is rejected before the key is loaded.
  if (input_.size() < 1 + kNonceSize + kTagSize || input_[0] != kVersion) {
    SetLastSystemError(EINVAL);
    return false;
  }
  // Decryption never creates a key, because a new key could not open anything protected earlier.
  auto key = LoadKey(/*create=*/false);
  if (!key) return false;
  const uint8_t* nonce = input_.data() + 1;
  const uint8_t* cipher = nonce + kNonceSize;
  size_t cipher_size = input_.size() - 1 - kNonceSize - kTagSize;
  std::array<uint8_t, kTagSize> tag;
  // The tag is the last 16 bytes of the input, right after the ciphertext.
  std::copy(cipher + cipher_size, cipher + cipher_size + kTagSize, tag.begin());
  std::vector<uint8_t> clear(cipher_size + 1);  // +1: never a zero-size buffer for OpenSSL
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), clear.data(), &len, cipher, static_cast<int>(cipher_size)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), clear.data() + len, &len) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  // Any failure, including a tag mismatch from a different key or altered bytes, is reported as
  // EBADMSG, and whatever was decrypted is wiped.
  if (!ok) {
    OPENSSL_cleanse(clear.data(), clear.size());
    SetLastSystemError(EBADMSG);
    return false;
  }
  // Drops the spare byte added so the buffer is never empty.
  clear.resize(cipher_size);
  output_ = std::move(clear);
  return true;
}

std::string ProtectText(const std::string& clear) {
  // Empty text stays empty instead of becoming the protected form of an empty string.
  if (clear.empty()) return {};
  std::u16string wide = Utf8ToUtf16(clear);
  std::vector<uint8_t> bytes;
  bytes.reserve(2 * (wide.size() + 1));
  for (char16_t c : wide) {
    // Low byte first gives UTF-16LE; the two zero bytes after the loop form the terminator.
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  CProtectedData data(bytes.data(), bytes.size());
  // CProtectedData holds its own copy of the input, so the local clear bytes can be wiped at once.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!data.Protect()) return {};
  std::string hex;
  hex.reserve(data.output().size() * 2);
  for (uint8_t b : data.output()) {
    hex += kHexDigits[b >> 4];
    hex += kHexDigits[b & 0x0F];
  }
  return hex;
}

std::string UnprotectText(const std::string& hex) {
  if (hex.empty()) return {};
  // The input is capped at 4096 digits and rounded down to an even count: 4097 digits become 4096,
  // and 7 become 6.
  size_t digits = std::min(hex.size(), kMaxHexDigits) / 2 * 2;
  std::vector<uint8_t> bytes;
  bytes.reserve(digits / 2);
  for (size_t i = 0; i < digits; i += 2) {
    int hi = AsciiHexValue(hex[i]);
    int lo = AsciiHexValue(hex[i + 1]);
    // A single non-hex digit rejects the whole text.
    if (hi < 0 || lo < 0) return {};
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  CProtectedData data(bytes.data(), bytes.size());
  if (!data.Unprotect()) return {};
  // The clear bytes are UTF-16LE up to the first zero character.
  const auto& out = data.output();
  std::u16string wide;
  // Decoding stops at the first zero character, which drops the terminator and anything after it.
  for (size_t i = 0; i + 1 < out.size(); i += 2) {
    char16_t c = static_cast<char16_t>(out[i] | out[i + 1] << 8);
    if (c == 0) break;
    wide += c;
  }
  std::string text = Utf16ToUtf8(wide);
  // The wide copy of the clear text is zeroed before returning.
  std::fill(wide.begin(), wide.end(), u'\0');
  return text;
}

}  // namespace corvane
