/*
 * Tests the reading of torrent file lists: ReadTorrentFileList parses bencoded torrent text into
 * paths relative to the game folder, or returns no value and sets an error naming the byte where
 * reading stopped. ReadTorrentFileListFrom does the same for a file on disk, and TorrentListsPath
 * looks a path up in such a list. Each test walks a table of cases and names the failing case in
 * its message.
 */
#include "distribution/torrent_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane {
namespace {

using Paths = std::vector<std::string>;

struct GoodCase {
  const char* name;
  std::string torrent;
  Paths paths;
};

// The cases cover the layouts the reader accepts: a multi-file torrent loses its root name,
// entries with a pad attribute are skipped, path.utf-8 wins over path, and a single-file torrent
// yields just its name.
TEST(TorrentFilesTest, ListsFilesRelativeToTheGameFolder) {
  const GoodCase cases[] = {
      {"multi-file, root name dropped",
       "d8:announce3:abc4:infod5:filesld6:lengthi5e4:pathl3:bin5:a.exeeed6:lengthi1e4:pathl"
       "10:readme.txteee4:name4:Game12:piece lengthi16384eee",
       {"bin/a.exe", "readme.txt"}},
      {"pad files left out",
       "d4:infod5:filesld6:lengthi5e4:pathl1:aeed4:attr1:p6:lengthi3e4:pathl4:.pad1:3eed6:lengthi"
       "1e4:pathl1:beee4:name1:Gee",
       {"a", "b"}},
      {"path.utf-8 over path",
       "d4:infod5:filesld6:lengthi1e4:pathl3:olde10:path.utf-8l3:neweee4:name1:Gee",
       {"new"}},
      {"single file: its name", "d4:infod6:lengthi9e4:name8:game.isoee", {"game.iso"}},
      {"unknown keys skipped",
       "d1:xli1ed1:yi2eee4:infod1:zd1:ql1:ree5:filesld6:lengthi1e4:pathl1:aeee4:name1:Gee",
       {"a"}},
      {"empty file list", "d4:infod5:filesle4:name1:Gee", {}},
  };
  for (const GoodCase& c : cases) {
    std::string error;
    const auto paths = ReadTorrentFileList(c.torrent, &error);
    // ASSERT stops at the first case that fails to parse and prints the reader's own error text.
    ASSERT_TRUE(paths.has_value()) << c.name << ": " << error;
    EXPECT_EQ(*paths, c.paths) << c.name;
  }
}

struct BadCase {
  std::string torrent;
  const char* error;
};

// Every error ends with "at byte N". For example, input "d" is one byte long, so its unclosed
// dictionary is reported at byte 1, the end of the input.
TEST(TorrentFilesTest, MalformedTorrentsAreRefusedWithTheirPosition) {
  const BadCase cases[] = {
      {"", "unexpected byte at byte 0"},
      {"le", "unexpected byte at byte 0"},
      {"d", "torrent not closed at byte 1"},
      {"de", "no info dictionary at byte 2"},
      {"d4:infoi1ee", "unexpected byte at byte 7"},
      {"d4:infod4:name1:Gee", "info without a v1 file list at byte 18"},
      {"d4:infod5:filesld6:lengthi1eeee", "file entry without a path at byte 29"},
      {"d4:infod5:filesld4:pathl1:a", "path not closed at byte 27"},
      {"d4:infod5:filesl", "file list not closed at byte 16"},
      {"d99:info", "string runs past the end at byte 4"},
      {"d4:info", "unexpected byte at byte 7"},
      {"d1:xi12", "unexpected byte at byte 7"},
      {"d1:xie", "integer without digits at byte 5"},
      {"d1:xi1234567890123456789e", "integer too long at byte 23"},
      {"d12345678901:x", "string length too long at byte 11"},
      {"d1:x" + std::string(40, 'l'), "nested too deeply at byte 37"},
      {"d4:infod6:lengthi1e4:name1:G", "info not closed at byte 28"},
  };
  for (const BadCase& c : cases) {
    std::string error;
    EXPECT_FALSE(ReadTorrentFileList(c.torrent, &error).has_value()) << c.torrent;
    EXPECT_EQ(error, c.error) << c.torrent;
  }
}

TEST(TorrentFilesTest, ReadsAFileAndRefusesMissingOnes) {
  testing::TempDir dir;
  testing::WriteFile(dir / "x.torrent", "d4:infod6:lengthi1e4:name1:aee");
  std::string error;
  // Comparing the optional with Paths compares the held list, and the comparison fails if no value
  // is present.
  EXPECT_EQ(ReadTorrentFileListFrom(dir / "x.torrent", &error), Paths{"a"});
  EXPECT_FALSE(ReadTorrentFileListFrom(dir / "missing.torrent", &error).has_value());
  // Only the presence of an error is checked here, not its wording.
  EXPECT_FALSE(error.empty());
}

// A match ignores letter case and treats backslash like slash, but the whole relative path must
// match: "Game.exe" does not match "bin/Game.exe". An empty list matches nothing.
TEST(TorrentFilesTest, PathsCompareWithoutRegardToCaseOrSeparator) {
  const Paths paths = {"PreDownload.sh", "bin/Game.exe"};
  EXPECT_TRUE(TorrentListsPath(paths, "predownload.SH"));
  EXPECT_TRUE(TorrentListsPath(paths, "BIN\\game.exe"));
  EXPECT_FALSE(TorrentListsPath(paths, "PostUpdate.sh"));
  EXPECT_FALSE(TorrentListsPath(paths, "Game.exe"));
  EXPECT_FALSE(TorrentListsPath({}, "PreDownload.sh"));
}

}  // namespace
}  // namespace corvane
