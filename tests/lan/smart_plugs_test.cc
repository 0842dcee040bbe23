#include "lan/smart_plugs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "cloud/json_text.h"
#include "cloud/wss_client.h"
#include "host/settings.h"
#include "lan/mdns_fixtures.h"
#include "lan/mdns_packet.h"
#include "lan/plug_cipher.h"
#include "lan/plug_test_support.h"
#include "platform/ini_file.h"
#include "platform/net_interfaces.h"
#include "platform/program_folder.h"
#include "support/log_reader.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::ActivityRecorder;
using testing::Bytes;
using testing::EncryptedTxt;
using testing::PlugAnnouncement;
using testing::PlugCipher;
using testing::RecordingResponder;
using testing::TempDir;

constexpr char kSource[] = "192.0.2.7";
constexpr char kKey[] = "6f0c1e2d-3b4a-5968-7766-554433221100";
const std::string kIv = "0123456789abcdef";

// One TXT record under the instance name of `device_id`, alone in an answer.
Bytes TxtOnly(const std::string& device_id, const std::vector<std::string>& strings) {
  Bytes b = testing::Header(0x8400, 0, 1, 0, 0);
  testing::PutName(b, "eWeLink_" + device_id + "._ewelink._tcp.local");
  testing::PutRecordTail(b, kMdnsTypeTxt, testing::TxtData(strings), 0x8001);
  return b;
}

RemoteCommand Command(const std::string& action, const std::string& data_json) {
  RemoteCommand c;
  c.action = action;
  c.from = "web-7";
  auto data = ParseJsonMessage(data_json);
  EXPECT_TRUE(data) << data_json;
  c.data = data ? *data : Json::Value();
  return c;
}

class SmartPlugsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(dir_.path());
    SetActivitySink(&activity_);
    plugs_.SetReportSink(
        [this](const std::string& action, const std::string& target, const Json::Value& data) {
          EXPECT_EQ(action, "scan_smart_devices");
          EXPECT_EQ(target, "wss-server");
          reports_.push_back(CompactJson(data));
          return 1;
        });
  }
  void TearDown() override { SetActivitySink(nullptr); }

  void Feed(const Bytes& packet, const std::string& source = kSource) {
    plugs_.HandleMdnsDatagram(source, packet);
  }
  void GiveKey(const std::string& device_key, const std::string& api_key) {
    // The first naming of an unknown key only registers it; the second stores the API key.
    plugs_.SetDeviceKeys({{device_key, api_key}});
    plugs_.SetDeviceKeys({{device_key, api_key}});
  }
  SmartPlugDevice Device(const std::string& key) {
    auto devices = plugs_.Devices();
    auto it = devices.find(key);
    EXPECT_NE(it, devices.end()) << key;
    return it == devices.end() ? SmartPlugDevice{} : it->second;
  }
  static std::string Report(const std::string& key, const std::string& ip, int on) {
    return "{\"devices\":[{\"device_id\":\"" + key + "\",\"ip\":\"" + ip +
           "\",\"switch\":" + std::to_string(on) + "}]}";
  }

  TempDir dir_;
  ActivityRecorder activity_;
  CSmartPlugs plugs_;
  std::vector<std::string> reports_;
};

TEST_F(SmartPlugsTest, EncryptedStateIsDecodedOnceTheCloudSentTheKey) {
  const std::string key = "SONOFF_1000abcdef";
  const Bytes on = PlugAnnouncement("1000abcdef", EncryptedTxt(kKey, kIv, "{\"switch\":\"on\"}"));

  // No key yet: the plug is registered and reported without an address; its state stays unread.
  Feed(on);
  EXPECT_EQ(activity_.Count("Find SONOFF device: device id is SONOFF_1000abcdef, ip is " +
                            std::string(kSource)),
            1u);
  EXPECT_EQ(activity_.Count(key + " is not in DIY mode and does not have an API key"), 1u);
  EXPECT_EQ(Device(key).ip, "");
  EXPECT_EQ(Device(key).switch_state, 0);
  // SRV and A are reported; the TXT that could not be read is not; the PTR is the service's.
  EXPECT_EQ(reports_, std::vector<std::string>(2, Report(key, "", 0)));

  RecordingResponder responder;
  const uint64_t generation = plugs_.RescanGeneration();
  ASSERT_TRUE(plugs_.RunHostCommand(
      Command("scan_smart_devices",
              "{\"devices\":[{\"device_id\":\"SONOFF_1000abcdef\",\"api_key\":\"" +
                  std::string(kKey) + "\"}]}"),
      responder));
  EXPECT_TRUE(responder.answers.empty());
  EXPECT_EQ(plugs_.RescanGeneration(), generation + 1);
  EXPECT_EQ(Device(key).api_key, kKey);

  reports_.clear();
  Feed(on);
  EXPECT_EQ(Device(key).ip, kSource);
  EXPECT_EQ(Device(key).switch_state, 1);
  EXPECT_EQ(activity_.Count("SONOFF device [" + key + "] ip change to " + kSource), 1u);
  EXPECT_EQ(activity_.Count("SONOFF device [" + key + "] switch on"), 1u);
  EXPECT_EQ(reports_, std::vector<std::string>(3, Report(key, kSource, 1)));

  // The same state again: reported, no line.
  Feed(on);
  EXPECT_EQ(activity_.Count("SONOFF device [" + key + "] switch on"), 1u);
  EXPECT_EQ(activity_.Count("ip change"), 1u);
  EXPECT_EQ(activity_.Count("Find SONOFF device"), 1u);
  EXPECT_EQ(reports_.size(), 6u);

  Feed(PlugAnnouncement("1000abcdef",
                        EncryptedTxt(kKey, "fedcba9876543210", "{\"switch\":\"off\"}")));
  EXPECT_EQ(Device(key).switch_state, 0);
  EXPECT_EQ(activity_.Count("SONOFF device [" + key + "] switch off"), 1u);
  EXPECT_EQ(reports_.back(), Report(key, kSource, 0));
}

TEST_F(SmartPlugsTest, PlainStateNeedsNoKey) {
  const std::string key = "SONOFF_1000fedcba";
  Feed(TxtOnly("1000fedcba", {"data1={\"switch\":\"off\"}"}));
  EXPECT_EQ(Device(key).ip, kSource);
  EXPECT_EQ(Device(key).switch_state, 0);
  EXPECT_EQ(activity_.Count("SONOFF device [" + key + "] ip change to " + kSource), 1u);
  EXPECT_EQ(activity_.Count("] switch"), 0u);
  EXPECT_EQ(reports_, std::vector<std::string>{Report(key, kSource, 0)});

  // "on" is compared without regard to case; a new address is a change too.
  Feed(TxtOnly("1000fedcba", {"data1={\"switch\":\"ON\"}"}), "192.0.2.8");
  EXPECT_EQ(Device(key).switch_state, 1);
  EXPECT_EQ(activity_.Count("SONOFF device [" + key + "] switch on"), 1u);
  EXPECT_EQ(activity_.Count("SONOFF device [" + key + "] ip change to 192.0.2.8"), 1u);
  EXPECT_EQ(Device(key).api_key, "");
}

TEST_F(SmartPlugsTest, OwnAndLoopbackSourcesAreIgnored) {
  std::vector<std::string> own = {"127.0.0.1", "127.0.1.1"};
  const std::vector<std::string> local = LocalIpv4Addresses();
  own.insert(own.end(), local.begin(), local.end());
  for (const std::string& source : own) {
    Feed(PlugAnnouncement("1000abcdef", {"data1={\"switch\":\"on\"}"}), source);
  }
  EXPECT_TRUE(plugs_.Devices().empty());
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(activity_.Text(), "");
}

TEST_F(SmartPlugsTest, UndecodableStatesChangeNothing) {
  struct Case {
    const char* device_id;
    std::vector<std::string> txt;
    const char* log_line;  // nullptr: no crypto failure logged
  };
  const std::string good = Base64Encode(PlugCipher(true, kKey, kIv, "{\"switch\":\"on\"}"));
  const Case cases[] = {
      {"1000000001",
       {"encrypt=true", "iv=*not*base64*", "data1=" + good},
       "CryptSetKeyParam failed"},
      {"1000000002",
       {"encrypt=true", "iv=" + Base64Encode("01234567"), "data1=" + good},
       "CryptSetKeyParam failed"},
      {"1000000003",
       {"encrypt=true", "iv=" + Base64Encode(kIv),
        "data1=" + Base64Encode(PlugCipher(true, "another key", kIv, "{\"switch\":\"on\"}"))},
       "CryptDecrypt failed"},
      {"1000000004",
       {"encrypt=true", "iv=" + Base64Encode(kIv), "data1=%%%%"},
       "CryptDecrypt failed"},
      {"1000000005",
       {"encrypt=true", "iv=" + Base64Encode(kIv),
        "data1=" + Base64Encode(PlugCipher(true, kKey, kIv, "switch=on, not JSON"))},
       nullptr},
      {"1000000006", {"data1=switch on"}, nullptr},
  };
  for (const Case& c : cases) {
    const std::string key = std::string("SONOFF_") + c.device_id;
    GiveKey(key, kKey);
    reports_.clear();
    const std::string log_before = testing::ReadLogFiles(dir_.path());
    Feed(TxtOnly(c.device_id, c.txt));
    EXPECT_EQ(activity_.Count("SONOFF " + key + " parse failed"), 1u) << key;
    EXPECT_EQ(Device(key).ip, "") << key;
    EXPECT_EQ(Device(key).switch_state, 0) << key;
    EXPECT_TRUE(reports_.empty()) << key;
    const std::string logged = testing::ReadLogFiles(dir_.path()).substr(log_before.size());
    if (c.log_line != nullptr) {
      EXPECT_NE(logged.find(c.log_line), std::string::npos) << key << ": " << logged;
    } else {
      EXPECT_EQ(logged.find("Crypt"), std::string::npos) << key << ": " << logged;
    }
  }
}

TEST_F(SmartPlugsTest, OnlyInstanceNamesRegisterAndUnreadableNamesEndThePacket) {
  // The PTR belongs to the service; the SRV under the instance name registers the plug.
  Bytes b = testing::Header(0x8400, 0, 2, 0, 0);
  testing::PutName(b, "_ewelink._tcp.local");
  testing::PutRecordTail(b, kMdnsTypePtr, std::string("\x12") + "eWeLink_1000abcdef\xC0\x0C");
  testing::PutName(b, "eWeLink_1000abcdef", 12);
  testing::PutRecordTail(b, kMdnsTypeSrv, std::string("\0\0\0\0\x1F\x91\0", 7));
  Feed(b);
  ASSERT_EQ(plugs_.Devices().size(), 1u);
  const SmartPlugDevice d = Device("SONOFF_1000abcdef");
  EXPECT_EQ(d.device_key, "SONOFF_1000abcdef");
  EXPECT_EQ(d.ip, "");
  EXPECT_EQ(reports_, std::vector<std::string>{Report("SONOFF_1000abcdef", "", 0)});

  // An id with a control byte is no plug's.
  Feed(TxtOnly("1000abcdef\r\n12:00:00 forged", {"data1={\"switch\":\"on\"}"}));
  EXPECT_EQ(plugs_.Devices().size(), 1u);

  // A record whose name loops cannot be read.
  Bytes loop = testing::Header(0, 0, 1, 0, 0);
  testing::Put16(loop, 0xC00C);
  testing::PutRecordTail(loop, kMdnsTypeTxt,
                         "\x07"
                         "data1=x");
  EXPECT_EQ(plugs_.HandleMdnsRecord(kSource, kMdnsTypeTxt, loop, 12, 24, 8), -1);
  // Data outside the packet is refused the same way.
  const Bytes txt = TxtOnly("1000abcdef", {"data1={}"});
  EXPECT_EQ(plugs_.HandleMdnsRecord(kSource, kMdnsTypeTxt, txt, 12, txt.size() - 2, 3), -1);
  EXPECT_EQ(plugs_.Devices().size(), 1u);
}

TEST_F(SmartPlugsTest, ScanSmartDevicesStoresKeysOfKnownPlugsOnly) {
  RecordingResponder responder;
  const char* ignored[] = {"{}", "{\"devices\":[]}", "{\"devices\":{\"device_id\":\"SONOFF_1\"}}",
                           "{\"devices\":[{\"api_key\":\"k\"}, 5]}", "[]"};
  for (const char* data : ignored) {
    EXPECT_TRUE(plugs_.RunHostCommand(Command("scan_smart_devices", data), responder)) << data;
  }
  EXPECT_TRUE(plugs_.Devices().empty());

  const RemoteCommand scan =
      Command("Scan_Smart_Devices",
              "{\"devices\":[{\"device_id\":\"SONOFF_1000abcdef\",\"api_key\":\"k1\"},"
              "{\"device_id\":\"SONOFF_1000fedcba\",\"api_key\":\"k2\",\"ip\":\"192.0.2.9\"}]}");
  ASSERT_TRUE(plugs_.RunHostCommand(scan, responder));
  EXPECT_EQ(plugs_.Devices().size(), 2u);
  EXPECT_EQ(Device("SONOFF_1000abcdef").api_key, "");
  EXPECT_EQ(Device("SONOFF_1000fedcba").ip, "");
  ASSERT_TRUE(plugs_.RunHostCommand(scan, responder));
  EXPECT_EQ(Device("SONOFF_1000abcdef").api_key, "k1");
  EXPECT_EQ(Device("SONOFF_1000fedcba").api_key, "k2");
  EXPECT_TRUE(responder.answers.empty());
  EXPECT_TRUE(reports_.empty());

  EXPECT_FALSE(plugs_.RunHostCommand(Command("wakeonlan", "{}"), responder));

  plugs_.Reset();
  EXPECT_TRUE(plugs_.Devices().empty());
}

TEST_F(SmartPlugsTest, EwelinkSwitchAnswersAndWritesALinePerDevice) {
  RecordingResponder responder;
  const char* invalid[] = {"[]", "{\"switch\":\"on\"}",
                           "{\"device_ids\":\"SONOFF_1\",\"switch\":\"on\"}",
                           "{\"device_ids\":[\"SONOFF_1\"]}", "{\"device_ids\":[],\"switch\":1}"};
  for (const char* data : invalid) {
    responder.answers.clear();
    EXPECT_TRUE(plugs_.RunHostCommand(Command("ewelink_switch", data), responder)) << data;
    ASSERT_EQ(responder.answers.size(), 1u) << data;
    EXPECT_FALSE(responder.answers[0].ok);
    EXPECT_EQ(responder.answers[0].data["message"].asString(), "Invalid request");
    EXPECT_EQ(responder.answers[0].target, "web-7");
  }
  EXPECT_EQ(activity_.Text(), "");

  // Known keys without an address: the request goes nowhere and fails quietly.
  GiveKey("SONOFF_1000abcdef", "");
  responder.answers.clear();
  const std::string data =
      "{\"device_ids\":[\"SONOFF_1000abcdef\",\"SONOFF_unknown\"],\"switch\":\"Off\"}";
  ASSERT_TRUE(plugs_.RunHostCommand(Command("ewelink_switch", data), responder));
  ASSERT_EQ(responder.answers.size(), 1u);
  EXPECT_TRUE(responder.answers[0].ok);
  EXPECT_EQ(responder.answers[0].action, "ewelink_switch");
  EXPECT_EQ(responder.answers[0].data["message"].asString(),
            "SONOFF command {\"device_ids\":[\"SONOFF_1000abcdef\",\"SONOFF_unknown\"],\"switch\":"
            "\"Off\"}\n");
  EXPECT_EQ(activity_.Count("SONOFF_1000abcdef Off"), 1u);
  EXPECT_EQ(activity_.Count("SONOFF_unknown Off"), 1u);
}

TEST(PlugCryptoTest, AesMatchesTheStandardVectorAndRoundTrips) {
  // AES-128-CBC, first block of the published CBC example; padding adds one block.
  const std::array<uint8_t, 16> key = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                       0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  std::string iv;
  for (int i = 0; i < 16; ++i) iv.push_back(static_cast<char>(i));
  const std::string plain("\x6b\xc1\xbe\xe2\x2e\x40\x9f\x96\xe9\x3d\x7e\x11\x73\x93\x17\x2a", 16);
  const std::string cipher = PlugAesEncrypt(key, iv, plain);
  ASSERT_EQ(cipher.size(), 32u);
  EXPECT_EQ(HexLower(cipher.substr(0, 16)), "7649abac8119b246cee98e9b12e9197d");
  EXPECT_EQ(PlugAesDecrypt(key, iv, cipher), plain);
  EXPECT_EQ(PlugAesEncrypt(key, iv, "").size(), 16u);
  EXPECT_EQ(PlugAesDecrypt(key, iv, cipher.substr(0, 16)), "");  // padding missing
  EXPECT_EQ(PlugAesDecrypt(key, iv.substr(0, 15), cipher), "");
  EXPECT_EQ(PlugRandomBytes(16).size(), 16u);
  EXPECT_NE(PlugRandomBytes(16), PlugRandomBytes(16));
}

// The switch request on the plug's port 8081 at an address of the loopback range of its own.
class SwitchRequestTest : public SmartPlugsTest {
 protected:
  void SetUp() override {
    SmartPlugsTest::SetUp();
    address_ = "127.77." + std::to_string((getpid() >> 8) % 250 + 2) + "." +
               std::to_string(getpid() % 250 + 2);
    server_ = std::make_unique<testing::PlugHttpServer>(address_, kPlugHttpPort);
    if (!server_->ok()) GTEST_SKIP() << "port 8081 on " << address_ << " is taken";
  }
  std::string address_;
  std::unique_ptr<testing::PlugHttpServer> server_;
};

TEST_F(SwitchRequestTest, WithoutKeyTheStateGoesAsItIs) {
  SmartPlugDevice device;
  device.device_key = "SONOFF_1000abcdef";
  device.ip = address_;
  plugs_.SwitchDevice(device, true);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head.rfind("POST /zeroconf/switch HTTP/1.1\r\n", 0), 0u)
      << requests[0].head;
  EXPECT_NE(requests[0].head.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].head.find("Authorization"), std::string::npos);
  EXPECT_EQ(requests[0].body, "{\"data\":{\"switch\":\"on\"},\"deviceid\":\"1000abcdef\"}\n");
}

TEST_F(SwitchRequestTest, WithKeyTheStateIsEncryptedAndSigned) {
  struct Case {
    const char* setting;  // nullptr: no setting
    const char* self_apikey;
  };
  const Case cases[] = {{nullptr, kDefaultSelfApikey},
                        {"417", "417"},
                        {"12a", kDefaultSelfApikey},
                        {"0071", kDefaultSelfApikey}};
  SmartPlugDevice device;
  device.device_key = "SONOFF_1000abcdef";
  device.ip = address_;
  device.api_key = kKey;
  size_t seen = 0;
  for (const Case& c : cases) {
    if (c.setting != nullptr) {
      WritePrivateProfileString(kSectionSmartPlug, kKeySelfApikey, c.setting, ZizaVirazeIniPath());
    }
    const int64_t before = time(nullptr);
    plugs_.SwitchDevice(device, false);
    const int64_t after = time(nullptr);
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), ++seen);
    const std::string& body = requests.back().body;
    const auto parsed = ParseJsonMessage(body);
    ASSERT_TRUE(parsed) << body;
    const std::string iv_text = (*parsed)["iv"].asString();
    const std::string sequence = (*parsed)["sequence"].asString();
    const auto iv = Base64Decode(iv_text);
    ASSERT_TRUE(iv && iv->size() == 16) << body;
    EXPECT_GE(std::stoll(sequence), before);
    EXPECT_LE(std::stoll(sequence), after);
    // Byte for byte, the vector and the time aside.
    const std::string data = Base64Encode(PlugCipher(true, kKey, *iv, "{\"switch\":\"off\"}\n"));
    EXPECT_EQ(body, "{\"data\":\"" + data +
                        "\",\"deviceid\":\"1000abcdef\",\"encrypt\":true,\"iv\":\"" + iv_text +
                        "\",\"selfApikey\":\"" + c.self_apikey + "\",\"sequence\":\"" + sequence +
                        "\"}\n")
        << (c.setting ? c.setting : "(none)");
  }
  EXPECT_NE(Base64Decode(ParseJsonMessage(server_->Requests()[0].body).value()["iv"].asString()),
            Base64Decode(ParseJsonMessage(server_->Requests()[1].body).value()["iv"].asString()));
}

}  // namespace
}  // namespace corvane
