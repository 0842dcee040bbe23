// CSmartPlugs: the café's Wi-Fi smart plugs in their LAN ("DIY") mode. Monitors (task 107, one
// per local IPv4 address) find the plugs by multicast DNS, decode the state their TXT records
// announce, and report every plug to the cloud; the cloud's scan_smart_devices hands in the
// plugs' API keys and its ewelink_switch switches them over their LAN HTTP interface.
//
// A plug's TXT record (its owner name "eWeLink_<device id>._ewelink._tcp.local"):
//   encrypt=true                       the state is encrypted
//   iv=<Base64 of 16 bytes>            the AES-128-CBC vector
//   data1=<Base64 of ciphertext>       AES-128-CBC, key MD5(API key), PKCS#7 padding, of the
//                                      JSON state {"switch":"on"|"off"}; plain JSON when not
//                                      encrypted
//
// Switch request: POST http://<ip>:8081/zeroconf/switch with the compact JSON
//   {"data":{"switch":"on"},"deviceid":"<id>"}                                 without a key
//   {"data":"<b64>","deviceid":"<id>","encrypt":true,"iv":"<b64>",
//    "selfApikey":"<3 digits>","sequence":"<unix seconds>"}                    with a key
// followed by the mDNS nudge packet on every monitor socket.
//
// Where the pieces live: the cipher in plug_cipher.*, the multicast sockets in mdns_socket.*, the
// monitor loop in smart_plug_monitor.cc, the registry and the cloud's commands in smart_plugs.cc.
//
// Threads and locks. The monitors run on pool threads, the commands on the WebSocket monitor
// thread. mu_ guards the device map and the socket list; it is never held across a network
// call or the report to the cloud. The rescan flag is an atomic. The object must outlive every
// monitor (the game server's stop waits for its tasks).
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cloud/remote_commands.h"
#include "host/service_lifecycle.h"
#include "host/worker_pool.h"

namespace corvane {

struct SmartPlugDevice {
  std::string ip;          // dotted; empty until an announcement with data was decoded
  std::string device_key;  // "SONOFF_" + the device id
  int switch_state = 0;    // 1 when the last decoded announcement said "on"
  std::string api_key;     // from the cloud; empty until it was sent
};

// Texts of the plugs' protocol and of the program's log.
inline constexpr char kDeviceKeyPrefix[] = "SONOFF_";
inline constexpr char kPlugInstancePrefix[] = "eWeLink_";
inline constexpr int kPlugHttpPort = 8081;
inline constexpr char kActionScanSmartDevices[] = "scan_smart_devices";
inline constexpr char kActionEwelinkSwitch[] = "ewelink_switch";
inline constexpr char kReportTarget[] = "wss-server";

// ZizaViraze.ini [SmartPlug] SelfApikey: the three decimal digits every encrypted switch request
// carries (a device-protocol field the plugs do not check against anything secret).
inline constexpr char kSectionSmartPlug[] = "SmartPlug";
inline constexpr char kKeySelfApikey[] = "SelfApikey";
inline constexpr char kDefaultSelfApikey[] = "253";

// The SelfApikey setting, or the default when it is not three decimal digits.
std::string SelfApikey();

class CSmartPlugs : public IHostCommandHandler {
 public:
  // action, target, data: the WebSocket client's SendWssRequest.
  using ReportSink = std::function<int(const std::string&, const std::string&, const Json::Value&)>;

  CSmartPlugs() = default;
  ~CSmartPlugs() override;
  CSmartPlugs(const CSmartPlugs&) = delete;
  CSmartPlugs& operator=(const CSmartPlugs&) = delete;

  // Where each accepted record is reported; set before the monitors start (may stay empty).
  void SetReportSink(ReportSink sink) { report_ = std::move(sink); }

  // Empties the registry as the server starts: devices, the rescan flag, and the sockets of
  // the monitors of the last run (closed; none of them runs any more).
  void Reset();

  // The body of task 107 for the monitor of `address`: runs until the job's service stops or
  // the job is no longer active.
  void SmartPlugMonitor(WorkerJob& job, const std::string& address);
  // The same loop, running while `keep_running` answers true (checked at least every second).
  void RunMonitor(const std::string& address, const std::function<bool()>& keep_running);

  // Registers and decodes one record that came from `source` (dotted IPv4); 0 to go on with
  // the packet, -1 when the record's name cannot be read.
  int HandleMdnsRecord(const std::string& source, uint16_t type, std::span<const uint8_t> packet,
                       size_t name_offset, size_t data_offset, size_t data_length);
  // Hands every record of one datagram to HandleMdnsRecord.
  void HandleMdnsDatagram(const std::string& source, std::span<const uint8_t> packet);

  // Stores the cloud's keys for known devices, adds unknown ones without their key, and asks
  // every monitor to query again.
  void SetDeviceKeys(const std::vector<std::pair<std::string, std::string>>& pairs);
  // The LAN switch request, then the nudge on every monitor socket.
  void SwitchDevice(SmartPlugDevice device, bool on);

  // A copy of the registry, taken under its lock.
  std::map<std::string, SmartPlugDevice> Devices() const;
  // Counts the requests to query again; each monitor queries when it sees a new value.
  uint64_t RescanGeneration() const { return rescan_.load(); }

  // scan_smart_devices and ewelink_switch; false for any other action.
  bool RunHostCommand(const RemoteCommand& command, IWssResponder& responder) override;

 private:
  void Report(const SmartPlugDevice& device);

  ReportSink report_;
  std::atomic<uint64_t> rescan_{0};  // the rescan flag, as a generation every monitor follows

  mutable std::mutex mu_;
  std::map<std::string, SmartPlugDevice> devices_;  // guarded by mu_
  std::vector<int> sockets_;                        // guarded by mu_
};

// The registry's place in the service lifecycle, added before the game server: each start of
// the services begins with an empty registry.
class CSmartPlugsComponent : public IServiceComponent {
 public:
  explicit CSmartPlugsComponent(CSmartPlugs& plugs) : plugs_(plugs) {}
  int Open() override {
    plugs_.Reset();
    return 1;
  }
  void Close() override {}
  const char* Name() const override { return "smart plugs"; }

 private:
  CSmartPlugs& plugs_;
};

}  // namespace corvane
