/*
 * Encodes and decodes the control channel's lines. ParseControlLine reads up to four
 * comma-separated unsigned numbers, and FormatControlLine writes them back. ReadTextBlock collects
 * lines from the socket until a lone "." line, keeps only a prefix, and fails once a total byte
 * limit is passed.
 */
#include "host/control_wire.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "host/socket_io.h"
#include "platform/ascii.h"
#include "platform/utf16.h"

namespace corvane {

ControlLine ParseControlLine(const char* line) {
  ControlLine parsed;
  const char* p = line;
  // A null line leaves all four fields 0.
  for (int i = 0; i < 4 && p != nullptr; ++i) {
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    // As with %u, a minus negates modulo 2^32: "-1,5" gives 4294967295 and 5.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!IsAsciiDigit(*p)) break;
    uint64_t value = 0;
    while (IsAsciiDigit(*p)) {
      value = value * 10 + static_cast<uint64_t>(*p++ - '0');
      // Pinning the accumulator just above the 32-bit range stops long digit runs from
      // overflowing; "99999999999" ends as 4294967295 after the clamp below.
      if (value > UINT32_MAX) value = UINT32_MAX + uint64_t{1};  // saturate, no overflow
    }
    if (value > UINT32_MAX) value = UINT32_MAX;
    uint32_t number = static_cast<uint32_t>(value);
    parsed.n[i] = negative ? 0u - number : number;
    // Any character other than a comma ends the line: "1,2\r\n" gives 1, 2, 0, 0.
    if (*p != ',') break;
    ++p;
  }
  return parsed;
}

std::string FormatControlLine(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  char line[64];
  // 64 bytes hold four 10-digit numbers, three commas, CR LF and the terminator.
  snprintf(line, sizeof line, "%u,%u,%u,%u\r\n", a, b, c, d);
  return line;
}

std::string FormatTextBlock(const std::string& text) { return text + kTextBlockEnd; }

std::string CutUtf16(const std::string& text, size_t units) {
  return std::string(CutUtf8ToUtf16Units(text, units));
}

bool EventHasText(uint32_t target, uint32_t message) {
  return message == kMsgMessageBox || target == kEventTargetAll || message == kMsgSetText ||
         message == kMsgAddString;
}

bool ReadTextBlock(const CServiceBasic* service, int socket, std::string* text, size_t keep_bytes,
                   size_t max_bytes) {
  text->clear();
  std::unique_ptr<char[]> line(new char[kControlLineBuffer]);
  size_t total = 0;
  bool at_line_start = true;  // a "." counts as the end only at the start of a line
  for (;;) {
    if (ReadLine(service, socket, line.get(), kControlLineBuffer) != 1) return false;
    const size_t length = strlen(line.get());
    if (at_line_start && strcmp(line.get(), ".\r\n") == 0) break;
    total += length;
    // `total` counts dropped bytes too, so a huge block fails even when `keep_bytes` is small.
    if (total > max_bytes) return false;
    if (text->size() < keep_bytes) {
      // Appends only up to `keep_bytes`: with 10 kept, "abcdefgh\r\n" fills it and later lines are
      // read but dropped.
      text->append(line.get(), std::min(length, keep_bytes - text->size()));
    }
    // Only a line that ended in CR LF makes the next one a line start where "." can end the block.
    at_line_start = length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n';
  }
  // Removes the CR LF that FormatTextBlock puts before the "." line.
  if (text->ends_with("\r\n")) text->resize(text->size() - 2);
  return true;
}

}  // namespace corvane
