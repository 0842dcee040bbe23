// The synchronous HTTP and HTTPS calls of the program, one libcurl easy handle per call.
//
// Two families, after the two client stacks the program grew up with:
//   HttpGetText / HttpDownloadFile / HttpPostJson   HTTP/1.1, no user agent, credentials set
//                                                  as Basic authentication
//   InetGetText / InetDownloadFile                 HTTP/1.0, user agent "HTTP.DV-UserAgent",
//                                                  "Authorization: Basic <unpadded>" always,
//                                                  gzip/deflate undone, Content-MD5 checked
//
// Rules every call keeps:
//   - TLS is verified (system store plus [Cloud] CaFile), version 1.2 or later; redirects are
//     followed only to https and credentials never follow to another host.
//   - Every call answers one HttpResult. A refused account (401, 402, 403; 401 only for
//     HttpPostJson) or a failed secure channel is ERROR_NETWORK_ACCESS_DENIED in its `error`,
//     so callers can tell a refusal from an outage (the socket's errno, or nothing). Like every
//     platform call, a call also leaves the thread's last error at that value, which an error
//     line logged next carries as its reason; callers read the result, never the thread's
//     value.
//   - A download goes to "<target>.tmp" and replaces the target only when the whole body
//     arrived, is not empty and matches its Content-MD5; otherwise the temporary file is
//     removed and the target is left as it was.
//   - Texts are UTF-8 in and out.
//
// All calls are safe from any thread at once; they share no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cloud/http_progress.h"
#include "platform/last_error.h"

namespace corvane {

// What one call came back with.
struct [[nodiscard]] HttpResult {
  // The call did what it is for: a text call holds the body of a 200 answer (that matched its
  // Content-MD5), a download replaced its target.
  bool ok = false;
  long status = 0;     // status of the last answer; 0 when none came
  std::string body;    // text calls: the answer's body when ok
  uint64_t bytes = 0;  // downloads: the bytes now in the target when ok
  LastError error;     // none when ok, and none for an aborted transfer
  // A text call that failed: the first 64 KiB of a non-200 answer (the server's error text), or
  // kTlsFailureText for a failed secure channel; empty otherwise.
  std::string error_text;

  // The account was refused, or the secure channel failed.
  bool Refused() const {
    return error == LastError{ErrorSpace::kApplication, kErrorNetworkAccessDenied};
  }
  // The text a caller shows, logs or parses: the body when ok, else the error text.
  const std::string& Text() const { return ok ? body : error_text; }
};

// GET; ok with the body of a 200 answer. For another status the error text is the first 64 KiB
// of the server's answer; for a failed secure channel kTlsFailureText. A broken body fails.
HttpResult HttpGetText(const std::string& url, IProgressBar* progress = nullptr,
                       const std::string& user_name = "", const std::string& password = "",
                       const RunFlag* run_flag = nullptr);

// GET into `target`; ok with the number of bytes written, else the target is untouched.
HttpResult HttpDownloadFile(const std::string& url, const std::filesystem::path& target,
                            IProgressBar* progress = nullptr, const std::string& user_name = "",
                            const std::string& password = "", const RunFlag* run_flag = nullptr);

// POST of a JSON body ("Content-Type: application/json", accept application/json). Basic
// credentials only when both are given. Ok with the answer's body on 200; another status keeps
// the answer as the error text. TLS is chosen by the URL's scheme. Redirects are not followed.
HttpResult HttpPostJson(const std::string& url, std::string_view body,
                        const std::string& user_name = "", const std::string& password = "");

// GET; ok with the body of a 200 answer; not ok (with no error) when it does not match its
// Content-MD5. A broken body answers what arrived (then checked against the digest). Other
// statuses and the secure channel as HttpGetText.
HttpResult InetGetText(const std::string& url, IProgressBar* progress = nullptr,
                       const std::string& user_name = "", const std::string& password = "",
                       const RunFlag* run_flag = nullptr);

// GET into `target`; ok with the number of bytes received, else the target is untouched. A
// Content-MD5 mismatch fails with ERROR_NETWORK_ACCESS_DENIED.
HttpResult InetDownloadFile(const std::string& url, const std::filesystem::path& target,
                            IProgressBar* progress = nullptr, const std::string& user_name = "",
                            const std::string& password = "", const RunFlag* run_flag = nullptr);

}  // namespace corvane
