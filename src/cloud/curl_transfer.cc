#include "cloud/curl_transfer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "cloud/cloud_settings.h"
#include "host/log.h"
#include "platform/ascii.h"
#include "platform/last_error.h"

namespace corvane {
namespace {

std::once_flag g_curl_init;

// Adds every certificate of the PEM file to the store libcurl already filled from the system
// bundle, so that both are trusted. An unreadable file only leaves the system store.
CURLcode AddCaFile(CURL* /*handle*/, void* ssl_ctx, void* user) {
  const std::string& file = *static_cast<const std::string*>(user);
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (!bio) {
    WriteLog(0, "Cannot read the CA file %s", file.c_str());
    return CURLE_OK;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
    X509_free(cert);
  }
  ERR_clear_error();  // the loop always ends on a "no start line" error
  BIO_free(bio);
  return CURLE_OK;
}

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

bool CurlList::Append(const std::string& line) {
  curl_slist* next = curl_slist_append(list_, line.c_str());
  if (!next) return false;
  list_ = next;
  return true;
}

CurlHandle NewCurlHandle() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle handle(curl_easy_init());
  if (!handle) return handle;
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  return handle;
}

bool IsCloudHost(const std::string& host, const std::string& domain) {
  if (domain.empty() || host.size() < domain.size()) return false;
  if (host.size() == domain.size()) return EqualsIgnoreAsciiCase(host, domain);
  const size_t dot = host.size() - domain.size() - 1;
  return host[dot] == '.' && EqualsIgnoreAsciiCase(std::string_view(host).substr(dot + 1), domain);
}

bool PrepareTransport(CURL* handle, const std::string& url, RedirectPolicy redirects,
                      TransportState& state) {
  if (curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) != CURLE_OK) return false;

  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  state.ca_file = CloudCaFile();
  if (!state.ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &AddCaFile);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &state.ca_file);
  }

  const std::string host = HostOf(url);
  std::string address;
  if (IsCloudHost(host, CloudDomain())) {
    address = CloudConnectTo();
  } else if (IsCloudHost(host, MakerDomain())) {
    address = MakerConnectTo();
  }
  if (!address.empty()) {
    // "host::address:port": any port of this host goes to the configured address.
    if (!state.connect_to.Append(host + "::" + address)) return false;
    curl_easy_setopt(handle, CURLOPT_CONNECT_TO, state.connect_to.get());
  }

  if (redirects == RedirectPolicy::kHttpsOnly) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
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

void SetLastErrorFromTransfer(CURL* handle, CURLcode code) {
  if (IsSecureChannelFailure(code)) {
    SetLastApplicationError(kErrorNetworkAccessDenied);
    return;
  }
  long os_errno = 0;
  if (handle) curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
  SetLastSystemError(static_cast<int>(os_errno));
}

}  // namespace corvane
