#include "lan/smart_plugs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include "cloud/http_client.h"
#include "cloud/json_text.h"
#include "cloud/wss_client.h"
#include "host/log.h"
#include "host/service_basic.h"
#include "host/settings.h"
#include "host/text_utils.h"
#include "lan/mdns_packet.h"
#include "platform/ascii.h"
#include "platform/ini_file.h"
#include "platform/net_interfaces.h"

namespace corvane {

namespace {

// Log and activity texts.
constexpr char kMonitorStart[] = "eWelink.Monitor start at %s";
constexpr char kMonitorEnd[] = "eWelink.Monitor end at %s";
constexpr char kMonitorNoSocket[] = "eWelink.Monitor cannot receive mDNS at %s: %s";
constexpr char kFoundDevice[] = "Find SONOFF device: device id is %s, ip is %s";
constexpr char kNoApiKey[] = "%s is not in DIY mode and does not have an API key";
constexpr char kParseFailed[] = "SONOFF %s parse failed";
constexpr char kIpChanged[] = "SONOFF device [%s] ip change to %s";
constexpr char kSwitchChanged[] = "SONOFF device [%s] switch %s";
constexpr char kSwitchCommandLine[] = "%s %s";
constexpr char kSwitchCommandAnswer[] = "SONOFF command ";
constexpr char kCryptAcquireContextFailed[] = "CryptAcquireContext failed";
constexpr char kCryptImportKeyFailed[] = "CryptImportKey failed";
constexpr char kCryptSetKeyParamFailed[] = "CryptSetKeyParam failed";
constexpr char kCryptEncryptFailed[] = "CryptEncrypt failed";
constexpr char kCryptDecryptFailed[] = "CryptDecrypt failed";
constexpr char kCryptGenRandomFailed[] = "Error: CryptGenRandom failed";
constexpr char kSwitchUrl[] = "http://%s:%d/zeroconf/switch";

constexpr int kStartQueries = 5;
constexpr int kRescanQueries = 5;
constexpr auto kStartQueryPause = std::chrono::milliseconds(1000);
constexpr auto kRescanQueryPause = std::chrono::milliseconds(10);
constexpr int kWaitSliceMs = 1000;
constexpr size_t kAesBlock = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One AES-128-CBC pass with padding; `encrypt` picks the direction.
std::string AesCbc(bool encrypt, const std::array<uint8_t, 16>& key, std::string_view iv,
                   std::string_view input) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    WriteLogText(1, kCryptAcquireContextFailed);
    return "";
  }
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1) {
    WriteLogText(1, kCryptImportKeyFailed);
    return "";
  }
  if (iv.size() != kAesBlock ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr,
                        reinterpret_cast<const unsigned char*>(iv.data()), -1) != 1) {
    WriteLogText(1, kCryptSetKeyParamFailed);
    return "";
  }
  std::string out(input.size() + kAesBlock, '\0');
  int n = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + n, &tail) != 1) {
    WriteLogText(1, encrypt ? kCryptEncryptFailed : kCryptDecryptFailed);
    return "";
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Addresses a datagram of our own comes from: this host's interfaces and the loopback range.
bool IsOwnAddress(const std::string& source) {
  in_addr a{};
  if (inet_pton(AF_INET, source.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) return true;
  for (const std::string& own : LocalIpv4Addresses()) {
    if (own == source) return true;
  }
  return false;
}

// Sleeps `pause` in slices, ending early once `keep_running` turns false.
bool PauseWhileRunning(std::chrono::milliseconds pause, const std::function<bool()>& keep_running) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (keep_running()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return true;
    struct timespec ts {};
    const auto slice = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100));
    ts.tv_nsec = static_cast<long>(slice.count());
    nanosleep(&ts, nullptr);
  }
  return false;
}

enum class ReceiveOutcome { kDatagram, kSkipped, kSocketError };

// Receives one datagram; kSkipped for one that is truncated, arrived on another interface or
// was not there after all.
ReceiveOutcome ReceiveDatagram(int fd, unsigned ifindex, std::vector<uint8_t>& buffer,
                               std::string& source) {
  buffer.resize(kMdnsMaxDatagram);
  sockaddr_in from{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) {
    // ICMP errors of earlier sends and wake-ups are not the socket failing.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED)
      return ReceiveOutcome::kSkipped;
    return ReceiveOutcome::kSocketError;
  }
  if ((msg.msg_flags & MSG_TRUNC) != 0) return ReceiveOutcome::kSkipped;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // The socket listens on every interface's port 5353: keep this monitor's own.
      if (ifindex != 0 && static_cast<unsigned>(info.ipi_ifindex) != ifindex)
        return ReceiveOutcome::kSkipped;
    }
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  source = text;
  buffer.resize(static_cast<size_t>(n));
  return ReceiveOutcome::kDatagram;
}

// The member `name` of an object; null for a missing member or a value that is no object.
const Json::Value* Member(const Json::Value& value, std::string_view name) {
  return value.isObject() ? value.find(name.data(), name.data() + name.size()) : nullptr;
}

}  // namespace

std::string PlugAesEncrypt(const std::array<uint8_t, 16>& key, std::string_view iv,
                           std::string_view plain) {
  return AesCbc(true, key, iv, plain);
}

std::string PlugAesDecrypt(const std::array<uint8_t, 16>& key, std::string_view iv,
                           std::string_view cipher) {
  return AesCbc(false, key, iv, cipher);
}

std::string PlugRandomBytes(size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    WriteLogText(1, kCryptGenRandomFailed);
    return "";
  }
  return out;
}

std::string SelfApikey() {
  const std::string value = GetPrivateProfileString(kSectionSmartPlug, kKeySelfApikey,
                                                    kDefaultSelfApikey, ZizaVirazeIniPath());
  if (value.size() != 3 || !IsAsciiDigit(value[0]) || !IsAsciiDigit(value[1]) ||
      !IsAsciiDigit(value[2])) {
    return kDefaultSelfApikey;
  }
  return value;
}

unsigned InterfaceIndexOf(const std::string& address) {
  for (const Ipv4Interface& entry : LocalIpv4Interfaces()) {
    if (entry.text == address) return entry.index;
  }
  return 0;
}

int OpenMdnsSocket(const std::string& address) {
  in_addr local{};
  if (inet_pton(AF_INET, address.c_str(), &local) != 1) return -1;
  const unsigned ifindex = InterfaceIndexOf(address);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return -1;
  const int one = 1;
  const int zero = 0;
  const unsigned char ttl = 1;
  const unsigned char loop = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A system mDNS responder may hold the port already; it shares it the same way.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  // Only the groups this socket joined, and the interface each datagram came in on.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);

  // A socket bound to a unicast address never sees datagrams sent to the group: bind the port
  // on every address and keep this interface's datagrams by their IP_PKTINFO.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kMdnsPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreqn group{};
  inet_pton(AF_INET, kMdnsGroup, &group.imr_multiaddr);
  group.imr_address = local;
  group.imr_ifindex = static_cast<int>(ifindex);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  ip_mreqn out{};
  out.imr_address = local;
  out.imr_ifindex = static_cast<int>(ifindex);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  return fd;
}

int SendMdnsQuery(int socket, std::span<const uint8_t> packet) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  ssize_t sent = -1;
  if (local.ss_family == AF_INET6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kMdnsPort);
    inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
    sent = sendto(socket, packet.data(), packet.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
    sent = sendto(socket, packet.data(), packet.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  return sent == static_cast<ssize_t>(packet.size()) ? 0 : -1;
}

CSmartPlugs::~CSmartPlugs() = default;

void CSmartPlugs::Reset() {
  std::lock_guard lock(mu_);
  devices_.clear();
  rescan_.store(0);
}

void CSmartPlugs::SmartPlugMonitor(WorkerJob& job, const std::string& address) {
  RunMonitor(address,
             [&job] { return job.service != nullptr && job.service->Running() && JobActive(job); });
}

void CSmartPlugs::RunMonitor(const std::string& address,
                             const std::function<bool()>& keep_running) {
  WriteLog(1, kMonitorStart, address.c_str());
  const int fd = OpenMdnsSocket(address);
  if (fd < 0) {
    WriteLog(1, kMonitorNoSocket, address.c_str(), std::strerror(errno));
    WriteLog(1, kMonitorEnd, address.c_str());
    return;
  }
  {
    std::lock_guard lock(mu_);
    sockets_.push_back(fd);
  }
  const unsigned ifindex = InterfaceIndexOf(address);
  const std::vector<uint8_t> query = MdnsQueryPacket();
  std::vector<uint8_t> buffer;
  std::string source;
  uint64_t rescan_seen = rescan_.load();

  // Waits up to `timeout_ms` for one datagram and hands it on; false once the socket failed.
  auto serve_one = [&](int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    if ((p.revents & POLLNVAL) != 0) return false;
    switch (ReceiveDatagram(fd, ifindex, buffer, source)) {
      case ReceiveOutcome::kSocketError:
        return false;
      case ReceiveOutcome::kSkipped:
        return true;
      case ReceiveOutcome::kDatagram:
        // A datagram that cannot be read is skipped: one bad sender must not end discovery.
        HandleMdnsDatagram(source, buffer);
        return true;
    }
    return true;
  };

  bool socket_ok = true;
  // The first queries; what answers while the monitor waits between them is served at once.
  for (int i = 0; i < kStartQueries && socket_ok && keep_running(); ++i) {
    SendMdnsQuery(fd, query);
    const auto until = std::chrono::steady_clock::now() + kStartQueryPause;
    while (socket_ok && keep_running()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      socket_ok = serve_one(static_cast<int>(std::min<int64_t>(left.count(), kWaitSliceMs)));
    }
  }
  while (socket_ok && keep_running()) {
    const uint64_t rescan = rescan_.load();
    if (rescan != rescan_seen) {
      for (int i = 0; i < kRescanQueries; ++i) {
        SendMdnsQuery(fd, query);
        if (!PauseWhileRunning(kRescanQueryPause, keep_running)) break;
      }
      rescan_seen = rescan;
    }
    socket_ok = serve_one(kWaitSliceMs);
  }

  {
    // Leaves the list before it closes, so that no switch sends its nudge on a descriptor
    // number the process has reused.
    std::lock_guard lock(mu_);
    std::erase(sockets_, fd);
    close(fd);
  }
  WriteLog(1, kMonitorEnd, address.c_str());
}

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
  if (data_offset > packet.size() || data_length > packet.size() - data_offset) return -1;
  name = name.substr(0, name.find('.'));
  constexpr std::string_view kPrefix = kPlugInstancePrefix;
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
  // The id goes into activity lines and the cloud's reports: one with a control byte (a line
  // break forging a line of its own) is no plug's.
  for (char c : name) {
    if (static_cast<uint8_t>(c) < 32 || c == 127) return 0;
  }
  if (IsOwnAddress(source)) return 0;  // our own nudges and queries, looped back

  const std::string key = kDeviceKeyPrefix + name.substr(kPrefix.size());
  SmartPlugDevice entry;
  bool added = false;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = devices_.try_emplace(key);
    if (inserted) it->second.device_key = key;
    added = inserted;
    entry = it->second;
  }
  if (added) LogActivity(kFoundDevice, key.c_str(), source.c_str());

  if (type == kMdnsTypeTxt) {
    std::string encrypt;
    std::string iv;
    std::string data1;
    for (const MdnsTxtEntry& t : ParseMdnsTxt(packet.subspan(data_offset, data_length))) {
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
        data1 = PlugAesDecrypt(Md5OfText(api_key), Base64Decode(iv).value_or(""),
                               Base64Decode(data1).value_or(""));
      }
      const std::optional<Json::Value> state = ParseJsonMessage(data1);
      if (!state) {
        LogActivity(kParseFailed, key.c_str());
        return 0;
      }
      const Json::Value* sw = Member(*state, "switch");
      const int on =
          (sw != nullptr && sw->isString() && EqualsIgnoreAsciiCase(sw->asString(), "on")) ? 1 : 0;
      bool ip_changed = false;
      bool switch_changed = false;
      {
        std::lock_guard lock(mu_);
        auto it = devices_.find(key);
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
  Report(entry);
  return 0;
}

void CSmartPlugs::Report(const SmartPlugDevice& device) {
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
        it->second.device_key = key;  // the key waits for the device's next naming
      } else {
        it->second.api_key = api_key;
      }
    }
  }
  rescan_.fetch_add(1);
}

void CSmartPlugs::SwitchDevice(SmartPlugDevice device, bool on) {
  Json::Value state(Json::objectValue);
  state["switch"] = on ? "on" : "off";
  const std::string device_id = device.device_key.size() > std::strlen(kDeviceKeyPrefix)
                                    ? device.device_key.substr(std::strlen(kDeviceKeyPrefix))
                                    : "";
  Json::Value request(Json::objectValue);
  request["deviceid"] = device_id;
  if (!device.api_key.empty()) {
    const std::string iv = PlugRandomBytes(kAesBlock);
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
  std::snprintf(url, sizeof url, kSwitchUrl, device.ip.c_str(), kPlugHttpPort);
  // The compact writer ends its text with a newline; the plug's answer is not examined.
  HttpPostJson(url, CompactJsonLine(request));

  const std::vector<uint8_t> nudge = MdnsNudgePacket(device_id);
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
    if (devices == nullptr || !devices->isArray() || devices->empty()) return true;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Json::Value& d : *devices) {
      const Json::Value* id = Member(d, "device_id");
      const Json::Value* key = Member(d, "api_key");
      if (id == nullptr || !id->isString()) continue;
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
      LogActivity(kSwitchCommandLine, key.c_str(), switch_text.c_str());
      auto it = devices.find(key);
      if (it != devices.end()) SwitchDevice(it->second, on);
    }
    AnswerMessage(responder, command, kSwitchCommandAnswer + CompactJsonLine(data));
    return true;
  }
  return false;
}

}  // namespace corvane
