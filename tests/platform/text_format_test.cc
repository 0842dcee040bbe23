// The program's one printf-style formatter: every conversion the program's formats use, with the
// texts they must give, and texts of every length around the formatter's stack buffer.
#include "platform/text_format.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace corvane {
namespace {

// FormatV through a variadic front, as the log's entry points call it.
std::string ThroughFormatV(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string ThroughFormatV(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

TEST(TextFormatTest, ConversionsTheProgramUses) {
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"%s", Format("%s", "abc"), "abc"},
      {"%s empty", Format("[%s]", ""), "[]"},
      {"%s UTF-8 bytes as given", Format("%s", "Мир \xF0\x9F\x8E\xAE"), "Мир \xF0\x9F\x8E\xAE"},
      {"%127s", Format("%127s", "x"), std::string(126, ' ') + "x"},
      {"%.*s", Format("%.*s", 3, "abcdef"), "abc"},
      {"%d", Format("%d", -42), "-42"},
      {"%d int min", Format("%d", INT32_MIN), "-2147483648"},
      {"% d", Format("% d", 5), " 5"},
      {"%02d", Format("%02d:%02d:%02d", 5, 7, 59), "05:07:59"},
      {"%04d", Format("%04d-%02d", 2026, 1), "2026-01"},
      {"%u", Format("%u", 4294967295u), "4294967295"},
      {"%*u", Format("%*u", 6, 42u), "    42"},
      {"%zu", Format("%zu", static_cast<size_t>(123456789)), "123456789"},
      {"%ld", Format("%ld", -1234567890123L), "-1234567890123"},
      {"%02ld", Format("%02ld", 7L), "07"},
      {"%lld", Format("%lld", static_cast<long long>(INT64_MAX)), "9223372036854775807"},
      {"%lld negative", Format("%lld", static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
      {"%llu", Format("%llu", static_cast<unsigned long long>(UINT64_MAX)), "18446744073709551615"},
      {"%x", Format("%x", 255u), "ff"},
      {"%X", Format("%X", 0xABCu), "ABC"},
      {"%08X", Format("%08X", 0x1Fu), "0000001F"},
      {"%08lx", Format("%08lx", 0xdeadUL), "0000dead"},
      {"%llx", Format("%llx", 0x1234567890abcdefULL), "1234567890abcdef"},
      {"%4x %2x %8x", Format("%4x|%2x|%8x", 0xau, 0xabcu, 0xbeefu), "   a|abc|    beef"},
      {"%*x", Format("%*x", 4, 0x1fu), "  1f"},
      {"%%", Format("100%% of %d%%", 5), "100% of 5%"},
      {"%c", Format("%c%c", 'O', 'K'), "OK"},
      {"%f", Format("%f", 1.5), "1.500000"},
      {"%.0f", Format("%.0f", 2.5), "2"},
      {"%.1f", Format("%.1f", 12.345), "12.3"},
      {"%.2f", Format("%.2f", 0.005), "0.01"},
      {"%.3f", Format("%.3f", 0.05), "0.050"},
      {"%5.2f", Format("%5.2f", 3.14159), " 3.14"},
      {"%10.2f", Format("%10.2f", -1.0), "     -1.00"},
      {"%-10.2f", Format("%-10.2f|", 2.5), "2.50      |"},
      {"%-10.3f", Format("%-10.3f|", 1.0), "1.000     |"},
      {"%7E", Format("%7E", 1.0), "1.000000E+00"},
      {"progress line",
       Format("down %.1f KB/s up: %.1f KB/s ETA: %s Peers %d/%d Tracker %s", 1234.5 / 1000.0, 0.0,
              "00:01:05", 3, 12, "OK"),
       "down 1.2 KB/s up: 0.0 KB/s ETA: 00:01:05 Peers 3/12 Tracker OK"},
      {"query string",
       Format("&id=%d&ovela_id=%d&pc_name=%s&t=%d&sid=%s", 17, 4, "SERVER", 1700000000, "ab12"),
       "&id=17&ovela_id=4&pc_name=SERVER&t=1700000000&sid=ab12"},
      {"empty format", ThroughFormatV("%s", ""), ""},
      {"FormatV", ThroughFormatV("%s=%d (%x)", "code", 10, 10u), "code=10 (a)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The stack buffer holds 511 bytes and its terminator; texts around and far beyond it come out
// whole, byte for byte as vsnprintf writes them.
TEST(TextFormatTest, LongTextsComeOutWhole) {
  for (size_t length :
       {0u, 1u, 510u, 511u, 512u, 513u, 1023u, 2047u, 2048u, 4095u, 4096u, 8192u, 100000u}) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    EXPECT_EQ(Format("%s", text.c_str()), text) << length;
    EXPECT_EQ(ThroughFormatV("%s", text.c_str()), text) << length;
    const std::string framed = Format("<%s>%d", text.c_str(), 7);
    ASSERT_EQ(framed.size(), length + 3) << length;
    EXPECT_EQ(framed, "<" + text + ">7") << length;
    // The same bytes as the C library's own formatting into a buffer of the exact size.
    std::string direct(length + 3 + 1, '\0');
    std::snprintf(direct.data(), direct.size(), "<%s>%d", text.c_str(), 7);
    direct.resize(length + 3);
    EXPECT_EQ(framed, direct) << length;
  }
  // Long results of a width, not of an argument.
  EXPECT_EQ(Format("%600d", 1), std::string(599, ' ') + "1");
  EXPECT_EQ(Format("%-600s|", "x"), "x" + std::string(599, ' ') + "|");
}

}  // namespace
}  // namespace corvane
