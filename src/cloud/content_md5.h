// The Content-MD5 check of an HTTP answer: the header's value is the base64 text of the 16 bytes
// of the MD5 digest of the body; a body that does not match it is refused.
//
// Fed the answer's header lines and then its body bytes as they arrive. A status line starts
// a new answer (after a redirect): what an earlier answer sent is forgotten. Without the header
// nothing is digested and every body matches.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class CContentMd5Check {
 public:
  CContentMd5Check();
  ~CContentMd5Check();
  CContentMd5Check(const CContentMd5Check&) = delete;
  CContentMd5Check& operator=(const CContentMd5Check&) = delete;

  // One header line as libcurl hands it (with its CR LF).
  void OnHeaderLine(std::string_view line);
  // Body bytes of the answer whose headers came last.
  void OnBody(const char* data, size_t size);

  bool Sent() const { return sent_; }
  // True when no header was sent, or its value is the digest of the body received; false for
  // a value that is not base64 of 16 bytes.
  bool Matches();

 private:
  struct Digest;
  std::unique_ptr<Digest> digest_;
  bool sent_ = false;
  std::string value_;  // the header's value, blanks trimmed, at most 128 characters
};

}  // namespace corvane
