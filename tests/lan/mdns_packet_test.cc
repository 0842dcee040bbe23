/*
 * Exercises the mDNS packet code against datagrams built byte by byte with the fixture builders.
 * The Parse helper runs ParseMdnsPacket and records each handed entry: its section, its type, its
 * name decoded with ReadMdnsName, and a copy of its data. The tests check exact query and nudge
 * bytes, the order in which questions and records are handed, the rules for question classes, and
 * the error kind, offset and handed count on broken input. They also cover the exact name length
 * and pointer-jump bounds, and TXT string splitting.
 */
#include "lan/mdns_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan/mdns_fixtures.h"

namespace corvane {
namespace {

using testing::Bytes;
using testing::Header;
using testing::PlugAnnouncement;
using testing::Put16;
using testing::PutBytes;
using testing::PutName;
using testing::PutRecordTail;

// One handed entry: name is the decoded dotted text, data is the data_length bytes copied from
// data_offset.
struct Seen {
  MdnsSection section;
  uint16_t type;
  std::string name;
  std::string data;
};

// Parses `packet`, recording every entry handed on with its name as read back.
MdnsParseResult Parse(const Bytes& packet, std::vector<Seen>* seen, int stop_after = -1) {
  // The handler answers 1 once the count of seen entries reaches stop_after, which ends parsing;
  // the default -1 never matches a size, so every entry is handed.
  return ParseMdnsPacket(packet, [&](const MdnsRecord& r) {
    std::string name;
    // Any handed entry must carry a name offset that reads back, or the test fails here.
    EXPECT_TRUE(ReadMdnsName(packet, r.name_offset, &name));
    seen->push_back({r.section, r.type, name,
                     std::string(packet.begin() + r.data_offset,
                                 packet.begin() + r.data_offset + r.data_length)});
    return static_cast<int>(seen->size()) == stop_after ? 1 : 0;
  });
}

// count labels of `length` 'a's joined by dots, so the text is count*length + count-1 bytes, e.g.
// Labels(5, 59) is 299 and Labels(65, 1) is 129.
std::string Labels(int count, int length) {
  std::string dotted;
  for (int i = 0; i < count; ++i) {
    if (i > 0) dotted += ".";
    dotted += std::string(length, 'a');
  }
  return dotted;
}

// The query is a 12-byte header with one question, a 21-byte name (9 + 5 + 6 + root) and type 12
// with class 1, for 12 + 21 + 4 = 37.
TEST(MdnsPacketTest, QueryAndNudgeAreByteExact) {
  const Bytes query = MdnsQueryPacket();
  const Bytes expected_query = {0,   0,   0,   0,   0,   1,   0,   0,   0,  0,   0,   0,   8,
                                '_', 'e', 'w', 'e', 'l', 'i', 'n', 'k', 4,  '_', 't', 'c', 'p',
                                5,   'l', 'o', 'c', 'a', 'l', 0,   0,   12, 0,   1};
  EXPECT_EQ(query.size(), 37u);
  EXPECT_EQ(query, expected_query);

  const Bytes nudge = MdnsNudgePacket("1000abcdef");
  // After the 37-byte question, the answer adds a 2-byte pointer, type, class, 4-byte TTL and data
  // length (12 bytes, to 49), then 1 + 18 + 2 = 21 data bytes.
  ASSERT_EQ(nudge.size(), 49u + 21u);
  EXPECT_TRUE(std::equal(expected_query.begin(), expected_query.begin() + 4, nudge.begin()));
  EXPECT_EQ(Bytes(nudge.begin() + 4, nudge.begin() + 12), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(nudge.begin() + 12, nudge.begin() + 37),
            Bytes(expected_query.begin() + 12, expected_query.end()));
  // The answer's name points back to offset 12, its TTL is 0x0126 = 294, and its data length is
  // 21.
  EXPECT_EQ(Bytes(nudge.begin() + 37, nudge.begin() + 49),
            (Bytes{0xC0, 0x0C, 0, 12, 0, 1, 0, 0, 0x01, 0x26, 0, 21}));
  Bytes tail = {18};
  PutBytes(tail, "eWeLink_1000abcdef");
  tail.push_back(0xC0);
  tail.push_back(0x0C);
  EXPECT_EQ(Bytes(nudge.begin() + 49, nudge.end()), tail);
  EXPECT_EQ(nudge, testing::ExpectedNudge("1000abcdef"));

  // Another length of id counts its own data length, so the packet stays readable.
  const Bytes longer = MdnsNudgePacket("10001234567890");
  // Byte 48 is the low byte of the data length: 1 + 8 + 14 + 2 = 25 for a 14-character id.
  EXPECT_EQ(longer[48], 25);
  std::vector<Seen> seen;
  const MdnsParseResult r = Parse(longer, &seen);
  EXPECT_EQ(r.error, MdnsError::kNone);
  // The question is handed as the first entry and the answer as the second; the answer's
  // compressed name reads back as the question's.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].name, "_ewelink._tcp.local");
  std::string instance;
  // The answer data starts at 49, and its trailing pointer makes the instance name end in the
  // service name.
  ASSERT_TRUE(ReadMdnsName(longer, 49, &instance));
  EXPECT_EQ(instance, "eWeLink_10001234567890._ewelink._tcp.local");

  // A label cannot pass 63 bytes: no packet rather than a broken one.
  EXPECT_TRUE(MdnsNudgePacket(std::string(56, '1')).empty());
  EXPECT_EQ(MdnsNudgePacket(std::string(55, '1')).size(), 49u + 1 + 63 + 2);
}

TEST(MdnsPacketTest, PlugAnnouncementRecordsAreHandedInOrderWithCompressedNames) {
  // The fixture sends one PTR answer and three additionals (TXT, SRV, A), with the TXT and A names
  // compressed against the PTR data.
  const Bytes packet = PlugAnnouncement("1000abcdef", {"encrypt=true", "data1=xyz"});
  std::vector<Seen> seen;
  const MdnsParseResult r = Parse(packet, &seen);
  EXPECT_EQ(r.error, MdnsError::kNone);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.handed, 4);
  EXPECT_EQ(r.header.flags, 0x8400);
  EXPECT_EQ(r.header.answers, 1);
  EXPECT_EQ(r.header.additionals, 3);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].section, MdnsSection::kAnswer);
  EXPECT_EQ(seen[0].type, kMdnsTypePtr);
  EXPECT_EQ(seen[0].name, "_ewelink._tcp.local");
  EXPECT_EQ(seen[1].section, MdnsSection::kAdditional);
  EXPECT_EQ(seen[1].type, kMdnsTypeTxt);
  EXPECT_EQ(seen[1].name, "eWeLink_1000abcdef._ewelink._tcp.local");
  EXPECT_EQ(seen[1].data, testing::TxtData({"encrypt=true", "data1=xyz"}));
  EXPECT_EQ(seen[2].type, kMdnsTypeSrv);
  EXPECT_EQ(seen[3].type, kMdnsTypeA);
  EXPECT_EQ(seen[3].name, "eWeLink_1000abcdef.local");
  // The fixture's default address is 10.77.0.2.
  EXPECT_EQ(seen[3].data, std::string("\x0A\x4D\x00\x02", 4));

  // A handler answering non-zero ends the packet there.
  seen.clear();
  // With stop_after 2 the handler answers 1 on the TXT record; that record still counts as handed,
  // and SRV and A are never reached.
  const MdnsParseResult stopped = Parse(packet, &seen, 2);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.handed, 2);
  EXPECT_EQ(seen.size(), 2u);
}

// Each case lists PTR questions with their classes, an optional A answer "r.local", and the names
// expected to be handed, in order.
TEST(MdnsPacketTest, QuestionsByClassAndTheMetaQueryRule) {
  struct Case {
    const char* what;
    uint16_t flags;
    std::vector<std::pair<std::string, uint16_t>> questions;  // name, class
    bool with_answer;
    std::vector<std::string> handed;
  };
  // A class of 3 or 4 is rejected; 1, 255 and 0x8001 (the top bit set) are accepted. A rejected
  // question in the middle leaves the later question and the answer unhanded, yet the error is
  // still kNone.
  const Case cases[] = {
      {"unicast-response bit is not part of the class",
       0,
       {{"a.local", 0x8001}, {"b.local", 255}},
       true,
       {"a.local", "b.local", "r.local"}},
      {"a bad class ends the questions; the answers cannot be found",
       0,
       {{"a.local", 3}, {"b.local", 1}},
       true,
       {}},
      {"a bad class as the last question leaves the answers readable",
       0,
       {{"a.local", 1}, {"b.local", 4}},
       true,
       {"a.local", "r.local"}},
      {"the meta-query in a query packet is handed on",
       0,
       {{"_services._dns-sd._udp.local", 1}},
       false,
       {"_services._dns-sd._udp.local"}},
      {"the meta-query in a packet with flags is not",
       0x8000,
       {{"_services._dns-sd._udp.local", 1}, {"c.local", 1}},
       false,
       {"c.local"}},
  };
  for (const Case& c : cases) {
    // The question and answer counts come from the case, so the header always matches the bytes
    // that follow.
    Bytes b =
        Header(c.flags, static_cast<uint16_t>(c.questions.size()), c.with_answer ? 1 : 0, 0, 0);
    for (const auto& [name, rclass] : c.questions) {
      PutName(b, name);
      Put16(b, 12);
      Put16(b, rclass);
    }
    if (c.with_answer) {
      PutName(b, "r.local");
      PutRecordTail(b, 1, "\x01\x02\x03\x04");
    }
    std::vector<Seen> seen;
    const MdnsParseResult r = Parse(b, &seen);
    EXPECT_EQ(r.error, MdnsError::kNone) << c.what;
    std::vector<std::string> names;
    for (const Seen& s : seen) names.push_back(s.name);
    EXPECT_EQ(names, c.handed) << c.what;
  }
}

// Each case gives the error expected, the offset stored with it, and how many entries were handed
// before the break.
TEST(MdnsPacketTest, MalformedDatagramsStopWhereTheyBreak) {
  struct Case {
    const char* what;
    Bytes packet;
    MdnsError error;
    size_t offset;
    int handed;
  };
  std::vector<Case> cases;
  cases.push_back({"header cut short", {0, 0, 0, 0, 0}, MdnsError::kShortHeader, 0, 0});
  {
    Bytes b = Header(0, 1, 0, 0, 0);
    // The pointer at offset 12 targets 12 itself.
    Put16(b, 0xC00C);  // points at itself
    Put16(b, 12);
    Put16(b, 1);
    cases.push_back({"compression loop", b, MdnsError::kBadName, 12, 0});
  }
  {
    Bytes b = Header(0, 1, 0, 0, 0);
    // The pointer at 12 targets 14 and the pointer at 14 targets 12.
    Put16(b, 0xC00E);
    Put16(b, 0xC00C);  // two pointers chasing each other
    cases.push_back({"two-pointer loop", b, MdnsError::kBadName, 12, 0});
  }
  {
    Bytes b = Header(0, 0, 1, 0, 0);
    // 299 bytes of text is past the 256-byte text bound that NameBoundsAreExact pins down.
    PutName(b, Labels(5, 59));  // 299 bytes of text
    PutRecordTail(b, 16, "\x03x=1");
    cases.push_back({"name of 300 bytes", b, MdnsError::kBadName, 12, 0});
  }
  {
    Bytes b = Header(0, 0, 1, 0, 0);
    // 65 labels is one more than the 64 that NameBoundsAreExact reads.
    PutName(b, Labels(65, 1));  // 129 bytes of text, 65 labels
    PutRecordTail(b, 1, "abcd");
    cases.push_back({"65 labels", b, MdnsError::kBadName, 12, 0});
  }
  {
    Bytes b = Header(0, 1, 0, 0, 0);
    // The length byte claims 9 bytes, but only 4 follow before the packet ends.
    b.push_back(9);
    PutBytes(b, "_ewe");
    cases.push_back({"label past the packet", b, MdnsError::kBadName, 12, 0});
  }
  {
    Bytes b = Header(0, 1, 0, 0, 0);
    // This pointer targets offset 0x1FF = 511, far past the 16-byte packet.
    Put16(b, 0xC1FF);
    Put16(b, 12);
    Put16(b, 1);
    cases.push_back({"pointer past the packet", b, MdnsError::kBadName, 12, 0});
  }
  {
    Bytes b = Header(0, 1, 0, 0, 0);
    // 0x45 has top bits 01, which is neither a plain label (00) nor a pointer (11).
    b.push_back(0x45);  // reserved label form
    PutBytes(b, "abcde");
    b.push_back(0);
    Put16(b, 12);
    Put16(b, 1);
    cases.push_back({"reserved label type", b, MdnsError::kBadName, 12, 0});
  }
  {
    Bytes b = Header(0, 1, 0, 0, 0);
    PutName(b, "a.local");
    // The type is present but the class's 2 bytes are missing.
    Put16(b, 12);
    cases.push_back({"question without its class", b, MdnsError::kShortQuestion, 12, 0});
  }
  {
    // Counts far beyond what the packet holds: the records there are read, then it ends.
    Bytes b = Header(0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    PutName(b, "eWeLink_1.local");
    PutRecordTail(b, 1, "abcd");
    const size_t end = b.size();
    // After the one real record, the next name read starts at the end of the packet, so the error
    // offset is the packet size.
    cases.push_back({"counts larger than the packet", b, MdnsError::kBadName, end, 1});
  }
  {
    Bytes b = Header(0, 0, 1, 0, 0);
    PutName(b, "r.local");
    // Nine bytes are one short of the 10 fixed bytes after a name: type, class, TTL and data
    // length.
    PutBytes(b, std::string(9, '\0'));
    cases.push_back({"fewer than 10 bytes after the name", b, MdnsError::kShortRecord, 12, 0});
  }
  {
    Bytes b = Header(0, 0, 1, 0, 1);
    PutName(b, "r.local");
    PutRecordTail(b, 1, "abcd");
    const size_t second = b.size();
    PutName(b, "t.local");
    PutRecordTail(b, 16,
                  "\x05"
                  "abcde");
    b.resize(b.size() - 2);  // data length 6, four bytes left
    // The error offset is where the second record's name begins, not where its data overruns.
    cases.push_back({"record data past the packet", b, MdnsError::kDataPastEnd, second, 1});
  }
  {
    // The answers' count is short by one: the authority section is never reached.
    Bytes b = Header(0, 0, 2, 1, 0);
    PutName(b, "r.local");
    PutRecordTail(b, 1, "abcd");
    const size_t end = b.size();
    cases.push_back({"a short section ends the parsing", b, MdnsError::kBadName, end, 1});
  }
  for (const Case& c : cases) {
    std::vector<Seen> seen;
    const MdnsParseResult r = Parse(c.packet, &seen);
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.error_offset, c.offset) << c.what;
    EXPECT_EQ(r.handed, c.handed) << c.what;
    EXPECT_EQ(static_cast<int>(seen.size()), c.handed) << c.what;
  }
}

TEST(MdnsPacketTest, NameBoundsAreExact) {
  struct Case {
    const char* what;
    Bytes name;
    bool readable;
    std::string text;
  };
  // The returned start is the last pointer written, so reading from it takes exactly `jumps` jumps
  // to reach "z" at 12.
  auto pointer_chain = [](int jumps) {
    // 12: root label "z" at the chain's end, then `jumps` pointers each to the one before.
    Bytes b = Header(0, 0, 0, 0, 0);
    PutName(b, "z");
    size_t target = 12;
    for (int i = 0; i < jumps; ++i) {
      const size_t at = b.size();
      Put16(b, static_cast<uint16_t>(0xC000 | target));
      target = at;
    }
    return std::make_pair(b, target);
  };
  std::vector<Case> cases;
  {
    Bytes b = Header(0, 0, 0, 0, 0);
    // 64 one-byte labels (127 bytes of text) is the most labels readable.
    PutName(b, Labels(64, 1));
    cases.push_back({"64 labels", b, true, Labels(64, 1)});
  }
  // Text lengths around the 256-byte bound (labels of at most 63 bytes).
  const std::string text255 = Labels(4, 63);
  const std::string text256 = Labels(3, 63) + "." + std::string(62, 'a') + ".a";
  const std::string text257 = Labels(4, 63) + ".a";
  for (const auto& [text, readable] :
       {std::pair{text255, true}, std::pair{text256, true}, std::pair{text257, false}}) {
    Bytes b = Header(0, 0, 0, 0, 0);
    PutName(b, text);
    cases.push_back({"text at the bound", b, readable, readable ? text : ""});
  }
  for (const Case& c : cases) {
    std::string text;
    const auto end = ReadMdnsName(c.name, 12, &text);
    EXPECT_EQ(end.has_value(), c.readable) << c.what;
    if (c.readable) {
      EXPECT_EQ(text, c.text) << c.what;
      // For an uncompressed name, the returned end is just past its root byte, which is the
      // packet's end here.
      EXPECT_EQ(*end, c.name.size()) << c.what;
    }
  }
  for (int jumps : {1, 16, 17}) {
    auto [packet, start] = pointer_chain(jumps);
    std::string text;
    const auto end = ReadMdnsName(packet, start, &text);
    // Whether a chain is readable depends only on kMdnsMaxPointerJumps, so the same cases track
    // that constant.
    EXPECT_EQ(end.has_value(), jumps <= kMdnsMaxPointerJumps) << jumps << " jumps";
    if (end) {
      EXPECT_EQ(text, "z");
      // Once a pointer is followed, the returned end is just after the first pointer, not where
      // the chain ends.
      EXPECT_EQ(*end, start + 2);  // just past the first pointer
    }
  }
  // A name that starts past the packet.
  EXPECT_FALSE(ReadMdnsName(Header(0, 0, 0, 0, 0), 12));
}

TEST(MdnsPacketTest, TxtStrings) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string data;
    Entries entries;
  };
  std::string many;
  // Builds 130 three-byte strings "k=<digit>"; only the first 128 should come back.
  for (int i = 0; i < 130; ++i) many += "\x03k=" + std::string(1, static_cast<char>('0' + i % 10));
  Entries first128;
  for (int i = 0; i < 128; ++i)
    first128.push_back({"k", std::string(1, static_cast<char>('0' + i % 10))});
  const Case cases[] = {
      {"plug strings",
       testing::TxtData({"encrypt=true", "iv=AAEC", "data1={\"a\":1}"}),
       {{"encrypt", "true"}, {"iv", "AAEC"}, {"data1", "{\"a\":1}"}}},
      {"no '=' is a key without value; only the first '=' splits",
       testing::TxtData({"flag", "a=b=c"}),
       {{"flag", ""}, {"a", "b=c"}}},
      {"leading '=' skipped", testing::TxtData({"=x", "k=v"}), {{"k", "v"}}},
      {"control and high bytes before '=' skip the string, after it they stay",
       testing::TxtData({"a\x01=1", "b\x7F=2", "c\xC3\xA9=3", "d=\x01\xC3\xA9"}),
       {{"d", "\x01\xC3\xA9"}}},
      {"empty strings are skipped", std::string("\x00\x03k=v", 5), {{"k", "v"}}},
      {"a string longer than the record ends the list", "\x03k=v\x09too-long", {{"k", "v"}}},
      {"length equal to what is left ends it", "\x04k=v", {}},
      {"at most 128 strings", many, first128},
  };
  for (const Case& c : cases) {
    const std::vector<MdnsTxtEntry> got =
        ParseMdnsTxt({reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()});
    Entries pairs;
    for (const MdnsTxtEntry& e : got) pairs.push_back({e.key, e.value});
    EXPECT_EQ(pairs, c.entries) << c.what;
  }
}

}  // namespace
}  // namespace corvane
