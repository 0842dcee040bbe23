// The set-up shared by every libcurl easy handle of the HTTP clients: one handle per call,
// verified TLS 1.2 or later against the system store plus [Cloud] CaFile, the [Cloud] ConnectTo
// address for cloud hosts and [Maker] ConnectTo for the maker's hosts, redirects only to https
// (credentials stay with the original host, libcurl's rule), and the mapping of libcurl failures
// onto the thread's last error.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "cloud/cloud_address.h"
#include "platform/last_error.h"

namespace corvane {

// Result text of the GET functions, and log line of the downloads, when the secure channel
// cannot be set up.
inline constexpr char kTlsFailureText[] =
    "Cannot connect to the server, please check if TLS 1.2 is enabled at local.";

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlEasyDeleter>;

// An owned curl_slist (header lines, connect-to entries).
class CurlList {
 public:
  CurlList() = default;
  ~CurlList() { curl_slist_free_all(list_); }
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;

  bool Append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

enum class RedirectPolicy { kNone, kHttpsOnly };

// What the connection options point to; must outlive the transfer.
struct TransportState {
  CurlList connect_to;
  std::string ca_file;
};

// A new easy handle with the program's fixed options (no signals, http and https only), or
// null when libcurl cannot make one.
CurlHandle NewCurlHandle();

// Sets the URL and everything about the connection: TLS, CA file, connect-to, redirects.
// False when the URL is refused by libcurl.
bool PrepareTransport(CURL* handle, const std::string& url, RedirectPolicy redirects,
                      TransportState& state);

// Failures of the secure channel: handshake, certificate chain or name, CA file.
bool IsSecureChannelFailure(CURLcode code);

// What a failed transfer means to callers: ERROR_NETWORK_ACCESS_DENIED for a secure-channel
// failure, the socket's errno otherwise (none when libcurl gives none).
LastError TransferError(CURL* handle, CURLcode code);

// Leaves the thread's last error at TransferError (GenericHTTPClient, whose callers read it).
void SetLastErrorFromTransfer(CURL* handle, CURLcode code);

}  // namespace corvane
