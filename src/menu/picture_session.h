// The picture downloads of one menu run over one kept-alive HTTPS connection.
//
// The transfers keep the rules of HttpDownloadFile: HTTP/1.1 GET without credentials, verified
// TLS and the cloud's connect-to address (curl_transfer.h), redirects only to https, a 200
// answer required, Content-MD5 checked when sent (cloud/content_md5.h). The body replaces the
// target through the platform's atomic writer only when the whole body arrived and is not
// empty, so the client menu reads the old picture or the new one and never half of one; a
// failure leaves the target as it was.
//
// Unlike HttpDownloadFile, the easy handle lives as long as the session, so libcurl keeps the
// connection open between pictures. One thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace corvane {

// Where a picture pass sends its downloads (a session, or a test double).
class IPictureFetcher {
 public:
  virtual ~IPictureFetcher() = default;
  // GET `url` into `target`; the bytes written, 0 on any failure (target untouched).
  virtual uint64_t Fetch(const std::string& url, const std::filesystem::path& target) = 0;
};

class CPictureSession : public IPictureFetcher {
 public:
  // Largest picture accepted; a longer body fails the download.
  static constexpr uint64_t kMaxPictureBytes = 32 * 1024 * 1024;

  CPictureSession();
  ~CPictureSession() override;
  CPictureSession(const CPictureSession&) = delete;
  CPictureSession& operator=(const CPictureSession&) = delete;

  uint64_t Fetch(const std::string& url, const std::filesystem::path& target) override;

  // Connections libcurl opened so far (1 when every picture went over the same one).
  long ConnectionsOpened() const { return connections_opened_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  long connections_opened_ = 0;
};

}  // namespace corvane
