/*
 * Checks that ParseControlLine takes up to four comma-separated unsigned numbers. Absent fields
 * read 0, and parsing stops at the first field that is not a number, so every later field reads 0
 * too. -1 wraps to 4294967295, and an overlarge value saturates there.
 */
#include "host/control_wire.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace corvane {
namespace {

TEST(ControlWireTest, ParseControlLine) {
  struct Case {
    const char* line;
    uint32_t n[4];
  } cases[] = {
      {"0,17,0,0\r\n", {0, 17, 0, 0}},
      {"4294967294,5,1024,0\r\n", {4294967294u, 5, 1024, 0}},
      {"-1,12,0,0\r\n", {4294967295u, 12, 0, 0}},
      {"1,2\r\n", {1, 2, 0, 0}},             // missing numbers count as 0
      {"GET / HTTP/1.1\r\n", {0, 0, 0, 0}},  // not numbers: command 0, kind 0
      {" 3, 4,x,9\r\n", {3, 4, 0, 0}},
      {"4294967294,5,99999999999,0\r\n", {4294967294u, 5, 4294967295u, 0}},  // saturated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ControlLine parsed = ParseControlLine(c.line);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(parsed.n[i], c.n[i]) << i;
  }
}

}  // namespace
}  // namespace corvane
