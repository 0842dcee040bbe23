#include "distribution/service_tracker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "distribution/loopback_socket.h"
#include "platform/program_folder.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::LoopbackSocket;
using testing::TempDir;

const std::string kAnnounce =
    "GET /announce?info_hash=%12%34&peer_id=ABCDEFGHIJKLMNOPQRST&port=6881 HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n\r\n";
const std::string kAnnounceReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 83\r\n\r\n"
    "d8:intervali1800e5:peersld2:id20:ABCDEFGHIJKLMNOPQRST2:ip9:127.0.0.14:porti6881eeee";

// The tracker with its accept-thread step callable from the test, on a connection the test
// accepted itself: what has arrived when it runs is then the test's choice.
class ExposedTracker : public CServiceTracker {
 public:
  using CServiceTracker::CServiceTracker;
  using CServiceTracker::ServeOnAcceptThread;
  // The accept thread calls the tracker's virtual steps: it must end before the base class's
  // destructor replaces this class's table of them.
  ~ExposedTracker() override { Stop(); }
};

class ServiceTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(dir_.path());
    pool_.StartPool();
    tracker_ = std::make_unique<ExposedTracker>(pool_);
    ASSERT_EQ(tracker_->Start(0, "127.0.0.1", true), 1);
  }
  void TearDown() override {
    tracker_.reset();
    pool_.StopPool();
  }

  // One request on a fresh connection; everything the tracker sends until it ends the stream.
  std::string Exchange(const std::string& request) {
    LoopbackSocket s(tracker_->Port());
    EXPECT_TRUE(s.ok());
    s.Send(request);
    bool ended = false;
    std::string answer = s.Read(std::chrono::seconds(10), std::string::npos, &ended);
    EXPECT_TRUE(ended) << "the tracker must end its side after the answer";
    return answer;
  }

  TempDir dir_;
  CWorkerPool pool_;
  std::unique_ptr<ExposedTracker> tracker_;
};

TEST_F(ServiceTrackerTest, AnswersOneRequestAndEndsTheStream) {
  EXPECT_EQ(Exchange(kAnnounce), kAnnounceReply);
  EXPECT_EQ(
      Exchange("GET /test HTTP/1.0\n\n"),
      "HTTP/1.1 200 Connected\r\nContent-Length: 33\r\n\r\n<h1>Connected from 127.0.0.1</h1>");
  // A body the tracker never reads does not cost the client its answer.
  EXPECT_EQ(
      Exchange("POST /announce HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x')),
      "HTTP/1.1 100 Invalid request type\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Exchange("GET /announce\r\n\r\n"), "HTTP/1.1 400 Bad Request\r\n\r\n");
}

// However the header arrives (one piece, split inside a line or its ending, lines ended by LF
// or CR alone, a line longer than the reader's room, bytes after the empty line), it is read up
// to its empty line and answered once.
TEST_F(ServiceTrackerTest, HeaderIsReadWhateverPiecesItArrivesIn) {
  const std::string connected =
      "HTTP/1.1 200 Connected\r\nContent-Length: 33\r\n\r\n<h1>Connected from 127.0.0.1</h1>";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string answer;
  };
  std::vector<std::string> bytewise;
  for (char c : std::string("GET /test HTTP/1.1\r\nHost: x\r\n\r\n")) bytewise.emplace_back(1, c);
  const std::vector<Case> cases = {
      {"one piece", {kAnnounce}, kAnnounceReply},
      {"split in a line and between CR and LF",
       {kAnnounce.substr(0, 10), kAnnounce.substr(10, 69), kAnnounce.substr(79)},
       kAnnounceReply},
      {"byte by byte", bytewise, connected},
      {"lines ended by CR alone", {"GET /test HTTP/1.0\rHost: x\r\r"}, connected},
      {"lines ended by LF alone", {"GET /test HTTP/1.0\nHost: x\n\n"}, connected},
      {"a line longer than the line room",
       {"GET /test HTTP/1.1\r\nX-Long: " + std::string(3 * CServiceTracker::kLineBufferSize, 'a'),
        "\r\n\r\n"},
       connected},
      {"bytes after the empty line",
       {"GET /test HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
       connected},
  };
  ASSERT_EQ(kAnnounce.substr(78, 2), "\r\n");
  for (const Case& c : cases) {
    LoopbackSocket s(tracker_->Port());
    ASSERT_TRUE(s.ok()) << c.name;
    for (const std::string& piece : c.pieces) ASSERT_TRUE(s.Send(piece)) << c.name;
    bool ended = false;
    EXPECT_EQ(s.Read(std::chrono::seconds(10), std::string::npos, &ended), c.answer) << c.name;
    EXPECT_TRUE(ended) << c.name;
  }
}

// The accept thread answers a request that is complete when the connection is accepted before
// it returns; any other goes on with a pool thread from what the accept thread read. Both give
// the same answers as ever.
TEST_F(ServiceTrackerTest, RequestCompleteAtAcceptOrArrivingLaterGetsTheSameAnswer) {
  const std::string connected =
      "HTTP/1.1 200 Connected\r\nContent-Length: 33\r\n\r\n<h1>Connected from 127.0.0.1</h1>";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // the first is there when the accept thread looks
    std::string answer;
    bool at_once;  // answered before the accept thread's step returns
  };
  const std::vector<Case> cases = {
      {"complete at accept", {kAnnounce}, kAnnounceReply, true},
      {"a body after the header",
       {"POST /announce HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x')},
       "HTTP/1.1 100 Invalid request type\r\nContent-Length: 0\r\n\r\n",
       true},
      {"nothing yet at accept", {"", kAnnounce}, kAnnounceReply, false},
      {"part of the request line",
       {kAnnounce.substr(0, 10), kAnnounce.substr(10)},
       kAnnounceReply,
       false},
      {"all but the empty line",
       {kAnnounce.substr(0, kAnnounce.size() - 2), "\r\n"},
       kAnnounceReply,
       false},
      {"more than one receive holds",
       {"GET /test HTTP/1.1\r\nX-Long: " + std::string(2 * CServiceTracker::kLineBufferSize, 'a') +
        "\r\n\r\n"},
       connected,
       false},
  };
  const testing::LoopbackListener listener = testing::ListenOnLoopback(4);
  ASSERT_GE(listener.fd, 0);
  for (const Case& c : cases) {
    LoopbackSocket client(listener.port);
    ASSERT_TRUE(client.ok()) << c.name;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int sock = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    ASSERT_GE(sock, 0) << c.name;
    if (!c.pieces[0].empty()) {
      ASSERT_TRUE(client.Send(c.pieces[0])) << c.name;
      pollfd p{sock, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1) << c.name;
    }
    ASSERT_TRUE(tracker_->ServeOnAcceptThread(sock, peer)) << c.name;
    // Before the step returns, the answer is all there, or (a piece still to come) none of it.
    pollfd answered{client.fd(), POLLIN, 0};
    if (c.at_once || c.pieces.size() > 1) {
      EXPECT_EQ(poll(&answered, 1, 0), c.at_once ? 1 : 0) << c.name;
    }
    if (c.pieces.size() > 1) {
      // The rest is sent only once a pool thread holds the connection: a slow client.
      ASSERT_TRUE(testing::WaitFor([&] { return pool_.CountJobs(tracker_.get(), 0, false) == 1; }))
          << c.name;
      for (size_t i = 1; i < c.pieces.size(); ++i) ASSERT_TRUE(client.Send(c.pieces[i])) << c.name;
    }
    bool ended = false;
    EXPECT_EQ(client.Read(std::chrono::seconds(10), std::string::npos, &ended), c.answer) << c.name;
    EXPECT_TRUE(ended) << c.name;
    ASSERT_TRUE(testing::WaitFor([&] { return pool_.CountJobs(tracker_.get(), 0, false) == 0; }));
  }
  close(listener.fd);
}

// A client that leaves its request unfinished and one that does not read a long answer are
// each left to a pool thread; the announces after them are answered meanwhile, and both get
// their whole answer once they go on.
TEST_F(ServiceTrackerTest, StalledClientsHoldNoAnnounceBack) {
  const std::string big = "%99%99";
  for (int i = 0; i < 2000; ++i) {
    tracker_->table().AddLocalSeeder(
        TorrentKey(big), {"10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                          std::string(2500, 'S'), 6881});
  }
  // A small receive window, and nothing read: the answer (about 5 MB, more than a socket's send
  // buffer can grow to) cannot all be sent at once.
  const int reader = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(reader, 0);
  const int small = 4096;
  setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(tracker_->Port()));
  ASSERT_EQ(connect(reader, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string big_announce =
      "GET /announce?info_hash=" + big + "&peer_id=SLOWREADER&port=7000 HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(reader, big_announce.data(), big_announce.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(big_announce.size()));
  LoopbackSocket writer(tracker_->Port());
  ASSERT_TRUE(writer.Send(kAnnounce.substr(0, 30)));
  ASSERT_TRUE(testing::WaitFor([&] { return pool_.CountJobs(tracker_.get(), 0, false) == 2; }));

  for (int i = 0; i < 20; ++i) ASSERT_EQ(Exchange(kAnnounce), kAnnounceReply) << i;

  ASSERT_TRUE(writer.Send(kAnnounce.substr(30)));
  bool ended = false;
  EXPECT_EQ(writer.Read(std::chrono::seconds(10), std::string::npos, &ended), kAnnounceReply);
  EXPECT_TRUE(ended);

  std::string answer;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(reader, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  close(reader);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  ASSERT_TRUE(answer.starts_with(head)) << answer.substr(0, 80);
  const size_t body_at = answer.find("\r\n\r\n") + 4;
  EXPECT_EQ(std::to_string(answer.size() - body_at),
            answer.substr(head.size(), body_at - 4 - head.size()));
  EXPECT_GT(answer.size(), 5000000u);
  size_t peers = 0;
  for (size_t at = answer.find("2:ip"); at != std::string::npos; at = answer.find("2:ip", at + 1)) {
    ++peers;
  }
  EXPECT_EQ(peers, 2001u);
  EXPECT_TRUE(answer.ends_with("ee"));
}

TEST_F(ServiceTrackerTest, TableSurvivesStopAndStart) {
  Exchange(kAnnounce);
  tracker_->Stop();
  ASSERT_EQ(tracker_->Start(0, "127.0.0.1", true), 1);
  EXPECT_EQ(tracker_->table().Peers("%12%34").size(), 1u);
  EXPECT_EQ(Exchange(kAnnounce), kAnnounceReply);
}

// The game server lists its own games in the table in-process; announcing PCs find it there.
TEST_F(ServiceTrackerTest, LocalSeederIsAnsweredLikeAnAnnouncedPeerUntilRemoved) {
  const std::string key = TorrentKey("%12%34");
  tracker_->table().AddLocalSeeder(key, {"10.1.2.3", "SERVER", 6881});
  const std::string body =
      "d8:intervali1800e5:peersl"
      "d2:id6:SERVER2:ip8:10.1.2.34:porti6881ee"
      "d2:id20:ABCDEFGHIJKLMNOPQRST2:ip9:127.0.0.14:porti6881ee"
      "ee";
  EXPECT_EQ(Exchange(kAnnounce), "HTTP/1.1 200 OK\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
  tracker_->table().RemoveLocalSeeder(key, "10.1.2.3:6881");
  EXPECT_EQ(Exchange(kAnnounce), kAnnounceReply);
}

// Many PCs announce at once, each from an address of its own: every record carries the address
// of the connection its announce came on, never another's.
TEST_F(ServiceTrackerTest, ConcurrentAnnouncersEachKeepTheirOwnAddress) {
  constexpr int kClients = 40;
  constexpr int kRounds = 5;
  constexpr int kTorrents = 3;
  auto announce = [&](int client, int torrent) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(client + 2));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(tracker_->Port()));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    char peer_id[21];
    std::snprintf(peer_id, sizeof peer_id, "PC%018d", client);
    const std::string request = "GET /announce?info_hash=%77%0" + std::to_string(torrent) +
                                "&peer_id=" + peer_id + "&port=" + std::to_string(7000 + client) +
                                " HTTP/1.1\r\nHost: x\r\n\r\n";
    ok = ok && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(request.size());
    char buffer[4096];
    std::string answer;
    ssize_t n = 0;
    while (ok && (n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
    close(fd);
    return ok && answer.starts_with("HTTP/1.1 200 OK");
  };
  std::atomic<int> ready{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        for (int t = 0; t < kTorrents; ++t) {
          if (!announce(c, t)) ++failed;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  for (int t = 0; t < kTorrents; ++t) {
    const std::vector<TrackerPeer> peers =
        tracker_->table().Peers(TorrentKey("%77%0" + std::to_string(t)));
    EXPECT_EQ(peers.size(), static_cast<size_t>(kClients));
    for (const TrackerPeer& p : peers) {
      const int client = p.port - 7000;
      EXPECT_EQ(p.ip, "127.0.0." + std::to_string(client + 2)) << p.peer_id;
      EXPECT_EQ(p.peer_id, std::string("PC") +
                               std::string(18 - std::to_string(client).size(), '0') +
                               std::to_string(client));
    }
  }
}

TEST_F(ServiceTrackerTest, SilentClientsHoldNobodyBackAndEndWithTheService) {
  std::vector<std::unique_ptr<LoopbackSocket>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<LoopbackSocket>(tracker_->Port()));
    ASSERT_TRUE(idle.back()->ok()) << i;
  }
  idle[0]->Send("GET /test HTTP/1.1\r\nHost: x\r\n");  // never finishes its header
  EXPECT_EQ(Exchange(kAnnounce), kAnnounceReply);
  ASSERT_TRUE(testing::WaitFor([&] { return pool_.CountJobs(tracker_.get(), 0, false) >= 2000; }));

  tracker_->Stop();
  EXPECT_EQ(pool_.CountJobs(tracker_.get(), 0, false), 0);
  for (int i : {0, 1, 1999}) {
    bool ended = false;
    EXPECT_EQ(idle[i]->Read(std::chrono::seconds(5), std::string::npos, &ended), "") << i;
    EXPECT_TRUE(ended) << i;
  }
}

TEST_F(ServiceTrackerTest, IdleConnectionsAreDroppedWithoutAnswer) {
  tracker_->SetIdleTimeout(1);
  LoopbackSocket silent(tracker_->Port());
  LoopbackSocket partial(tracker_->Port());
  partial.Send("GET /test HTTP/1.1\r\n");
  for (LoopbackSocket* s : {&silent, &partial}) {
    bool ended = false;
    EXPECT_EQ(s->Read(std::chrono::seconds(10), std::string::npos, &ended), "");
    EXPECT_TRUE(ended);
  }
  EXPECT_EQ(Exchange(kAnnounce), kAnnounceReply);
}

TEST_F(ServiceTrackerTest, OversizedRequestIsDroppedWithoutAnswer) {
  LoopbackSocket s(tracker_->Port());
  s.Send("GET /test HTTP/1.1\r\n");
  const std::string header = "X-Fill: " + std::string(1000, 'f') + "\r\n";
  for (int i = 0; i < 70 && s.Send(header); ++i) {
  }
  bool ended = false;
  EXPECT_EQ(s.Read(std::chrono::seconds(10), std::string::npos, &ended), "");
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace corvane
