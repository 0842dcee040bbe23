// A reusable HTTP client for form requests: GET with a query built from form fields, POST of
// an url-encoded form, and POST of a multipart form with file uploads (the torrent upload to
// the cloud). One object is used by one thread at a time; every Send opens its own libcurl
// handle and closes it before returning.
//
// Multipart body (boundary B = "--MULTI-PARTS-FORM-DATA-BOUNDARY", so delimiters start "----"):
//
//   --B\r\nContent-Disposition: form-data; name="<name>"\r\n\r\n<value>\r\n         text field
//   --B\r\nContent-Disposition: form-data; name="<name>"; filename="<file>"\r\n
//   Content-Type: <type>\r\n\r\n<file bytes>\r\n                                   file field
//   --B--\r\n
//
// The body is produced twice: a counting pass that learns the exact length (file sizes from
// the file system) for Content-Length, then a writing pass that streams it, files in 64 KiB
// reads, never holding a file in memory. The writing pass never sends more than was counted;
// a file that shrank in between ends the request as failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/http_progress.h"

namespace corvane {

enum HttpRequestKind : int {
  kHttpRequestGet = 1,
  kHttpRequestPostForm = 2,
  kHttpRequestPostMultipart = 3,  // any other value is a GET
};

struct FormField {
  enum Kind : int { kText = 1, kFile = 2 };
  std::string name;
  std::string value;  // the text, or for a file the path it is read from
  Kind kind = kText;
  std::string file_name;  // for a file: the "filename" sent; empty means `value`
};

inline constexpr char kMultipartBoundary[] = "--MULTI-PARTS-FORM-DATA-BOUNDARY";

// The multipart body of a list of fields. The fields must outlive the object.
class CMultipartBody {
 public:
  explicit CMultipartBody(const std::vector<FormField>& fields) : fields_(fields) {}
  ~CMultipartBody() { CloseFile(); }
  CMultipartBody(const CMultipartBody&) = delete;
  CMultipartBody& operator=(const CMultipartBody&) = delete;

  // Counting pass: lays out the parts, taking each file's size from the file system (0 for a
  // file that cannot be opened), and returns the exact body length. Starts a new writing pass.
  uint64_t Count();

  // Writing pass: the next bytes of the body, at most `size`; 0 at the end. Never more than
  // Count gave in all: a file that grew is cut at its counted size. -1 when a file can no
  // longer give the bytes counted for it (`error` is then its errno, or EIO for a short file).
  long Read(char* buffer, size_t size, int& error);

 private:
  struct Segment {
    bool is_text = false;
    std::string text;
    std::filesystem::path path;
    uint64_t size = 0;
  };

  void AddText(std::string text);
  static uint64_t FileSize(const std::string& path);
  void CloseFile();

  const std::vector<FormField>& fields_;
  std::vector<Segment> segments_;
  uint64_t total_ = 0;
  size_t index_ = 0;
  uint64_t offset_ = 0;
  int fd_ = -1;
};

class GenericHTTPClient {
 public:
  // `timeout_seconds`: 0 keeps the default time-outs, a negative value means no limit;
  // otherwise connecting has 10 s and a silent answer is given up after that many seconds.
  explicit GenericHTTPClient(int timeout_seconds);
  virtual ~GenericHTTPClient();
  GenericHTTPClient(const GenericHTTPClient&) = delete;
  GenericHTTPClient& operator=(const GenericHTTPClient&) = delete;

  void ClearFormFields();
  // A text field, or a file field whose bytes come from the path `value` and whose filename
  // is the logical (Windows-form) path of that file when it lies below a mapped drive, else
  // the path as given.
  void AddFormField(const std::string& name, const std::string& value, bool is_file = false);
  void AddFormField(const std::string& name, unsigned int value);
  // A file field with an explicit filename.
  void AddFormFile(const std::string& name, const std::filesystem::path& path,
                   const std::string& file_name);
  const std::vector<FormField>& form_fields() const { return form_fields_; }

  // One request; 1 when the exchange completed and the response body is not empty, else 0.
  // The status code is not judged here (see StatusCode). The user name and password replace
  // the stored ones and are sent as Basic credentials when either is not empty.
  int Send(IProgressBar* progress, const std::string& url, const std::string& user_name,
           const std::string& password, int kind, const std::string& user_agent);

  const std::string& ResponseBody() const { return response_body_; }
  const std::string& ResponseHeaders() const { return response_headers_; }
  // The failing step's code: 12175 for a failed secure channel, the libcurl code for other
  // transport failures (CURLcode), an errno for a form file, 0 after success.
  uint32_t LastError() const { return last_error_; }
  long StatusCode() const { return status_code_; }
  const std::string& Scheme() const { return scheme_; }

  // The url-encoded form of the fields ("a=1&b=x+y"), as GET queries and form POSTs send it.
  std::string EncodedForm() const;

 private:
  int timeout_seconds_;
  std::vector<FormField> form_fields_;
  std::string response_body_;
  std::string response_headers_;
  std::string user_name_;
  std::string password_;
  std::string scheme_;
  uint32_t last_error_ = 0;
  long status_code_ = 0;
};

}  // namespace corvane
