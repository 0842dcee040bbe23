/*
 * Keeps one LastError per thread in a thread_local, so a setter on one thread never changes what
 * another thread reads. Each setter stores a zero code as no error at all, and ErrorText picks its
 * text by the error's space.
 */
#include "platform/last_error.h"

#include <string.h>

namespace corvane {
namespace {
thread_local LastError t_last_error;
}

LastError GetLastErrorValue() { return t_last_error; }
void SetLastErrorValue(LastError e) { t_last_error = e; }
void SetLastSystemError(int errno_value) {
  // errno 0 becomes the empty LastError rather than {kSystem, 0}, so comparisons with LastError{}
  // treat it as no error.
  t_last_error = errno_value ? LastError{ErrorSpace::kSystem, static_cast<uint32_t>(errno_value)}
                             : LastError{};
}
void SetLastApplicationError(uint32_t code) {
  t_last_error = code ? LastError{ErrorSpace::kApplication, code} : LastError{};
}
void ClearLastError() { t_last_error = LastError{}; }

bool LastErrorIsNetworkAccessDenied() {
  // Space and code are compared together, so a system errno 65 never matches.
  return t_last_error == LastError{ErrorSpace::kApplication, kErrorNetworkAccessDenied};
}

std::string ErrorText(LastError e) {
  switch (e.space) {
    case ErrorSpace::kNone:
      return {};
    case ErrorSpace::kSystem: {
      char buf[256];
      // GNU strerror_r returns the text, which may or may not live in buf.
      const char* text = strerror_r(static_cast<int>(e.code), buf, sizeof buf);
      return text ? text : "";
    }
    case ErrorSpace::kApplication:
      switch (e.code) {
        case kErrorNetworkAccessDenied:
          return "Network access is denied.";
        case kErrorWinHttpSecureChannel:
          return "A security error occurred in the secure channel.";
        case kErrorWinHttpSecureFailure:
          return "One or more errors were found in the server's certificate.";
        default:
          return {};
      }
  }
  return {};
}

}  // namespace corvane
