#include "platform/protected_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Bytes of the protected form around the clear text: version, nonce, tag.
constexpr size_t kOverhead = 1 + 12 + 16;

class ProtectedDataTest : public ::testing::Test {
 protected:
  void SetUp() override { SetProgramFolderForTesting(dir_.path()); }
  std::filesystem::path KeyFile() const { return dir_ / "Data" / ".machine.key"; }

  TempDir dir_;
};

TEST_F(ProtectedDataTest, RoundTripsTexts) {
  const std::string texts[] = {"a", "secret password", "Пароль-пароль", "emoji \xF0\x9F\x98\x80 x",
                               std::string(1000, 'z')};  // longest that fits 4096 digits
  for (const auto& text : texts) {
    std::string hex = ProtectText(text);
    ASSERT_FALSE(hex.empty()) << text;
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << "upper-case hex";
    EXPECT_EQ(UnprotectText(hex), text);
    // A fresh nonce every time: the same text never protects to the same hex.
    EXPECT_NE(ProtectText(text), hex);
  }
}

TEST_F(ProtectedDataTest, EmptyInEmptyOutAndNoKeyCreatedForNothing) {
  EXPECT_EQ(ProtectText(""), "");
  EXPECT_EQ(UnprotectText(""), "");
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
}

TEST_F(ProtectedDataTest, ClearBytesAreUtf16WithTerminator) {
  // One character protects 4 clear bytes (the character and the zero terminator); a character
  // outside the basic plane is two UTF-16 units.
  const std::pair<std::string, size_t> cases[] = {
      {"x", 4}, {"ab", 6}, {"\xC3\xA9", 4}, {"\xF0\x9F\x98\x80", 6}};
  for (const auto& [text, clear_bytes] : cases) {
    EXPECT_EQ(ProtectText(text).size(), 2 * (kOverhead + clear_bytes)) << text;
  }
  CProtectedData p(reinterpret_cast<const uint8_t*>("x\0\0\0"), 4);
  ASSERT_TRUE(p.Protect());
  CProtectedData u(p.output().data(), p.output().size());
  ASSERT_TRUE(u.Unprotect());
  EXPECT_EQ(u.output(), (std::vector<uint8_t>{'x', 0, 0, 0}));
}

TEST_F(ProtectedDataTest, KeyFileCreatedOnceWithPrivateMode) {
  std::string hex = ProtectText("pw");
  ASSERT_TRUE(std::filesystem::exists(KeyFile()));
  struct stat st;
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 32);
  std::string key = ReadFile(KeyFile());
  ProtectText("again");
  EXPECT_EQ(ReadFile(KeyFile()), key) << "the key must never be replaced";
  // No temporary files left beside it.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_ / "Data")) entries += 1, (void)e;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ProtectedDataTest, TwoProcessesCreatingTheKeyAtOnceAgreeOnIt) {
  // Service and manager may both protect a first password at the same moment: whichever key
  // wins, each side's text must unprotect on the other.
  for (int round = 0; round < 5; ++round) {
    std::filesystem::remove_all(dir_ / "Data");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string hex = ProtectText("from child");
      ssize_t n = write(pipe_fds[1], hex.data(), hex.size());
      _exit(n == static_cast<ssize_t>(hex.size()) && !hex.empty() ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string mine = ProtectText("from parent");
    std::string theirs;
    char buf[256];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) theirs.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(UnprotectText(theirs), "from child") << "round " << round;
    EXPECT_EQ(UnprotectText(mine), "from parent") << "round " << round;
  }
}

TEST_F(ProtectedDataTest, OddDigitCountIgnoresLastDigit) {
  std::string hex = ProtectText("odd");
  EXPECT_EQ(UnprotectText(hex + "7"), "odd");
  EXPECT_EQ(UnprotectText(hex + "G"), "odd") << "the ignored digit is not even parsed";
}

TEST_F(ProtectedDataTest, ReadsAtMost4096Digits) {
  // 2000 characters protect to more than 4096 digits; only a prefix is read, so the tag
  // check fails and the result is empty rather than a partial or wrong text.
  std::string hex = ProtectText(std::string(2000, 'q'));
  ASSERT_GT(hex.size(), 4096u);
  EXPECT_EQ(UnprotectText(hex), "");
  // Digits after the first 4096 are ignored.
  std::string small = ProtectText("fits");
  std::string padded = small + std::string(4096 - small.size(), '0') + "ZZZZ";
  EXPECT_EQ(UnprotectText(padded), "") << "padding is part of the ciphertext";
}

TEST_F(ProtectedDataTest, DamagedOrForeignInputsGiveEmpty) {
  std::string hex = ProtectText("secret");
  ASSERT_FALSE(hex.empty());
  std::string flipped = hex;
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
  std::string wrong_version = "02" + hex.substr(2);
  const std::pair<const char*, std::string> cases[] = {
      {"one flipped ciphertext digit", flipped},
      {"another version", wrong_version},
      {"too short to hold nonce and tag", hex.substr(0, 20)},
      {"not hex", "XYZ" + hex},
      {"truncated tag", hex.substr(0, hex.size() - 2)},
  };
  for (const auto& [what, input] : cases) EXPECT_EQ(UnprotectText(input), "") << what;
  EXPECT_EQ(UnprotectText(hex), "secret");
}

TEST_F(ProtectedDataTest, TextOfAnotherMachineKeyReadsEmpty) {
  std::string hex = ProtectText("secret");
  TempDir other;
  SetProgramFolderForTesting(other.path());
  EXPECT_EQ(UnprotectText(hex), "") << "no key yet on this machine";
  EXPECT_FALSE(std::filesystem::exists(other / "Data" / ".machine.key"))
      << "unprotecting must not invent a key";
  ProtectText("makes a key here");
  EXPECT_EQ(UnprotectText(hex), "");
  SetProgramFolderForTesting(dir_.path());
  EXPECT_EQ(UnprotectText(hex), "secret");
}

TEST_F(ProtectedDataTest, UnreadableOrDamagedKeyFileFailsWithoutReplacingIt) {
  std::string hex = ProtectText("secret");
  std::string key = ReadFile(KeyFile());
  // A key file of the wrong size is never used and never overwritten.
  WriteFile(KeyFile(), key.substr(0, 16));
  EXPECT_EQ(UnprotectText(hex), "");
  EXPECT_EQ(ProtectText("new"), "");
  EXPECT_EQ(ReadFile(KeyFile()), key.substr(0, 16));
  // A key path that cannot be read as a file (also under root).
  std::filesystem::remove(KeyFile());
  std::filesystem::create_directories(KeyFile());
  EXPECT_EQ(UnprotectText(hex), "");
  EXPECT_EQ(ProtectText("new"), "");
}

}  // namespace
}  // namespace corvane
