/*
 * Keeps the registry of smart plugs found by multicast DNS and carries out the cloud's commands
 * for them. The monitors hand each datagram to HandleMdnsDatagram, whose records HandleMdnsRecord
 * registers under "SONOFF_<id>", decodes and reports through the sink. RunHostCommand either
 * stores API keys and bumps the rescan generation through SetDeviceKeys, or switches plugs with
 * SwitchDevice on a copy of the registry. mu_ is taken only for short map and socket-list updates;
 * decryption, logging, reports and HTTP calls run outside it.
 */
#include "lan/smart_plugs.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <ctime>

#include "cloud/http_client.h"
#include "cloud/json_text.h"
#include "cloud/wss_client.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/text_utils.h"
#include "lan/mdns_packet.h"
#include "lan/mdns_socket.h"
#include "lan/plug_cipher.h"
#include "platform/ascii.h"
#include "platform/ini_file.h"
#include "platform/net_interfaces.h"

namespace corvane {

namespace {

// Activity texts.
constexpr char kFoundDevice[] = "Find SONOFF device: device id is %s, ip is %s";
// Logged when an encrypted announcement arrives before the cloud has sent that device's API key.
constexpr char kNoApiKey[] = "%s is not in DIY mode and does not have an API key";
constexpr char kParseFailed[] = "SONOFF %s parse failed";
constexpr char kIpChanged[] = "SONOFF device [%s] ip change to %s";
constexpr char kSwitchChanged[] = "SONOFF device [%s] switch %s";
constexpr char kSwitchCommandLine[] = "%s %s";
constexpr char kSwitchCommandAnswer[] = "SONOFF command ";
constexpr char kSwitchUrl[] = "http://%s:%d/zeroconf/switch";

// Addresses a datagram of our own comes from: this host's interfaces and the loopback range.
bool IsOwnAddress(const std::string& source) {
  in_addr a{};
  if (inet_pton(AF_INET, source.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) return true;
  for (const std::string& own : LocalIpv4Addresses()) {
    if (own == source) return true;
  }
  return false;
}

// The member `name` of an object; null for a missing member or a value that is no object.
const Json::Value* Member(const Json::Value& value, std::string_view name) {
  return value.isObject() ? value.find(name.data(), name.data() + name.size()) : nullptr;
}

}  // namespace

// A stored value such as "25" or "0123" fails the three-digit test and yields the default instead.
std::string SelfApikey() {
  const std::string value = GetPrivateProfileString(kSectionSmartPlug, kKeySelfApikey,
                                                    kDefaultSelfApikey, ZizaVirazeIniPath());
  if (value.size() != 3 || !IsAsciiDigit(value[0]) || !IsAsciiDigit(value[1]) ||
      !IsAsciiDigit(value[2])) {
    return kDefaultSelfApikey;
  }
  return value;
}

CSmartPlugs::~CSmartPlugs() = default;

void CSmartPlugs::Reset() {
  std::lock_guard lock(mu_);
  devices_.clear();
  rescan_.store(0);
}

// The record callback's return value is passed on, so -1 from HandleMdnsRecord presumably ends
// that packet's walk while 0 continues it.
void CSmartPlugs::HandleMdnsDatagram(const std::string& source, std::span<const uint8_t> packet) {
  ParseMdnsPacket(packet, [&](const MdnsRecord& r) {
    return HandleMdnsRecord(source, r.type, packet, r.name_offset, r.data_offset, r.data_length);
  });
}

int CSmartPlugs::HandleMdnsRecord(const std::string& source, uint16_t type,
                                  std::span<const uint8_t> packet, size_t name_offset,
                                  size_t data_offset, size_t data_length) {
  std::string name;
  if (!ReadMdnsName(packet, name_offset, &name)) return -1;
  // Written as a subtraction so that a large offset plus length cannot wrap around and pass the
  // check before subspan is taken.
  if (data_offset > packet.size() || data_length > packet.size() - data_offset) return -1;
  // Only the first label is kept, e.g. "eWeLink_abc._ewelink._tcp.local" becomes "eWeLink_abc" and
  // the key becomes "SONOFF_abc".
  name = name.substr(0, name.find('.'));
  constexpr std::string_view kPrefix = kPlugInstancePrefix;
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
  // The id goes into activity lines and the cloud's reports: one with a control byte (a line
  // break forging a line of its own) is no plug's.
  for (char c : name) {
    if (static_cast<uint8_t>(c) < 32 || c == 127) return 0;
  }
  // Own-address records return 0 after the prefix and control-byte checks, so they are neither
  // registered nor reported.
  if (IsOwnAddress(source)) return 0;  // our own nudges and queries, looped back

  // Any record type from a plug registers it; only TXT records go on to update ip and switch
  // state.
  const std::string key = kDeviceKeyPrefix + name.substr(kPrefix.size());
  SmartPlugDevice entry;
  bool added = false;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = devices_.try_emplace(key);
    if (inserted) it->second.device_key = key;
    added = inserted;
    // A copy is taken so that the log line and the report below can run without holding mu_.
    entry = it->second;
  }
  if (added) LogActivity(kFoundDevice, key.c_str(), source.c_str());

  if (type == kMdnsTypeTxt) {
    std::string encrypt;
    std::string iv;
    std::string data1;
    for (const MdnsTxtEntry& t : ParseMdnsTxt(packet.subspan(data_offset, data_length))) {
      // Empty values are skipped, so a later "data1=" cannot blank out an earlier non-empty one in
      // the same record.
      if (t.value.empty()) continue;
      if (t.key == "encrypt") encrypt = t.value;
      if (t.key == "iv") iv = t.value;
      if (t.key == "data1") data1 = t.value;
    }
    if (!data1.empty()) {
      if (encrypt == "true") {
        std::string api_key;
        {
          std::lock_guard lock(mu_);
          auto it = devices_.find(key);
          if (it != devices_.end()) api_key = it->second.api_key;
        }
        if (api_key.empty()) {
          LogActivity(kNoApiKey, key.c_str());
          return 0;
        }
        // A missing or undecodable iv or data1 goes in as an empty string; whatever comes out then
        // fails the JSON parse below and is logged as a parse failure.
        data1 = PlugAesDecrypt(Md5OfText(api_key), Base64Decode(iv).value_or(""),
                               Base64Decode(data1).value_or(""));
      }
      const std::optional<Json::Value> state = ParseJsonMessage(data1);
      if (!state) {
        LogActivity(kParseFailed, key.c_str());
        return 0;
      }
      const Json::Value* sw = Member(*state, "switch");
      // Only a string equal to "on" in any case counts as on; a missing, non-string or other value
      // records the plug as off.
      const int on =
          (sw != nullptr && sw->isString() && EqualsIgnoreAsciiCase(sw->asString(), "on")) ? 1 : 0;
      bool ip_changed = false;
      bool switch_changed = false;
      {
        std::lock_guard lock(mu_);
        auto it = devices_.find(key);
        // The device can have been removed by Reset between the two locks; then nothing is updated
        // or reported.
        if (it == devices_.end()) return 0;
        SmartPlugDevice& d = it->second;
        if (d.ip != source) {
          d.ip = source;
          ip_changed = true;
        }
        if (d.switch_state != on) {
          d.switch_state = on;
          switch_changed = true;
        }
        entry = d;
      }
      if (ip_changed) LogActivity(kIpChanged, key.c_str(), source.c_str());
      if (switch_changed) LogActivity(kSwitchChanged, key.c_str(), on ? "on" : "off");
    }
  }
  // Every record that passed the filters is reported, with or without new state, as a
  // single-device "devices" array.
  Report(entry);
  return 0;
}

void CSmartPlugs::Report(const SmartPlugDevice& device) {
  // Without a sink, reports are dropped silently.
  if (!report_) return;
  Json::Value item(Json::objectValue);
  item["device_id"] = device.device_key;
  item["ip"] = device.ip;
  item["switch"] = device.switch_state;
  Json::Value data(Json::objectValue);
  data["devices"].append(item);
  report_(kActionScanSmartDevices, kReportTarget, data);
}

void CSmartPlugs::SetDeviceKeys(const std::vector<std::pair<std::string, std::string>>& pairs) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, api_key] : pairs) {
      auto [it, inserted] = devices_.try_emplace(key);
      if (inserted) {
        // A new entry keeps only its key and an empty api_key; the cloud's key is stored only for
        // a device that was already known.
        it->second.device_key = key;  // the key waits for the device's next naming
      } else {
        it->second.api_key = api_key;
      }
    }
  }
  // Bumped after the lock is released, so a monitor that sees the new generation also sees the
  // updated keys.
  rescan_.fetch_add(1);
}

void CSmartPlugs::SwitchDevice(SmartPlugDevice device, bool on) {
  Json::Value state(Json::objectValue);
  state["switch"] = on ? "on" : "off";
  // Strips "SONOFF_"; a key that is no longer than the prefix gives an empty device id.
  const std::string device_id = device.device_key.size() > std::strlen(kDeviceKeyPrefix)
                                    ? device.device_key.substr(std::strlen(kDeviceKeyPrefix))
                                    : "";
  Json::Value request(Json::objectValue);
  request["deviceid"] = device_id;
  if (!device.api_key.empty()) {
    // A fresh random IV of one AES block per request; sequence carries the current Unix seconds.
    const std::string iv = PlugRandomBytes(kPlugAesBlock);
    request["sequence"] = std::to_string(static_cast<uint64_t>(time(nullptr)));
    request["selfApikey"] = SelfApikey();
    request["encrypt"] = true;
    request["iv"] = Base64Encode(iv);
    request["data"] =
        Base64Encode(PlugAesEncrypt(Md5OfText(device.api_key), iv, CompactJsonLine(state)));
  } else {
    request["data"] = state;
  }
  char url[512];
  // snprintf cuts the URL at 511 characters rather than overflowing.
  std::snprintf(url, sizeof url, kSwitchUrl, device.ip.c_str(), kPlugHttpPort);
  // The compact writer ends its text with a newline; the plug's answer is not examined.
  (void)HttpPostJson(url, CompactJsonLine(request));

  const std::vector<uint8_t> nudge = MdnsNudgePacket(device_id);
  // An empty nudge packet means nothing is sent to the monitor sockets.
  if (nudge.empty()) return;
  // Under the lock: a monitor closes its socket only after taking it off the list. The sends
  // are non-blocking.
  std::lock_guard lock(mu_);
  for (int fd : sockets_) SendMdnsQuery(fd, nudge);
}

std::map<std::string, SmartPlugDevice> CSmartPlugs::Devices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

bool CSmartPlugs::RunHostCommand(const RemoteCommand& command, IWssResponder& responder) {
  const Json::Value& data = command.data;
  if (EqualsIgnoreAsciiCase(command.action, kActionScanSmartDevices)) {
    // An empty list is simply ignored; there is no answer either way.
    const Json::Value* devices = Member(data, "devices");
    // Returning true marks the action as handled even when nothing was stored.
    if (devices == nullptr || !devices->isArray() || devices->empty()) return true;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Json::Value& d : *devices) {
      const Json::Value* id = Member(d, "device_id");
      const Json::Value* key = Member(d, "api_key");
      if (id == nullptr || !id->isString()) continue;
      // An entry whose api_key is absent or not a string still registers its device, with an empty
      // key.
      pairs.emplace_back(id->asString(), key != nullptr && key->isString() ? key->asString() : "");
    }
    SetDeviceKeys(pairs);
    return true;
  }
  if (EqualsIgnoreAsciiCase(command.action, kActionEwelinkSwitch)) {
    const Json::Value* ids = Member(data, "device_ids");
    const Json::Value* sw = Member(data, "switch");
    if (ids == nullptr || !ids->isArray() || sw == nullptr || !sw->isString()) {
      AnswerInvalidRequest(responder, command);
      return true;
    }
    const std::string switch_text = sw->asString();
    const bool on = EqualsIgnoreAsciiCase(switch_text, "on");
    // The LAN requests run on a copy, so the monitors never wait for them.
    const std::map<std::string, SmartPlugDevice> devices = Devices();
    for (const Json::Value& id : *ids) {
      if (!id.isString()) continue;
      const std::string key = id.asString();
      // Every string id is logged, including ids the registry does not know, which are skipped
      // without any error.
      LogActivity(kSwitchCommandLine, key.c_str(), switch_text.c_str());
      auto it = devices.find(key);
      if (it != devices.end()) SwitchDevice(it->second, on);
    }
    // The answer echoes the command's data as one compact JSON line, whether or not any plug was
    // found.
    AnswerMessage(responder, command, kSwitchCommandAnswer + CompactJsonLine(data));
    return true;
  }
  // Any other action returns false.
  return false;
}

}  // namespace corvane
