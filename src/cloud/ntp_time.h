// One-shot clock synchronisation against an SNTP server (RFC 4330 message layout):
//
//   request  48 bytes: 0x0B (leap 0, version 1, mode 3 = client), then zeros
//   answer   48 bytes: byte 0 leap/version/mode, byte 1 stratum, … bytes 40–47 transmit
//            time stamp, big-endian: seconds since 1900 and a 32-bit fraction
//
// The clock is set only when the OS time service is not keeping it synchronised; a clock that
// is kept synchronised is left alone (and the call reports success), so a forged or stale UDP
// answer can never move a managed clock.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace corvane {

// The system clock as SyncTimeWithNtp sees it.
class ISystemClock {
 public:
  virtual ~ISystemClock() = default;
  // True when a time service keeps the clock synchronised (the kernel's unsynchronised flag is
  // clear).
  virtual bool IsSynchronised() = 0;
  // Sets the real-time clock; false when not permitted or failed (errno in the last error).
  virtual bool Set(const timespec& utc) = 0;
};

// The real clock (adjtimex, clock_settime).
ISystemClock& SystemClock();

inline constexpr int kNtpPort = 123;
inline constexpr std::chrono::milliseconds kNtpReceiveTimeout{5000};

// The server's transmit time as Unix time with millisecond precision, or nullopt when the
// server cannot be resolved or reached, stays silent for `timeout`, or answers something that
// is not a usable time (short, not a server answer, stratum 0, alarm, zero time stamp).
// `server` is "host" or "host:port".
std::optional<timespec> QuerySntpTime(const std::string& server,
                                      std::chrono::milliseconds timeout = kNtpReceiveTimeout);

// 1 when the clock was set, or needed no setting because it is kept synchronised; 0 otherwise.
// The first form asks [Cloud] NtpServer and works on the real clock.
int SyncTimeWithNtp();
int SyncTimeWithNtp(const std::string& server, ISystemClock& clock,
                    std::chrono::milliseconds timeout = kNtpReceiveTimeout);

}  // namespace corvane
