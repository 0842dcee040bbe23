// The operator console's files (index.html, console.js, console.css), built into vaz-standin
// from this folder by embed.cmake and served under /standin/console.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::standin {

struct ConsoleFile {
  const char* name;  // the file name in standin/console/
  const unsigned char* bytes;
  size_t size;

  std::string_view text() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

extern const ConsoleFile kConsoleFiles[];
extern const size_t kConsoleFileCount;

}  // namespace corvane::standin
