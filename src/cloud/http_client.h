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
//   - The thread's last error is cleared at the start. A refused account (401, 402, 403; 401
//     only for HttpPostJson) or a failed secure channel leaves it at
//     ERROR_NETWORK_ACCESS_DENIED, so callers can tell a refusal from an outage (which leaves
//     the socket's errno, or nothing).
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

namespace corvane {

// GET; the body of a 200 answer. For another status the first 64 KiB of the server's answer
// (its error text); for a failed secure channel kTlsFailureText; empty on any other failure,
// an aborted or broken transfer.
std::string HttpGetText(const std::string& url, IProgressBar* progress = nullptr,
                        const std::string& user_name = "", const std::string& password = "",
                        const RunFlag* run_flag = nullptr);

// GET into `target`; the number of bytes written, 0 on any failure (target untouched).
uint64_t HttpDownloadFile(const std::string& url, const std::filesystem::path& target,
                          IProgressBar* progress = nullptr, const std::string& user_name = "",
                          const std::string& password = "", const RunFlag* run_flag = nullptr);

// POST of a JSON body ("Content-Type: application/json", accept application/json). Basic
// credentials only when both are given. The answer's body on 200, else empty. TLS is chosen by
// the URL's scheme. Redirects are not followed.
std::string HttpPostJson(const std::string& url, std::string_view body,
                         const std::string& user_name = "", const std::string& password = "");

// GET; the body of a 200 answer, empty when it does not match its Content-MD5. A broken body
// returns what arrived (then checked against the digest). Other statuses and the secure channel
// as HttpGetText.
std::string InetGetText(const std::string& url, IProgressBar* progress = nullptr,
                        const std::string& user_name = "", const std::string& password = "",
                        const RunFlag* run_flag = nullptr);

// GET into `target`; the number of bytes received, 0 on any failure (target untouched). A
// Content-MD5 mismatch fails with ERROR_NETWORK_ACCESS_DENIED.
uint64_t InetDownloadFile(const std::string& url, const std::filesystem::path& target,
                          IProgressBar* progress = nullptr, const std::string& user_name = "",
                          const std::string& password = "", const RunFlag* run_flag = nullptr);

}  // namespace corvane
