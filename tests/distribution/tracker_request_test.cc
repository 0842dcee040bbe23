/*
 * Tests how the tracker answers raw HTTP request text. AnswerTrackerRequest takes the text and the
 * caller's address, parses it with ParseTrackerRequest, and either rejects it with a status line
 * or records the announce in a CTrackerTable and replies with a bencoded peer list. Each test gets
 * an empty table and its own temporary program folder, so the log read back holds only that test's
 * messages. Replies are compared byte for byte, and the table is inspected directly to check what
 * an announce stored or removed. TorrentKey is tested for how the info_hash spelling becomes the
 * torrent's key.
 */
#include "distribution/tracker_request.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/program_folder.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;

// Ends with the blank line that closes the headers; without it the request counts as incomplete
// and gets no answer at all (see the "no empty line" case).
std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: tracker\r\n\r\n";
}

// `extra` is appended to the query unchanged, so it must begin with "&" to form a new parameter.
std::string Announce(const std::string& hash, const std::string& peer_id, const std::string& port,
                     const std::string& extra = "") {
  return Get("/announce?info_hash=" + hash + "&peer_id=" + peer_id + "&port=" + port + extra);
}

// Content-Length is the body's byte count, so an empty body gives "Content-Length: 0" and still
// ends with the blank line.
std::string Reply(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class TrackerRequestTest : public ::testing::Test {
 protected:
  // Points the program folder at the test's own directory so log files are written there and
  // LogText sees only this test's output.
  void SetUp() override { SetProgramFolderForTesting(dir_.path()); }

  // An empty optional, as for an incomplete request, becomes the marker "<no answer>" so it can be
  // compared like any reply.
  std::string Ask(const std::string& text, const std::string& ip = "10.0.0.2") {
    auto answer = AnswerTrackerRequest(table_, text, ip);
    return answer ? *answer : std::string("<no answer>");
  }

  std::string LogText() { return testing::ReadLogFiles(dir_.path()); }

  TempDir dir_;
  CTrackerTable table_;
};

TEST_F(TrackerRequestTest, SinglePeerReplyIsByteExact) {
  // The announcer is listed in its own reply; bencoded dictionary keys appear in sorted order: id,
  // ip, port.
  std::string answer = Ask(Announce("%12%34", "ABCDEFGHIJKLMNOPQRST", "6881"), "192.168.1.20");
  const std::string body =
      "d8:intervali1800e5:peersld2:id20:ABCDEFGHIJKLMNOPQRST2:ip12:192.168.1.204:porti6881eeee";
  // Guards the literal: its 87 bytes must match the Content-Length expected below.
  ASSERT_EQ(body.size(), 87u);
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 87\r\n\r\n" + body);
}

// Requests that are answered without touching the table, and the answers they get.
TEST_F(TrackerRequestTest, StatusLinesForBadAndOtherRequests) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no info_hash", Get("/announce?peer_id=A&port=1"), Reply(101, "Missing info_hash", "")},
      {"no peer_id", Get("/announce?info_hash=H&port=1"), Reply(102, "Missing peer_id", "")},
      {"no port", Get("/announce?info_hash=H&peer_id=A"), Reply(103, "Missing port", "")},
      {"port 0", Announce("H", "A", "0"), Reply(103, "Invalid port", "")},
      {"port 70000", Announce("H", "A", "70000"), Reply(103, "Invalid port", "")},
      {"port abc", Announce("H", "A", "abc"), Reply(103, "Invalid port", "")},
      {"port huge", Announce("H", "A", "99999999999999999999999"), Reply(103, "Invalid port", "")},
      {"port negative", Announce("H", "A", "-5"), Reply(103, "Invalid port", "")},
      {"no query", Get("/announce"), Reply(101, "Missing info_hash", "")},
      // Without "=" the key runs on to the next "=": here the key is "flag&info_hash".
      {"flag before info_hash", Get("/announce?flag&info_hash=H&peer_id=A&port=1"),
       Reply(101, "Missing info_hash", "")},
      {"POST announce", "POST /announce?info_hash=H&peer_id=A&port=1 HTTP/1.1\r\n\r\n",
       Reply(100, "Invalid request type", "")},
      {"GET scrape", Get("/scrape?info_hash=H"), Reply(100, "Invalid request type", "")},
      {"GET root", Get("/"), Reply(100, "Invalid request type", "")},
      {"no HTTP/", "GET /announce?info_hash=H\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"no method", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"HTTP/ only in a header", "GET /announce\r\nX: a HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"test page", Get("/test"), Reply(200, "Connected", "<h1>Connected from 10.0.0.5</h1>")},
      {"test page any case", Get("/TEST/x"),
       Reply(200, "Connected", "<h1>Connected from 10.0.0.5</h1>")},
      {"no empty line", "GET /test HTTP/1.1\r\nHost: x\r\n", "<no answer>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.request, "10.0.0.5"), c.answer) << c.name;
  }
  // None of these requests, rejected or not, creates a torrent.
  EXPECT_EQ(table_.TorrentCount(), 0u);
}

// Log text accumulates over the cases of this test, so each check only shows that its message
// appeared by then; the messages differ, so one case cannot satisfy another's check.
TEST_F(TrackerRequestTest, MalformedPartsAreLogged) {
  struct Case {
    std::string request;
    const char* log;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET\r\n\r\n", kLogNoMethod, "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"GET /x\r\n\r\n", kLogNoPath, "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"GET /x HTTP/1.1\r\n", kLogIncompleteRequest, "<no answer>"},
      // The two warnings do not stop the request from being served.
      {Get("/announce?info_hash=H&peer_id=A&port=7&flag"), kLogParamWithoutValue,
       Reply(200, "OK", "d8:intervali1800e5:peersld2:id1:A2:ip8:10.0.0.24:porti7eeee")},
      {"GET /test HTTP/1.1\r\nBroken header\r\n\r\n", kLogBadHeader,
       Reply(200, "Connected", "<h1>Connected from 10.0.0.2</h1>")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.request), c.answer) << c.request;
    EXPECT_NE(LogText().find(c.log), std::string::npos) << c.log;
  }
}

// The method keeps its lower case, escapes are kept undecoded, a repeated key keeps its last value
// (port=2), an empty value is stored as "", and a header value is split only at its first ": ".
TEST_F(TrackerRequestTest, ParsesParametersAndHeadersVerbatim) {
  TrackerRequest r;
  ASSERT_EQ(ParseTrackerRequest("get /announce?info_hash=%AB%cd&port=1&port=2&empty= HTTP/1.0\r\n"
                                "Host: a:1\r\nUser-Agent: x: y\r\n\r\n",
                                r),
            kTrackerParsed);
  EXPECT_EQ(r.method, "get");
  EXPECT_EQ(r.target, "/announce?info_hash=%AB%cd&port=1&port=2&empty=");
  EXPECT_EQ(r.parameters, (std::map<std::string, std::string>{
                              {"info_hash", "%AB%cd"}, {"port", "2"}, {"empty", ""}}));
  EXPECT_EQ(r.headers,
            (std::map<std::string, std::string>{{"Host", "a:1"}, {"User-Agent", "x: y"}}));
}

// Each key runs up to the next "=" of the rest of the query, each value up to the next "&"
// after that "="; the query ends at the first piece without any "=" after it.
TEST_F(TrackerRequestTest, QueryIsSplitAtEqualsThenAmpersand) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    const char* query;
    Params parameters;
  };
  const std::vector<Case> cases = {
      {"flag&x=1&info_hash=H", {{"flag&x", "1"}, {"info_hash", "H"}}},
      {"a=1&flag&b=2&c=3", {{"a", "1"}, {"flag&b", "2"}, {"c", "3"}}},
      {"a=1&&b=2", {{"a", "1"}, {"&b", "2"}}},
      {"a=b=c&d=", {{"a", "b=c"}, {"d", ""}}},
      {"a=1&flag", {{"a", "1"}}},
      {"flag", {}},
      {"=1&=2", {{"", "2"}}},
  };
  // A fresh TrackerRequest per case, so no parameter carries over from the previous query.
  for (const Case& c : cases) {
    TrackerRequest r;
    ASSERT_EQ(ParseTrackerRequest(Get(std::string("/announce?") + c.query), r), kTrackerParsed);
    EXPECT_EQ(r.parameters, c.parameters) << c.query;
  }
}

// Any non-zero leading integer leaves the peer ids out, a negative one too.
TEST_F(TrackerRequestTest, NoPeerIdCountsAnyNonZeroInteger) {
  struct Case {
    const char* value;
    bool ids_left_out;
  };
  const std::vector<Case> cases = {
      {"1", true},  {"-1", true},  {"+2", true}, {"7x", true},  {"-99999999999", true},
      {"0", false}, {"-0", false}, {"", false},  {"x1", false}, {"- 1", false},
  };
  // The announcer is always in its own reply, so "2:id6:PEERID" is missing exactly when ids were
  // left out; "7x" counts as 7, while "x1" and "- 1" have no leading integer and count as zero.
  for (const Case& c : cases) {
    const std::string answer =
        Ask(Announce("H", "PEERID", "6881", std::string("&no_peer_id=") + c.value));
    EXPECT_EQ(answer.find("2:id6:PEERID") == std::string::npos, c.ids_left_out) << c.value;
  }
}

TEST_F(TrackerRequestTest, PeersAreListedInKeyOrder) {
  Ask(Announce("H", "P2", "6881"), "10.0.0.2");
  EXPECT_EQ(Ask(Announce("H", "P10", "6881"), "10.0.0.10"),
            Reply(200, "OK",
                  "d8:intervali1800e5:peersl"
                  "d2:id3:P102:ip9:10.0.0.104:porti6881ee"
                  "d2:id2:P22:ip8:10.0.0.24:porti6881ee"
                  "ee"));
}

TEST_F(TrackerRequestTest, NewPeerIdFromSameAddressAndPortReplacesTheRecord) {
  Ask(Announce("H", "OLD", "6881"), "10.0.0.2");
  EXPECT_EQ(Ask(Announce("H", "NEW", "6881", "&no_peer_id=0"), "10.0.0.2"),
            Reply(200, "OK", "d8:intervali1800e5:peersld2:id3:NEW2:ip8:10.0.0.24:porti6881eeee"));
  // Another port of the same address is another peer; no_peer_id leaves the ids out.
  EXPECT_EQ(Ask(Announce("H", "NEW", "6882", "&no_peer_id=1"), "10.0.0.2"),
            Reply(200, "OK",
                  "d8:intervali1800e5:peersl"
                  "d2:ip8:10.0.0.24:porti6881ee"
                  "d2:ip8:10.0.0.24:porti6882ee"
                  "ee"));
}

// A stop gives an empty body rather than a peer list, and for an unknown hash it still creates the
// torrent, with no peers.
TEST_F(TrackerRequestTest, StoppedRemovesThePeerAndCreatesUnknownTorrents) {
  EXPECT_EQ(Ask(Announce("NEW", "A", "1", "&event=stopped")), Reply(200, "OK", ""));
  EXPECT_TRUE(table_.HasTorrent("NEW"));
  EXPECT_TRUE(table_.Peers("NEW").empty());

  Ask(Announce("H", "A", "1"), "10.0.0.2");
  Ask(Announce("H", "B", "2"), "10.0.0.3");
  // "STOPPED" shows that the event value is matched regardless of case.
  EXPECT_EQ(Ask(Announce("H", "A", "1", "&event=STOPPED"), "10.0.0.2"), Reply(200, "OK", ""));
  auto peers = table_.Peers("H");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Key(), "10.0.0.3:2");
}

// Loopback peers are left out of the reply to a peer on another address; a peer on this
// machine gets them all. The rest of the reply is as for any announce.
TEST_F(TrackerRequestTest, LoopbackPeersGoOnlyToLoopbackAnnouncers) {
  Ask(Announce("H", "LO", "6881"), "127.0.0.1");
  Ask(Announce("H", "LAN", "6881"), "10.0.0.2");
  table_.AddLocalSeeder("H", {"127.0.0.1", "SRV", 7000});
  // Each announcer stays listed for the cases after it.
  const std::string lan = "d2:ip8:10.0.0.24:porti6881ee";
  const std::string lo = "d2:ip9:127.0.0.14:porti6881eed2:ip9:127.0.0.14:porti7000ee";
  const std::string lo9 = "d2:ip9:127.9.9.94:porti6881ee";
  const std::string priv = "d2:ip10:172.16.0.94:porti6881ee";
  struct Case {
    const char* ip;
    std::string peers;  // the reply's list, key order
  };
  const std::vector<Case> cases = {
      {"10.0.0.2", lan},
      {"172.16.0.9", lan + priv},
      {"127.0.0.1", lan + lo + priv},
      {"127.9.9.9", lan + lo + lo9 + priv},
      {"10.0.0.2", lan + priv},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(Announce("H", "X", "6881", "&no_peer_id=1"), c.ip),
              Reply(200, "OK", "d8:intervali1800e5:peersl" + c.peers + "ee"))
        << c.ip;
  }
  // With ids, to a LAN peer: the loopback entries are left out whole.
  EXPECT_EQ(Ask(Announce("H", "LAN", "6881"), "10.0.0.2"),
            Reply(200, "OK",
                  "d8:intervali1800e5:peersl"
                  "d2:id3:LAN2:ip8:10.0.0.24:porti6881ee"
                  "d2:id1:X2:ip10:172.16.0.94:porti6881ee"
                  "ee"));
}

// 20 bytes whose hex digits hold letters, so that upper- and lower-case escapes differ.
const std::string kRawHash = "ZYXWVUTSRQPONMLKJIHG";

// Every byte becomes "%" plus two hex digits of the chosen case; `hex` holds those three
// characters and the terminator.
std::string Escaped(const std::string& bytes, bool upper) {
  std::string out;
  for (unsigned char c : bytes) {
    char hex[4];
    snprintf(hex, sizeof hex, upper ? "%%%02X" : "%%%02x", c);
    out += hex;
  }
  return out;
}

// An escaped spelling is decoded only when every escape is valid and the result is exactly 20
// bytes; raw and escaped bytes may be mixed, as in the fourth case with 2 + 2 + 12 + 4 bytes. Any
// other value is used as the key unchanged.
TEST_F(TrackerRequestTest, TorrentIsKeyedByTheTwentyBytesTheHashDecodesTo) {
  struct Case {
    std::string spelling;
    std::string key;
  };
  const std::string nul20(20, '\0');
  const std::vector<Case> cases = {
      {kRawHash, kRawHash},
      {Escaped(kRawHash, true), kRawHash},
      {Escaped(kRawHash, false), kRawHash},
      {"ZY%58%57" + kRawHash.substr(4, 12) + "%4a%49%48%47", kRawHash},
      {Escaped(nul20, true), nul20},
      // Not exactly 20 bytes, or not a valid escape sequence: keyed as spelled.
      {"%AB%CD", "%AB%CD"},
      {"%ab%cd", "%ab%cd"},
      {kRawHash + "F", kRawHash + "F"},
      {Escaped(kRawHash + "F", true), Escaped(kRawHash + "F", true)},
      {kRawHash.substr(1), kRawHash.substr(1)},
      {"%zz" + kRawHash.substr(3), "%zz" + kRawHash.substr(3)},
      {kRawHash.substr(0, 19) + "%4", kRawHash.substr(0, 19) + "%4"},
      {kRawHash.substr(0, 19) + "%", kRawHash.substr(0, 19) + "%"},
  };
  for (const Case& c : cases) EXPECT_EQ(TorrentKey(c.spelling), c.key) << c.spelling;
}

TEST_F(TrackerRequestTest, ClientsEscapingTheSameHashDifferentlyShareOneSwarm) {
  // The three spellings of one hash come from three addresses, so each client is a separate peer
  // of the same torrent.
  const std::vector<std::pair<std::string, std::string>> clients = {
      {kRawHash, "10.0.0.1"},
      {Escaped(kRawHash, true), "10.0.0.2"},
      {Escaped(kRawHash, false), "10.0.0.3"},
  };
  for (const auto& [hash, ip] : clients) Ask(Announce(hash, "P", "6881"), ip);
  EXPECT_EQ(table_.TorrentCount(), 1u);
  // Every client, whatever its spelling, is sent all three peers in key order.
  for (const auto& [hash, ip] : clients) {
    const std::string answer = Ask(Announce(hash, "P", "6881", "&no_peer_id=1"), ip);
    EXPECT_EQ(answer, Reply(200, "OK",
                            "d8:intervali1800e5:peersl"
                            "d2:ip8:10.0.0.14:porti6881ee"
                            "d2:ip8:10.0.0.24:porti6881ee"
                            "d2:ip8:10.0.0.34:porti6881ee"
                            "ee"))
        << hash;
  }
  // A stop spelled differently from the announce still removes the peer.
  Ask(Announce(Escaped(kRawHash, false), "P", "6881", "&event=stopped"), "10.0.0.1");
  EXPECT_EQ(table_.Peers(kRawHash).size(), 2u);
}

// Values that are not 20 bytes keep their spelling as key, escapes of either case included.
TEST_F(TrackerRequestTest, ShortHashesSpelledDifferentlyAreTwoTorrents) {
  // Both come from the default address on different ports; being separate torrents, they do not
  // see each other.
  Ask(Announce("%AB%CD", "A", "1"));
  Ask(Announce("%ab%cd", "B", "2"));
  EXPECT_EQ(table_.TorrentCount(), 2u);
  EXPECT_EQ(table_.Peers("%AB%CD").size(), 1u);
  EXPECT_EQ(table_.Peers("%ab%cd").size(), 1u);
}

TEST_F(TrackerRequestTest, HeadersAreLeftOutWhileStopping) {
  // With a callback that returns false, the reply keeps its status line and body but loses its
  // headers, Content-Length included, and the blank line still separates them.
  auto answer = AnswerTrackerRequest(table_, Get("/test"), "10.0.0.5", [] { return false; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "HTTP/1.1 200 Connected\r\n\r\n<h1>Connected from 10.0.0.5</h1>");
}

}  // namespace
}  // namespace corvane
