// Any bytes as an mDNS datagram from a plug host, read by a fresh plug registry:
//  - every entry handed on lies inside the datagram, and no more entries are handed on than
//    five bytes each could hold;
//  - every name the handler reads back is at most 256 bytes of text and ends inside the datagram;
//  - a record's TXT strings are at most 128, none with an empty key or a control byte in it;
//  - the record handler answers 0 or -1, and the registry holds only "SONOFF_" keys without
//    control bytes whose address is empty or the sender's, with switch 0 or 1;
//  - a second pass with every device's API key known (the decrypting path) keeps all of it.
// The same bytes are also read as TXT record data on their own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "lan/mdns_packet.h"
#include "lan/smart_plugs.h"

namespace {

using corvane::fuzz::Check;

constexpr char kSource[] = "192.0.2.1";

void CheckTxt(std::span<const uint8_t> data) {
  const auto entries = corvane::ParseMdnsTxt(data);
  Check(entries.size() <= corvane::kMdnsMaxTxtStrings);
  for (const auto& e : entries) {
    Check(!e.key.empty() && e.key.size() + e.value.size() < data.size());
    for (char c : e.key) {
      const auto b = static_cast<uint8_t>(c);
      Check(b >= 32 && b < 127 && c != '=');
    }
  }
}

void Pass(corvane::CSmartPlugs& plugs, std::span<const uint8_t> packet) {
  int handed = 0;
  const corvane::MdnsParseResult result =
      corvane::ParseMdnsPacket(packet, [&](const corvane::MdnsRecord& r) {
        ++handed;
        Check(r.name_offset < packet.size());
        Check(r.data_offset <= packet.size() && r.data_length <= packet.size() - r.data_offset);
        std::string name;
        const auto end = corvane::ReadMdnsName(packet, r.name_offset, &name);
        Check(end.has_value() && *end <= packet.size() && name.size() <= corvane::kMdnsMaxNameText);
        CheckTxt(packet.subspan(r.data_offset, r.data_length));
        const int answer = plugs.HandleMdnsRecord(kSource, r.type, packet, r.name_offset,
                                                  r.data_offset, r.data_length);
        Check(answer == 0 || answer == -1);
        return answer;
      });
  Check(result.handed == handed);
  Check(static_cast<size_t>(handed) * 5 <= packet.size());
  for (const auto& [key, device] : plugs.Devices()) {
    Check(key.rfind(corvane::kDeviceKeyPrefix, 0) == 0 && device.device_key == key);
    for (char c : key) Check(static_cast<uint8_t>(c) >= 32 && c != 127);
    Check(device.ip.empty() || device.ip == kSource);
    Check(device.switch_state == 0 || device.switch_state == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::fuzz::ScratchProgramFolder();
  const std::span<const uint8_t> packet(data, size);
  CheckTxt(packet);

  corvane::CSmartPlugs plugs;
  int reports = 0;
  plugs.SetReportSink([&](const std::string&, const std::string&, const Json::Value& d) {
    Check(d["devices"].size() == 1);
    ++reports;
    return 1;
  });
  Pass(plugs, packet);
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& [key, device] : plugs.Devices()) keys.emplace_back(key, "fuzz-key");
  plugs.SetDeviceKeys(keys);
  Pass(plugs, packet);
  Check(plugs.Devices().size() == keys.size());
  return 0;
}
