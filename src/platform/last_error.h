// The calling thread's last error, the stand-in for the Windows thread error value.
//
// Two spaces are kept apart: system errors (errno, text from strerror_r) and the application
// codes the program tests for by their Windows numbers (65 ERROR_NETWORK_ACCESS_DENIED, 12157,
// 12175). The spaces are never folded together: errno 65 is an unrelated Linux error.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

enum class ErrorSpace : uint8_t { kNone, kSystem, kApplication };

struct LastError {
  ErrorSpace space = ErrorSpace::kNone;
  uint32_t code = 0;

  bool IsSet() const { return space != ErrorSpace::kNone && code != 0; }
  bool operator==(const LastError&) const = default;
};

// Application codes.
inline constexpr uint32_t kErrorNetworkAccessDenied = 65;
inline constexpr uint32_t kErrorWinHttpSecureChannel = 12157;
inline constexpr uint32_t kErrorWinHttpSecureFailure = 12175;

LastError GetLastErrorValue();
void SetLastErrorValue(LastError e);
void SetLastSystemError(int errno_value);
void SetLastApplicationError(uint32_t code);
void ClearLastError();

// True when the last error is the application's ERROR_NETWORK_ACCESS_DENIED.
bool LastErrorIsNetworkAccessDenied();

// Text for an error: strerror_r for system errors, a fixed English text for application
// codes, empty for an unknown application code or no error.
std::string ErrorText(LastError e);

}  // namespace corvane
