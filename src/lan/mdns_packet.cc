/*
 * Parses mDNS datagrams into handler calls and builds the two outgoing packets byte by byte.
 * ParseMdnsPacket reads the 12-byte header, then walks the questions and the three record sections
 * in wire order; each entry's name is measured by ReadMdnsName to find where its fixed fields
 * start. The only state is the running offset `pos`, so an entry that cannot be measured ends the
 * walk. The Put helpers append big-endian fields and labels to a growing vector, and the builders
 * rely on the service name starting at offset 12 for their compression pointers.
 */
#include "lan/mdns_packet.h"

#include "platform/ascii.h"

namespace corvane {

namespace {

// Written into the nudge answer as the low half of its 32-bit TTL, after a zero high half.
constexpr uint16_t kMdnsNudgeTtl = 294;
constexpr size_t kMaxLabelLength = 63;
// Joined with the device id to make the nudge's instance label.
constexpr char kInstancePrefix[] = "eWeLink_";

// Big-endian; callers must check that `at + 1` is inside the packet first.
uint16_t Read16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
}

// High half first, so bytes 00 00 01 26 give 294.
uint32_t Read32(std::span<const uint8_t> p, size_t at) {
  return (static_cast<uint32_t>(Read16(p, at)) << 16) | Read16(p, at + 2);
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Callers keep labels at most 63 bytes; the size is cut to one byte here.
void PutLabel(std::vector<uint8_t>& out, std::string_view label) {
  out.push_back(static_cast<uint8_t>(label.size()));
  out.insert(out.end(), label.begin(), label.end());
}

// The service name as labels, ending in the root.
void PutServiceName(std::vector<uint8_t>& out) {
  // With the root byte this comes to 21 bytes: 9 + 5 + 6 + 1.
  PutLabel(out, "_ewelink");
  PutLabel(out, "_tcp");
  PutLabel(out, "local");
  out.push_back(0);
}

void PutHeader(std::vector<uint8_t>& out, uint16_t questions, uint16_t answers) {
  Put16(out, 0);  // id
  Put16(out, 0);  // flags
  Put16(out, questions);
  Put16(out, answers);
  // nscount and arcount.
  Put16(out, 0);
  Put16(out, 0);
}

// A name that cannot be read is not the meta-query.
bool IsMetaQuery(std::span<const uint8_t> packet, size_t name_offset) {
  std::string name;
  return ReadMdnsName(packet, name_offset, &name) &&
         EqualsIgnoreAsciiCase(name, kDnsSdMetaQueryName);
}

}  // namespace

std::optional<size_t> ReadMdnsName(std::span<const uint8_t> packet, size_t offset,
                                   std::string* text) {
  if (text != nullptr) text->clear();
  // Later pointers do not move `end`, so the result is where the name's own bytes stop in the
  // packet, not where the jumps led.
  std::optional<size_t> end;  // set at the first pointer or at the root
  size_t pos = offset;
  size_t text_length = 0;
  int jumps = 0;
  int labels = 0;
  while (true) {
    if (pos >= packet.size()) return std::nullopt;
    const uint8_t length = packet[pos];
    if (length >= 0xC0) {
      // Pointers may point anywhere, even forwards or at themselves; only the jump count stops a
      // loop.
      if (pos + 1 >= packet.size() || ++jumps > kMdnsMaxPointerJumps) return std::nullopt;
      if (!end) end = pos + 2;
      // 14-bit target: bytes C1 02 jump to offset 0x102 = 258.
      pos = (static_cast<size_t>(length & 0x3F) << 8) | packet[pos + 1];
      continue;
    }
    if (length > kMaxLabelLength) return std::nullopt;  // 0x40..0xBF: reserved forms
    if (length == 0) return end ? *end : pos + 1;
    // The label's bytes and at least one byte after them must fit; `pos < size` holds here, so the
    // subtraction cannot wrap.
    if (++labels > kMdnsMaxLabels || length >= packet.size() - pos) return std::nullopt;
    // Counts the dots too, so "ab.c" is 2 + 1 + 1 = 4, and the bound holds even when no text is
    // wanted.
    text_length += (text_length == 0 ? 0 : 1) + length;
    if (text_length > kMdnsMaxNameText) return std::nullopt;
    if (text != nullptr) {
      if (!text->empty()) text->push_back('.');
      text->append(reinterpret_cast<const char*>(packet.data() + pos + 1), length);
    }
    pos += 1 + length;
  }
}

MdnsParseResult ParseMdnsPacket(std::span<const uint8_t> packet, const MdnsRecordHandler& handler) {
  MdnsParseResult result;
  if (packet.size() < kMdnsHeaderSize) {
    result.error = MdnsError::kShortHeader;
    return result;
  }
  MdnsHeader& h = result.header;
  h.id = Read16(packet, 0);
  h.flags = Read16(packet, 2);
  h.questions = Read16(packet, 4);
  h.answers = Read16(packet, 6);
  h.authorities = Read16(packet, 8);
  h.additionals = Read16(packet, 10);

  // Returns a copy of the result so far, with the error set.
  auto fail = [&](MdnsError error, size_t at) {
    result.error = error;
    result.error_offset = at;
    return result;
  };
  // An entry counts as handed even without a handler; with one, a non-zero answer marks the parse
  // stopped.
  auto hand = [&](const MdnsRecord& record) {
    ++result.handed;
    if (handler && handler(record) != 0) result.stopped = true;
    return result.stopped;
  };

  size_t pos = kMdnsHeaderSize;
  for (int i = 0; i < h.questions; ++i) {
    const size_t start = pos;
    const std::optional<size_t> name_end = ReadMdnsName(packet, pos);
    if (!name_end) return fail(MdnsError::kBadName, start);
    // A name's end never passes the packet size, so this difference cannot wrap.
    if (packet.size() - *name_end < 4) return fail(MdnsError::kShortQuestion, start);
    MdnsRecord q;
    q.section = MdnsSection::kQuestion;
    q.name_offset = start;
    q.type = Read16(packet, *name_end);
    q.rclass = Read16(packet, *name_end + 2);
    pos = *name_end + 4;
    q.data_offset = pos;
    // The class's top bit is a flag, not part of the class.
    const uint16_t rclass = q.rclass & 0x7FFF;
    if (rclass != kMdnsClassIn && rclass != kMdnsClassAny) {
      // The rest of the questions are not read; when some remain, where the records start is
      // unknown and the packet ends here.
      if (i + 1 < h.questions) return result;
      // The failing question was the last one, so the records start at `pos` and are still read;
      // the question itself is not handed on.
      break;
    }
    // A skipped meta-query is neither handed on nor counted.
    if (h.flags != 0 && IsMetaQuery(packet, start)) continue;
    if (hand(q)) return result;
  }

  const struct {
    MdnsSection section;
    uint16_t count;
  } sections[] = {{MdnsSection::kAnswer, h.answers},
                  {MdnsSection::kAuthority, h.authorities},
                  {MdnsSection::kAdditional, h.additionals}};
  for (const auto& s : sections) {
    for (int i = 0; i < s.count; ++i) {
      const size_t start = pos;
      const std::optional<size_t> name_end = ReadMdnsName(packet, pos);
      if (!name_end) return fail(MdnsError::kBadName, start);
      // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes.
      if (packet.size() - *name_end < 10) return fail(MdnsError::kShortRecord, start);
      MdnsRecord r;
      r.section = s.section;
      r.name_offset = start;
      r.type = Read16(packet, *name_end);
      r.rclass = Read16(packet, *name_end + 2);
      r.ttl = Read32(packet, *name_end + 4);
      r.data_length = Read16(packet, *name_end + 8);
      r.data_offset = *name_end + 10;
      if (r.data_length > packet.size() - r.data_offset)
        return fail(MdnsError::kDataPastEnd, start);
      // The next entry starts right after this one's data, even when the handler ignores it.
      pos = r.data_offset + r.data_length;
      if (hand(r)) return result;
    }
  }
  return result;
}

std::vector<MdnsTxtEntry> ParseMdnsTxt(std::span<const uint8_t> data) {
  std::vector<MdnsTxtEntry> entries;
  size_t pos = 0;
  // Skipped and empty strings count toward the 128 as well.
  for (size_t n = 0; n < kMdnsMaxTxtStrings && pos < data.size(); ++n) {
    const size_t length = data[pos];
    // A string that ends exactly at the data's end is kept: length 3 with 4 bytes left passes.
    if (length >= data.size() - pos) break;
    const std::string_view s(reinterpret_cast<const char*>(data.data() + pos + 1), length);
    pos += 1 + length;
    if (s.empty() || s.front() == '=') continue;
    const size_t eq = s.find('=');
    const std::string_view key = s.substr(0, eq);
    bool clean = true;
    // Only the key is checked; the value may hold any bytes.
    for (char c : key) {
      const auto b = static_cast<uint8_t>(c);
      if (b < 32 || b >= 127) clean = false;
    }
    if (!clean) continue;
    MdnsTxtEntry entry;
    entry.key = std::string(key);
    if (eq != std::string_view::npos) entry.value = std::string(s.substr(eq + 1));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<uint8_t> MdnsQueryPacket() {
  std::vector<uint8_t> out;
  // 12 header bytes, 21 name bytes, type and class.
  out.reserve(37);
  PutHeader(out, 1, 0);
  PutServiceName(out);
  Put16(out, kMdnsTypePtr);
  Put16(out, kMdnsClassIn);
  return out;
}

std::vector<uint8_t> MdnsNudgePacket(std::string_view device_id) {
  const std::string instance = std::string(kInstancePrefix) + std::string(device_id);
  if (instance.size() > kMaxLabelLength) return {};
  std::vector<uint8_t> out;
  // The 37-byte question plus answer pointer, type, class, TTL and length (2 + 2 + 2 + 4 + 2),
  // then the data.
  out.reserve(49 + 1 + instance.size() + 2);
  PutHeader(out, 1, 1);
  PutServiceName(out);  // offset 12
  Put16(out, kMdnsTypePtr);
  Put16(out, kMdnsClassIn);
  // Offset 12 is where PutServiceName wrote the question's name.
  Put16(out, 0xC000 | kMdnsHeaderSize);  // the answer's name: the question's
  Put16(out, kMdnsTypePtr);
  Put16(out, kMdnsClassIn);
  Put16(out, 0);
  Put16(out, kMdnsNudgeTtl);
  // Length byte, label and trailing pointer: an 8-character id gives 1 + 16 + 2 = 19.
  Put16(out, static_cast<uint16_t>(1 + instance.size() + 2));
  PutLabel(out, instance);
  // Completes the instance name as "eWeLink_<id>._ewelink._tcp.local".
  Put16(out, 0xC000 | kMdnsHeaderSize);
  return out;
}

}  // namespace corvane
