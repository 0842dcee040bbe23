/*
 * Unit tests of CServiceZizaViraze on the GameServerTest fixture. They cover starting and
 * stopping, an engine library that fails to load, how plug monitor addresses are handed out,
 * engine instance ports taken from the configured base, tracker lists, refresh throttling, and the
 * control commands registered for the server. CGameServerTestPeer reaches into the cycle state and
 * the engine book. SetClocksForTesting with FixedNow makes the refresh interval checks exact. The
 * last test parses peer line requests without a server.
 */
#include "distribution/game_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "cloud/cloud_settings.h"
#include "distribution/game_server_commands.h"
#include "distribution/game_server_fixture.h"
#include "distribution/game_server_test_peer.h"
#include "host/control_commands.h"
#include "support/log_reader.h"

namespace corvane {
namespace {

using testing::GameServerTest;
using testing::ReadLogFiles;

// A fixed clock value, so that last cycle times can be set relative to now; for example,
// FixedNow() - 10 is ten seconds ago.
int64_t FixedNow() { return 1'800'000'000; }

// The first port of `count` consecutive ports that nothing binds now (TCP and UDP, all
// interfaces), so that the engine's fixed ports can be checked; 0 when none was found.
int FreePortBlock(int count) {
  // Seeded by the process id, so test processes running at the same time tend to try different
  // blocks.
  std::mt19937 random(static_cast<unsigned>(getpid()));
  for (int attempt = 0; attempt < 40; ++attempt) {
    // Candidate first ports lie in 20000..49999, so a block of 40 can reach up to 50038.
    const int first = 20000 + static_cast<int>(random() % 30000);
    bool free = true;
    for (int i = 0; i < count && free; ++i) {
      for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        // Each port is checked by binding a fresh TCP socket and then a UDP socket on INADDR_ANY
        // (the zeroed address) and closing each at once. This only shows that the port was free at
        // the moment of the check.
        const int sock = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(first + i));
        const bool bound = bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(sock);
        if (!bound) free = false;
      }
    }
    if (free) return first;
  }
  // Zero after 40 failed attempts; the caller asserts a positive result.
  return 0;
}

TEST_F(GameServerTest, StartsListeningAndStopsAgain) {
  CServiceZizaViraze& server = MakeServer();
  ASSERT_EQ(server.StartServer(), 1);
  EXPECT_TRUE(server.Running());
  EXPECT_GT(server.Port(), 0);
  EXPECT_EQ(server.StartServer(), 1);  // a second start changes nothing
  EXPECT_EQ(server.StopServer(), 1);
  EXPECT_FALSE(server.Running());
  // It can be started again.
  ASSERT_EQ(server.StartServer(), 1);
  EXPECT_TRUE(server.Running());
}

// An engine library that cannot be loaded fails the start with its log line and asks for the
// service's stop once per failed start, from the starting thread, without ending the process.
TEST_F(GameServerTest, EngineThatCannotLoadFailsTheStartAndAsksForTheStop) {
  GameServerOptions options = FreePortOptions();
  // A text file under the library's name makes the load itself fail.
  options.engine_library = dir_ / "libLumoraBt.so";
  testing::WriteFile(options.engine_library, "not a library");
  CServiceZizaViraze& server = MakeServer(options);
  int stops = 0;
  // The fatal stop is only counted here instead of ending the service.
  server.SetFatalStop([&] { ++stops; });
  EXPECT_EQ(server.StartServer(), 0);
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(server.Running());
  EXPECT_EQ(server.Port(), 0);
  const std::string line =
      "*** ERROR *** Load [" + options.engine_library.string() + "] failed, program will exit. ";
  EXPECT_NE(ReadLogFiles(dir_.path()).find(line), std::string::npos) << ReadLogFiles(dir_.path());
  // The same line must also appear in the log files picked by the Fatal- prefix.
  EXPECT_NE(ReadLogFiles(dir_.path(), "Fatal-").find(line), std::string::npos);
  // Each failed start asks for the stop again, so the count reaches two.
  EXPECT_EQ(server.StartServer(), 0);
  EXPECT_EQ(stops, 2);
  // Without a stop to ask for, the start only fails.
  server.SetFatalStop(nullptr);
  EXPECT_EQ(server.StartServer(), 0);
}

// Each plug monitor task of a start learns a different local address, and a restart hands
// them out again.
TEST_F(GameServerTest, PlugMonitorsEachTakeOneLocalAddress) {
  GameServerOptions options = FreePortOptions();
  // poll_task false keeps the poll task out of these starts.
  options.poll_task = false;
  CServiceZizaViraze& server = MakeServer(options);
  std::mutex mu;
  std::vector<std::string> taken;
  // Replaces the plug monitor body. Each task takes one address from the server and records it
  // under the mutex, because the tasks run on pool threads.
  server.SetTaskBody(kTaskPlugMonitor, [&](WorkerJob&) {
    const std::string address = server.NextPlugMonitorAddress();
    std::lock_guard lock(mu);
    taken.push_back(address);
  });
  for (int start = 0; start < 2; ++start) {
    ASSERT_EQ(server.StartServer(), 1);
    std::vector<std::string> expected = server.LocalAddresses();
    // The expected list has no loopback address, so a host with only loopback has nothing to hand
    // out.
    if (expected.empty()) GTEST_SKIP() << "this host has no IPv4 address besides loopback";
    // Waits until there is one recorded address for every expected address.
    ASSERT_TRUE(testing::WaitFor([&] {
      std::lock_guard lock(mu);
      return taken.size() == expected.size();
    }));
    EXPECT_EQ(server.NextPlugMonitorAddress(), "");  // all handed out
    std::lock_guard lock(mu);
    std::sort(taken.begin(), taken.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(taken, expected);
    taken.clear();
    // Stopping before the second start checks that a restart hands out the whole list again.
    server.StopServer();
  }
}

TEST_F(GameServerTest, EngineInstancesTakeTheirPortsFromTheBase) {
  // Forty free ports cover every instance pair, since the second port of each pair lies 20 above
  // its first.
  const int base = FreePortBlock(40);
  ASSERT_GT(base, 0);
  // The engines' base port is read from Config/Port, so the settings are loaded again after it is
  // written.
  WritePrivateProfileString("Config", "Port", std::to_string(base), ZizaVirazeIniPath());
  settings_.Load();
  CServiceZizaViraze& server = MakeServer();
  ASSERT_EQ(server.StartServer(), 1);

  CycleConfig config;
  config.max_extra_session = 2;
  EXPECT_TRUE(CGameServerTestPeer::OpenEngines(server, config));
  // With base 30000 and two extra sessions, the main instance gets 30000/30020 and the extras get
  // 30002/30022 and 30003/30023; no instance uses base + 1.
  EXPECT_EQ(server.InstancePorts(),
            (std::vector<std::pair<int, int>>{
                {base, base + 20}, {base + 2, base + 22}, {base + 3, base + 23}}));

  // Fewer extra sessions: the extra instances are replaced, the main one stays open.
  config.max_extra_session = 1;
  // The opened flag stays false when the count only shrinks and the main instance is already open.
  EXPECT_FALSE(CGameServerTestPeer::OpenEngines(server, config));
  EXPECT_EQ(server.InstancePorts(),
            (std::vector<std::pair<int, int>>{{base, base + 20}, {base + 2, base + 22}}));
  EXPECT_EQ(server.ExtraInstanceCount(), 1);

  // More than the ports below base + 40 allow is clamped.
  config.max_extra_session = 40;
  CGameServerTestPeer::OpenEngines(server, config);
  const auto ports = server.InstancePorts();
  ASSERT_EQ(ports.size(), 1u + kMaxExtraSessions);
  for (const auto& [first, second] : ports) {
    EXPECT_LT(first, base + 40);
    EXPECT_LT(second, base + 40);
  }
  server.StopServer();
  // A stop drops every extra instance.
  EXPECT_EQ(server.ExtraInstanceCount(), 0);
}

TEST_F(GameServerTest, TrackerListAndDetailFlagReachEveryInstance) {
  AccountSettings account = settings_.Get();
  // Log level 2 must switch on the detail log of each instance.
  account.log_level = 2;
  settings_.Set(account);
  CServiceZizaViraze& server = MakeServer();
  ASSERT_EQ(server.StartServer(), 1);
  CycleConfig config;
  config.max_extra_session = 1;
  // The second tracker is 400 characters long; each instance keeps only its first 255.
  config.trackers = {"http://a/announce", std::string(400, 'x')};
  CGameServerTestPeer::OpenEngines(server, config);

  CGameServerTestPeer::WithEngines(
      server, [](CEngineInstance* main, std::vector<CEngineInstance*>& extras) {
        ASSERT_NE(main, nullptr);
        ASSERT_EQ(extras.size(), 1u);
        for (const CEngineInstance* instance : {main, extras[0]}) {
          EXPECT_TRUE(instance->DetailLog());
          EXPECT_EQ(instance->Tracker(0), "http://a/announce");
          EXPECT_EQ(instance->Tracker(1), std::string(255, 'x'));
          // A slot past the given list reads as empty.
          EXPECT_EQ(instance->Tracker(2), "");
          EXPECT_EQ(instance->TorrentBaseUrl(), MakerTorrentBaseUrl());
        }
      });

  // An empty list leaves the tables as they are.
  config.trackers.clear();
  CGameServerTestPeer::OpenEngines(server, config);
  CGameServerTestPeer::WithEngines(server,
                                   [](CEngineInstance* main, std::vector<CEngineInstance*>&) {
                                     EXPECT_EQ(main->Tracker(0), "http://a/announce");
                                   });
}

TEST_F(GameServerTest, RefreshTooSoonAfterTheLastCycleIsRefused) {
  CServiceZizaViraze& server = MakeServer();
  // Fixing the clock at FixedNow makes the 60-second interval check exact.
  server.SetClocksForTesting(nullptr, &FixedNow);
  CycleConfig config;
  config.min_refresh_interval = 60;
  CGameServerTestPeer::SetConfig(server, config);

  // Ten seconds since the last cycle is below the 60-second minimum. The refresh is refused, the
  // last cycle time stays, and the log says so.
  CGameServerTestPeer::SetLastCycleTime(server, FixedNow() - 10);
  server.RequestRefresh();
  EXPECT_EQ(CGameServerTestPeer::LastCycleTime(server), FixedNow() - 10);
  EXPECT_NE(ReadLogFiles(dir_.path()).find("Refresh too fast"), std::string::npos);

  // Sixty-one seconds is enough, and the accepted refresh resets the last cycle time to 0.
  CGameServerTestPeer::SetLastCycleTime(server, FixedNow() - 61);
  server.RequestRefresh();
  EXPECT_EQ(CGameServerTestPeer::LastCycleTime(server), 0);
}

TEST_F(GameServerTest, ControlCommandsReachTheServer) {
  CServiceZizaViraze& server = MakeServer();
  CControlCommands commands;
  RegisterGameServerCommands(commands, server);

  // Stopped: no instances, the tracker is not running.
  EXPECT_EQ(commands.Handle(kCmdInstanceCount), 0);
  EXPECT_EQ(commands.Handle(kCmdTrackerStatus), 0);

  std::string reply;
  // The upgrade URL is built from the cloud domain, so the expected value is built the same way.
  commands.Handle(kCmdUpgradeUrl, 0, 0, {}, &reply);
  EXPECT_EQ(reply, "https://cp." + CloudDomain() + "/api/upgrade.php");

  server.SetClocksForTesting(nullptr, &FixedNow);
  CGameServerTestPeer::SetLastCycleTime(server, FixedNow() - 5);
  // With no interval set through the peer, a refresh five seconds after the last cycle is
  // accepted, answers 1 and resets the time.
  EXPECT_EQ(commands.Handle(kCmdRefresh), 1);
  EXPECT_EQ(CGameServerTestPeer::LastCycleTime(server), 0);

  // Unregistering removes the game server commands; two of them are checked here.
  UnregisterGameServerCommands(commands);
  EXPECT_FALSE(commands.IsRegistered(kCmdRefresh));
  EXPECT_FALSE(commands.IsRegistered(kCmdUploadStatusText));
}

TEST(GameServerCommands, PeerLineRequestNeedsThreeNumbers) {
  struct Case {
    const char* text;
    bool ok;
    int id, peer, instance;
  } cases[] = {
      {"10001|0|0", true, 10001, 0, 0},
      {"10001|3|2", true, 10001, 3, 2},
      {" 7 | 1 | 1 ", true, 7, 1, 1},
      {"10001|0", false, 0, 0, 0},
      {"a|b|c", false, 0, 0, 0},
      {"1|2|3|4", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"99999999999|0|0", false, 0, 0, 0},
  };
  // A text is accepted only as exactly three integers separated by '|', with spaces allowed around
  // each field. Too few or too many fields, letters, an empty text and an id too large for int are
  // all refused.
  for (const Case& c : cases) {
    int id = 0, peer = 0, instance = 0;
    // The outputs are compared only for accepted cases.
    EXPECT_EQ(ParsePeerLineRequest(c.text, id, peer, instance), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(peer, c.peer);
      EXPECT_EQ(instance, c.instance);
    }
  }
}

}  // namespace
}  // namespace corvane
