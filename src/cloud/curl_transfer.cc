/*
 * Builds and configures the libcurl easy handles that the HTTP clients use, and turns transfer
 * failures into last-error values. NewCurlHandle initialises libcurl once per process and returns
 * a handle with fixed options. PrepareTransport then sets the URL, the TLS checks, the shared
 * trust store, an optional connect-to route for the URL's host and the redirect rule, keeping
 * everything libcurl points to in the caller's TransportState. TransferError and
 * SetLastErrorFromTransfer classify a finished transfer's CURLcode: secure-channel failures first,
 * then the socket errno.
 */
#include "cloud/curl_transfer.h"

#include <openssl/ssl.h>

#include <mutex>

#include "cloud/cloud_address.h"
#include "cloud/cloud_settings.h"
#include "cloud/trust_store.h"
#include "host/log.h"
#include "platform/ascii.h"
#include "platform/last_error.h"

namespace corvane {
namespace {

// Guards curl_global_init so it runs only on the first NewCurlHandle, whichever thread makes it.
std::once_flag g_curl_init;

// Returns the host part of url as parsed by libcurl, or an empty string when the parser cannot be
// made or the URL or its host is refused.
std::string HostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  if (!u) return host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
      host = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  return host;
}

}  // namespace

// curl_slist_append returns null on failure and leaves the old list untouched, so list_ is
// replaced only on success and the destructor still frees every line appended so far.
bool CurlList::Append(const std::string& line) {
  curl_slist* next = curl_slist_append(list_, line.c_str());
  if (!next) return false;
  list_ = next;
  return true;
}

CurlHandle NewCurlHandle() {
  // call_once makes concurrent first callers wait until the global init has finished before any
  // easy handle is made.
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle handle(curl_easy_init());
  if (!handle) return handle;
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  return handle;
}

bool PrepareTransport(CURL* handle, const std::string& url, RedirectPolicy redirects,
                      TransportState& state) {
  // Only a refused URL fails the call; the results of the later options are not checked.
  if (curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) != CURLE_OK) return false;

  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The system store plus the CA file, shared by all connections instead of parsed by each.
  state.ca_file = CloudCaFile();
  UseSharedTrustStore(handle, &state.ca_file);

  const std::string host = HostOf(url);
  if (const std::optional<ConnectRoute> route = ChooseRoute(host)) {
    // "host::address:port": any port of this host goes to the configured address.
    if (!state.connect_to.Append(host + "::" + RouteText(*route))) return false;
    // The list lives in state, so the pointer stays valid for as long as the caller keeps state
    // alive.
    curl_easy_setopt(handle, CURLOPT_CONNECT_TO, state.connect_to.get());
  }

  if (redirects == RedirectPolicy::kHttpsOnly) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // At most 10 hops are followed, and each must be https; callers read a refused hop as
    // CURLE_UNSUPPORTED_PROTOCOL or CURLE_TOO_MANY_REDIRECTS.
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  }
  return true;
}

bool IsSecureChannelFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// Secure-channel codes win over the errno: CURLE_PEER_FAILED_VERIFICATION gives the
// application-space refusal even when a socket errno was recorded. Otherwise a null handle or an
// errno of 0 gives an empty LastError.
LastError TransferError(CURL* handle, CURLcode code) {
  if (IsSecureChannelFailure(code)) {
    return LastError{ErrorSpace::kApplication, kErrorNetworkAccessDenied};
  }
  long os_errno = 0;
  if (handle) curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
  return os_errno != 0 ? LastError{ErrorSpace::kSystem, static_cast<uint32_t>(os_errno)}
                       : LastError{};
}

void SetLastErrorFromTransfer(CURL* handle, CURLcode code) {
  SetLastErrorValue(TransferError(handle, code));
}

}  // namespace corvane
