// The game server end to end against the cloud stand-in, as real processes (the service is
// installed from a program copy in a scratch folder, as the integration tests do):
//
//  - BM_StartToAllSeeding: wall time from "-install" to every game of the sample (and one big
//    game) downloaded and seeding; then the download rate of the café's update worker for the big
//    game beside lumora-bt-client downloading the same game straight from the stand-in's seeder
//    in the same run (target: café / client >= 0.9). Both must end with the stand-in's files:
//    SHA-1 over every file of each folder, compared.
//  - BM_CycleOverLargeList: one cycle over a game list of 10 000 packages (the stand-in's
//    --list-only scenario), split by the moments its log lines appear into fetch (configuration
//    and game list), parse and configure, import and seeding, rest of the synchronisation;
//    beside the store's ImportGameList of the same list alone (target: the cycle's own work,
//    everything but the fetch, within 2x the import alone).
//
// Each is one run (the figures are printed as counters, nothing is asserted on time).
//   build/release/bench/bench_game_server [--benchmark_filter=...]
//   BENCH_GAME_MB sets the big game's size (default 128).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "host/control_commands.h"
#include "host/control_wire.h"
#include "host/service_control_client.h"
#include "host/worker_pool.h"
#include "integration/game_server_harness.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "store/package_database.h"
#include "support/log_reader.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::StandinChild;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A scratch folder removed at the end.
class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/corvane-gsbench-XXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "";
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Hex SHA-1 over the game files of `content` (sorted relative paths and their bytes, the
// engine's metadata left out) as found in `folder`; a missing file counts as empty, so a folder
// that lacks one hashes differently.
std::string FolderHash(const fs::path& content, const fs::path& folder) {
  const std::vector<fs::path> files = testing::GameFiles(content);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  for (const fs::path& rel : files) {
    const std::string name = rel.generic_string();
    EVP_DigestUpdate(ctx, name.data(), name.size() + 1);
    std::FILE* f = std::fopen((folder / rel).c_str(), "rb");
    if (f == nullptr) continue;
    std::vector<char> buffer(1 << 20);
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
      EVP_DigestUpdate(ctx, buffer.data(), n);
    }
    std::fclose(f);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Polls `condition` every `step` until it holds or `limit` passes.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::seconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

// One café: the stand-in, the program copy installed as a service, a control client.
class CafeRun {
 public:
  ~CafeRun() {
    if (control_) control_->Stop();
    pool_.StopPool();
    if (installed_) Run("-uninstall");
    standin_.Stop();
  }

  bool Start(std::vector<std::string> standin_args, const std::map<std::string, std::string>& conf,
             std::string* error) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!standin_.Start(standin_data_.path(), std::move(standin_args), error)) return false;
    if (!testing::PrepareProgramCopy(folder_.path())) {
      *error = "cannot prepare the program copy (is the program built?)";
      return false;
    }
    SetProgramFolderForTesting(folder_.path());
    tracker_port_ = testing::FreeLoopbackPort();
    if (!testing::PointProgramAtStandin(folder_.path(), standin_, games(), folder_.path() / "saves",
                                        tracker_port_)) {
      *error = "the account was not written";
      return false;
    }
    Json::Value body;
    body["values"]["tracker_url"] =
        "http://127.0.0.1:" + std::to_string(tracker_port_) + "/announce";
    for (const auto& [k, v] : conf) body["values"][k] = v;
    if (standin_.Api("/standin/configure", standin::JsonText(body)).isNull()) {
      *error = "the stand-in refused the configuration";
      return false;
    }
    pool_.StartPool();
    return true;
  }

  int Install() {
    const int code = Run("-install");
    installed_ = code == 0;
    return code;
  }

  CServiceControlClient* Control() {
    if (!control_) {
      control_ = std::make_unique<CServiceControlClient>(pool_);
      control_->Start(nullptr);
    }
    if (!WaitUntil([&] { return control_->Connected(); }, std::chrono::seconds(30))) return nullptr;
    return control_.get();
  }

  bool Seeding(int id) {
    CServiceControlClient* control = Control();
    if (control == nullptr) return false;
    std::string out;
    control->RequestText(kKindTextInOut, kCmdSeedingStatusText, 1024, std::to_string(id), &out);
    return out.rfind("down ", 0) == 0;
  }

  bool Current(const Json::Value& game) {
    const auto catalogue = databases_.Catalogue();
    auto it = catalogue.find(game["id"].asInt());
    return it != catalogue.end() && it->second.local_version == game["version"].asInt();
  }

  std::string Log() { return testing::ReadLogFiles(folder_.path()); }
  fs::path games() const { return folder_.path() / "games"; }
  fs::path GameFolder(const Json::Value& game) const {
    return games() / game["class"].asString() / game["name"].asString();
  }
  StandinChild& standin() { return standin_; }
  testing::CopyDatabases& databases() { return databases_; }
  const fs::path& scratch() const { return folder_.path(); }

 private:
  int Run(const std::string& sw) {
    SpawnOptions options;
    options.wait = true;
    options.working_folder = folder_.path().string();
    std::string out;
    options.output = &out;
    return SpawnArgv({(folder_.path() / "CorvaneServer").string(), sw}, options).exit_code;
  }

  Scratch standin_data_;
  Scratch folder_;
  StandinChild standin_;
  testing::CopyDatabases databases_{folder_.path() / "Data"};
  int tracker_port_ = 0;
  bool installed_ = false;
  CWorkerPool pool_;
  std::unique_ptr<CServiceControlClient> control_;
};

// When each of `markers` first appears in the log after byte `from`, by polling every 2 ms;
// markers still missing at the deadline stay unset.
std::vector<std::optional<Clock::time_point>> StampLogLines(CafeRun& cafe, size_t from,
                                                            const std::vector<std::string>& markers,
                                                            std::chrono::seconds limit) {
  std::vector<std::optional<Clock::time_point>> stamps(markers.size());
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const std::string log = cafe.Log();
    const auto now = Clock::now();
    bool all = true;
    for (size_t i = 0; i < markers.size(); ++i) {
      if (!stamps[i] && log.size() > from && log.find(markers[i], from) != std::string::npos) {
        stamps[i] = now;
      }
      all = all && stamps[i].has_value();
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return stamps;
}

int BigGameMb() {
  const char* text = std::getenv("BENCH_GAME_MB");
  const int mb = text != nullptr ? std::atoi(text) : 128;
  return std::clamp(mb, 4, 4096);
}

void BM_StartToAllSeeding(benchmark::State& state) {
  for (auto _ : state) {
    CafeRun cafe;
    std::string error;
    if (!cafe.Start({"--big-game", std::to_string(BigGameMb())},
                    {{"interval_query_gamelist_secs", "3600"}, {"enable_quick_update", "1"}},
                    &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::vector<Json::Value> games;
    const Json::Value standin_state = cafe.standin().Api("/standin/state");
    for (const Json::Value& g : standin_state["games"]) games.push_back(g);
    const Json::Value* big = nullptr;
    for (const Json::Value& g : games) {
      if (g["id"].asInt() == 10090) big = &g;
    }
    if (big == nullptr) {
      state.SkipWithError("the stand-in has no big game");
      return;
    }

    const size_t from = 0;
    const auto t0 = Clock::now();
    if (cafe.Install() != 0) {
      state.SkipWithError("-install failed");
      return;
    }
    // The big game's download in the café: from the engine's line for the added torrent to its
    // "finished" line, stamped while the rest of the games come in (the client tool's figure
    // runs from its own add of the torrent to its finish, too).
    std::vector<std::optional<Clock::time_point>> stamps;
    std::thread stamper([&] {
      stamps = StampLogLines(cafe, from, {"[10090] torrent ", "[10090] finished, "},
                             std::chrono::seconds(1800));
    });
    const bool all = WaitUntil(
        [&] {
          for (const Json::Value& g : games) {
            if (!cafe.Current(g) || !cafe.Seeding(g["id"].asInt())) return false;
          }
          return true;
        },
        std::chrono::seconds(1800), std::chrono::milliseconds(50));
    const auto t_all = Clock::now();
    stamper.join();
    if (!all || !stamps[0] || !stamps[1]) {
      state.SkipWithError("not every game came to seeding in time");
      return;
    }
    const std::string log = cafe.Log();
    const size_t at = log.find("[10090] finished, ");
    const double cafe_bytes = std::strtod(log.c_str() + at + 18, nullptr);
    const double cafe_seconds = Seconds(*stamps[1] - *stamps[0]);

    // The same game straight from the stand-in's seeder, nothing else as a source.
    const fs::path pc = cafe.scratch() / "pc" / (*big)["name"].asString();
    SpawnOptions options;
    options.wait = true;
    std::string out;
    options.output = &out;
    const std::string seeder =
        "127.0.0.1:" + std::to_string(cafe.standin().describe()["seed_port"].asInt());
    const SpawnResult client =
        SpawnArgv({(testing::BinFolder() / "lumora-bt-client").string(), "--torrent",
                   (cafe.GameFolder(*big) / "QxPkg.torrent").string(), "--folder", pc.string(),
                   "--peer", seeder, "--hash", (*big)["sha1"].asString(), "--timeout", "1800"},
                  options);
    // "finished: <total> bytes, <moved> downloaded in <s> s (…)"
    long long total = 0, moved = 0;
    double client_seconds = 0;
    const size_t line = out.find("finished: ");
    if (client.exit_code != 0 || line == std::string::npos ||
        std::sscanf(out.c_str() + line, "finished: %lld bytes, %lld downloaded in %lf s", &total,
                    &moved, &client_seconds) != 3 ||
        client_seconds <= 0) {
      state.SkipWithError(("the client download failed: " + out).c_str());
      return;
    }

    const fs::path content = (*big)["content"].asString();
    const std::string want = FolderHash(content, content);
    const std::string cafe_hash = FolderHash(content, cafe.GameFolder(*big));
    const std::string client_hash = FolderHash(content, pc);
    state.SetIterationTime(Seconds(t_all - t0));
    const double cafe_rate = cafe_bytes / cafe_seconds / 1e6;
    const double client_rate = static_cast<double>(moved) / client_seconds / 1e6;
    state.counters["games"] = static_cast<double>(games.size());
    state.counters["all_seeding_s"] = Seconds(t_all - t0);
    state.counters["big_game_MB"] = static_cast<double>(total) / 1e6;
    state.counters["cafe_MBps"] = cafe_rate;
    state.counters["client_MBps"] = client_rate;
    state.counters["cafe_to_client"] = cafe_rate / client_rate;
    state.counters["cafe_files_equal"] = cafe_hash == want ? 1 : 0;
    state.counters["client_files_equal"] = client_hash == want ? 1 : 0;
    std::printf(
        "big game %s: café %.0f bytes in %.2f s, client %lld bytes in %.2f s; sha1 %s "
        "café %s client %s\n",
        (*big)["name"].asCString(), cafe_bytes, cafe_seconds, moved, client_seconds, want.c_str(),
        cafe_hash.c_str(), client_hash.c_str());
  }
}
BENCHMARK(BM_StartToAllSeeding)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr int kListPackages = 10000;

void BM_CycleOverLargeList(benchmark::State& state) {
  for (auto _ : state) {
    // A café and two classes, no game with content: the list alone, nothing to download.
    Scratch scenario;
    const fs::path scenario_file = scenario.path() / "list-only.json";
    {
      std::FILE* f = std::fopen(scenario_file.c_str(), "w");
      if (f == nullptr) {
        state.SkipWithError("cannot write the scenario");
        return;
      }
      std::fputs(R"({"cafes": [{"account": "cafe1", "password": "secret", "server_code": "s1",
                    "sid": "sid-abc"}],
                    "classes": [{"name": "Games"}, {"name": "Tools"}], "games": []})",
                 f);
      std::fclose(f);
    }
    CafeRun cafe;
    std::string error;
    // Cycles only when asked; the save-data clean-up runs (its line closes the cycle).
    if (!cafe.Start(
            {"--scenario", scenario_file.string(), "--list-only", std::to_string(kListPackages)},
            {{"interval_query_gamelist_secs", "3600"},
             {"interval_query_gamelist_secs_min", "0"},
             {"license_save_userdata_range", "1"}},
            &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    if (cafe.Install() != 0) {
      state.SkipWithError("-install failed");
      return;
    }
    // The first cycle imports into an empty catalogue; measured is the next one, over the full
    // catalogue.
    const bool settled = WaitUntil(
        [&] {
          return cafe.Log().find("Delete user data after") != std::string::npos &&
                 cafe.databases().Catalogue().size() >= kListPackages &&
                 cafe.databases().Queue().empty();
        },
        std::chrono::seconds(900), std::chrono::milliseconds(200));
    CServiceControlClient* control = cafe.Control();
    if (!settled || control == nullptr) {
      state.SkipWithError("the first cycle did not settle");
      return;
    }
    const size_t from = cafe.Log().size();
    control->Request(kCmdRefresh);
    const std::vector<std::string> markers = {"Connecting to the server",
                                              "Game list xml downloaded", "Start to update game",
                                              "game has been updated", "Delete user data after"};
    const auto stamps = StampLogLines(cafe, from, markers, std::chrono::seconds(600));
    for (size_t i = 0; i < markers.size(); ++i) {
      if (!stamps[i]) {
        state.SkipWithError(("no line \"" + markers[i] + "\" in the measured cycle").c_str());
        return;
      }
    }

    // The store's import of the same list alone, over a catalogue that already holds it (as the
    // measured cycle's import is), in a catalogue of its own.
    const std::string url =
        "/api/gamelist.php?type=get-gamelist&lastidcupdatedate=-1&machineid=m"
        "&lastclassupdatedate=0&v=2&local_data=1&build=20260101";
    std::string list;
    {
      CURL* curl = curl_easy_init();
      const std::string host = "s1." + cafe.standin().domain();
      const std::string port = std::to_string(cafe.standin().port());
      curl_slist* connect =
          curl_slist_append(nullptr, (host + ":" + port + ":127.0.0.1:" + port).c_str());
      curl_easy_setopt(curl, CURLOPT_URL, ("https://" + host + ":" + port + url).c_str());
      curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect);
      curl_easy_setopt(curl, CURLOPT_CAINFO, cafe.standin().ca().c_str());
      curl_easy_setopt(curl, CURLOPT_USERPWD, "cafe1:secret");
      curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
      curl_easy_setopt(
          curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* target) {
            static_cast<std::string*>(target)->append(data, size * n);
            return size * n;
          });
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &list);
      curl_easy_perform(curl);
      curl_slist_free_all(connect);
      curl_easy_cleanup(curl);
    }
    Scratch import_folder;
    SetProgramFolderForTesting(import_folder.path());
    CAccountSettings settings;
    AccountSettings record;
    record.game_drive = "E:";
    settings.Set(record);
    CPackageDatabase db;
    db.OpenFile(import_folder.path() / "PackageCloud.db", settings, 1);
    std::vector<int> updated, current;
    db.ImportGameList(list, updated, current);  // into the empty catalogue: not measured
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
      updated.clear();
      current.clear();
      const auto start = Clock::now();
      const int result = db.ImportGameList(list, updated, current);
      runs.push_back(Seconds(Clock::now() - start));
      if (result != 1) {
        state.SkipWithError("the import alone failed");
        return;
      }
    }
    db.Close();
    std::sort(runs.begin(), runs.end());
    const double import_alone = runs[runs.size() / 2];

    const double fetch = Seconds(*stamps[1] - *stamps[0]);
    const double parse_configure = Seconds(*stamps[2] - *stamps[1]);
    const double import_seed = Seconds(*stamps[3] - *stamps[2]);
    const double sync_rest = Seconds(*stamps[4] - *stamps[3]);
    const double own = Seconds(*stamps[4] - *stamps[1]);
    state.SetIterationTime(Seconds(*stamps[4] - *stamps[0]));
    state.counters["packages"] = kListPackages;
    state.counters["list_KB"] = static_cast<double>(list.size()) / 1024;
    state.counters["fetch_ms"] = fetch * 1e3;
    state.counters["parse_configure_ms"] = parse_configure * 1e3;
    state.counters["import_seed_ms"] = import_seed * 1e3;
    state.counters["sync_rest_ms"] = sync_rest * 1e3;
    state.counters["cycle_own_ms"] = own * 1e3;
    state.counters["import_alone_ms"] = import_alone * 1e3;
    state.counters["own_to_import"] = own / import_alone;
    state.counters["imported_current"] = static_cast<double>(current.size());
  }
}
BENCHMARK(BM_CycleOverLargeList)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
