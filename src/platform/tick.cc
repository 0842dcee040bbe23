/*
 * Reads CLOCK_MONOTONIC either as milliseconds truncated to 32 bits or as whole seconds.
 */
#include "platform/tick.h"

#include <time.h>

namespace corvane {

uint32_t GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // The cast keeps the low 32 bits of the 64-bit millisecond count.
  return static_cast<uint32_t>(ms);
}

uint64_t GetTickSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec);
}

}  // namespace corvane
