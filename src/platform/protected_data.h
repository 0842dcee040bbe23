// Machine-scoped protection of short secrets (the account password in ZizaViraze.ini).
//
// Protected form: upper-case hex of  version(1) | nonce(12) | ciphertext | tag(16)
// where the ciphertext is AES-256-GCM over the UTF-16LE text plus its zero terminator, under
// the 32-byte key in Data/.machine.key (mode 0640, created with random bytes on first use).
// Any process of this machine that can read the key file can unprotect; text protected under
// another key (another machine, or by the Windows build) does not unprotect and reads as empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// Holds the input bytes and, after Protect or Unprotect, the output bytes.
class CProtectedData {
 public:
  CProtectedData(const uint8_t* data, size_t size) : input_(data, data + size) {}
  virtual ~CProtectedData() = default;
  CProtectedData(const CProtectedData&) = delete;
  CProtectedData& operator=(const CProtectedData&) = delete;

  bool Protect();
  bool Unprotect();
  const std::vector<uint8_t>& output() const { return output_; }

 private:
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
};

// Clear UTF-8 text → upper-case hex; empty for empty input or on failure.
std::string ProtectText(const std::string& clear);

// Hex text → clear UTF-8 text; reads at most the first 4096 digits, ignores an odd last digit;
// empty for empty input or on failure.
std::string UnprotectText(const std::string& hex);

}  // namespace corvane
