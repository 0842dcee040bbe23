#include "cloud/content_md5.h"

#include <openssl/evp.h>

#include <optional>

#include "host/text_utils.h"
#include "platform/ascii.h"

namespace corvane {
namespace {

constexpr size_t kContentMd5Limit = 128;
constexpr std::string_view kHeaderName = "Content-MD5:";

}  // namespace

struct CContentMd5Check::Digest {
  ~Digest() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;  // initialised and every update succeeded
};

CContentMd5Check::CContentMd5Check() : digest_(std::make_unique<Digest>()) {}

CContentMd5Check::~CContentMd5Check() = default;

void CContentMd5Check::OnHeaderLine(std::string_view line) {
  if (StartsWithIgnoreAsciiCase(line, "HTTP/")) {
    sent_ = false;
    value_.clear();
  } else if (StartsWithIgnoreAsciiCase(line, kHeaderName)) {
    value_ = TrimBlanks(line.substr(kHeaderName.size())).substr(0, kContentMd5Limit);
    sent_ = true;
  }
}

void CContentMd5Check::OnBody(const char* data, size_t size) {
  // The headers are all in before the body: digest only what has a digest to match.
  if (!sent_) return;
  if (digest_->ctx == nullptr) {
    digest_->ctx = EVP_MD_CTX_new();
    digest_->ok =
        digest_->ctx != nullptr && EVP_DigestInit_ex(digest_->ctx, EVP_md5(), nullptr) == 1;
  }
  if (digest_->ok) digest_->ok = EVP_DigestUpdate(digest_->ctx, data, size) == 1;
}

bool CContentMd5Check::Matches() {
  if (!sent_) return true;
  const std::optional<std::string> expected = Base64Decode(value_);
  if (!expected || expected->size() != 16) return false;
  if (digest_->ctx == nullptr) OnBody("", 0);  // an empty body has a digest too
  if (!digest_->ok) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(digest_->ctx, digest, &digest_size) != 1) return false;
  digest_->ok = false;  // finished: a second call does not match again
  return std::string_view(reinterpret_cast<const char*>(digest), digest_size) == *expected;
}

}  // namespace corvane
