// Windows command-line splitting, against a quoting of its own built from the splitting rules:
//  - any line splits into arguments that, quoted and joined again, split back into the same
//    arguments (only an empty line gives none, and only the first argument may be empty when
//    unquoted text cannot express it);
//  - any argument list a command line can carry (the input's NUL-separated pieces) survives
//    quoting and splitting unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/process.h"

namespace {

using corvane::fuzz::Check;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool HasBlank(std::string_view s) { return s.find_first_of(" \t") != std::string_view::npos; }

// The program name has no escapes: quoted it runs to the next quote, unquoted to the next
// blank. Returns false when neither form carries `name`.
bool QuoteProgram(const std::string& name, std::string& out) {
  if (!name.empty() && !HasBlank(name) && name[0] != '"') {
    out += name;
    return true;
  }
  if (name.find('"') != std::string::npos) return false;
  out += '"' + name + '"';
  return true;
}

// Backslashes count only before a quote: 2n+1 of them and a quote give n and a literal quote,
// 2n before the closing quote give n.
void QuoteArgument(const std::string& arg, std::string& out) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
      backslashes = 0;
      out += '"';
      continue;
    } else {
      out.append(backslashes, '\\');
      backslashes = 0;
    }
    if (c != '\\') out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}

bool Join(const std::vector<std::string>& args, std::string& line) {
  if (args.empty()) return true;
  if (!QuoteProgram(args[0], line)) return false;
  for (size_t i = 1; i < args.size(); ++i) {
    line += ' ';
    QuoteArgument(args[i], line);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> args = corvane::SplitCommandLine(text);
  bool blank_only = true;
  for (char c : text) blank_only = blank_only && IsBlank(c);
  Check(args.empty() == blank_only);
  std::string line;
  Check(Join(args, line));
  Check(corvane::SplitCommandLine(line) == args);

  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string joined;
  if (Join(pieces, joined)) Check(corvane::SplitCommandLine(joined) == pieces);
  return 0;
}
