/*
 * Carries out GET-text, GET-to-file and JSON POST requests on libcurl and returns each as an
 * HttpResult, whose error also becomes the thread's last error. Each public GET entry point picks
 * a Family and hands a body sink to PerformGet. PerformGet runs one transfer: it sends a 200 body
 * to the sink through OnBody with the Content-MD5 check and progress, keeps a capped text of other
 * answers, and returns a GetOutcome. GetText and DownloadFile then judge that outcome in a fixed
 * order: aborted, no answer, status, transfer code, digest.
 */
#include "cloud/http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "cloud/content_md5.h"
#include "cloud/curl_transfer.h"
#include "host/log.h"
#include "host/text_utils.h"
#include "platform/ascii.h"
#include "platform/last_error.h"

namespace corvane {
namespace {

// The cap on the kept text of a non-200 answer; reading stops once it is reached.
constexpr size_t kErrorBodyLimit = 64 * 1024;
// The receive buffer size asked of libcurl, so the write callback gets chunks of up to 64 KiB.
constexpr long kBufferSize = 64 * 1024;
constexpr char kInetUserAgent[] = "HTTP.DV-UserAgent";
// The stacks' own defaults when a caller sets no time-outs: a connection must be up within a
// minute, and an answer that stays silent for 30 s is given up.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kSilenceTimeoutSeconds = 30;

// kInet sends HTTP/1.0, a fixed user agent, an Authorization header every time and accepts
// compressed encodings, and it keeps the data of a broken body. kWinHttp uses HTTP/1.1 and sends
// Basic credentials only when some are given.
enum class Family { kWinHttp, kInet };

// Where the body of a 200 answer goes.
class IBodySink {
 public:
  virtual ~IBodySink() = default;
  // Returning false stops the transfer, and OnBody then records sink_failed.
  virtual bool Write(const char* data, size_t size) = 0;
};

class BufferSink : public IBodySink {
 public:
  bool Write(const char* data, size_t size) override {
    bytes.append(data, size);
    return true;
  }
  std::string bytes;
};

// "<target>.tmp", replacing the target only on Commit. Removed unless committed.
class TempFileSink : public IBodySink {
 public:
  // Only the name is built here; nothing touches the disk until Open.
  explicit TempFileSink(const std::filesystem::path& target) : target_(target) {
    temp_ = target;
    temp_ += ".tmp";
  }
  ~TempFileSink() override {
    if (fd_ >= 0) ::close(fd_);
    // opened_ stays true until a successful Commit, so an uncommitted temporary file is unlinked
    // and the target is left as it was.
    if (opened_) ::unlink(temp_.c_str());
  }
  TempFileSink(const TempFileSink&) = delete;
  TempFileSink& operator=(const TempFileSink&) = delete;

  bool Open() {
    // O_TRUNC drops anything left in a temporary file of the same name.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      SetLastSystemError(errno);
      return false;
    }
    opened_ = true;
    return true;
  }

  bool Write(const char* data, size_t size) override {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      // Short writes loop until everything is written, and an interrupted write is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 bytes is treated as a full disk.
        write_errno_ = n < 0 ? errno : ENOSPC;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int write_errno() const { return write_errno_; }

  // Closes the file and renames it over the target: readers see the old file or the whole new
  // one, never a part. No flush to disk is forced (downloads can be fetched again, and the
  // file systems in use order a replace-by-rename after its data); the rate stays that of the
  // network.
  bool Commit() {
    // A failed close also fails the commit; opened_ then stays true, so the destructor removes the
    // temporary file.
    bool ok = ::close(fd_) == 0;
    fd_ = -1;
    if (ok) ok = ::rename(temp_.c_str(), target_.c_str()) == 0;
    if (!ok) {
      SetLastSystemError(errno);
      return false;
    }
    opened_ = false;
    return true;
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool opened_ = false;
  int write_errno_ = 0;
};

// The inputs of one GET; PerformGet and the callbacks only read them, through GetContext.
struct GetRequest {
  Family family = Family::kWinHttp;
  std::string url;
  std::string user_name;
  std::string password;
  IProgressBar* progress = nullptr;
  const RunFlag* run_flag = nullptr;
};

struct GetOutcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error_body;      // at most 64 KiB of a non-200 answer
  uint64_t received = 0;       // body bytes of a 200 answer handed to the sink
  bool digest_matches = true;  // no Content-MD5, or the body matched it
  bool aborted = false;        // the run flag was cleared
  bool sink_failed = false;
  long os_errno = 0;

  // Nothing came back to judge: the connection, the secure channel or a redirect failed.
  bool NoAnswer() const {
    // A refused TLS handshake leaves status at 0; the two redirect codes are checked as well
    // because a refused redirect can come after a status was already read.
    return !aborted && !sink_failed &&
           (status == 0 || code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS);
  }

  bool DigestMatches() const { return digest_matches; }
};

// Per-transfer state passed to every callback of PerformGet; it lives on PerformGet's stack.
struct GetContext {
  CURL* handle = nullptr;
  const GetRequest* request = nullptr;
  IBodySink* sink = nullptr;
  GetOutcome* out = nullptr;
  CContentMd5Check md5;
  bool body_started = false;
  curl_off_t length = -1;
  // The last percent shown, so SetPos is called only when the whole percent changes.
  int last_percent = -1;
};

// A null flag means the request cannot be cancelled.
bool RunFlagCleared(const RunFlag* flag) { return flag && !flag->load(); }

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<GetContext*>(user);
  const size_t n = size * count;
  // Header lines feed the Content-MD5 check, and the body is fed to it in OnBody.
  ctx->md5.OnHeaderLine(std::string_view(data, n));
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<GetContext*>(user);
  const size_t n = size * count;
  GetOutcome& out = *ctx->out;
  // Returning 0 makes libcurl end the transfer with a write error; aborted tells the callers to
  // ignore that code.
  if (RunFlagCleared(ctx->request->run_flag)) {
    out.aborted = true;
    return 0;
  }
  if (!ctx->body_started) {
    ctx->body_started = true;
    // The status is taken on the first body chunk because it decides where every following byte
    // goes.
    curl_easy_getinfo(ctx->handle, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(ctx->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &ctx->length);
    if (out.status == 200 && ctx->request->progress) ctx->request->progress->SetRange(0, 100);
  }
  if (out.status != 200) {
    // Example: with 60 KiB kept and a 10 KiB chunk, 4 KiB is taken and 0 is returned, which ends
    // the read.
    const size_t take = std::min(n, kErrorBodyLimit - out.error_body.size());
    out.error_body.append(data, take);
    return out.error_body.size() < kErrorBodyLimit ? n : 0;  // enough of an error text
  }
  // Bytes are hashed before the sink sees them, so the digest covers every 200 body byte that
  // arrived.
  ctx->md5.OnBody(data, n);
  if (!ctx->sink->Write(data, n)) {
    out.sink_failed = true;
    return 0;
  }
  out.received += n;
  if (ctx->request->progress && ctx->length > 0) {
    // A compressed answer's length counts encoded bytes; the bar never passes 100.
    const int percent = static_cast<int>(
        std::min<uint64_t>(100, out.received * 100 / static_cast<uint64_t>(ctx->length)));
    if (percent != ctx->last_percent) {
      ctx->last_percent = percent;
      ctx->request->progress->SetPos(percent);
    }
  }
  return n;
}

// Called about once a second while nothing arrives, so a cleared run flag also ends a stalled
// transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ctx = static_cast<GetContext*>(user);
  if (RunFlagCleared(ctx->request->run_flag)) {
    ctx->out->aborted = true;
    return 1;
  }
  return 0;
}

// Runs one GET. When no handle can be made or the URL is refused, the outcome's code is
// CURLE_URL_MALFORMAT and nothing is sent.
GetOutcome PerformGet(const GetRequest& request, IBodySink& sink) {
  GetOutcome out;
  CurlHandle handle = NewCurlHandle();
  TransportState transport;
  CurlList headers;
  if (!handle ||
      !PrepareTransport(handle.get(), request.url, RedirectPolicy::kHttpsOnly, transport)) {
    out.code = CURLE_URL_MALFORMAT;
    return out;
  }
  CURL* h = handle.get();
  GetContext ctx;
  ctx.handle = h;
  ctx.request = &request;
  ctx.sink = &sink;
  ctx.out = &out;

  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kSilenceTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
  // Turns on the progress callback, which libcurl otherwise never calls.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);

  if (request.family == Family::kInet) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(h, CURLOPT_USERAGENT, kInetUserAgent);
    // Sent always, also for empty credentials, in the unpadded form the cloud expects.
    headers.Append("Authorization: Basic " + MakeBasicAuth(request.user_name, request.password));
    // The header goes out as written (two blanks); the encoding option makes libcurl undo
    // gzip and deflate without writing a header of its own.
    headers.Append("Accept-Encoding:  gzip, deflate");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    headers.Append("Pragma: no-cache");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (!request.user_name.empty() || !request.password.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_USERNAME, request.user_name.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
    }
    headers.Append("Pragma: no-cache");
    headers.Append("Cache-Control: no-cache");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  out.code = curl_easy_perform(h);
  // A transfer that ended before any body chunk, such as an error or an empty body, gets its
  // status here.
  if (out.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.digest_matches = ctx.md5.Matches();
  // os_errno is read for every outcome, but the callers use it only for failed transfers.
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &out.os_errno);
  return out;
}

// The refusal error used for secure-channel failures, statuses 401 to 403, and a download whose
// digest does not match.
constexpr LastError kRefused{ErrorSpace::kApplication, kErrorNetworkAccessDenied};

// An errno of 0 means no system error and gives an empty LastError.
LastError SystemError(long errno_value) {
  return errno_value != 0 ? LastError{ErrorSpace::kSystem, static_cast<uint32_t>(errno_value)}
                          : LastError{};
}

// The error of a transfer that got no answer: refused for a failed secure channel, the socket's
// errno otherwise.
LastError NoAnswerError(const GetOutcome& out) {
  return IsSecureChannelFailure(out.code) ? kRefused : SystemError(out.os_errno);
}

void LogNoAnswer(const GetOutcome& out, const std::string& url) {
  if (IsSecureChannelFailure(out.code)) {
    WriteLog(0, "%s", kTlsFailureText);
  } else if (out.code == CURLE_UNSUPPORTED_PROTOCOL || out.code == CURLE_TOO_MANY_REDIRECTS) {
    WriteLog(0, "Redirect refused for %s (only https is followed)", url.c_str());
  }
}

// 401, 402 and 403 become a refusal; other non-200 statuses carry only the answer text.
bool IsRefusal(long status) { return status == 401 || status == 402 || status == 403; }

// A cleared run flag returns an empty result carrying only the status. No answer sets the error,
// and a non-200 status returns its text. After that, the transfer code and the digest are checked.
// Only a 200 whose body matched any Content-MD5 is ok.
HttpResult GetText(Family family, const std::string& url, IProgressBar* progress,
                   const std::string& user_name, const std::string& password,
                   const RunFlag* run_flag) {
  HttpResult result;
  GetRequest request{family, url, user_name, password, progress, run_flag};
  BufferSink sink;
  GetOutcome out = PerformGet(request, sink);
  result.status = out.status;
  // A cancelled request leaves error empty, so Finished clears the thread's last error.
  if (out.aborted) return result;
  if (out.NoAnswer()) {
    result.error = NoAnswerError(out);
    if (IsSecureChannelFailure(out.code)) {
      result.error_text = kTlsFailureText;
    } else if (family == Family::kInet) {
      WriteLog(0, "InternetConnect %d", static_cast<int>(out.code));
    }
    return result;
  }
  if (out.status != 200) {
    if (IsRefusal(out.status)) result.error = kRefused;
    result.error_text = std::move(out.error_body);
    return result;
  }
  if (out.code != CURLE_OK) {
    // kWinHttp treats a broken body as a failure, while kInet goes on with the bytes it has.
    if (family == Family::kWinHttp) {
      result.error = SystemError(out.os_errno);
      return result;
    }
    // A broken body ends the read like the end of data; what arrived is still checked.
    WriteLog(0, "InternetReadFile %d", static_cast<int>(out.code));
  }
  // A digest mismatch returns without ok and without an error.
  if (!out.DigestMatches()) return result;
  result.ok = true;
  result.body = std::move(sink.bytes);
  return result;
}

// Writes into "<target>.tmp" and renames it over target only after a complete, verified, non-empty
// 200 answer; on every other path the target stays as it was and the temporary file is removed.
HttpResult DownloadFile(Family family, const std::string& url, const std::filesystem::path& target,
                        IProgressBar* progress, const std::string& user_name,
                        const std::string& password, const RunFlag* run_flag) {
  HttpResult result;
  TempFileSink sink(target);
  if (!sink.Open()) {
    result.error = GetLastErrorValue();  // the sink's errno
    WriteLog(0, "Cannot create %s.tmp", target.c_str());
    return result;
  }
  GetRequest request{family, url, user_name, password, progress, run_flag};
  GetOutcome out = PerformGet(request, sink);
  result.status = out.status;
  if (out.aborted) return result;
  if (out.NoAnswer()) {
    result.error = NoAnswerError(out);
    LogNoAnswer(out, url);
    return result;
  }
  if (out.status != 200) {
    WriteLog(0, "Http return %d: %s", static_cast<int>(out.status), out.error_body.c_str());
    if (IsRefusal(out.status)) result.error = kRefused;
    result.error_text = std::move(out.error_body);
    return result;
  }
  // sink_failed is checked before the transfer code, because a refused write also makes libcurl
  // fail with a write error.
  if (out.sink_failed) {
    result.error = SystemError(sink.write_errno());
    WriteLog(0, "Cannot write %s.tmp", target.c_str());
    return result;
  }
  if (out.code != CURLE_OK) {
    // A broken body: the temporary file goes, the target stays.
    result.error = SystemError(out.os_errno);
    WriteLog(0, "Download of %s broken after %llu bytes (%d)", url.c_str(),
             static_cast<unsigned long long>(out.received), static_cast<int>(out.code));
    return result;
  }
  if (!out.DigestMatches()) {
    WriteLog(0, "Content-MD5 mismatch for %s", url.c_str());
    result.error = kRefused;
    return result;
  }
  if (out.received == 0) {
    // An empty answer never replaces what the target holds.
    WriteLog(0, "Empty answer for %s, %s kept", url.c_str(), target.c_str());
    return result;
  }
  // Commit is the only step that touches target.
  if (!sink.Commit()) {
    result.error = GetLastErrorValue();  // the sink's errno
    WriteLog(0, "Cannot replace %s", target.c_str());
    return result;
  }
  result.ok = true;
  result.bytes = out.received;
  return result;
}

// The thread's last error follows the result, as after any platform call (see the header).
HttpResult Finished(HttpResult result) {
  SetLastErrorValue(result.error);
  return result;
}

}  // namespace

// The four entry points differ only in Family and in text versus file, and each result passes
// through Finished.
HttpResult HttpGetText(const std::string& url, IProgressBar* progress, const std::string& user_name,
                       const std::string& password, const RunFlag* run_flag) {
  return Finished(GetText(Family::kWinHttp, url, progress, user_name, password, run_flag));
}

HttpResult HttpDownloadFile(const std::string& url, const std::filesystem::path& target,
                            IProgressBar* progress, const std::string& user_name,
                            const std::string& password, const RunFlag* run_flag) {
  return Finished(
      DownloadFile(Family::kWinHttp, url, target, progress, user_name, password, run_flag));
}

HttpResult InetGetText(const std::string& url, IProgressBar* progress, const std::string& user_name,
                       const std::string& password, const RunFlag* run_flag) {
  return Finished(GetText(Family::kInet, url, progress, user_name, password, run_flag));
}

HttpResult InetDownloadFile(const std::string& url, const std::filesystem::path& target,
                            IProgressBar* progress, const std::string& user_name,
                            const std::string& password, const RunFlag* run_flag) {
  return Finished(
      DownloadFile(Family::kInet, url, target, progress, user_name, password, run_flag));
}

namespace {

// Appends every chunk to the string given as WRITEDATA and never refuses data.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

// POSTs body as JSON without following redirects; the body view must stay valid during the
// perform, because libcurl reads POSTFIELDS without copying it.
HttpResult HttpPostJson(const std::string& url, std::string_view body, const std::string& user_name,
                        const std::string& password) {
  CurlHandle handle = NewCurlHandle();
  TransportState transport;
  if (!handle || !PrepareTransport(handle.get(), url, RedirectPolicy::kNone, transport)) {
    // A missing handle or a refused URL gives an empty result, which clears the thread's last
    // error.
    return Finished({});
  }
  CURL* h = handle.get();
  CurlList headers;
  headers.Append("Accept: application/json");
  headers.Append("Content-Type: application/json");
  headers.Append("Pragma: no-cache");
  headers.Append("Cache-Control: no-cache");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kSilenceTimeoutSeconds);
  // Basic credentials are sent only when both the user name and the password are non-empty.
  if (!user_name.empty() && !password.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, user_name.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  }
  std::string answer;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);

  HttpResult result;
  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  // A transport failure carries no body text, and its error comes from TransferError.
  if (code != CURLE_OK) {
    result.error = TransferError(h, code);
    return Finished(std::move(result));
  }
  if (result.status != 200) {
    // Only 401 is a refusal here; any other status carries just the answer, as error_text.
    if (result.status == 401) result.error = kRefused;
    result.error_text = std::move(answer);
    return Finished(std::move(result));
  }
  result.ok = true;
  result.body = std::move(answer);
  return Finished(std::move(result));
}

}  // namespace corvane
