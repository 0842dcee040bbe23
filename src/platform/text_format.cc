/*
 * Formats into a 512-byte stack buffer and, when vsnprintf reports a longer result, formats again
 * into a string sized from that count; Format only wraps FormatV between va_start and va_end.
 */
#include "platform/text_format.h"

#include <cstdio>

namespace corvane {

std::string FormatV(const char* format, va_list args) {
  // Most texts fit the stack buffer and are formatted once.
  char buf[512];
  va_list copy;
  // vsnprintf consumes the list it is given, so the first pass uses a copy and leaves args intact
  // for the second pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

}  // namespace corvane
