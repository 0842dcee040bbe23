// Monotonic time in the two units the program counts in.
#pragma once

#include <cstdint>

namespace corvane {

// Milliseconds of CLOCK_MONOTONIC as an unsigned 32-bit value; wraps after 49.7 days.
uint32_t GetTickCount();

// Whole seconds of the same clock.
uint64_t GetTickSeconds();

}  // namespace corvane
