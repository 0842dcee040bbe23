// The control channel's wire: command and event lines, and text blocks read from a socket.
//  - a line of four numbers written by FormatControlLine parses back to those numbers, and
//    any text parses (the input up to its first NUL) without a read past it;
//  - any byte stream read as a text block gives a block only when it holds the end line, and
//    never more bytes than it carried (line ends made CR LF);
//  - a text of CR LF lines (no NUL, no lone CR or LF, no line that is a lone ".") written as
//    a block reads back as it was.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "host/control_wire.h"

namespace {

using corvane::fuzz::Check;

// `stream` through one end of a socket pair, read as a text block from the other.
bool ReadBlock(const std::string& stream, std::string* text) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  int buffer = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  size_t sent = 0;
  while (sent < stream.size()) {
    const ssize_t n = ::send(fds[0], stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) abort();
    sent += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  const bool ok = corvane::ReadTextBlock(nullptr, fds[1], text);
  ::close(fds[1]);
  return ok;
}

// Text the block form carries unchanged: CR LF line ends only, no NUL, no "." line.
bool IsPlainText(const std::string& t) {
  if (t.find('\0') != std::string::npos) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r' && (i + 1 >= t.size() || t[i + 1] != '\n')) return false;
    if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) return false;
  }
  return t != "." && !t.starts_with(".\r\n") && !t.ends_with("\r\n.") &&
         t.find("\r\n.\r\n") == std::string::npos && !t.ends_with("\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  const corvane::ControlLine parsed = corvane::ParseControlLine(input.c_str());
  uint32_t n[4];
  std::memcpy(n, parsed.n, sizeof n);
  const corvane::ControlLine again =
      corvane::ParseControlLine(corvane::FormatControlLine(n[0], n[1], n[2], n[3]).c_str());
  Check(std::memcmp(again.n, n, sizeof n) == 0);

  std::string text;
  if (ReadBlock(input, &text)) {
    Check(input.starts_with(".\r\n") || input.starts_with(".\n") || input.starts_with(".\r") ||
          input.find("\n.") != std::string::npos || input.find("\r.") != std::string::npos);
    Check(text.size() <= input.size() * 2);
  }
  if (IsPlainText(input)) {
    std::string back;
    Check(ReadBlock(corvane::FormatTextBlock(input), &back));
    Check(back == input);
  }
  return 0;
}
