/*
 * Tests how Windows-style logical paths, drive letters and \\host\share names, resolve to folders
 * on this host. The mapping comes from the [DriveMap] and [UncMap] sections of ZizaViraze.ini in
 * the program folder, and a drive with no entry falls back to a folder drives/<letter> if one
 * exists. ResolveHostPath returns an error kind plus a path, HostPath returns an optional path
 * that must agree with it, and LogicalPathOf maps a host path back to its logical form. Lookups
 * match existing names in any case but prefer an exact spelling. The delete helpers refuse drive
 * roots, escapes through links and the program folder. Some tests rewrite the ini after SetUp, and
 * the calls that follow use the rewritten mapping.
 */
#include "platform/host_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/program_folder.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using namespace std::string_view_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Program folder <tmp>/prog; drive E mapped to <tmp>/games, drive F left to its default folder
// <tmp>/prog/drives/F, drive G unmapped; share \\nas\games mapped to <tmp>/nas.
class HostPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program folder must point into the temp tree before anything resolves, so that the ini
    // written below is the one that gets read.
    SetProgramFolderForTesting(tmp_ / "prog");
    fs::create_directories(tmp_ / "games");
    fs::create_directories(tmp_ / "prog" / "drives" / "F");
    fs::create_directories(tmp_ / "nas");
    // The drive key is a lowercase "e" and the share is spelt "\\NAS\Games", while the tests use
    // other cases, so drive letters and share names must match case-insensitively.
    WriteFile(tmp_ / "prog" / "ZizaViraze.ini",
              "[DriveMap]\r\ne=" + (tmp_ / "games").string() +
                  "\r\n[UncMap]\r\n\\\\NAS\\Games=" + (tmp_ / "nas").string() + "\r\n");
  }
  fs::path games() const { return tmp_ / "games"; }

  TempDir tmp_;
};

TEST_F(HostPathTest, MapsAndRefusesByTable) {
  struct Case {
    std::string_view logical;  // may hold a NUL
    HostPathError error;
    const char* expected;  // relative to the temp folder, for accepted paths
  };
  // Forward and back slashes are interchangeable, doubled separators and "." collapse, and a
  // trailing separator is dropped. A ".." that climbs above the mapped root gives kParent.
  // "E:Games", a drive with no separator, counts as having no drive, and the "\\?\" form is
  // treated as an unmapped share. A control byte anywhere in the path is refused.
  const Case cases[] = {
      {"E:\\Games\\Dota", HostPathError::kNone, "games/Games/Dota"},
      {"e:/Games//./Dota/", HostPathError::kNone, "games/Games/Dota"},
      {"E:\\", HostPathError::kNone, "games"},
      {"F:\\x", HostPathError::kNone, "prog/drives/F/x"},
      {"\\\\nas\\games\\Dota", HostPathError::kNone, "nas/Dota"},
      {"//NAS/GAMES/Dota", HostPathError::kNone, "nas/Dota"},
      {"G:\\Games", HostPathError::kUnmappedDrive, nullptr},
      {"\\\\other\\share\\x", HostPathError::kUnmappedShare, nullptr},
      {"\\\\?\\C:\\Games", HostPathError::kUnmappedShare, nullptr},
      {"\\\\nas", HostPathError::kUnmappedShare, nullptr},
      {"E:\\Games\\..\\..\\etc", HostPathError::kParent, nullptr},
      {"E:\\..", HostPathError::kParent, nullptr},
      {"\\Games\\Dota", HostPathError::kNoDrive, nullptr},
      {"Games\\Dota", HostPathError::kNoDrive, nullptr},
      {"E:Games", HostPathError::kNoDrive, nullptr},
      {"", HostPathError::kEmpty, nullptr},
      {"\\", HostPathError::kEmpty, nullptr},
      // The OS would stop at the NUL and see "<root>/..".
      {"E:\\..\0x"sv, HostPathError::kControlByte, nullptr},
      {"E:\\Games\0\\Dota"sv, HostPathError::kControlByte, nullptr},
      {"\\\\nas\\games\\a\0b"sv, HostPathError::kControlByte, nullptr},
      {"E:\\Games\r\\Dota", HostPathError::kControlByte, nullptr},
      {"E:\\Games\\Do\nta", HostPathError::kControlByte, nullptr},
      {"E:\\Games\\\tDota", HostPathError::kControlByte, nullptr},
      {"E:\\Games\\Dota\x7f", HostPathError::kControlByte, nullptr},
      {"E:\\Games\\\x1f", HostPathError::kControlByte, nullptr},
      {"\\\\nas\\ga\x01mes\\x", HostPathError::kControlByte, nullptr},
      // Bytes of UTF-8 names are all 0x80 or above and stay accepted.
      {"E:\\Игры\\Dota 2", HostPathError::kNone, "games/Игры/Dota 2"},
      {"E:\\ゲーム\\é~!", HostPathError::kNone, "games/ゲーム/é~!"},
      {"\\\\nas\\games\\Ünïcødé", HostPathError::kNone, "nas/Ünïcødé"},
  };
  for (const Case& c : cases) {
    // Building a std::string from the view keeps the embedded NUL bytes in the trace message.
    SCOPED_TRACE(std::string(c.logical));
    const HostPathResult r = ResolveHostPath(c.logical);
    EXPECT_EQ(r.error, c.error) << HostPathErrorText(r.error);
    if (c.expected) {
      EXPECT_EQ(r.path, (tmp_.path() / c.expected).lexically_normal());
      // For every accepted case, HostPath must return the same path as ResolveHostPath; for every
      // refused case it must return an empty optional.
      EXPECT_EQ(HostPath(c.logical), r.path);
    } else {
      EXPECT_FALSE(HostPath(c.logical));
    }
  }
}

// A download onto an unmapped drive tells the operator how to map it; mapped paths and other
// refusals add nothing.
TEST_F(HostPathTest, UnmappedDriveTextNamesTheSettingAndTheDefaultFolder) {
  // The suggested folder is prog/drives/<letter>, with the letter uppercased from the "g:" that
  // was asked for.
  EXPECT_EQ(UnmappedDriveText("g:\\Games\\Dota"),
            "Drive G: is not mapped: map it with G=<folder> under [DriveMap] in ZizaViraze.ini, "
            "or create the folder " +
                (tmp_ / "prog" / "drives" / "G").string());
  EXPECT_EQ(UnmappedDriveText("\\\\other\\share\\x"),
            "The share of \\\\other\\share\\x is not mapped: map it with "
            "\\\\<host>\\<share>=<folder> under [UncMap] in ZizaViraze.ini");
  // Only an unmapped drive or an unmapped share produces text: the ".." refusal and the path
  // without a drive both return an empty string.
  for (std::string_view mapped_or_other :
       {"E:\\Games\\Dota"sv, "F:\\x"sv, "\\\\nas\\games\\x"sv, "E:\\..\\x"sv, "Games"sv}) {
    EXPECT_EQ(UnmappedDriveText(mapped_or_other), "") << mapped_or_other;
  }
  // Creating the folder the text names maps the drive.
  fs::create_directories(tmp_ / "prog" / "drives" / "G");
  EXPECT_EQ(UnmappedDriveText("G:\\Games"), "");
  EXPECT_TRUE(HostPath("G:\\Games").has_value());
}

// Readme.txt and README.txt both exist, so the second lookup can show that an exact spelling is
// chosen over a case variant.
TEST_F(HostPathTest, LookupPrefersExactThenAnyCaseAndNewFilesReuseTheVariant) {
  WriteFile(games() / "Games" / "Dota" / "poster.png", "p");
  WriteFile(games() / "Games" / "Dota" / "Readme.txt", "a");
  WriteFile(games() / "Games" / "Dota" / "README.txt", "b");

  // Each existing component is matched whatever its case, so GAMES, dota and Poster.png resolve to
  // the spelling stored on disk.
  EXPECT_EQ(HostPath("E:\\GAMES\\dota\\Poster.png"), games() / "Games" / "Dota" / "poster.png");
  // An exact match wins over a case variant.
  EXPECT_EQ(HostPath("E:\\Games\\Dota\\README.txt"), games() / "Games" / "Dota" / "README.txt");
  // A missing file keeps its own spelling below the existing case variant of its folder.
  EXPECT_EQ(HostPath("E:\\games\\DOTA\\New\\File.txt"),
            games() / "Games" / "Dota" / "New" / "File.txt");
}

TEST_F(HostPathTest, ReverseMapUsesLongestRoot) {
  // A second mapping below the first: the longer root wins.
  WriteFile(tmp_ / "prog" / "ZizaViraze.ini",
            "[DriveMap]\r\nE=" + games().string() + "\r\nH=" + (games() / "Sub").string() +
                "\r\n[UncMap]\r\n\\\\nas\\games=" + (tmp_ / "nas").string() + "\r\n");
  EXPECT_EQ(LogicalPathOf(games() / "Games" / "Dota"), "E:\\Games\\Dota");
  // The mapped root itself comes back as "E:\", keeping its separator.
  EXPECT_EQ(LogicalPathOf(games()), "E:\\");
  // games/Sub lies below both E's root and H's root; the longer root wins, giving H:\x rather than
  // E:\Sub\x.
  EXPECT_EQ(LogicalPathOf(games() / "Sub" / "x"), "H:\\x");
  // F has no entry in the rewritten ini, but its default folder exists, so the reverse map still
  // finds it.
  EXPECT_EQ(LogicalPathOf(tmp_ / "prog" / "drives" / "F" / "a"), "F:\\a");
  EXPECT_EQ(LogicalPathOf(tmp_ / "nas" / "Dota"), "\\\\nas\\games\\Dota");
  EXPECT_FALSE(LogicalPathOf(tmp_ / "elsewhere"));
  // gamesx begins with the text of the games root but is not below it, so roots must match whole
  // path components, not string prefixes.
  EXPECT_FALSE(LogicalPathOf(tmp_ / "gamesx"));
}

// Refused names: the empty string, "." and "..", anything with a slash of either kind, a drive
// such as "C:", and any control byte. Accepted names include "...x" and non-ASCII names, so only
// the exact dot names are refused, not every name made of dots.
TEST(SingleComponentTest, AcceptsOnlyOneComponent) {
  for (const char* ok : {"Dota", "Dota 2", "a.b", "...x", "Игры"}) {
    EXPECT_TRUE(IsSingleComponent(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "a\\b", "a/b", "C:", "..\\..", "a\rb", "a\n", "\tDota",
                          "Dota\x7f", "\x1b[0m"}) {
    EXPECT_FALSE(IsSingleComponent(bad)) << bad;
  }
  // Given an explicit length of 3 so the NUL stays inside the view instead of ending a C string.
  EXPECT_FALSE(IsSingleComponent(std::string_view("a\0b", 3)));
}

TEST_F(HostPathTest, DeleteTreeRemovesFolderWithoutFollowingLinks) {
  WriteFile(games() / "Games" / "Dota" / "bin" / "game.exe", "x");
  WriteFile(tmp_ / "outside" / "keep.txt", "keep");
  // A folder link inside the tree points outside it; the delete must remove the link without
  // touching what it points to.
  fs::create_directory_symlink(tmp_ / "outside", games() / "Games" / "Dota" / "link");

  // The path is given in a different case from the one on disk and still finds Games/Dota.
  EXPECT_EQ(DeleteHostTree("E:\\games\\dota"), DeleteResult::kDeleted);
  EXPECT_FALSE(fs::exists(games() / "Games" / "Dota"));
  // Only the named folder goes; its parent is kept.
  EXPECT_TRUE(fs::exists(games() / "Games"));
  EXPECT_EQ(ReadFile(tmp_ / "outside" / "keep.txt"), "keep");
  // A second delete of the same path reports kNotFound rather than success.
  EXPECT_EQ(DeleteHostTree("E:\\Games\\Dota"), DeleteResult::kNotFound);
}

TEST_F(HostPathTest, DeleteRefusesRootsEscapesAndProgramFolder) {
  WriteFile(games() / "Games" / "keep.txt", "k");
  WriteFile(tmp_ / "outside" / "keep.txt", "k");
  // A folder link inside the drive that leads outside it.
  fs::create_directory_symlink(tmp_ / "outside", games() / "escape");
  // A drive mapped onto the program folder's parent.
  WriteFile(tmp_ / "prog" / "ZizaViraze.ini",
            "[DriveMap]\r\nE=" + games().string() + "\r\nP=" + tmp_.path().string() + "\r\n");
  WriteFile(tmp_ / "prog" / "Data" / "x.db", "db");

  struct Case {
    const char* logical;
    DeleteResult result;
  };
  // The drive root in any spelling ("E:\", "E:", "E:\.", "E:\Games\.."), an unmapped drive, a path
  // with no drive and the program folder are all refused. Through the escaping link, a missing
  // path gives kNotFound, while an existing file outside the drive gives kRefused.
  const Case cases[] = {
      {"E:\\", DeleteResult::kRefused},
      {"E:", DeleteResult::kRefused},
      {"E:\\.", DeleteResult::kRefused},
      {"E:\\Games\\..", DeleteResult::kRefused},
      {"G:\\Games", DeleteResult::kRefused},
      {"\\Games", DeleteResult::kRefused},
      {"E:\\escape\\sub", DeleteResult::kNotFound},
      {"E:\\escape\\keep.txt", DeleteResult::kRefused},
      {"P:\\prog", DeleteResult::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logical);
    EXPECT_EQ(DeleteHostTree(c.logical), c.result);
  }
  EXPECT_TRUE(fs::exists(games() / "Games" / "keep.txt"));
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / "keep.txt"));
  EXPECT_TRUE(fs::exists(tmp_ / "prog" / "Data" / "x.db"));

  // The link itself is removed as a link; what it points at stays.
  EXPECT_EQ(DeleteHostTree("E:\\escape"), DeleteResult::kDeleted);
  // symlink_status checks the link itself, so this passes only if the link entry is gone, not just
  // its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(games() / "escape")));
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / "keep.txt"));
}

TEST_F(HostPathTest, DeleteFileRemovesOnlyFiles) {
  WriteFile(games() / "Dota" / "Play.url", "u");
  // The name is matched in any case on disk, as in the lookup test.
  EXPECT_EQ(DeleteHostFile("E:\\dota\\play.URL"), DeleteResult::kDeleted);
  EXPECT_FALSE(fs::exists(games() / "Dota" / "Play.url"));
  // A folder is refused by the file delete and left in place.
  EXPECT_EQ(DeleteHostFile("E:\\Dota"), DeleteResult::kRefused);
  EXPECT_TRUE(fs::exists(games() / "Dota"));
  EXPECT_EQ(DeleteHostFile("E:\\Dota\\missing.ico"), DeleteResult::kNotFound);
}

}  // namespace
}  // namespace corvane
