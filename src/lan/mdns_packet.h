// The multicast DNS datagrams of smart plug discovery: a bounded reader for whatever arrives on
// port 5353, the TXT string reader, and the two packets the server sends. Pure functions over
// bytes, no sockets.
//
// Datagram (all numbers 16-bit big-endian unless noted):
//
//   0      2      4        6        8        10       12
//   +------+------+--------+--------+--------+--------+----------------------------
//   |  id  | flags| qdcount| ancount| nscount| arcount| questions, then records
//   +------+------+--------+--------+--------+--------+----------------------------
//   question: name, type, class
//   record:   name, type, class, TTL (32-bit), data length, data
//   name:     labels (length byte 1..63, then the bytes) ending in a zero byte, or in a
//             compression pointer: two bytes 11pppppp pppppppp, offset p from the packet start
//
// Reading rules (every one a bound on untrusted input):
//   - a name is abandoned after 16 pointer jumps, 64 labels, dotted text longer than 256 bytes,
//     a pointer or label past the packet, or a length byte of the reserved forms 0x40..0xBF;
//   - a question whose class (top bit aside) is neither 1 (IN) nor 255 (ANY) ends the
//     questions; questions are handed on as records without data, except the DNS-SD meta-query
//     "_services._dns-sd._udp.local" in a packet whose flags are not 0;
//   - a record is read only when at least 10 bytes follow its name, and handed on only when its
//     data fits in the packet;
//   - a section that yields fewer entries than its count ends the parsing (its later entries
//     and the later sections cannot be found). Every entry consumes at least 5 bytes, so counts
//     larger than the packet end there too, after at most size / 5 steps;
//   - a handler answering non-zero ends the parsing as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr char kMdnsGroup[] = "224.0.0.251";
inline constexpr size_t kMdnsHeaderSize = 12;
// The largest datagram a monitor reads; a longer one arrives truncated and is skipped.
inline constexpr size_t kMdnsMaxDatagram = 2048;

inline constexpr uint16_t kMdnsTypeA = 1;
inline constexpr uint16_t kMdnsTypePtr = 12;
inline constexpr uint16_t kMdnsTypeTxt = 16;
inline constexpr uint16_t kMdnsTypeSrv = 33;
inline constexpr uint16_t kMdnsClassIn = 1;
inline constexpr uint16_t kMdnsClassAny = 255;

inline constexpr int kMdnsMaxPointerJumps = 16;
inline constexpr int kMdnsMaxLabels = 64;
inline constexpr size_t kMdnsMaxNameText = 256;
inline constexpr size_t kMdnsMaxTxtStrings = 128;

// The service the plugs announce, and the DNS-SD meta-query that lists services.
inline constexpr char kEwelinkServiceName[] = "_ewelink._tcp.local";
inline constexpr char kDnsSdMetaQueryName[] = "_services._dns-sd._udp.local";

struct MdnsHeader {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t questions = 0;
  uint16_t answers = 0;
  uint16_t authorities = 0;
  uint16_t additionals = 0;
};

enum class MdnsSection { kQuestion, kAnswer, kAuthority, kAdditional };

// One question or record as the handler sees it; offsets point into the parsed packet. A
// question has no TTL and no data (data_offset is where it ends, data_length 0).
struct MdnsRecord {
  MdnsSection section = MdnsSection::kQuestion;
  uint16_t type = 0;
  uint16_t rclass = 0;
  uint32_t ttl = 0;
  size_t name_offset = 0;
  size_t data_offset = 0;
  size_t data_length = 0;
};

enum class MdnsError {
  kNone,
  kShortHeader,    // fewer than 12 bytes
  kBadName,        // a name broke one of the bounds above
  kShortQuestion,  // no room for a question's type and class
  kShortRecord,    // fewer than 10 bytes after a record's name
  kDataPastEnd,    // a record's data runs past the packet
};

// What a parse did. `error_offset` is where the failing entry (or its name) starts.
struct MdnsParseResult {
  MdnsHeader header;
  int handed = 0;        // entries given to the handler
  bool stopped = false;  // the handler answered non-zero
  MdnsError error = MdnsError::kNone;
  size_t error_offset = 0;
};

// Answers 0 to go on with the packet, anything else to skip the rest of it.
using MdnsRecordHandler = std::function<int(const MdnsRecord& record)>;

MdnsParseResult ParseMdnsPacket(std::span<const uint8_t> packet, const MdnsRecordHandler& handler);

// Walks the name at `offset`. Returns the offset just past the name's own bytes (after its zero
// byte or its first pointer), or nullopt when the name breaks a bound. With `text`, the labels
// are stored there joined by "." (the root name gives "").
std::optional<size_t> ReadMdnsName(std::span<const uint8_t> packet, size_t offset,
                                   std::string* text = nullptr);

// One string of a TXT record's data: the text before the first "=" and the text after it
// (empty for a string without "=").
struct MdnsTxtEntry {
  std::string key;
  std::string value;
};

// The strings of a TXT record's data: a string whose length byte is not below the data left
// ends the list; empty strings, strings starting with "=" and strings with a control byte (below
// 32, or 127) or a byte of 0x80 and above before their first "=" are skipped; at most 128
// strings are read.
std::vector<MdnsTxtEntry> ParseMdnsTxt(std::span<const uint8_t> data);

// The 37-byte question for PTR "_ewelink._tcp.local" (id 0, flags 0, class IN).
std::vector<uint8_t> MdnsQueryPacket();

// The nudge sent after a switch request: the same question, and one PTR answer (TTL 294) from
// the service to the instance "eWeLink_<device id>" followed by a pointer to the service name.
// The data length is counted from the id (21 for the plugs' ten-character ids). Empty when the
// instance label would pass 63 bytes.
std::vector<uint8_t> MdnsNudgePacket(std::string_view device_id);

}  // namespace corvane
