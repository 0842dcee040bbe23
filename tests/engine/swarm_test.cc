// Real engine instances on loopback: one seeds a small game, another downloads it.
#include <atomic>
#include <filesystem>
#include <string>

#include "engine_fixture.h"
#include "mini_tracker.h"
#include "platform/ascii.h"

namespace corvane::engine_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

// Reads each listed relative path under both roots and compares the whole contents, naming the
// path on a mismatch.
void ExpectSameFiles(const fs::path& a, const fs::path& b,
                     const std::vector<std::string>& files = {"bin/game.exe", "data/pak0.dat",
                                                              "data/readme.txt"}) {
  for (const std::string& f : files) {
    EXPECT_TRUE(ReadFile(a / f) == ReadFile(b / f)) << f;
  }
}

// Seeds `game` (made into a torrent first) in `seeder` and waits until it is complete.
int SeedGame(Instance& seeder, const fs::path& game, int package_id) {
  EXPECT_TRUE(MakeTorrent(game));
  // Waiting up to 20 s for finished means the seeder has checked its files before any client is
  // started against it.
  const int handle = seeder.Add(game / "QxPkg.torrent", game, package_id, /*seed_only=*/true);
  EXPECT_GE(handle, 0);
  EXPECT_TRUE(WaitFor([&] { return seeder.Status(handle).finished != 0; }, seconds(20)));
  return handle;
}

// Sends bytes that are no BitTorrent handshake to the seeder's port.
void SendGarbage(int port) {
  // Connects to the seeder's listen port on loopback, from a plain blocking socket.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string junk = RandomBytes(8192, 99);
    // 8192 random bytes from seed 99. MSG_NOSIGNAL keeps the test alive if the seeder resets the
    // connection while these bytes are still being sent.
    send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
  }
  close(fd);
}

// Waits until `package_id` has received `more` further periodic reports.
void WaitForMoreReports(int package_id, int more) {
  // The target is fixed from the count at the time of the call: with 4 events so far and more = 2,
  // it waits for 6. A failed ASSERT here only leaves this helper, not the calling test.
  const std::size_t target = Recorder::Get().Events(package_id).size() + static_cast<size_t>(more);
  ASSERT_TRUE(
      WaitFor([&] { return Recorder::Get().Events(package_id).size() >= target; }, seconds(10)));
}

TEST(SwarmTest, DownloadsFromADirectPeerWithReportsStatusAndResumeFile) {
  TempDir dir;
  Instance seeder;
  const fs::path source = dir / "seed" / "Dota";
  WriteGame(source);
  const int seeding = SeedGame(seeder, source, 101);
  // The garbage comes before the client exists, so the download that follows also shows the seeder
  // still serves after a malformed connection.
  SendGarbage(seeder.block()->listen_port);  // a broken peer must not disturb the seeder

  // No trackers; the seeder's address is the only way this client learns of a peer.
  Instance client({}, seeder.address());
  // The expected hash is passed upper-cased, so the add must accept it regardless of letter case.
  const std::string upper = ToUpperAscii(HashOf(source / "QxPkg.torrent"));
  // The cafe PC's folder is named differently from the seeder's: files land in it directly.
  const fs::path target = dir / "pc" / "Games" / "Dota 2";
  const int handle = client.Add(source / "QxPkg.torrent", target, 102, false, {}, upper.c_str());
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(WaitFor([] { return Recorder::Get().Finished(102); }, seconds(30)));
  ExpectSameFiles(source, target);
  // No subfolder named after the seeder's folder may appear inside the target.
  EXPECT_FALSE(fs::exists(target / "Dota"));

  const BtTorrentStatus status = client.Status(handle);
  EXPECT_EQ(kGameBytes, status.total);
  EXPECT_EQ(kGameBytes, status.done);
  EXPECT_EQ(1, status.finished);
  EXPECT_EQ(0, status.hash_error);
  // The seeder must appear among the known peers.
  EXPECT_GE(status.peers_known, 1);
  EXPECT_EQ(1, seeder.Status(seeding).finished);

  // Finished is reported once as a change; the periodic reports go on carrying the flag.
  WaitForMoreReports(102, 2);
  // The flag's change from 0 to 1 is counted once, even after two more reports.
  EXPECT_EQ(1, Recorder::Get().FinishedChanges(102));
  const std::vector<Event> events = Recorder::Get().Events(102);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const Event& e) { return e.event == LUMORA_BT_EVENT_STATUS; }));
  // Periodic reports keep arriving after finishing, so the last event is a status report that
  // still carries finished = 1.
  EXPECT_EQ(LUMORA_BT_EVENT_STATUS, events.back().event);
  EXPECT_EQ(1, events.back().status.finished);
  // A finished download leaves its resume data in the game folder.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(target / "Dota 2.Qxresume"); }));
}

TEST(SwarmTest, DownloadsThroughATracker) {
  TempDir dir;
  MiniTracker tracker;
  // The engines share no direct address; each finds the other only through the tracker's compact
  // peer list.
  Instance seeder({tracker.url()});
  const fs::path source = dir / "seed" / "Game";
  WriteGame(source);
  SeedGame(seeder, source, 111);

  Instance client({tracker.url()});
  const fs::path target = dir / "pc" / "Game";
  const int handle = client.Add(source / "QxPkg.torrent", target, 112, false);
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(WaitFor([] { return Recorder::Get().Finished(112); }, seconds(30)));
  ExpectSameFiles(source, target);
  // At least one announce from each engine.
  EXPECT_GE(tracker.announces(), 2);
  EXPECT_STREQ("OK", client.Status(handle).tracker);
  // Forcing an announce returns 1 for a known handle, and the tracker's count must then grow past
  // the value read after the call.
  EXPECT_EQ(1, Bt().AnnounceTracker(client.block(), handle));
  const int before = tracker.announces();
  EXPECT_TRUE(WaitFor([&] { return tracker.announces() > before; }));
}

TEST(SwarmTest, RateLimitSetByChangeSettingsTakesEffectOnLoopbackPeers) {
  TempDir dir;
  Instance seeder;
  const fs::path source = dir / "seed" / "Big";
  WriteFile(source / "big.bin", RandomBytes(8'000'000, 5));
  const int seeding = SeedGame(seeder, source, 121);

  Instance client({}, seeder.address());
  BtSettings limited = Instance::DefaultSettings();
  // 256 KB/s limit. snprintf keeps direct_peers NUL-terminated within the array.
  limited.max_download_speed_kb = 256;
  std::snprintf(limited.direct_peers, sizeof(limited.direct_peers), "%s", seeder.address().c_str());
  // The whole struct is passed, so the seeder's address is filled in again alongside the limit.
  ASSERT_EQ(1, Bt().ChangeSettings(client.block(), &limited));
  const int handle = client.Add(source / "QxPkg.torrent", dir / "pc" / "Big", 122, false);
  ASSERT_GE(handle, 0);
  // 1 MB done means the transfer is under way but, at the limit, far from its 8 MB.
  ASSERT_TRUE(WaitFor([&] { return client.Status(handle).done >= 1'000'000; }, seconds(20)));

  // Unlimited, loopback moves 8 MB in well under a second; at 256 KB/s it takes half a minute.
  BtTorrentStatus status = client.Status(handle);
  EXPECT_EQ(0, status.finished);
  // 256 * 1024 * 3 / 2 = 393216 bytes/s, which is 1.5 times the limit as a margin.
  EXPECT_LT(status.download_rate, 256 * 1024 * 3 / 2);

  // Peer and instance figures while the transfer runs.
  BtPeerRecord peer{};
  // Index 0 is the seeder, the only peer; index 5 below is past the end and returns 0.
  ASSERT_EQ(1, Bt().GetPeerStatus(client.block(), handle, 0, &peer));
  EXPECT_EQ(seeder.address(), std::string(peer.address));
  // The seeder holds every piece.
  EXPECT_DOUBLE_EQ(1.0, peer.progress);
  EXPECT_GT(peer.total_downloaded, 0);
  EXPECT_EQ(0, Bt().GetPeerStatus(client.block(), handle, 5, &peer));
  // From the seeder's side, the downloader has only part of the torrent and is being uploaded to.
  ASSERT_TRUE(WaitFor([&] {
    BtPeerRecord downloader{};
    return Bt().GetPeerStatus(seeder.block(), seeding, 0, &downloader) == 1 &&
           downloader.progress > 0 && downloader.progress < 1 && downloader.upload_rate > 0;
  }));
  float down = 0, up = 0;
  int32_t connected = 0, known = 0;
  ASSERT_TRUE(WaitFor([&] {
    // Instance-wide totals over all torrents; polled because rates take time to rise above zero.
    Bt().GetBtStatusValue(seeder.block(), &down, &up, &connected, &known);
    return up > 0 && connected >= 1;
  })) << "up "
      << up << " down " << down << " connected " << connected << " known " << known;
  EXPECT_GE(known, connected);
  EXPECT_EQ(1, seeder.Status(seeding).peers_connected);

  BtSettings unlimited = Instance::DefaultSettings();
  // Lifting the limit on a running transfer must let it finish within 30 s.
  ASSERT_EQ(1, Bt().ChangeSettings(client.block(), &unlimited));
  EXPECT_TRUE(WaitFor([] { return Recorder::Get().Finished(122); }, seconds(30)));
}

TEST(ResumeTest, RemoveWithFlagOneSavesResumeAndReAddSkipsTheFullCheck) {
  TempDir dir;
  Instance engine;
  const fs::path game = dir / "Game";
  WriteGame(game);
  const fs::path resume = game / "Game.Qxresume";
  int handle = SeedGame(engine, game, 131);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(resume); }));

  // The file is removed so that finding it right after Remove, without waiting, proves that Remove
  // wrote it before returning.
  fs::remove(resume);
  ASSERT_EQ(1, Bt().Remove(engine.block(), handle, LUMORA_BT_REMOVE_SAVE_RESUME));
  EXPECT_TRUE(fs::exists(resume));
  // A removed handle answers 0, whether the status pointer is null or not.
  EXPECT_EQ(0, Bt().GetTorrentStatus(engine.block(), handle, nullptr));
  BtTorrentStatus gone{};
  EXPECT_EQ(0, Bt().GetTorrentStatus(engine.block(), handle, &gone));

  // A same-size edit is invisible to resume data (no file is hashed) ...
  WriteFile(game / "data" / "readme.txt", "READ ME\r\n");
  handle = engine.Add(game / "QxPkg.torrent", game, 132, true);
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(WaitFor([&] { return Recorder::Get().Finished(132); }));
  EXPECT_EQ(0, engine.Status(handle).hash_error);
  // One add line for 132, and "(resume data)" appears only once in the whole log, because the add
  // for 131 had no resume file.
  EXPECT_EQ(1u, Recorder::Get().LogWith("[132] torrent").size());
  EXPECT_EQ(1u, Recorder::Get().LogWith("(resume data)").size());

  // ... flag 0 writes nothing, and without the resume file the full check finds the edit.
  fs::remove(resume);
  ASSERT_EQ(1, Bt().Remove(engine.block(), handle, LUMORA_BT_REMOVE_KEEP_NOTHING));
  EXPECT_FALSE(fs::exists(resume));
  handle = engine.Add(game / "QxPkg.torrent", game, 133, true);
  ASSERT_GE(handle, 0);
  // Without resume data every piece is hashed, so the edited file shows up as a hash error and the
  // torrent stays unfinished.
  ASSERT_TRUE(WaitFor([&] { return engine.Status(handle).hash_error != 0; }));
  const BtTorrentStatus status = engine.Status(handle);
  EXPECT_EQ(0, status.finished);
  EXPECT_LT(status.done, status.total);
  const std::vector<Event> events = Recorder::Get().Events(133);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const Event& e) { return e.event == LUMORA_BT_EVENT_CHECKING; }));
}

TEST(QuickUpdateTest, TransfersOnlyTheChangedFilesAndTrimsAShrunkFile) {
  TempDir dir;
  Instance seeder;
  const fs::path source = dir / "seed" / "Game";
  WriteGame(source);
  int seeding = SeedGame(seeder, source, 141);

  Instance client({}, seeder.address());
  const fs::path target = dir / "pc" / "Game";
  int handle = client.Add(source / "QxPkg.torrent", target, 142, false);
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(WaitFor([] { return Recorder::Get().Finished(142); }, seconds(30)));
  // The old torrent kept in the target is what the new add receives as its previous torrent.
  fs::copy_file(source / "QxPkg.torrent", target / "QxPkg.torrent");

  // Version 2: one file shrinks and changes, one file is new.
  ASSERT_EQ(1, Bt().Remove(seeder.block(), seeding, 0));
  WriteFile(source / "data" / "pak0.dat", RandomBytes(2'000'000, 3));
  WriteFile(source / "data" / "pak1.dat", RandomBytes(300'000, 4));
  // Bytes of the two changed files: 2,300,000.
  const std::int64_t changed = 2'000'000 + 300'000;
  seeding = SeedGame(seeder, source, 143);
  fs::copy_file(source / "QxPkg.torrent", target / "QxPkgNew.torrent");

  // The update worker's steps: drop the old torrent with its resume data, add the new one.
  ASSERT_EQ(1, Bt().Remove(client.block(), handle, LUMORA_BT_REMOVE_SAVE_RESUME));
  // The fifth argument names the previous torrent, letting the engine transfer only what differs
  // from it.
  handle = client.Add(target / "QxPkgNew.torrent", target, 144, false, target / "QxPkg.torrent");
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(WaitFor([] { return Recorder::Get().Finished(144); }, seconds(30)));
  ExpectSameFiles(source, target,
                  {"bin/game.exe", "data/pak0.dat", "data/pak1.dat", "data/readme.txt"});
  // pak0 was 2,500,000 bytes before; exactly 2,000,000 now shows it was trimmed, not just
  // overwritten.
  EXPECT_EQ(2'000'000, static_cast<std::int64_t>(fs::file_size(target / "data" / "pak0.dat")));

  EXPECT_EQ(1u, Recorder::Get().LogWith("quick update").size());
  const std::vector<std::string> finished = Recorder::Get().LogWith("[144] finished");
  ASSERT_EQ(1u, finished.size());
  // The moved byte count follows the first ", " in the finished line; atoll stops at the first
  // non-digit.
  const long long moved = std::atoll(finished[0].substr(finished[0].find(", ") + 2).c_str());
  EXPECT_GE(moved, changed);
  // Up to 10% over, here 2,530,000 bytes, is allowed beyond the changed bytes.
  EXPECT_LE(moved, changed * 11 / 10) << finished[0];
}

TEST(DownloadTest, RefusesBadTorrentsAndLeavesCompleteFilesAlone) {
  TempDir dir;
  Instance engine;
  const fs::path game = dir / "Game";
  WriteGame(game);
  ASSERT_TRUE(MakeTorrent(game));
  const std::string torrent = ReadFile(game / "QxPkg.torrent");
  WriteFile(dir / "truncated.torrent", torrent.substr(0, torrent.size() - 20));
  WriteFile(dir / "garbage.torrent", "<html>not found</html>");
  WriteFile(dir / "a-file", "x");
  // Forty characters, all 'a', which cannot equal the torrent's hash.
  const std::string wrong(40, 'a');
  const struct {
    const char* name;
    fs::path torrent;
    fs::path folder;
    const char* hash;
  } cases[] = {
      {"wrong expected hash", game / "QxPkg.torrent", game, wrong.c_str()},
      {"truncated torrent", dir / "truncated.torrent", game, nullptr},
      {"not a torrent", dir / "garbage.torrent", game, nullptr},
      {"missing torrent", dir / "missing.torrent", game, nullptr},
      {"folder below a file", game / "QxPkg.torrent", dir / "a-file" / "Game", nullptr},
  };
  for (const auto& c : cases) {
    // Every case must be refused with -1; package id 151 is shared because none of them is added.
    EXPECT_EQ(-1, engine.Add(c.torrent, c.folder, 151, false, {}, c.hash)) << c.name;
  }
  // The seed's data is untouched; seed 2 and 2,500,000 bytes are what this file holds.
  EXPECT_EQ(RandomBytes(2'500'000, 2), ReadFile(game / "data" / "pak0.dat"));
  EXPECT_FALSE(fs::exists(game / "Game.Qxresume"));
  // A refused add must not create its folder.
  EXPECT_FALSE(fs::exists(dir / "a-file" / "Game"));

  // Unknown handles are answered, not crashed on; the instance keeps working.
  BtTorrentStatus status{};
  BtPeerRecord peer{};
  // Handle 77 was never issued.
  EXPECT_EQ(0, Bt().GetTorrentStatus(engine.block(), 77, &status));
  EXPECT_EQ(0, Bt().GetPeerStatus(engine.block(), 77, 0, &peer));
  EXPECT_EQ(0, Bt().Remove(engine.block(), 77, 1));
  EXPECT_EQ(0, Bt().AnnounceTracker(engine.block(), 77));
  const int handle = engine.Add(game / "QxPkg.torrent", game, 152, true);
  ASSERT_GE(handle, 0);
  EXPECT_TRUE(WaitFor([&] { return engine.Status(handle).finished != 0; }));
  // The same torrent twice in one instance is refused.
  EXPECT_EQ(-1, engine.Add(game / "QxPkg.torrent", game, 153, true));
}

TEST(CallbackTest, ZeroAnswerStopsReportsAndRemoveFromTheCallbackCompletes) {
  TempDir dir;
  Instance engine;
  const fs::path quiet = dir / "Quiet";
  const fs::path chatty = dir / "Chatty";
  const fs::path removed = dir / "Removed";
  for (const fs::path& p : {quiet, chatty, removed}) {
    WriteFile(p / "file.bin", RandomBytes(100'000, 8));
    ASSERT_TRUE(MakeTorrent(p));
  }
  // A zero answer for 161 must stop its reports after the first, as checked below.
  Recorder::Get().AnswerZeroFor(161);
  ASSERT_GE(engine.Add(quiet / "QxPkg.torrent", quiet, 161, true), 0);
  ASSERT_GE(engine.Add(chatty / "QxPkg.torrent", chatty, 162, true), 0);

  // The server removes a torrent from inside its progress callback (seeding time over).
  std::atomic<int> handle{-1};
  std::atomic<int> removals{0};
  // The hook may run on an engine thread before Add returns; it waits for a handle, and the
  // counter limits it to one Remove however often it fires.
  Recorder::Get().SetHook(163, [&](int) {
    if (handle >= 0 && removals++ == 0) {
      Bt().Remove(engine.block(), handle, LUMORA_BT_REMOVE_SAVE_RESUME);
    }
  });
  handle = engine.Add(removed / "QxPkg.torrent", removed, 163, true);
  ASSERT_GE(handle.load(), 0);
  // The resume file is written by the Remove called from inside the callback, which shows that
  // call runs to completion.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(removed / "Removed.Qxresume"); }));
  EXPECT_EQ(0, Bt().GetTorrentStatus(engine.block(), handle, nullptr));

  // Three more reports for 162 give 161 time to have reported again, yet it must still have only
  // its one event.
  WaitForMoreReports(162, 3);
  EXPECT_EQ(1u, Recorder::Get().Events(161).size());
  EXPECT_EQ(1, removals.load());
}

}  // namespace
}  // namespace corvane::engine_test
