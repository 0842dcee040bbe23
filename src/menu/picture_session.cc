/*
 * Downloads menu pictures through one libcurl easy handle kept for the session's life, so that
 * successive fetches can reuse an open connection. The constructor sets the options every transfer
 * shares and installs OnHeader and OnBody. Each Fetch gives the handle a fresh TransportState and
 * a stack-local Transfer, then runs the transfer. Only after size, status, MD5 and emptiness pass
 * does it write the buffered body to the target in one atomic step. Every failure returns 0 and
 * leaves the target unchanged.
 */
#include "menu/picture_session.h"

#include <string_view>

#include "cloud/content_md5.h"
#include "cloud/curl_transfer.h"
#include "host/log.h"
#include "platform/atomic_file.h"
#include "platform/last_error.h"

namespace corvane {
namespace {

constexpr long kConnectTimeoutSeconds = 60;
constexpr long kSilenceTimeoutSeconds = 30;

// State of one transfer, shared by the callbacks through the HEADERDATA and WRITEDATA pointers; it
// lives on Fetch's stack, so those pointers hold only for that one curl_easy_perform.
struct Transfer {
  CURL* handle = nullptr;
  long status = 0;
  bool status_read = false;
  bool too_large = false;
  std::string body;
  CContentMd5Check md5;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->md5.OnHeaderLine(std::string_view(data, n));
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The status is taken at the first body chunk, once the headers are in; a response without a
  // body never gets here, so Fetch reads the status afterwards.
  if (!t->status_read) {
    t->status_read = true;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
  }
  if (t->status != 200) return n;  // an error page: read on, so the connection stays usable
  // Checked before appending, so no more than kMaxPictureBytes is ever held: a body at the limit
  // minus 10 bytes plus a 16-byte chunk is refused. Returning 0 makes libcurl abort with a write
  // error.
  if (t->body.size() + n > CPictureSession::kMaxPictureBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  t->md5.OnBody(data, n);
  return n;
}

}  // namespace

struct CPictureSession::State {
  CurlHandle handle;
  CurlList headers;
  // The connect-to list of the transfer under way; replaced per URL, after the handle let go
  // of the old one.
  std::unique_ptr<TransportState> transport;
};

CPictureSession::CPictureSession() : state_(std::make_unique<State>()) {
  state_->handle = NewCurlHandle();
  if (!state_->handle) return;
  CURL* h = state_->handle.get();
  state_->headers.Append("Pragma: no-cache");
  state_->headers.Append("Cache-Control: no-cache");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, state_->headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Less than 1 byte per second for 30 seconds in a row aborts the transfer, so a stalled server
  // cannot hold the pass.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kSilenceTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
}

CPictureSession::~CPictureSession() = default;

uint64_t CPictureSession::Fetch(const std::string& url, const std::filesystem::path& target) {
  ClearLastError();
  CURL* h = state_->handle.get();
  if (h == nullptr) return 0;
  // The handle must let go of the previous URL's connect-to list before the assignment below
  // destroys the TransportState that holds it.
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  auto transport = std::make_unique<TransportState>();
  if (!PrepareTransport(h, url, RedirectPolicy::kHttpsOnly, *transport)) return 0;
  state_->transport = std::move(transport);

  Transfer t;
  t.handle = h;
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  const CURLcode code = curl_easy_perform(h);
  long opened = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) {
    connections_opened_ += opened;
  }
  if (!t.status_read) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  // Checked before the code, because the refusal in OnBody makes the transfer end with a write
  // error.
  if (t.too_large) {
    WriteLog(0, "Picture larger than %llu bytes refused: %s",
             static_cast<unsigned long long>(kMaxPictureBytes), target.c_str());
    return 0;
  }
  if (code != CURLE_OK) {
    if (IsSecureChannelFailure(code)) WriteLog(0, "%s", kTlsFailureText);
    SetLastErrorFromTransfer(h, code);
    return 0;
  }
  if (t.status != 200) {
    WriteLog(0, "Http return %d for %s", static_cast<int>(t.status), target.c_str());
    if (t.status == 401 || t.status == 402 || t.status == 403) {
      SetLastApplicationError(kErrorNetworkAccessDenied);
    }
    return 0;
  }
  if (!t.md5.Matches()) {
    WriteLog(0, "Content-MD5 mismatch for %s", target.c_str());
    SetLastApplicationError(kErrorNetworkAccessDenied);
    return 0;
  }
  if (t.body.empty()) {
    WriteLog(0, "Empty answer, %s kept", target.c_str());  // never replaces a picture
    return 0;
  }
  // The client menu reads the old picture or the new one, never half of one. No flush to disk:
  // a lost picture is fetched again when its file is missing.
  if (!WriteFileAtomically(target, t.body, {.mode = 0644, .sync = false})) {
    WriteLog(0, "Cannot replace %s", target.c_str());
    return 0;
  }
  return t.body.size();
}

}  // namespace corvane
