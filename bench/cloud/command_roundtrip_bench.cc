// Round trip of a console command over the cloud channel on loopback: a WebSocket relay (the
// stand-in's server core, TLS) sends update_status to the café server's client, which runs it
// through the dispatcher and the game commands on a real game server whose update queue holds
// 1 000 games, and answers. Measured at the relay: the time from sending a command to its
// answer (median and p99 over sequential commands), and the answers per second when the relay
// keeps `--window` commands in flight. Every answer is checked: status "success" and all
// queued games in it.
//
// With `--seeding=N` the game server also seeds N small games in its engine, and the round trips
// (update_status and seeding_status in turn) are measured once more while the server stops:
// every torrent leaves the engine with its resume data then, and a status query must not wait
// for that. It reports the stop's time and the resume files written. With `--download-mb=M`
// the game server first downloads a game of M MB from a seeder instance in the same process,
// and the round trips are measured while it does (the engine's progress reports write into the
// update queue that update_status reads).
//
//   cloud_command_roundtrip_bench [--games=1000] [--rounds=300] [--burst=2000] [--window=16]
//                                 [--seeding=0] [--download-mb=0]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_settings.h"
#include "cloud/remote_commands.h"
#include "cloud/wss_client.h"
#include "distribution/game_server.h"
#include "distribution/remote_game_commands.h"
#include "host/settings.h"
#include "host/worker_pool.h"
#include "platform/ini_file.h"
#include "platform/program_folder.h"
#include "standin/core/certificates.h"
#include "standin/core/https_server.h"
#include "store/package_database.h"
#include "store/update_database.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

int Flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
      return std::atoi(argv[i] + prefix.size());
  }
  return fallback;
}

// The relay side: answers the login, counts the answers and checks each.
class Relay {
 public:
  explicit Relay(size_t games) : games_(games) {}

  standin::WebSocketHandler Handler() {
    standin::WebSocketHandler h;
    h.on_open = [this](const std::shared_ptr<standin::WebSocketConnection>& c) {
      std::lock_guard lock(mu_);
      connection_ = c;
    };
    h.on_message = [this](const std::shared_ptr<standin::WebSocketConnection>& c,
                          const std::string& text) {
      if (text.rfind("{\"action\":\"login\"", 0) == 0) {
        c->Send(R"({"action":"login","version":2,"from":"wss-server","target":"server",)"
                R"("type":"response","status":"success","data":{}})");
        return;
      }
      auto answer = ParseJsonMessage(text);
      bool good = answer && (*answer)["status"].asString() == "success";
      if (good && (*answer)["action"].asString() == "seeding_status") {
        good = (*answer)["data"]["seedings"].isArray();
      } else if (good) {
        good = (*answer)["data"]["games"].size() == games_;
      }
      std::lock_guard lock(mu_);
      ++answers_;
      if (!good) ++bad_;
      cv_.notify_all();
    };
    h.max_message_size = 64 * 1024 * 1024;
    return h;
  }

  void Send() {
    SendText(R"({"action":"update_status","version":2,"from":"web","target":"server",)"
             R"("type":"request","data":{}})");
  }
  void SendSeedingStatus(int id) {
    SendText(R"({"action":"seeding_status","version":2,"from":"web","target":"server",)"
             R"("type":"request","data":{"pkg_id":)" +
             std::to_string(id) + "}}");
  }
  void SendText(const std::string& text) {
    std::shared_ptr<standin::WebSocketConnection> c;
    {
      std::lock_guard lock(mu_);
      c = connection_.lock();
    }
    if (c) c->Send(text);
  }
  // Waits until `count` answers arrived in all (bounded: 60 s).
  bool WaitAnswers(uint64_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_ >= count; });
  }
  uint64_t answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  uint64_t bad() {
    std::lock_guard lock(mu_);
    return bad_;
  }

 private:
  const size_t games_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Weak: a connection kept past the server's Stop would outlive the server's I/O context.
  std::weak_ptr<standin::WebSocketConnection> connection_;
  uint64_t answers_ = 0;
  uint64_t bad_ = 0;
};

// The café server's side of the channel: every message to the dispatcher.
class Dispatching : public IWssClientHandler {
 public:
  Dispatching(CServiceZizaViraze& server, CWssClient& client) : games_(server) {
    context_.identity = &server.identity();
    context_.packages = &server.Packages();
    context_.responder = &client;
    context_.games = &games_;
  }
  void OnLoginSucceed() override {}
  void OnLoginFailed(const std::string&) override {}
  void OnMessage(const Json::Value& message) override { DispatchCloudMessage(message, context_); }
  void OnDisconnected() override {}

 private:
  CRemoteGameCommands games_;
  CloudDispatchContext context_;
};

std::string Median99(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  char text[128];
  std::snprintf(text, sizeof(text), "%zu commands, median %.3f ms, p99 %.3f ms, max %.3f ms",
                ms.size(), at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back());
  return text;
}

// The folder of seeded game `id`.
std::filesystem::path SeededFolder(const std::filesystem::path& games, int id) {
  return games / "Seed" / ("Game" + std::to_string(id));
}

int Run(int argc, char** argv) {
  const int games = Flag(argc, argv, "games", 1000);
  const int rounds = Flag(argc, argv, "rounds", 300);
  const int burst = Flag(argc, argv, "burst", 2000);
  const int window = std::max(1, Flag(argc, argv, "window", 16));
  const int seeding = std::max(0, Flag(argc, argv, "seeding", 0));
  const int download_mb = std::max(0, Flag(argc, argv, "download-mb", 0));
  constexpr int kFirstSeeded = 20001;
  constexpr int kDownloaded = 30001;

  char pattern[] = "/tmp/corvane-wss-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path folder = pattern;
  SetProgramFolderForTesting(folder);
  std::filesystem::create_directories(folder / "games");
  const auto ini = ZizaVirazeIniPath();
  WritePrivateProfileString("DriveMap", "E", (folder / "games").string(), ini);
  WritePrivateProfileString("Config", "SaveLog", std::string("0"), ini);

  std::string error;
  auto certs = standin::EnsureCertificates(folder / "certs", "vaz.test", &error);
  if (!certs) {
    std::fprintf(stderr, "certificates: %s\n", error.c_str());
    return 1;
  }
  WritePrivateProfileString(kSectionCloud, kKeyCloudDomain, std::string("vaz.test"), ini);
  WritePrivateProfileString(kSectionCloud, kKeyCloudCaFile, certs->ca_cert.string(), ini);
  // The big game downloads as an update: its entry is queued too.
  Relay relay(static_cast<size_t>(games) + (download_mb > 0 ? 1 : 0));
  standin::CHttpsServer server(standin::HttpsServerOptions::Tls(*certs));
  server.HandleWebSocket("/wss", relay.Handler());
  if (!server.Start(&error)) {
    std::fprintf(stderr, "server: %s\n", error.c_str());
    return 1;
  }
  WritePrivateProfileString(kSectionCloud, kKeyCloudConnectTo,
                            "127.0.0.1:" + std::to_string(server.port()), ini);

  CAccountSettings settings;
  settings.Load();
  settings.SetGameDrive("E:");
  CPackageDatabase packages;
  CUpdateDatabase updates;
  if (packages.Open(settings, 1) != 1 || updates.Open(packages, 1) != 1) return 1;
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Idc><Packages>";
  std::vector<int> ids;
  for (int i = 0; i < games; ++i) {
    const int id = 10001 + i;
    ids.push_back(id);
    xml += "<Package ID=\"" + std::to_string(id) + "\" Name=\"Game " + std::to_string(id) +
           "\" Class=\"Games\" Version=\"2\" SizeK=\"100\"/>";
  }
  for (int i = 0; i < seeding; ++i) {
    const int id = kFirstSeeded + i;
    xml += "<Package ID=\"" + std::to_string(id) + "\" Name=\"Game" + std::to_string(id) +
           "\" Class=\"Seed\" Version=\"1\" LocalVersion=\"1\" SizeK=\"8\" "
           "LocalPath=\"E:\\Seed\\Game" +
           std::to_string(id) + "\"/>";
  }
  if (download_mb > 0) {
    xml += "<Package ID=\"" + std::to_string(kDownloaded) +
           "\" Name=\"Big\" Class=\"Big\" Version=\"1\" SizeK=\"1\" LocalPath=\"E:\\Big\"/>";
  }
  xml += "</Packages><configure x=\"1\"/></Idc>";
  std::vector<int> update_ids, installed_ids;
  int queued = 0;
  if (packages.ImportGameList(xml, update_ids, installed_ids) != 1 ||
      updates.QueueUpdates(ids, 0, 2, queued) != 1) {
    std::fprintf(stderr, "catalogue setup failed\n");
    return 1;
  }

  CWorkerPool pool;
  GameServerOptions options;
  options.client_port = 0;
  options.poll_task = false;
  options.engine_library =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
      "libLumoraBt.so";
  CServiceZizaViraze game_server(pool, settings, packages, updates, options);
  std::unique_ptr<CEngineInstance> seeder;
  if (seeding > 0 || download_mb > 0) {
    // The games, their torrents, the engine opened as a cycle opens it, every game seeded.
    pool.StartPool();
    game_server.StartServer();
    const CLumoraBtLibrary& engine = game_server.EngineLibrary();
    for (int i = 0; i < seeding; ++i) {
      const std::filesystem::path game = SeededFolder(folder / "games", kFirstSeeded + i);
      std::filesystem::create_directories(game / "data");
      FILE* f = std::fopen((game / "data" / "level.bin").c_str(), "wb");
      if (f == nullptr) return 1;
      for (int k = 0; k < 4096 + i; ++k) std::fputc((k * 31 + i) & 0xFF, f);
      std::fclose(f);
      const std::filesystem::path torrent = game / "QxPkg.torrent";
      if (engine.Make == nullptr ||
          engine.Make(nullptr, game.c_str(), torrent.c_str(), nullptr, 0, 524288, 262144) != 1) {
        std::fprintf(stderr, "no torrent made of %s\n", game.c_str());
        return 1;
      }
    }
    CycleConfig config;
    if (download_mb > 0) {
      // The big game's only source: a seeder instance on loopback, named as a direct peer.
      const std::filesystem::path source = folder / "seeder" / "Big";
      std::filesystem::create_directories(source);
      std::vector<char> chunk(1 << 20);
      uint32_t x = 12345;
      FILE* f = std::fopen((source / "big.pak").c_str(), "wb");
      if (f == nullptr) return 1;
      for (int mb = 0; mb < download_mb; ++mb) {
        for (char& c : chunk) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
        std::fwrite(chunk.data(), 1, chunk.size(), f);
      }
      std::fclose(f);
      const std::filesystem::path torrent = source / "QxPkg.torrent";
      if (engine.Make == nullptr ||
          engine.Make(nullptr, source.c_str(), torrent.c_str(), nullptr, 0, 524288, 262144) != 1) {
        return 1;
      }
      std::filesystem::create_directories(folder / "games" / "Big");
      std::filesystem::copy_file(torrent, folder / "games" / "Big" / "QxPkgNew.torrent");
      seeder = std::make_unique<CEngineInstance>(engine);
      if (seeder->Open(
              0, 0, DefaultBtSettings(), [](const BtTorrentStatus*, int32_t, int32_t) { return 1; },
              nullptr) != 1 ||
          seeder->Download("", torrent, nullptr, source, kDownloaded, true) < 0) {
        std::fprintf(stderr, "the seeder did not start\n");
        return 1;
      }
      const std::string peer = "127.0.0.1:" + std::to_string(seeder->ListenPort());
      std::snprintf(config.bt.direct_peers, sizeof(config.bt.direct_peers), "%s", peer.c_str());
    }
    bool opened = false;
    game_server.cycle().ConfigureEngines(config, &opened);
    if (!opened) {
      std::fprintf(stderr, "the engine did not open\n");
      return 1;
    }
    const auto seed_start = Clock::now();
    for (int i = 0; i < seeding; ++i) game_server.ResumeSeeding(kFirstSeeded + i);
    std::printf("seeding %d games: added in %.2f s\n", seeding,
                std::chrono::duration<double>(Clock::now() - seed_start).count());
  }
  CWssClient client;
  Dispatching dispatching(game_server, client);
  client.Configure("wss://s1.vaz.test/wss", 42, 1700000000, "sid", &dispatching, 60, 600);
  std::thread connect([&] { client.Connect(); });
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!client.IsLoggedIn() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!client.IsLoggedIn()) {
    std::fprintf(stderr, "no login\n");
    client.Close(false);
    connect.join();
    return 1;
  }

  // While the big game downloads: the round trips, and the download's rate.
  std::vector<double> download_rtt_ms;
  double download_seconds = 0;
  bool downloaded = false;
  if (download_mb > 0) {
    CTorrentBook& book = game_server.book();
    TorrentEntry entry;
    entry.mode = kTorrentFullUpdate;
    entry.local_path = "E:\\Big";
    // Its queue entry, picked as the update worker picks it (queued last: the first pick).
    int picked = 0, method = 0, count = 0;
    if (updates.QueueUpdates({kDownloaded}, 0, 1, count) != 1 ||
        updates.PickNextUpdate(10, picked, method) != 1 || picked != kDownloaded) {
      std::fprintf(stderr, "the big game's queue entry was not picked (%d)\n", picked);
      return 1;
    }
    const EngineRef main = book.Reserve(0, kDownloaded, entry);
    const std::filesystem::path target = folder / "games" / "Big";
    const auto download_start = Clock::now();
    const int32_t handle = main != nullptr ? main->Download("", target / "QxPkgNew.torrent",
                                                            nullptr, target, kDownloaded, false)
                                           : -1;
    if (handle < 0 || !book.Commit(0, main, kDownloaded, handle)) {
      std::fprintf(stderr, "the download did not start\n");
      return 1;
    }
    for (int i = 0; !downloaded; ++i) {
      const auto found = book.Find(0, kDownloaded);
      downloaded = found && found->mode == kTorrentSeeding;
      if (downloaded && download_seconds == 0) {
        download_seconds = std::chrono::duration<double>(Clock::now() - download_start).count();
      }
      if (Clock::now() - download_start > std::chrono::minutes(10)) break;
      const uint64_t before = relay.answers();
      const auto start = Clock::now();
      if (i % 2 == 0 || seeding == 0) {
        relay.Send();
      } else {
        relay.SendSeedingStatus(kFirstSeeded + (i * 7919) % seeding);
      }
      if (!relay.WaitAnswers(before + 1)) break;
      download_rtt_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }

  // Sequential round trips.
  std::vector<double> rtt_ms;
  for (int i = 0; i < rounds; ++i) {
    const uint64_t before = relay.answers();
    const auto start = Clock::now();
    relay.Send();
    if (!relay.WaitAnswers(before + 1)) break;
    rtt_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Throughput with a window of commands in flight.
  const uint64_t base = relay.answers();
  const auto start = Clock::now();
  for (int sent = 0; sent < burst; ++sent) {
    if (sent >= window && !relay.WaitAnswers(base + sent - window + 1)) break;
    relay.Send();
  }
  const bool all = relay.WaitAnswers(base + burst);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // While the server stops with every game seeding: the round trips, the stop's time and the
  // resume files it wrote.
  std::error_code ec;
  std::vector<double> stop_rtt_ms;
  double stop_seconds = 0;
  int resume_files = 0;
  if (seeding > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the checks of the adds settle
    for (int i = 0; i < seeding; ++i) {
      std::filesystem::remove(SeededFolder(folder / "games", kFirstSeeded + i) /
                                  ("Game" + std::to_string(kFirstSeeded + i) + ".Qxresume"),
                              ec);
    }
    std::atomic<bool> stopped{false};
    const auto stop_start = Clock::now();
    std::thread stopper([&] {
      game_server.StopServer();
      stop_seconds = std::chrono::duration<double>(Clock::now() - stop_start).count();
      stopped.store(true);
    });
    for (int i = 0; !stopped.load() || i < 20; ++i) {
      const uint64_t before = relay.answers();
      const auto start = Clock::now();
      if (i % 2 == 0) {
        relay.Send();
      } else {
        relay.SendSeedingStatus(kFirstSeeded + (i * 7919) % seeding);
      }
      if (!relay.WaitAnswers(before + 1)) break;
      stop_rtt_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    stopper.join();
    for (int i = 0; i < seeding; ++i) {
      if (std::filesystem::exists(SeededFolder(folder / "games", kFirstSeeded + i) /
                                  ("Game" + std::to_string(kFirstSeeded + i) + ".Qxresume"))) {
        ++resume_files;
      }
    }
  }

  client.Close(false);
  connect.join();
  game_server.StopServer();
  seeder.reset();
  pool.StopPool();
  server.Stop();
  updates.Close();
  packages.Close();
  std::filesystem::remove_all(folder, ec);

  std::sort(rtt_ms.begin(), rtt_ms.end());
  auto at = [&](double q) {
    return rtt_ms.empty()
               ? 0.0
               : rtt_ms[std::min(rtt_ms.size() - 1, static_cast<size_t>(q * rtt_ms.size()))];
  };
  std::printf("update_status with %d queued games over loopback TLS\n", games);
  std::printf("round trip: %zu commands, median %.3f ms, p99 %.3f ms\n", rtt_ms.size(), at(0.5),
              at(0.99));
  std::printf("throughput: %d commands, window %d, %.1f answers/s%s\n", burst, window,
              all ? burst / seconds : 0.0, all ? "" : " (incomplete)");
  if (download_mb > 0) {
    std::printf("while a %d MB game downloads (%s, %.1f MB/s): %s\n", download_mb,
                downloaded ? "done" : "NOT DONE", downloaded ? download_mb / download_seconds : 0.0,
                Median99(download_rtt_ms).c_str());
  }
  if (seeding > 0) {
    std::printf("while the server stops with %d seeding games: %s\n", seeding,
                Median99(stop_rtt_ms).c_str());
    std::printf("stop: %.2f s, resume files written %d of %d\n", stop_seconds, resume_files,
                seeding);
  }
  std::printf("answers checked: %llu, wrong: %llu\n",
              static_cast<unsigned long long>(relay.answers()),
              static_cast<unsigned long long>(relay.bad()));
  return relay.bad() == 0 && all && static_cast<int>(rtt_ms.size()) == rounds &&
                 resume_files == seeding && (download_mb == 0 || downloaded)
             ? 0
             : 1;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) { return corvane::Run(argc, argv); }
