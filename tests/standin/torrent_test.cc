/*
 * Tests building a torrent from a game folder with MakeTorrent, reading torrent bytes back with
 * ReadTorrent, and making the built-in sample catalogue. The first test finds the expected piece
 * hashes on its own: it joins the files' bytes in path order and hashes each 16384-byte slice. It
 * then finds that run inside the bencoded output and checks that the info hash ReadTorrent reports
 * equals the hex SHA-1 of the info dictionary's bytes. The other tests check which inputs are
 * refused, and that the sample content is the same across data folders and is rewritten when
 * damaged.
 */
#include "standin/torrent.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "standin/catalogue.h"
#include "support/temp_dir.h"

namespace corvane::standin {
namespace {

using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

// Returns the raw 20-byte SHA-1 digest as a string, so that digests can be joined into a pieces
// run.
std::string Sha1(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// Lowercase hex, high nibble first, two characters per byte: a byte 0xAB gives "ab".
std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Pieces run across file ends: every piece hash must cover the files' bytes in path order.
TEST(Torrent, PiecesSpanFilesInPathOrder) {
  TempDir game;
  const std::string a = DeterministicBytes(1, 20000);
  const std::string b = DeterministicBytes(2, 5);
  const std::string c = DeterministicBytes(3, 30000);
  // Written out of path order, so the test shows that MakeTorrent sorts by path rather than
  // following the order in which files were created.
  WriteFile(game / "z.exe", c);
  WriteFile(game / "data/a.bin", a);
  WriteFile(game / "data/b.bin", b);
  // What the café keeps beside a game is never part of it.
  WriteFile(game / "QxPkg.torrent", "old torrent");
  WriteFile(game / "Game.Qxresume", "resume");
  WriteFile(game / "__QX_TORRENT__/steamapps/x.acf", "parked");
  std::string error;
  auto torrent = MakeTorrent(game.path(), "Game", 16384, &error);
  ASSERT_TRUE(torrent) << error;

  // 20000 + 5 + 30000 = 50005 bytes span four pieces: three full ones and a last one of 853 bytes,
  // because 16384 * 3 = 49152.
  std::string all = a + b + c;  // "data/a.bin" < "data/b.bin" < "z.exe"
  std::string pieces;
  for (size_t at = 0; at < all.size(); at += 16384) pieces += Sha1(all.substr(at, 16384));
  // Four 20-byte hashes give the marker "6:pieces80:".
  std::string marker = "6:pieces" + std::to_string(pieces.size()) + ":";
  size_t found = torrent->find(marker);
  ASSERT_NE(found, std::string::npos);
  EXPECT_EQ(torrent->substr(found + marker.size(), pieces.size()), pieces);
  // A file's path is stored as a list of its components, here "data" then "a.bin".
  EXPECT_NE(torrent->find("4:pathl4:data5:a.binee"), std::string::npos);

  auto info = ReadTorrent(*torrent, &error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->name, "Game");
  // 50005 bytes over three files shows that the torrent, resume and parked files written beside
  // the game were left out.
  EXPECT_EQ(info->total_size, 50005);
  EXPECT_EQ(info->file_count, 3);
  // The info dictionary runs from just after the "4:info" key up to the outer dictionary's closing
  // 'e', which holds only while info is the last key in the output.
  size_t info_start = torrent->find("4:info") + 6;
  std::string info_dict = torrent->substr(info_start, torrent->size() - 1 - info_start);
  EXPECT_EQ(info->info_hash, Hex(Sha1(info_dict)));
}

TEST(Torrent, EmptyOrMissingFolderIsAnError) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(MakeTorrent(dir.path(), "x", 16384, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(MakeTorrent(dir / "missing", "x", 16384, &error));
}

TEST(Torrent, MalformedTorrentsAreRefusedWithAPlace) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error_part;
  } cases[] = {
      {"empty", "", "dictionary expected"},
      {"not a dictionary", "i1e", "dictionary expected"},
      {"unterminated", "d4:info", "offset"},
      {"no info", "d3:abci1ee", "without an info"},
      {"info not a dictionary", "d4:infoi1ee", "without an info"},
      {"string past the end", "d4:info9999:xe", "runs past the end at offset 12"},
      {"bytes after", "d4:infodee!", "bytes after the torrent at offset 10"},
      {"integer too long", "d1:ai12345678901234567890ee", "integer too long"},
      {"bad integer", "d1:aixe", "bad integer"},
      {"nested too deeply", "d1:a" + std::string(40, 'l') + std::string(40, 'e') + "e",
       "nested too deeply"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ReadTorrent(c.bytes, &error)) << c.what;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
  }
  std::string error;
  // Padding files (alignment filler) are neither counted nor sized.
  auto padded = ReadTorrent(
      "d4:infod5:filesld6:lengthi3e4:pathl1:aeed4:attr1:p6:lengthi9e4:pathl4:.pad1:9eee4:name1:xee",
      &error);
  ASSERT_TRUE(padded) << error;
  EXPECT_EQ(padded->total_size, 3);
  EXPECT_EQ(padded->file_count, 1);
  // An info dictionary that has a length and no files list is read as a single file of that
  // length.
  auto single = ReadTorrent("d4:infod6:lengthi5e4:name1:xee", &error);
  ASSERT_TRUE(single) << error;
  EXPECT_EQ(single->total_size, 5);
  EXPECT_EQ(single->file_count, 1);
}

// The sample's bytes are what downloads are compared with: the same in every data folder, and a
// damaged file is made again at the next start.
TEST(SampleCatalogue, ContentIsDeterministicAndRepaired) {
  // Two separate data folders must end up with byte-identical sample content.
  TempDir one, two;
  std::string error;
  auto first = BuiltInSample(one.path(), &error);
  ASSERT_TRUE(first) << error;
  auto second = BuiltInSample(two.path(), &error);
  ASSERT_TRUE(second) << error;
  ASSERT_EQ(first->games.size(), second->games.size());
  EXPECT_EQ(first->classes.size(), 2u);
  EXPECT_EQ(first->games.front().name, "Lumora");
  EXPECT_TRUE(std::filesystem::exists(first->games.front().content / "html/js/ovela.js"));
  const std::filesystem::path file = "data/tracks/track1.pak";
  const GameRecord& racer = first->games[1];
  std::string original = ReadFile(racer.content / file);
  EXPECT_EQ(original.size(), 1024u * 1024u);
  EXPECT_EQ(ReadFile(second->games[1].content / file), original);

  // Running BuiltInSample again on the same folder must write the damaged file back to its
  // original megabyte.
  WriteFile(racer.content / file, "damaged");
  ASSERT_TRUE(BuiltInSample(one.path(), &error)) << error;
  EXPECT_EQ(ReadFile(racer.content / file), original);
}

}  // namespace
}  // namespace corvane::standin
