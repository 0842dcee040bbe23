// Discovery and switching over real multicast: the server's side in one network namespace, a
// plug in another, joined by a veth pair that only this test uses. Needs root (CI runs so);
// skipped with a message where the namespaces cannot be made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/json_text.h"
#include "cloud/wss_client.h"
#include "distribution/game_server.h"
#include "host/service_basic.h"
#include "host/settings.h"
#include "lan/mdns_fixtures.h"
#include "lan/mdns_packet.h"
#include "lan/mdns_socket.h"
#include "lan/plug_test_support.h"
#include "lan/smart_plugs.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"
#include "support/veth_pair.h"

namespace corvane {
namespace {

using testing::Bytes;
using testing::TempDir;
using testing::WaitFor;
using namespace std::chrono_literals;

constexpr char kServerAddress[] = "10.77.0.1";
constexpr char kPlugAddress[] = "10.77.0.2";

// Runs `f` on a thread of its own that entered the namespace `ns`; threads and sockets it
// creates stay there.
void RunIn(int ns, const std::function<void()>& f) {
  std::thread t([&] {
    ASSERT_TRUE(testing::VethPair::Enter(ns));
    f();
  });
  t.join();
}

// A UDP socket on port 5353 of every address, joined to the group on the interface of
// `address`, sending there; made in the calling thread's namespace.
int GroupSocket(const char* address, bool loop) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  const unsigned char l = loop ? 1 : 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &l, sizeof l);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ip_mreqn group{};
  inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
  inet_pton(AF_INET, address, &group.imr_address);
  group.imr_ifindex = static_cast<int>(InterfaceIndexOf(address));
  EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);
  ip_mreqn out{};
  out.imr_address = group.imr_address;
  out.imr_ifindex = group.imr_ifindex;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  return fd;
}

void SendToGroup(int fd, const Bytes& packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  EXPECT_EQ(
      sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(packet.size()));
}

// A plug host on 10.77.0.2: answers every service query with the announcements of its devices
// and records every datagram it receives.
class FakePlugHost {
 public:
  struct Device {
    std::string id;
    std::string api_key;  // empty: plain announcements
    std::string state;
  };
  struct Datagram {
    std::string source;
    Bytes bytes;
  };

  FakePlugHost(int ns, std::vector<Device> devices) : devices_(std::move(devices)) {
    RunIn(ns, [&] { fd_ = GroupSocket(kPlugAddress, false); });
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakePlugHost() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  void Send(const Bytes& packet) { SendToGroup(fd_, packet); }
  std::vector<Datagram> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  int Queries() const { return queries_.load(); }

 private:
  void Serve() {
    const Bytes query = testing::ExpectedQuery();
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[9000];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      Bytes bytes(buf, buf + n);
      {
        std::lock_guard lock(mu_);
        received_.push_back({text, bytes});
      }
      if (bytes != query) continue;
      ++queries_;
      for (const Device& d : devices_) {
        const std::vector<std::string> txt =
            d.api_key.empty() ? std::vector<std::string>{"txtvers=1", "data1=" + d.state}
                              : testing::EncryptedTxt(d.api_key, "iv-of-16-bytes!!", d.state);
        Send(testing::PlugAnnouncement(d.id, txt));
      }
    }
  }

  const std::vector<Device> devices_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Datagram> received_;  // guarded by mu_
};

// The plug monitor as the game server runs it: task 107 of a service on the pool.
class MonitorService : public CServiceBasic {
 public:
  MonitorService(CWorkerPool& pool, CSmartPlugs& plugs) : CServiceBasic(pool), plugs_(plugs) {}
  ~MonitorService() override { Stop(); }
  void HandleJob(WorkerJob& job) override { plugs_.SmartPlugMonitor(job, kServerAddress); }

 private:
  CSmartPlugs& plugs_;
};

RemoteCommand Command(const std::string& action, const std::string& data_json) {
  RemoteCommand c;
  c.action = action;
  c.from = "web";
  c.data = ParseJsonMessage(data_json).value_or(Json::Value());
  return c;
}

TEST(SmartPlugDiscoveryTest, PlugsOnTheLanAreFoundDecodedAndSwitched) {
  testing::VethPair ns("cvplug", "10.77.0");
  if (!ns.error().empty()) GTEST_SKIP() << "network namespaces unavailable: " << ns.error();

  TempDir dir;
  SetProgramFolderForTesting(dir.path());
  WritePrivateProfileString(kSectionSmartPlug, kKeySelfApikey, "417", ZizaVirazeIniPath());
  testing::ActivityRecorder activity;
  SetActivitySink(&activity);

  const std::string kApiKey = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  FakePlugHost plug(ns.b(), {{"1000abcdef", kApiKey, "{\"switch\":\"on\"}"},
                             {"1000fedcba", "", "{\"switch\":\"off\"}"}});
  std::unique_ptr<testing::PlugHttpServer> http;
  RunIn(ns.b(), [&] { http = std::make_unique<testing::PlugHttpServer>(kPlugAddress, 8081); });
  ASSERT_TRUE(http->ok());

  CSmartPlugs plugs;
  std::mutex reports_mu;
  std::vector<std::string> reports;
  plugs.SetReportSink([&](const std::string&, const std::string&, const Json::Value& data) {
    std::lock_guard lock(reports_mu);
    reports.push_back(CompactJson(data));
    return 1;
  });
  auto reported = [&](const std::string& text) {
    std::lock_guard lock(reports_mu);
    return std::find(reports.begin(), reports.end(), text) != reports.end();
  };
  auto device = [&](const std::string& key) {
    auto devices = plugs.Devices();
    auto it = devices.find(key);
    return it == devices.end() ? std::optional<SmartPlugDevice>() : it->second;
  };

  // The pool's threads start in namespace a, so the monitor task runs there.
  CWorkerPool pool(5000);
  RunIn(ns.a(), [&] { pool.StartPool(); });
  MonitorService service(pool, plugs);
  service.SetRunning(true);
  ASSERT_GE(service.PostTask(kTaskPlugMonitor), 0);

  // The plain plug is decoded at the first query; the encrypted one waits for its key.
  ASSERT_TRUE(WaitFor([&] {
    return activity.Count("SONOFF device [SONOFF_1000fedcba] ip change to 10.77.0.2") == 1;
  }));
  ASSERT_TRUE(WaitFor([&] {
    return activity.Count("SONOFF_1000abcdef is not in DIY mode and does not have an API key") > 0;
  }));
  EXPECT_EQ(device("SONOFF_1000fedcba")->switch_state, 0);
  EXPECT_EQ(device("SONOFF_1000abcdef")->ip, "");
  EXPECT_TRUE(reported(
      "{\"devices\":[{\"device_id\":\"SONOFF_1000fedcba\",\"ip\":\"10.77.0.2\",\"switch\":0}]}"));
  // The monitor's queries are the 37 bytes, from its own address.
  for (const auto& d : plug.Received()) {
    if (d.bytes == testing::ExpectedQuery()) {
      EXPECT_EQ(d.source, kServerAddress);
    }
  }

  // A record of this host's own, a broken datagram and one past 2048 bytes are all passed
  // over, and discovery goes on with the next plug.
  RunIn(ns.a(), [&] {
    const int own = GroupSocket(kServerAddress, true);
    SendToGroup(own, testing::PlugAnnouncement("1000000own", {"data1={\"switch\":\"on\"}"}));
    close(own);
  });
  Bytes loop = testing::Header(0x8400, 0, 1, 0, 0);
  testing::Put16(loop, 0xC00C);
  testing::PutRecordTail(loop, kMdnsTypeTxt,
                         "\x07"
                         "data1={");
  plug.Send(loop);
  // Its first 2048 bytes hold a whole record that would register the plug.
  Bytes big = testing::Header(0x8400, 0, 2, 0, 0);
  testing::PutName(big, "eWeLink_1000b16b16._ewelink._tcp.local");
  testing::PutRecordTail(big, kMdnsTypeSrv, std::string("\0\0\0\0\x1F\x91\0", 7));
  std::vector<std::string> big_txt = {"data1={\"switch\":\"on\"}"};
  for (int i = 0; i < 12; ++i) big_txt.push_back("pad=" + std::string(240, 'x'));
  testing::PutName(big, "", 12);
  testing::PutRecordTail(big, kMdnsTypeTxt, testing::TxtData(big_txt));
  ASSERT_GT(big.size(), kMdnsMaxDatagram);
  plug.Send(big);
  plug.Send(testing::PlugAnnouncement("1000c0ffee", {"data1={\"switch\":\"on\"}"}));
  ASSERT_TRUE(
      WaitFor([&] { return activity.Count("SONOFF device [SONOFF_1000c0ffee] switch on") == 1; }));
  EXPECT_FALSE(device("SONOFF_1000000own"));
  EXPECT_FALSE(device("SONOFF_1000b16b16"));

  // The cloud's key: every monitor queries again, and the plug's answer is decrypted.
  testing::RecordingResponder responder;
  ASSERT_TRUE(plugs.RunHostCommand(Command("scan_smart_devices",
                                           "{\"devices\":[{\"device_id\":\"SONOFF_1000abcdef\","
                                           "\"api_key\":\"" +
                                               kApiKey + "\"}]}"),
                                   responder));
  ASSERT_TRUE(
      WaitFor([&] { return activity.Count("SONOFF device [SONOFF_1000abcdef] switch on") == 1; }));
  EXPECT_EQ(activity.Count("SONOFF device [SONOFF_1000abcdef] ip change to 10.77.0.2"), 1u);
  EXPECT_TRUE(reported(
      "{\"devices\":[{\"device_id\":\"SONOFF_1000abcdef\",\"ip\":\"10.77.0.2\",\"switch\":1}]}"));
  // Five queries at the start and five for the rescan.
  EXPECT_TRUE(WaitFor([&] { return plug.Queries() >= 10; }));

  // Switching both off reaches the plug's LAN interface, then the nudges go out.
  const int64_t before = time(nullptr);
  RunIn(ns.a(), [&] {
    plugs.RunHostCommand(
        Command(
            "ewelink_switch",
            "{\"device_ids\":[\"SONOFF_1000abcdef\",\"SONOFF_1000fedcba\"],\"switch\":\"off\"}"),
        responder);
  });
  const int64_t after = time(nullptr);
  ASSERT_EQ(responder.answers.size(), 1u);
  EXPECT_EQ(responder.answers[0].data["message"].asString(),
            "SONOFF command {\"device_ids\":[\"SONOFF_1000abcdef\",\"SONOFF_1000fedcba\"],"
            "\"switch\":\"off\"}\n");
  EXPECT_EQ(activity.Count("SONOFF_1000abcdef off"), 1u);
  const auto requests = http->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].head.rfind("POST /zeroconf/switch HTTP/1.1\r\n", 0), 0u);
  const std::string& encrypted = requests[0].body;
  const auto parsed = ParseJsonMessage(encrypted);
  ASSERT_TRUE(parsed) << encrypted;
  const std::string iv_text = (*parsed)["iv"].asString();
  const std::string sequence = (*parsed)["sequence"].asString();
  const auto iv = Base64Decode(iv_text);
  ASSERT_TRUE(iv && iv->size() == 16u);
  EXPECT_GE(std::stoll(sequence), before);
  EXPECT_LE(std::stoll(sequence), after);
  EXPECT_EQ(encrypted,
            "{\"data\":\"" +
                Base64Encode(testing::PlugCipher(true, kApiKey, *iv, "{\"switch\":\"off\"}\n")) +
                "\",\"deviceid\":\"1000abcdef\",\"encrypt\":true,\"iv\":\"" + iv_text +
                "\",\"selfApikey\":\"417\",\"sequence\":\"" + sequence + "\"}\n");
  EXPECT_EQ(requests[1].body, "{\"data\":{\"switch\":\"off\"},\"deviceid\":\"1000fedcba\"}\n");
  for (const char* id : {"1000abcdef", "1000fedcba"}) {
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& d : plug.Received()) {
        if (d.source == kServerAddress && d.bytes == testing::ExpectedNudge(id)) return true;
      }
      return false;
    })) << id;
  }

  // The server stops: the monitor ends and leaves its socket behind it closed.
  service.Stop();
  pool.StopPool();
  const std::string log = testing::ReadLogFiles(dir.path());
  EXPECT_NE(log.find("eWelink.Monitor start at 10.77.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("eWelink.Monitor end at 10.77.0.1"), std::string::npos) << log;
  SetActivitySink(nullptr);
}

}  // namespace
}  // namespace corvane
