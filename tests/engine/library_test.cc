// Loading the engine the way the server does, and the client tool that plays a cafe PC.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine_fixture.h"

namespace corvane::engine_test {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;

TEST(LoadTest, ResolvesEveryExportByAbsolutePathOnly) {
  CLumoraBtLibrary library;
  // Load takes only an absolute path. File_Changed serves as a sample that the exports were
  // resolved.
  EXPECT_TRUE(library.Load(BinDir() + "/" + LUMORA_BT_LIBRARY_FILE)) << library.error();
  EXPECT_NE(nullptr, library.File_Changed);
  CLumoraBtLibrary relative;
  EXPECT_FALSE(relative.Load(LUMORA_BT_LIBRARY_FILE));
  // A failed load leaves the function pointers null.
  EXPECT_EQ(nullptr, relative.Open);
  CLumoraBtLibrary not_a_library;
  EXPECT_FALSE(not_a_library.Load("/proc/self/cmdline"));
}

TEST(LoadDeathTest, MissingLibraryEndsTheProgramWithCodeOne) {
  TempDir dir;
  CLumoraBtLibrary library;
  const std::string folder = dir.path().string();
  // LoadLumoraBtOrExit is given a folder that lacks the library and must end the process with exit
  // code 1. The lambda prints the message to stderr so that EXPECT_EXIT's regex, with its brackets
  // and dot escaped, can match it.
  EXPECT_EXIT(LoadLumoraBtOrExit(library, folder,
                                 [](const std::string& message, const std::string&) {
                                   std::fprintf(stderr, "%s\n", message.c_str());
                                 }),
              ::testing::ExitedWithCode(1),
              "Load \\[" + folder + "/libLumoraBt.so\\] failed, program will exit\\.");
}

TEST(OpenTest, OpenMarksTheBlockAndCloseClearsIt) {
  BtInstanceBlock block{};
  BtSettings settings = Instance::DefaultSettings();
  // Port 0 is passed, yet listen_port must come back above 0.
  ASSERT_EQ(1, Bt().Open(&block, 0, 0, 0, &settings, &Recorder::OnProgress, &Recorder::OnLog));
  EXPECT_NE(0, block.open);
  EXPECT_GT(block.listen_port, 0);
  // A second Open on an open block returns 0 and leaves it open, which is why the Close that
  // follows still returns 1.
  EXPECT_EQ(0, Bt().Open(&block, 0, 0, 0, &settings, nullptr, nullptr));  // already open
  EXPECT_EQ(1, Bt().Close(&block));
  EXPECT_EQ(0, block.open);
  EXPECT_EQ(0, Bt().Close(&block));
  EXPECT_EQ(-1,
            Bt().Download(&block, nullptr, "/x.torrent", nullptr, "/tmp", 1, 0, nullptr, 0, 0, 0));
}

// Runs `command`, returning its exit code and putting its standard output into `output`.
int RunCommand(const std::string& command, std::string* output) {
  // The command runs through the shell, so paths are single-quoted. Only standard output is
  // captured; standard error needs "2>&1" in the command. The result is -1 when popen fails or the
  // command did not exit normally.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ClientToolTest, DownloadsFromAPeerWithProgressAndSummary) {
  TempDir dir;
  Instance seeder;
  const fs::path source = dir / "seed" / "Game";
  WriteGame(source);
  ASSERT_TRUE(MakeTorrent(source));
  const int handle = seeder.Add(source / "QxPkg.torrent", source, 171, true);
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(WaitFor([&] { return seeder.Status(handle).finished != 0; }));

  const fs::path target = dir / "pc" / "Game";
  const std::string tool = BinDir() + "/lumora-bt-client";
  std::string output;
  const int code = RunCommand("'" + tool + "' --torrent '" + (source / "QxPkg.torrent").string() +
                                  "' --folder '" + target.string() + "' --peer " +
                                  seeder.address() + " --timeout 60",
                              &output);
  EXPECT_EQ(0, code) << output;
  EXPECT_NE(std::string::npos, output.find("100.0%")) << output;
  // 3,700,009 equals kGameBytes: the target folder starts empty, so the whole game comes from the
  // peer.
  EXPECT_NE(std::string::npos, output.find("finished: 3700009 bytes")) << output;
  EXPECT_EQ(ReadFile(source / "data" / "pak0.dat"), ReadFile(target / "data" / "pak0.dat"));

  // The info-hash printer agrees with the library, and a wrong hash is refused.
  std::string printed;
  EXPECT_EQ(0, RunCommand("'" + tool + "' --hash-of '" + (source / "QxPkg.torrent").string() + "'",
                          &printed));
  // --hash-of must print the same text as GetTorrentHash, followed by a newline.
  EXPECT_EQ(HashOf(source / "QxPkg.torrent") + "\n", printed);
  std::string refused;
  // A 40-zero hash does not match the torrent, so the tool must exit with 1; stderr is merged into
  // the captured output.
  EXPECT_EQ(1, RunCommand("'" + tool + "' --torrent '" + (source / "QxPkg.torrent").string() +
                              "' --folder '" + target.string() + "' --hash " +
                              std::string(40, '0') + " 2>&1",
                          &refused));
}

// The tool's summary counts the payload that came from peers: an update of a game whose big
// file is unchanged moves (and prints) the changed file only, not the whole game, whether the
// folder's pieces are taken over from the previous version or found by a full check.
TEST(ClientToolTest, UpdateSummaryCountsOnlyThePayloadReceived) {
  TempDir dir;
  Instance seeder;
  const fs::path source = dir / "seed" / "Game";
  WriteGame(source);
  // The game is 23,700,009 bytes in all; big.dat stays unchanged across both updates.
  testing::WriteFile(source / "data" / "big.dat", RandomBytes(20'000'000, 5));
  ASSERT_TRUE(MakeTorrent(source));
  int seeding = seeder.Add(source / "QxPkg.torrent", source, 181, true);
  ASSERT_GE(seeding, 0);
  ASSERT_TRUE(WaitFor([&] { return seeder.Status(seeding).finished != 0; }));

  const fs::path target = dir / "pc" / "Game";
  const std::string tool = "'" + BinDir() + "/lumora-bt-client' --peer " + seeder.address() +
                           " --timeout 60 --folder '" + target.string() + "'";
  std::string output;
  // The first run is a full download into the empty target.
  ASSERT_EQ(0,
            RunCommand(tool + " --torrent '" + (source / "QxPkg.torrent").string() + "'", &output))
      << output;

  struct Update {
    const char* how;
    const char* changed_file;  // 1.2 MB of the 23.7 MB game
    bool with_previous;
  };
  int package_id = 181;
  // Round one changes bin/game.exe and passes --previous. Round two changes data/pak0.dat and
  // leaves --previous out, so the folder gets a full check.
  for (const Update& u : {Update{"quick update", "bin/game.exe", true},
                          Update{"full check of the folder", "data/pak0.dat", false}}) {
    SCOPED_TRACE(u.how);
    // QxPkg.torrent in the target describes what the folder now holds; the new torrent goes in as
    // QxPkgNew.torrent.
    fs::copy_file(source / "QxPkg.torrent", target / "QxPkg.torrent",
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(1, Bt().Remove(seeder.block(), seeding, LUMORA_BT_REMOVE_KEEP_NOTHING));
    // The seed ++package_id (182, then 183) differs from the seeds 1 and 2 of the original files,
    // so the content really changes. In round two pak0.dat shrinks from 2,500,000 to 1,200,000
    // bytes.
    testing::WriteFile(source / u.changed_file, RandomBytes(1'200'000, ++package_id));
    ASSERT_TRUE(MakeTorrent(source));
    seeding = seeder.Add(source / "QxPkg.torrent", source, package_id, true);
    ASSERT_GE(seeding, 0);
    ASSERT_TRUE(WaitFor([&] { return seeder.Status(seeding).finished != 0; }));
    fs::copy_file(source / "QxPkg.torrent", target / "QxPkgNew.torrent",
                  fs::copy_options::overwrite_existing);

    output.clear();
    std::string command = tool + " --torrent '" + (target / "QxPkgNew.torrent").string() + "'";
    if (u.with_previous) command += " --previous '" + (target / "QxPkg.torrent").string() + "'";
    ASSERT_EQ(0, RunCommand(command, &output)) << output;
    EXPECT_EQ(ReadFile(source / u.changed_file), ReadFile(target / u.changed_file));
    // 21,200,009 is game.exe (1,200,000) plus big.dat (20,000,000) plus readme.txt (9). Adding
    // pak0.dat's current size gives the game total: 23,700,009 in round one and 22,400,009 in
    // round two.
    const std::string summary = "finished: " +
                                std::to_string(static_cast<std::int64_t>(
                                    21'200'009 + fs::file_size(source / "data" / "pak0.dat"))) +
                                " bytes, ";
    const auto at = output.find(summary);
    ASSERT_NE(std::string::npos, at) << output;
    // The number after the total is the payload received from peers.
    const long long moved = std::atoll(output.c_str() + at + summary.size());
    EXPECT_GE(moved, 1'200'000) << output;
    // At least the changed file and at most that file plus one 524,288-byte span.
    EXPECT_LE(moved, 1'200'000 + 524288) << output;
  }
}

}  // namespace
}  // namespace corvane::engine_test
