/*
 * Checks the functions that identify and describe the host: the machine id built from processor
 * and volume text, the volume serial taken from a UUID, the one-line system description, the
 * os-release pretty name and the short computer name. Each pure *Of function is pinned with fixed
 * inputs, and its live counterpart is checked only for shape, since real values differ from
 * machine to machine.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;
using testing::WriteFile;

// An empty string passes too, so the size check next to each use is what rules out an empty id.
bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The live id must not change between calls and must equal MachineIdOf over the live processor and
// volume texts, which ties the live path to the pure one.
TEST(MachineIdTest, IsSixteenLowerHexDigitsAndStable) {
  std::string id = MachineId();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_TRUE(IsLowerHex(id)) << id;
  EXPECT_EQ(MachineId(), id);
  EXPECT_EQ(id, MachineIdOf(ProcessorText(), VolumeText()));
}

TEST(MachineIdTest, CombinesTheHalvesOfTwoDigests) {
  // md5("") = d41d8cd98f00b204..., md5("00000000") = dd4b21e9ef71e129...,
  // md5("d41d8cd98f00b204dd4b21e9ef71e129") = e1cdabfac7fd3f4b...
  EXPECT_NE(MachineIdOf("AuthenticAMD-1", "00000000"), MachineIdOf("GenuineIntel-1", "00000000"));
  // Changing either input alone must change the id, so both texts reach the digest.
  EXPECT_NE(MachineIdOf("GenuineIntel-1", "1234ABCD"), MachineIdOf("GenuineIntel-1", "00000000"));
  EXPECT_EQ(MachineIdOf("", "00000000"), "e1cdabfac7fd3f4b");
}

TEST(MachineIdTest, ProcessorTextHasVendorAndFourWords) {
  std::string text = ProcessorText();
  // The 32 uppercase hex digits after the dash are four 32-bit words at eight digits each;
  // elsewhere the vendor part only has to be non-empty.
  EXPECT_TRUE(std::regex_match(text, std::regex(".+-[0-9A-F]{32}"))) << text;
#if defined(__x86_64__)
  EXPECT_EQ(text.find('-'), 12u) << "twelve vendor characters";
#endif
}

TEST(MachineIdTest, VolumeSerialFromUuid) {
  // The serial is the first eight hex digits with dashes skipped, in upper case; fewer than eight,
  // or a non-hex character before them as in the last case, gives all zeros.
  const std::pair<std::string, std::string> cases[] = {
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "1B4E28BA"},
      {"0123-abcd", "0123ABCD"},  // FAT-style serial
      {"5e1f2a3b4c5d6e7f", "5E1F2A3B"},
      {"", "00000000"},
      {"abc", "00000000"},
      {"xyz12345678", "00000000"},
  };
  for (const auto& [uuid, serial] : cases) EXPECT_EQ(VolumeSerialOfUuid(uuid), serial) << uuid;
  std::string volume = VolumeText();
  EXPECT_TRUE(std::regex_match(volume, std::regex("[0-9A-F]{8}"))) << volume;
}

// RAM is shown in whole GiB rounded up, so 3<<29 bytes (1.5 GiB) shows as 2G; x86_64 is shown as
// x64 and i686 as x86, while aarch64 passes through unchanged.
TEST(DescribeSystemTest, FormatsNameRamArchitecturePageSizeAndId) {
  struct Case {
    SystemFacts facts;
    std::string text;
  } cases[] = {
      {{"Debian GNU/Linux 12 (bookworm)", 16ull << 30, "x86_64", 4096, "0123456789abcdef"},
       "Debian GNU/Linux 12 (bookworm) RAM 16G x64, PageSize 4096, 0123456789abcdef"},
      {{"Linux", 63ull << 28, "i686", 4096, "x"},
       "Linux RAM 16G x86, PageSize 4096, x"},  // 15.75 GiB rounds up
      {{"Alpine", 3ull << 29, "aarch64", 65536, "id"}, "Alpine RAM 2G aarch64, PageSize 65536, id"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeSystemOf(c.facts), c.text);

  std::string live = DescribeSystem();
  EXPECT_TRUE(
      std::regex_match(live, std::regex(".+ RAM [0-9]+G \\S+, PageSize [0-9]+, [0-9a-f]{16}")))
      << live;
}

// Only the PRETTY_NAME line counts: its double or single quotes are removed, backslash escapes are
// undone, a trailing CR is dropped, and a missing key or a missing file both give an empty name.
TEST(DescribeSystemTest, ReadsPrettyNameWithShellQuoting) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted'\r\n", "Single quoted"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"PRETTY_NAME=Bare\n", "Bare"},
      {"NAME=only\n", ""},
  };
  for (const auto& [content, name] : cases) {
    WriteFile(dir / "os-release", content);
    EXPECT_EQ(OsPrettyName(dir / "os-release"), name) << content;
  }
  EXPECT_EQ(OsPrettyName(dir / "missing"), "");
}

// The name is the part before the first dot, upper-cased and cut to 15 characters, so the long
// case keeps exactly A-VERY-LONG-HOS and a leading dot leaves nothing.
TEST(ComputerNameTest, ShortHostNameUpperCaseAtMost15Characters) {
  const std::pair<std::string, std::string> cases[] = {
      {"cafe-server", "CAFE-SERVER"},
      {"cafe-server.lan.example", "CAFE-SERVER"},
      {"a-very-long-host-name-indeed", "A-VERY-LONG-HOS"},
      {"MiXeD9", "MIXED9"},
      {"", ""},
      {".starts-with-dot", ""},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(ComputerNameOf(host), name) << host;

  const std::string live = ComputerName();
  EXPECT_FALSE(live.empty());
  EXPECT_LE(live.size(), 15u);
  EXPECT_EQ(live.find('.'), std::string::npos);
}

}  // namespace
}  // namespace corvane
