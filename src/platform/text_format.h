// printf-style formatting into a std::string: the program's one formatter, here at the bottom
// layer so that every folder formats the same way.
//
// The result is the whole formatted text, however long (no fixed buffer cuts it); an empty
// string when the format yields nothing or cannot be formatted (vsnprintf reports an error).
#pragma once

#include <cstdarg>
#include <string>

namespace corvane {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same over an argument list; `args` is used once (the caller still va_ends it).
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace corvane
