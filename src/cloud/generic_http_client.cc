/*
 * Implements GenericHTTPClient's form requests on libcurl, together with the two-pass multipart
 * body it streams. The fields gathered by AddFormField and AddFormFile become a query string, an
 * url-encoded POST body, or a CMultipartBody. Count lays that body out as text and file segments,
 * and Read streams them through the OnRead callback. Send resets the per-request results, builds a
 * fresh handle through PrepareTransport and routes headers and body into a SendContext through
 * OnHeader and OnBody. Afterwards it copies the status, headers, body and an error code into the
 * object.
 */
#include "cloud/generic_http_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cloud/curl_transfer.h"
#include "host/text_utils.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/registry_store.h"

namespace corvane {
namespace {

// The largest single read() from an upload file; Read never asks for more at once.
constexpr size_t kFileChunk = 64 * 1024;
// The connect limit used when the caller gave a non-zero timeout.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kDefaultConnectTimeoutSeconds = 60;
// With timeout 0, an answer slower than 1 byte per second for this many seconds is given up.
constexpr long kDefaultSilenceTimeoutSeconds = 30;

// Per-request state shared by the libcurl callbacks of one Send; it lives on Send's stack for the
// whole perform.
struct SendContext {
  CURL* handle = nullptr;
  IProgressBar* progress = nullptr;
  CMultipartBody* multipart = nullptr;
  int read_errno = 0;
  bool read_failed = false;
  std::string body;
  std::string headers;
  bool body_started = false;
  int base_pos = 0;
  curl_off_t length = -1;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<SendContext*>(user);
  const size_t n = size * count;
  // A status line starts a new header block, so after a redirect or an interim reply only the last
  // response's headers remain.
  if (n >= 5 && std::string_view(data, 5) == "HTTP/") ctx->headers.clear();
  ctx->headers.append(data, n);
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<SendContext*>(user);
  const size_t n = size * count;
  // On the first body chunk, the declared length (-1 when unknown) and the bar's current position
  // are captured, and progress is then added on top of that base.
  if (!ctx->body_started) {
    ctx->body_started = true;
    curl_easy_getinfo(ctx->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &ctx->length);
    if (ctx->progress) ctx->base_pos = ctx->progress->GetPos();
  }
  ctx->body.append(data, n);
  if (ctx->progress && ctx->length > 0) {
    const uint64_t percent =
        std::min<uint64_t>(100, ctx->body.size() * 100 / static_cast<uint64_t>(ctx->length));
    ctx->progress->SetPos(ctx->base_pos + static_cast<int>(percent));
  }
  return n;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<SendContext*>(user);
  // A negative result aborts the upload, and read_failed lets Send report the file's errno instead
  // of libcurl's abort code.
  long n = ctx->multipart->Read(buffer, size * count, ctx->read_errno);
  if (n < 0) {
    ctx->read_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

// Returns the URL's scheme as libcurl parses it, or an empty string when the URL cannot be parsed.
std::string SchemeOf(const std::string& url) {
  std::string scheme;
  if (CURLU* u = curl_url()) {
    char* part = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
      scheme = part;
      curl_free(part);
    }
    curl_url_cleanup(u);
  }
  return scheme;
}

}  // namespace

// Rebuilds the segment list from scratch and rewinds the reader, so calling it again restarts the
// writing pass. Each file field becomes three segments: header text, the file itself and a CRLF.
// The sum of all segment sizes is the Content-Length.
uint64_t CMultipartBody::Count() {
  segments_.clear();
  index_ = 0;
  offset_ = 0;
  CloseFile();
  const std::string boundary = kMultipartBoundary;
  for (const FormField& field : fields_) {
    if (field.kind == FormField::kText) {
      AddText("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field.name +
              "\"\r\n\r\n" + field.value + "\r\n");
    } else if (field.kind == FormField::kFile) {
      // Without an explicit filename, the path itself is sent as the filename.
      const std::string& file_name = field.file_name.empty() ? field.value : field.file_name;
      AddText("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field.name +
              "\"; filename=\"" + file_name +
              "\"\r\nContent-Type: " + ContentTypeOfFile(field.value) + "\r\n\r\n");
      Segment file;
      file.path = field.value;
      // The size is fixed here, and Read later sends exactly this many bytes of the file.
      file.size = FileSize(field.value);
      segments_.push_back(std::move(file));
      AddText("\r\n");
    }
  }
  AddText("--" + boundary + "--\r\n");
  total_ = 0;
  for (const Segment& s : segments_) total_ += s.is_text ? s.text.size() : s.size;
  return total_;
}

long CMultipartBody::Read(char* buffer, size_t size, int& error) {
  size_t written = 0;
  // Walks the segments in order and fills buffer until it is full or the body ends; offset_ is the
  // position inside the current segment.
  while (written < size && index_ < segments_.size()) {
    Segment& s = segments_[index_];
    const uint64_t segment_size = s.is_text ? s.text.size() : s.size;
    // A finished segment closes its file, if any, and moves on; a file segment of size 0 is
    // skipped at once without being opened.
    if (offset_ == segment_size) {
      CloseFile();
      ++index_;
      offset_ = 0;
      continue;
    }
    // want never exceeds the rest of the segment, so a file that grew is cut at its counted size.
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(size - written, segment_size - offset_));
    if (s.is_text) {
      std::copy_n(s.text.data() + offset_, want, buffer + written);
      written += want;
      offset_ += want;
      continue;
    }
    // The file is opened on its first read and stays open across calls until its segment is done.
    if (fd_ < 0) {
      fd_ = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) {
        error = errno;
        return -1;
      }
    }
    ssize_t n = ::read(fd_, buffer + written, std::min(want, kFileChunk));
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file shrank (or broke) after it was counted: the declared length cannot be met.
      error = n < 0 ? errno : EIO;
      return -1;
    }
    written += static_cast<size_t>(n);
    offset_ += static_cast<uint64_t>(n);
  }
  return static_cast<long>(written);
}

void CMultipartBody::AddText(std::string text) {
  Segment s;
  s.is_text = true;
  s.text = std::move(text);
  segments_.push_back(std::move(s));
}

// A missing, unreadable or non-regular file counts as 0 bytes, so its part is sent with an empty
// content.
uint64_t CMultipartBody::FileSize(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  const uint64_t size =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  ::close(fd);
  return size;
}

void CMultipartBody::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

GenericHTTPClient::GenericHTTPClient(int timeout_seconds) : timeout_seconds_(timeout_seconds) {}

GenericHTTPClient::~GenericHTTPClient() = default;

void GenericHTTPClient::ClearFormFields() { form_fields_.clear(); }

void GenericHTTPClient::AddFormField(const std::string& name, const std::string& value,
                                     bool is_file) {
  FormField field;
  field.name = name;
  field.value = value;
  field.kind = is_file ? FormField::kFile : FormField::kText;
  if (is_file) {
    // Only a path that has a logical form gets it as filename; otherwise file_name stays empty and
    // Count falls back to the path.
    if (std::optional<std::string> logical = LogicalPathOf(value)) field.file_name = *logical;
  }
  form_fields_.push_back(std::move(field));
}

void GenericHTTPClient::AddFormField(const std::string& name, unsigned int value) {
  AddFormField(name, std::to_string(value));
}

void GenericHTTPClient::AddFormFile(const std::string& name, const std::filesystem::path& path,
                                    const std::string& file_name) {
  FormField field;
  field.name = name;
  field.value = path.string();
  field.kind = FormField::kFile;
  field.file_name = file_name;
  form_fields_.push_back(std::move(field));
}

// Joins the fields with '&', each as name=value with both sides URL-encoded; the result is empty
// when there are no fields.
std::string GenericHTTPClient::EncodedForm() const {
  std::string form;
  for (const FormField& field : form_fields_) {
    if (!form.empty()) form += '&';
    form += UrlEncode(field.name) + "=" + UrlEncode(field.value);
  }
  return form;
}

int GenericHTTPClient::Send(IProgressBar* progress, const std::string& url,
                            const std::string& user_name, const std::string& password, int kind,
                            const std::string& user_agent) {
  // Every result field is reset first, so a failed Send never leaves the previous answer visible.
  response_body_.clear();
  response_headers_.clear();
  last_error_ = 0;
  status_code_ = 0;
  user_name_ = user_name;
  password_ = password;
  scheme_ = SchemeOf(url);
  ClearLastError();

  std::string target = url;
  // Any kind other than the two POST kinds is a GET, whose fields go into the query.
  const bool is_get = kind != kHttpRequestPostForm && kind != kHttpRequestPostMultipart;
  if (is_get && !form_fields_.empty()) {
    target += target.find('?') == std::string::npos ? '?' : '&';
    target += EncodedForm();
  }

  CurlHandle handle = NewCurlHandle();
  TransportState transport;
  if (!handle || !PrepareTransport(handle.get(), target, RedirectPolicy::kHttpsOnly, transport)) {
    // A missing handle is reported the same way as a refused URL.
    last_error_ = CURLE_URL_MALFORMAT;
    return 0;
  }
  CURL* h = handle.get();
  SendContext ctx;
  ctx.handle = h;
  ctx.progress = progress;

  if (!user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  // A timeout of 0 gives a 60 s connect limit and a 30 s silence limit. A positive timeout gives
  // 10 s to connect and that many seconds of silence. A negative timeout gives 10 s to connect and
  // no silence limit.
  if (timeout_seconds_ == 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kDefaultConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kDefaultSilenceTimeoutSeconds);
  } else {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    if (timeout_seconds_ > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout_seconds_));
    }
  }
  if (!user_name_.empty() || !password_.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, user_name_.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
  }

  CurlList headers;
  headers.Append("Pragma: no-cache");
  headers.Append("Cache-Control: no-cache");
  headers.Append("Expect:");  // the body follows the headers at once
  // form and multipart are declared here so they outlive curl_easy_perform, because libcurl reads
  // POSTFIELDS without copying it.
  const std::string form = kind == kHttpRequestPostForm ? EncodedForm() : std::string();
  CMultipartBody multipart(form_fields_);
  if (kind == kHttpRequestPostForm) {
    headers.Append("Accept: */*");
    headers.Append("Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  } else if (kind == kHttpRequestPostMultipart) {
    // Count must run before the first OnRead, and its total is the declared length, which Read
    // never exceeds.
    const uint64_t total = multipart.Count();
    ctx.multipart = &multipart;
    headers.Append("Accept:");  // no accept types
    headers.Append(std::string("Content-Type: multipart/form-data; boundary=") +
                   kMultipartBoundary);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(total));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ctx);
  } else {
    headers.Append("Accept: */*");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);

  // The callbacks run inside this call, so ctx, headers, form and multipart must all stay alive
  // until it returns.
  const CURLcode code = curl_easy_perform(h);
  // The status is read even on failure, so a transfer broken mid-body still reports the status
  // that arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status_code_);
  response_headers_ = std::move(ctx.headers);
  if (code != CURLE_OK) {
    // A file read error takes precedence over libcurl's own code, which would only say that the
    // upload was aborted.
    if (ctx.read_failed) {
      last_error_ = static_cast<uint32_t>(ctx.read_errno);
      SetLastSystemError(ctx.read_errno);
    } else {
      // Secure-channel failures get the fixed kErrorWinHttpSecureFailure in LastError(), while the
      // thread's last error gets the refusal from TransferError.
      last_error_ =
          IsSecureChannelFailure(code) ? kErrorWinHttpSecureFailure : static_cast<uint32_t>(code);
      SetLastErrorFromTransfer(h, code);
    }
    return 0;
  }
  response_body_ = std::move(ctx.body);
  // A completed exchange with an empty body also returns 0; LastError() is still 0 in that case.
  return response_body_.empty() ? 0 : 1;
}

}  // namespace corvane
