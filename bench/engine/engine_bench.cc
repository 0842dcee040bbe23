// The BT engine over loopback with a 1 GiB game of mixed file sizes:
//  - download by a second engine instance, beside aria2c fetching the same torrent from the same
//    seeder and beside `cp -r` of the folder (the physical limit of this machine);
//  - a full recheck of the folder, beside `sha1sum` over the same files;
//  - a quick update of the game after one file changed: bytes moved against bytes changed.
// Every figure is wall time of one run (files are in the page cache after the first pass; dirty
// pages are written back before each run). The
// summary at the end prints the ratios. BENCH_GAME_MB makes the game smaller for a quick look.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/mini_tracker.h"
#include "lumora_bt.h"
#include "lumora_bt_library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

corvane::CLumoraBtLibrary g_bt;
std::mutex g_mu;
std::vector<std::string> g_log;            // guarded by g_mu
std::map<std::string, double> g_rates;     // MB/s by benchmark, guarded by g_mu
std::map<std::string, double> g_quick;     // quick update figures, guarded by g_mu
std::vector<std::string> g_process_notes;  // guarded by g_mu

void OnLog(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  std::lock_guard lock(g_mu);
  g_log.push_back(text);
}

// What the process itself did over a run: page faults, mappings and the CPU time of each thread
// (by thread name), read from /proc/self. Shows where a run's time goes inside the engine.
struct ProcessSample {
  long long minor_faults = 0;
  long long major_faults = 0;
  int mappings = 0;
  std::map<std::string, long long> thread_ticks;  // utime + stime by "name/thread id"
};

// Fields after the command name of a /proc stat line (the name may hold blanks).
std::vector<std::string> StatFields(const fs::path& file, std::string* name) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  std::vector<std::string> fields;
  if (open == std::string::npos || close == std::string::npos) return fields;
  if (name != nullptr) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;  // fields[0] is the state (field 3 of proc(5))
}

ProcessSample SampleProcess() {
  ProcessSample s;
  const auto self = StatFields("/proc/self/stat", nullptr);
  if (self.size() > 12) {
    s.minor_faults = std::atoll(self[7].c_str());
    s.major_faults = std::atoll(self[9].c_str());
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++s.mappings;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    const auto f = StatFields(task.path() / "stat", &name);
    // Threads by name and id: libtorrent's threads all carry the program's name.
    if (f.size() > 12) {
      s.thread_ticks[name + "/" + task.path().filename().string()] +=
          std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
    }
  }
  return s;
}

void PrintProcessDelta(const char* what, const ProcessSample& a, const ProcessSample& b,
                       double seconds) {
  std::string text;
  char part[160];
  std::snprintf(
      part, sizeof(part),
      "%s: %.2f s, minor faults %lld (%.0f/s), major %lld, mappings %d -> %d; CPU ms:", what,
      seconds, b.minor_faults - a.minor_faults, (b.minor_faults - a.minor_faults) / seconds,
      b.major_faults - a.major_faults, a.mappings, b.mappings);
  text = part;
  const long tick_ms = 1000 / sysconf(_SC_CLK_TCK);
  for (const auto& [name, ticks] : b.thread_ticks) {
    const auto before = a.thread_ticks.find(name);
    const long long used = ticks - (before == a.thread_ticks.end() ? 0 : before->second);
    if (used <= 0) continue;
    std::snprintf(part, sizeof(part), " %s=%lld", name.c_str(), used * tick_ms);
    text += part;
  }
  std::lock_guard lock(g_mu);
  g_process_notes.push_back(text);
}

// Completions by package id, counted from the engine's own change reports: waiting on them costs
// nothing, where polling the status would compete with the transfer for the CPU.
std::condition_variable g_finished_cv;
std::map<int, int> g_finished;  // guarded by g_mu

int OnProgress(const BtTorrentStatus* status, int32_t package_id, int32_t event) {
  if (event == LUMORA_BT_EVENT_CHANGED && status->finished) {
    std::lock_guard lock(g_mu);
    ++g_finished[package_id];
    g_finished_cv.notify_all();
  }
  return 1;
}

int Completions(int package_id) {
  std::lock_guard lock(g_mu);
  return g_finished[package_id];
}

// The scene's folder (about 2 GB with the engine's download) goes whichever way the run ends:
// normally (the scene's owner is reset at the end of main, and an atexit hook backs that up),
// on a failed set-up (Fail, or an exception reaching terminate), or on SIGINT, SIGTERM or SIGHUP
// (WatchStopSignals).
std::mutex g_root_mu;
fs::path g_scene_root;  // guarded by g_root_mu; empty when there is nothing to remove

void RemoveSceneFolder() {
  std::lock_guard lock(g_root_mu);
  if (g_scene_root.empty()) return;
  std::error_code ec;
  fs::remove_all(g_scene_root, ec);
  g_scene_root.clear();
}

void SetSceneFolder(const fs::path& root) {
  {
    std::lock_guard lock(g_root_mu);
    g_scene_root = root;
  }
  static const bool hooked = std::atexit(RemoveSceneFolder) == 0;
  (void)hooked;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "engine_bench: %s\n", what);
  RemoveSceneFolder();
  std::abort();
}

// Blocks the stop signals in every thread (call before any thread starts) and handles them on
// one thread of its own, where removing the folder is safe, unlike in a signal handler.
void WatchStopSignals() {
  static sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([] {
    int received = 0;
    sigwait(&signals, &received);
    RemoveSceneFolder();
    std::_Exit(128 + received);
  }).detach();
}

std::string ProgramFolder() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

// Runs argv without a shell; returns the exit code.
int Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteRandom(const fs::path& file, std::int64_t size, std::uint64_t seed) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (size > 0) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    const std::int64_t n = std::min<std::int64_t>(size, 1 << 20);
    out.write(reinterpret_cast<const char*>(block.data()), n);
    size -= n;
  }
}

struct Instance {
  BtInstanceBlock block{};
  explicit Instance(const std::string& tracker = "", const std::string& peer = "") {
    std::snprintf(block.trackers[0], sizeof(block.trackers[0]), "%s", tracker.c_str());
    BtSettings s{};
    s.max_download_speed_kb = -1;
    s.max_upload_speed_kb = -1;
    s.max_upload_connections = 20;
    s.max_download_connections = 200;
    s.max_uploading_torrents = 20;
    s.max_downloading_torrents = 10;
    s.max_active_torrents = 2000;
    s.cache_size_mb = 512;
    std::snprintf(s.direct_peers, sizeof(s.direct_peers), "%s", peer.c_str());
    if (!g_bt.Open(&block, 0, 0, 0, &s, OnProgress, OnLog)) Fail("cannot open an engine instance");
  }
  ~Instance() { g_bt.Close(&block); }
  BtTorrentStatus Status(int handle) {
    BtTorrentStatus st{};
    g_bt.GetTorrentStatus(&block, handle, &st);
    return st;
  }
  // Adds a torrent and waits until the engine reports it complete; -1 on refusal or timeout.
  int AddAndWait(const fs::path& torrent, const fs::path& folder, int package_id, bool seed_only,
                 const fs::path& previous = {}, const char* name = nullptr) {
    const int before = Completions(package_id);
    const int handle = g_bt.Download(&block, nullptr, torrent.c_str(),
                                     previous.empty() ? nullptr : previous.c_str(), folder.c_str(),
                                     package_id, seed_only ? 1 : 0, name, 0, 0, 0);
    if (handle < 0) return -1;
    std::unique_lock lock(g_mu);
    const bool done = g_finished_cv.wait_for(lock, std::chrono::seconds(600),
                                             [&] { return g_finished[package_id] > before; });
    return done ? handle : -1;
  }
};

// The shared scene: the game, its torrent, a tracker and the seeding instance.
struct Scene {
  fs::path root;
  fs::path game;
  std::int64_t bytes = 0;
  std::unique_ptr<corvane::engine_test::MiniTracker> tracker;
  std::unique_ptr<Instance> seeder;
  int seeding = -1;
  fs::path downloaded;  // the engine's download, kept for the quick update

  Scene() {
    char pattern[] = "/tmp/corvane-engine-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) Fail("cannot create the scene folder");
    root = pattern;
    SetSceneFolder(root);
    game = root / "seed" / "Game";
    const char* mb = std::getenv("BENCH_GAME_MB");
    const std::int64_t target = (mb ? std::atoll(mb) : 1024) * 1024 * 1024;
    // Mixed sizes as games have them: a few large archives, many middle files, lots of small.
    std::uint64_t seed = 1;
    auto add = [&](const std::string& name, std::int64_t size) {
      WriteRandom(game / name, size, seed++);
      bytes += size;
    };
    add("data/archive0.pak", target * 35 / 100);
    for (int i = 0; i < 4; ++i) add("data/level" + std::to_string(i) + ".pak", target / 10);
    for (int i = 0; i < 40; ++i) add("media/movie" + std::to_string(i) + ".bik", target / 200);
    for (int i = 0; i < 300; ++i) add("textures/t" + std::to_string(i) + ".dds", target / 4000);
    for (int i = 0; bytes < target; ++i) {
      add("scripts/s" + std::to_string(i) + ".lua", std::min<std::int64_t>(target - bytes, 20000));
    }
    if (!g_bt.Make(nullptr, game.c_str(), (game / "QxPkg.torrent").c_str(), nullptr, 0, 524288,
                   262144)) {
      Fail("cannot make the torrent");
    }
    tracker = std::make_unique<corvane::engine_test::MiniTracker>();
    seeder = std::make_unique<Instance>(tracker->url());
    seeding = seeder->AddAndWait(game / "QxPkg.torrent", game, 1, true);
    if (seeding < 0) Fail("the seeder did not take the game");
  }
  ~Scene() {
    seeder.reset();
    tracker.reset();
    RemoveSceneFolder();
  }
  double MB() const { return bytes / 1e6; }
};

// Writes back what earlier runs left dirty, so that no run pays for the one before it.
void Settle() { sync(); }

// Owned here and reset at the end of main, while the engine library is still loaded.
std::unique_ptr<Scene> g_scene;

Scene& GetScene() {
  if (!g_scene) g_scene = std::make_unique<Scene>();
  return *g_scene;
}

void Record(benchmark::State& state, const std::string& name, double seconds, double megabytes) {
  state.SetIterationTime(seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(megabytes * 1e6));
  state.counters["MB/s"] = megabytes / seconds;
  std::lock_guard lock(g_mu);
  g_rates[name] = megabytes / seconds;
}

void BM_EngineDownload(benchmark::State& state) {
  Scene& scene = GetScene();
  for (auto _ : state) {
    const fs::path target = scene.root / "engine" / "Game";
    std::error_code ec;
    fs::remove_all(target, ec);
    Settle();
    const auto start = Clock::now();
    Instance client(scene.tracker->url());
    const int handle = client.AddAndWait(scene.game / "QxPkg.torrent", target, 2, false);
    if (handle < 0) {
      state.SkipWithError("engine download failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    g_bt.Remove(&client.block, handle, LUMORA_BT_REMOVE_SAVE_RESUME);
    Record(state, "engine", seconds, scene.MB());
    scene.downloaded = target;
  }
}

void BM_Aria2cDownload(benchmark::State& state) {
  Scene& scene = GetScene();
  for (auto _ : state) {
    const fs::path target = scene.root / "aria2c";
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::create_directories(target);
    Settle();
    const auto start = Clock::now();
    const int code =
        Spawn({"aria2c", "--dir=" + target.string(), "--seed-time=0",
               "--bt-tracker=" + scene.tracker->url(), "--enable-dht=false", "--enable-dht6=false",
               "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--file-allocation=none",
               "--summary-interval=0", "--console-log-level=error", "--listen-port=51413-51500",
               (scene.game / "QxPkg.torrent").string()});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (code != 0) {
      state.SkipWithError("aria2c failed (is it installed?)");
      return;
    }
    Record(state, "aria2c", seconds, scene.MB());
    fs::remove_all(target, ec);
  }
}

void BM_CopyFolder(benchmark::State& state) {
  Scene& scene = GetScene();
  for (auto _ : state) {
    const fs::path target = scene.root / "copy";
    std::error_code ec;
    fs::remove_all(target, ec);
    Settle();
    const auto start = Clock::now();
    const int code = Spawn({"cp", "-r", scene.game.string(), target.string()});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (code != 0) {
      state.SkipWithError("cp failed");
      return;
    }
    Record(state, "cp -r", seconds, scene.MB());
    fs::remove_all(target, ec);
  }
}

// The seeder serves the game for a while before the recheck, as a café server does for hours:
// BENCH_SEED_SECONDS (default 300) of seeding, during which a client instance downloads the
// game from it again and again (at most kSeedDownloads times), then idles till the time is up.
void BM_Seeding(benchmark::State& state) {
  Scene& scene = GetScene();
  constexpr int kSeedDownloads = 3;
  const char* env = std::getenv("BENCH_SEED_SECONDS");
  const double limit = env != nullptr ? std::atof(env) : 300.0;
  for (auto _ : state) {
    const ProcessSample before = SampleProcess();
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    int downloads = 0;
    while (downloads < kSeedDownloads && elapsed() < limit / 2) {
      const fs::path target = scene.root / "seeding" / "Game";
      std::error_code ec;
      fs::remove_all(target, ec);
      Instance client(scene.tracker->url());
      const int handle = client.AddAndWait(scene.game / "QxPkg.torrent", target, 5, false);
      if (handle < 0) {
        state.SkipWithError("download from the seeder failed");
        return;
      }
      g_bt.Remove(&client.block, handle, LUMORA_BT_REMOVE_KEEP_NOTHING);
      ++downloads;
      fs::remove_all(target, ec);
    }
    while (elapsed() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.SetIterationTime(elapsed());
    state.counters["uploads"] = downloads;
    PrintProcessDelta("seeding", before, SampleProcess(), elapsed());
  }
}

// The seeding instance drops the game and takes it up again without its resume file, as a
// repair does: every piece of the folder is read and hashed.
void BM_FullRecheck(benchmark::State& state) {
  Scene& scene = GetScene();
  for (auto _ : state) {
    g_bt.Remove(&scene.seeder->block, scene.seeding, LUMORA_BT_REMOVE_KEEP_NOTHING);
    std::error_code ec;
    fs::remove(scene.game / "Game.Qxresume", ec);
    Settle();
    const ProcessSample before = SampleProcess();
    const auto start = Clock::now();
    scene.seeding = scene.seeder->AddAndWait(scene.game / "QxPkg.torrent", scene.game, 1, true);
    if (scene.seeding < 0) {
      state.SkipWithError("recheck failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    PrintProcessDelta("recheck", before, SampleProcess(), seconds);
    Record(state, "recheck", seconds, scene.MB());
  }
}

void BM_Sha1sum(benchmark::State& state) {
  Scene& scene = GetScene();
  std::vector<std::string> args = {"sha1sum"};
  // The game's files: the seeding engine writes and renames its resume file meanwhile.
  for (const auto& entry : fs::recursive_directory_iterator(scene.game)) {
    if (entry.is_regular_file() &&
        entry.path().filename().string().find(".Qxresume") == std::string::npos) {
      args.push_back(entry.path().string());
    }
  }
  for (auto _ : state) {
    Settle();
    const auto start = Clock::now();
    const int code = Spawn(args);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (code != 0) {
      state.SkipWithError("sha1sum failed");
      return;
    }
    Record(state, "sha1sum", seconds, scene.MB());
  }
}

// One middle-sized file of the game changes; the PC that has the old version updates.
void BM_QuickUpdate(benchmark::State& state) {
  Scene& scene = GetScene();
  if (scene.downloaded.empty()) {
    state.SkipWithError("needs BM_EngineDownload first");
    return;
  }
  for (auto _ : state) {
    const fs::path pc = scene.downloaded;
    fs::copy_file(scene.game / "QxPkg.torrent", pc / "QxPkg.torrent",
                  fs::copy_options::overwrite_existing);
    g_bt.Remove(&scene.seeder->block, scene.seeding, LUMORA_BT_REMOVE_KEEP_NOTHING);
    const fs::path changed = scene.game / "media" / "movie7.bik";
    const std::int64_t changed_bytes = static_cast<std::int64_t>(fs::file_size(changed));
    WriteRandom(changed, changed_bytes, 777);
    if (!g_bt.Make(nullptr, scene.game.c_str(), (scene.game / "QxPkg.torrent").c_str(), nullptr, 0,
                   524288, 262144)) {
      state.SkipWithError("make failed");
      return;
    }
    scene.seeding = scene.seeder->AddAndWait(scene.game / "QxPkg.torrent", scene.game, 1, true);
    if (scene.seeding < 0) {
      state.SkipWithError("seeding the new version failed");
      return;
    }
    fs::copy_file(scene.game / "QxPkg.torrent", pc / "QxPkgNew.torrent",
                  fs::copy_options::overwrite_existing);

    Settle();
    const auto start = Clock::now();
    Instance client(scene.tracker->url());
    const int handle =
        client.AddAndWait(pc / "QxPkgNew.torrent", pc, 4, false, pc / "QxPkg.torrent");
    if (handle < 0) {
      state.SkipWithError("quick update failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the finish line arrive
    long long moved = -1;
    {
      std::lock_guard lock(g_mu);
      for (const std::string& line : g_log) {
        if (line.rfind("[4] finished, ", 0) == 0) moved = std::atoll(line.c_str() + 14);
      }
    }
    state.SetIterationTime(seconds);
    state.counters["changed_MB"] = changed_bytes / 1e6;
    state.counters["moved_MB"] = moved / 1e6;
    state.counters["moved/changed"] = static_cast<double>(moved) / changed_bytes;
    std::lock_guard lock(g_mu);
    g_quick["changed MB"] = changed_bytes / 1e6;
    g_quick["moved MB"] = moved / 1e6;
    g_quick["seconds"] = seconds;
  }
}

BENCHMARK(BM_CopyFolder)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Aria2cDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seeding)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullRecheck)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1sum)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickUpdate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  WatchStopSignals();
  // An exception out of a set-up ends the program through terminate, which skips atexit.
  std::set_terminate([] {
    RemoveSceneFolder();
    std::abort();
  });
  if (!g_bt.Load(ProgramFolder() + "/" + LUMORA_BT_LIBRARY_FILE)) {
    std::fprintf(stderr, "%s\n", g_bt.error().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  g_scene.reset();  // stops the seeder and removes the folder
  std::lock_guard lock(g_mu);
  std::printf("\nsummary (MB/s):");
  for (const auto& [name, rate] : g_rates) std::printf("  %s %.0f", name.c_str(), rate);
  std::printf("\n");
  auto ratio = [&](const char* a, const char* b) {
    if (g_rates.count(a) && g_rates.count(b) && g_rates[b] > 0) {
      std::printf("  %s / %s = %.2f\n", a, b, g_rates[a] / g_rates[b]);
    }
  };
  ratio("engine", "aria2c");
  ratio("engine", "cp -r");
  ratio("recheck", "sha1sum");
  if (g_quick.count("changed MB")) {
    std::printf("  quick update: %.1f MB changed, %.1f MB moved (%.2fx) in %.2f s\n",
                g_quick["changed MB"], g_quick["moved MB"],
                g_quick["moved MB"] / g_quick["changed MB"], g_quick["seconds"]);
  }
  for (const std::string& note : g_process_notes) std::printf("  %s\n", note.c_str());
  benchmark::Shutdown();
  return 0;
}
