// A café server's steady state: thousands of small games seeding at once, added from their
// resume files after a restart. For 200 and 2 000 games of 1-20 files each it measures the time
// to add them (the calls, and until every one reports complete), the bytes the process read
// meanwhile (/proc/self/io: torrents and resume files only, no game file), the resident memory,
// the open descriptors, and the CPU the idle instance uses over BENCH_IDLE_SECONDS (default 60).
// The games announce to the café's own tracker (the class the service runs on port 1337),
// started in-process on a free loopback port. At 10, 30, 60 and 120 s after all are complete
// (those within the idle time) and at its end it reports the games whose last announce was
// answered ("OK", as the engine sees it), the games the tracker lists (peers in its table: what
// a café PC can find), the announces served so far and the descriptors.
//
// BM_StopManyGames times the server's stop with the same libraries: every game removed with
// its resume data one by one (LUMORA_BT_REMOVE_SAVE_RESUME) against all asked for at once
// (LUMORA_BT_REMOVE_SAVE_RESUME_LATER) and awaited by Close, with the resume files written.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "distribution/service_tracker.h"
#include "host/worker_pool.h"
#include "lumora_bt.h"
#include "lumora_bt_library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

corvane::CLumoraBtLibrary g_bt;

// The service's tracker, counting the connections it has answered.
class CountingTracker : public corvane::CServiceTracker {
 public:
  using CServiceTracker::CServiceTracker;
  ~CountingTracker() override { Stop(); }
  void HandleJob(corvane::WorkerJob& job) override {
    CServiceTracker::HandleJob(job);
    ++served_;
  }
  int served() const { return served_.load(); }

 private:
  std::atomic<int> served_{0};
};
std::mutex g_mu;
std::condition_variable g_cv;
std::set<int> g_complete;  // package ids reported complete, guarded by g_mu
std::vector<std::string> g_summary;

std::atomic<int> g_error_lines{0};  // the engine's "*** ERROR ***" log lines (dropped alerts too)

void OnLog(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (std::strstr(text, "*** ERROR ***") != nullptr && g_error_lines++ < 5) {
    std::fprintf(stderr, "engine: %s\n", text);
  }
}

int OnProgress(const BtTorrentStatus* status, int32_t package_id, int32_t event) {
  if (event == LUMORA_BT_EVENT_CHANGED && status->finished) {
    std::lock_guard lock(g_mu);
    g_complete.insert(package_id);
    g_cv.notify_all();
  }
  return 1;
}

// "key: value ..." lines, as /proc/self/io and /proc/self/status have them; values that are no
// number read as 0.
std::map<std::string, long long> ReadKeyValues(const char* file) {
  std::map<std::string, long long> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon + 1)] = std::atoll(line.c_str() + colon + 1);
  }
  return out;
}

struct Usage {
  long long rchar = 0;       // bytes read through read(2) and friends
  long long read_bytes = 0;  // bytes fetched from the disk
  long long rss_kb = 0;
  long long cpu_ticks = 0;
  int fds = 0;
};

Usage Sample() {
  Usage u;
  auto io = ReadKeyValues("/proc/self/io");
  u.rchar = io["rchar:"];
  u.read_bytes = io["read_bytes:"];
  u.rss_kb = ReadKeyValues("/proc/self/status")["VmRSS:"];
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  if (f.size() > 12) u.cpu_ticks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); it != fs::directory_iterator();
       ++it) {
    ++u.fds;
  }
  return u;
}

struct Instance {
  BtInstanceBlock block{};
  explicit Instance(const std::string& tracker) {
    std::snprintf(block.trackers[0], sizeof(block.trackers[0]), "%s", tracker.c_str());
    BtSettings s{};
    s.max_download_speed_kb = -1;
    s.max_upload_speed_kb = -1;
    s.max_upload_connections = 20;
    s.max_download_connections = 200;
    // The server's default is 20; BENCH_MAX_UPLOADING shows what the limit does to seeding.
    const char* uploading = std::getenv("BENCH_MAX_UPLOADING");
    s.max_uploading_torrents = uploading != nullptr ? std::atoi(uploading) : 20;
    s.max_downloading_torrents = 10;
    s.max_active_torrents = 2000;
    s.cache_size_mb = 512;
    if (!g_bt.Open(&block, 0, 0, 0, &s, OnProgress, OnLog)) std::abort();
  }
  ~Instance() { g_bt.Close(&block); }
};

// Games 1..count under root: 1-20 files of 1-16 KiB, each with its torrent.
std::int64_t MakeGames(const fs::path& root, int count) {
  std::int64_t bytes = 0;
  std::vector<char> data(16384);
  for (int g = 0; g < count; ++g) {
    const fs::path game = root / ("Game" + std::to_string(g));
    fs::create_directories(game / "data");
    const int files = 1 + (g * 7) % 20;
    for (int f = 0; f < files; ++f) {
      const std::size_t size = 1024 + static_cast<std::size_t>((g * 31 + f * 977) % 15360);
      for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((g * 131 + f * 7 + i) % 251);
      std::ofstream(game / "data" / ("f" + std::to_string(f) + ".bin"), std::ios::binary)
          .write(data.data(), static_cast<std::streamsize>(size));
      bytes += static_cast<std::int64_t>(size);
    }
    if (!g_bt.Make(nullptr, game.c_str(), (game / "QxPkg.torrent").c_str(), nullptr, 0, 524288,
                   262144)) {
      std::abort();
    }
  }
  return bytes;
}

// Adds every game seed-only; returns the seconds the calls took and waits (at most `limit`)
// until each is reported complete. False on a refusal or a timeout.
bool AddAll(Instance& engine, const fs::path& root, int count, int first_id, double* call_seconds,
            std::chrono::seconds limit, std::vector<int>* handles) {
  {
    std::lock_guard lock(g_mu);
    g_complete.clear();
  }
  const auto start = Clock::now();
  for (int g = 0; g < count; ++g) {
    const fs::path game = root / ("Game" + std::to_string(g));
    const int handle = g_bt.Download(&engine.block, nullptr, (game / "QxPkg.torrent").c_str(),
                                     nullptr, game.c_str(), first_id + g, 1, nullptr, 0, 0, 0);
    if (handle < 0) return false;
    handles->push_back(handle);
  }
  *call_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::unique_lock lock(g_mu);
  return g_cv.wait_for(lock, limit, [&] { return static_cast<int>(g_complete.size()) == count; });
}

// Adds the `count` games below `root` to a fresh instance announcing to `url`, waits until each
// was checked, and removes each with its resume file written. False when the checks did not end.
bool CheckOnceWithResumeFiles(const std::string& url, const fs::path& root, int count) {
  Instance prepare(url);
  double ignored = 0;
  std::vector<int> handles;
  if (!AddAll(prepare, root, count, 1, &ignored, std::chrono::seconds(600), &handles)) return false;
  for (const int handle : handles)
    g_bt.Remove(&prepare.block, handle, LUMORA_BT_REMOVE_SAVE_RESUME);
  return true;
}

void BM_SeedManyGames(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const char* idle_env = std::getenv("BENCH_IDLE_SECONDS");
  const int idle_seconds = idle_env != nullptr ? std::atoi(idle_env) : 60;
  char pattern[] = "/tmp/corvane-many-games-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  const fs::path root = pattern;
  const std::int64_t game_bytes = MakeGames(root, count);
  // The tracker's port is picked now, but it listens only from the second pass on, so that
  // its table and counts hold the announces of the measured instance alone (the first pass's
  // announces are refused).
  corvane::CWorkerPool pool;
  if (pool.StartPool() != 1) std::abort();
  int port = 0;
  {
    CountingTracker probe(pool);
    if (probe.Start(0, "127.0.0.1", true) != 1) std::abort();
    port = probe.Port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/announce";
  // First pass: every folder is checked once and removed with its resume file written.
  if (!CheckOnceWithResumeFiles(url, root, count)) {
    state.SkipWithError("the first pass did not complete");
    fs::remove_all(root);
    return;
  }
  CountingTracker tracker(pool);
  if (tracker.Start(port, "127.0.0.1", true) != 1) {
    state.SkipWithError("the tracker did not start again on its port");
    fs::remove_all(root);
    return;
  }
  for (auto _ : state) {
    const Usage before = Sample();
    const auto start = Clock::now();
    Instance engine(url);
    double call_seconds = 0;
    std::vector<int> handles;
    if (!AddAll(engine, root, count, 100000, &call_seconds, std::chrono::seconds(600), &handles)) {
      state.SkipWithError("adding from resume files did not complete");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage added = Sample();
    std::string checkpoints;
    Usage idle = added;
    // Memory once the games have settled (the first mark) and at the end: a library that only
    // seeds must not keep growing.
    long long settled_rss_kb = 0;
    int announced = 0;
    std::vector<int> marks;
    for (const int at : {10, 30, 60, 120})
      if (at < idle_seconds) marks.push_back(at);
    marks.push_back(idle_seconds);
    for (const int at : marks) {
      std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds) +
                                    std::chrono::seconds(at));
      idle = Sample();
      if (settled_rss_kb == 0) settled_rss_kb = idle.rss_kb;
      announced = 0;
      for (const int handle : handles) {
        BtTorrentStatus st{};
        if (g_bt.GetTorrentStatus(&engine.block, handle, &st) && std::string(st.tracker) == "OK") {
          ++announced;
        }
      }
      char part[200];
      std::snprintf(part, sizeof(part),
                    " | %d s: OK %d, listed %zu, served %d, fds %d, RSS %.1f MB", at, announced,
                    tracker.table().PeerCount(), tracker.served(), idle.fds, idle.rss_kb / 1024.0);
      checkpoints += part;
    }
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    state.SetIterationTime(seconds);
    state.counters["add_calls_s"] = call_seconds;
    state.counters["complete_s"] = seconds;
    state.counters["read_MB"] = (added.rchar - before.rchar) / 1e6;
    state.counters["rss_MB"] = idle.rss_kb / 1024.0;
    const double growth =
        settled_rss_kb > 0 ? 100.0 * (idle.rss_kb - settled_rss_kb) / settled_rss_kb : 0.0;
    state.counters["rss_growth_pct"] = growth;
    state.counters["fds"] = idle.fds;
    state.counters["idle_cpu_pct"] =
        100.0 * (idle.cpu_ticks - added.cpu_ticks) * tick / idle_seconds;
    char line[2048];
    std::snprintf(line, sizeof(line),
                  "%d games (%.1f MB of game files): add calls %.2f s, all complete %.2f s, "
                  "read %.2f MB (disk %.2f MB), RSS %.0f MB (%+.1f %% since the first mark), fds "
                  "%d, idle CPU %.1f%% of one core over %d s (%.2f s), games announced %d, engine "
                  "errors %d%s",
                  count, game_bytes / 1e6, call_seconds, seconds,
                  (added.rchar - before.rchar) / 1e6, (added.read_bytes - before.read_bytes) / 1e6,
                  idle.rss_kb / 1024.0, growth, idle.fds,
                  100.0 * (idle.cpu_ticks - added.cpu_ticks) * tick / idle_seconds, idle_seconds,
                  (idle.cpu_ticks - added.cpu_ticks) * tick, announced, g_error_lines.load(),
                  checkpoints.c_str());
    g_summary.push_back(line);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

BENCHMARK(BM_SeedManyGames)
    ->Arg(200)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The modification times of the resume files of games 0..count-1 under `root` (min() when
// missing). A file counts as written when its time changed: file times come from the kernel's
// coarse clock, which may lag a time read just before the write.
std::vector<fs::file_time_type> ResumeFileTimes(const fs::path& root, int count) {
  std::vector<fs::file_time_type> times;
  for (int g = 0; g < count; ++g) {
    const std::string name = "Game" + std::to_string(g);
    std::error_code ec;
    const auto when = fs::last_write_time(root / name / (name + ".Qxresume"), ec);
    times.push_back(ec ? fs::file_time_type::min() : when);
  }
  return times;
}

int ResumeFilesWritten(const std::vector<fs::file_time_type>& before,
                       const std::vector<fs::file_time_type>& after) {
  int written = 0;
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (after[i] != before[i] && after[i] != fs::file_time_type::min()) ++written;
  }
  return written;
}

// The server's stop with a whole library seeding: every game removed with its resume data, then
// the instance closed. Flag 1 waits for each resume file in turn; flag 2 asks for all of them
// and Close waits for the lot. Both runs start from the same state (games added from resume
// files, all complete) and report the seconds to the end of Close and the resume files written.
void BM_StopManyGames(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/corvane-stop-games-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  const fs::path root = pattern;
  MakeGames(root, count);
  double ignored = 0;
  // Untimed: every folder checked once, its resume file written.
  if (!CheckOnceWithResumeFiles("", root, count)) {
    state.SkipWithError("the first pass did not complete");
    fs::remove_all(root);
    return;
  }
  struct Run {
    const char* name;
    int flag;
    double remove_s = 0, close_s = 0;
    int written = 0;
  } runs[] = {{"flag 1, one by one", LUMORA_BT_REMOVE_SAVE_RESUME},
              {"flag 2, then Close", LUMORA_BT_REMOVE_SAVE_RESUME_LATER}};
  for (auto _ : state) {
    int first_id = 200000;
    for (Run& run : runs) {
      auto engine = std::make_unique<Instance>("");
      std::vector<int> handles;
      if (!AddAll(*engine, root, count, first_id, &ignored, std::chrono::seconds(600), &handles)) {
        state.SkipWithError("adding from resume files did not complete");
        break;
      }
      first_id += count;
      const std::vector<fs::file_time_type> before = ResumeFileTimes(root, count);
      const auto start = Clock::now();
      for (const int handle : handles) g_bt.Remove(&engine->block, handle, run.flag);
      const auto removed = Clock::now();
      engine.reset();  // LumoraBt_Close
      const auto closed = Clock::now();
      run.remove_s = std::chrono::duration<double>(removed - start).count();
      run.close_s = std::chrono::duration<double>(closed - removed).count();
      run.written = ResumeFilesWritten(before, ResumeFileTimes(root, count));
    }
    state.SetIterationTime(runs[1].remove_s + runs[1].close_s);
  }
  for (const Run& run : runs) {
    char line[512];
    std::snprintf(line, sizeof(line),
                  "stop of %d games, %s: removals %.2f s, Close %.2f s, total %.2f s, resume "
                  "files written %d, engine errors so far %d",
                  count, run.name, run.remove_s, run.close_s, run.remove_s + run.close_s,
                  run.written, g_error_lines.load());
    g_summary.push_back(line);
  }
  state.counters["flag1_s"] = runs[0].remove_s + runs[0].close_s;
  state.counters["flag2_s"] = runs[1].remove_s + runs[1].close_s;
  state.counters["flag1_files"] = runs[0].written;
  state.counters["flag2_files"] = runs[1].written;
  std::error_code ec;
  fs::remove_all(root, ec);
}

BENCHMARK(BM_StopManyGames)
    ->Arg(200)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::string ProgramFolder() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  if (!g_bt.Load(ProgramFolder() + "/" + LUMORA_BT_LIBRARY_FILE)) {
    std::fprintf(stderr, "%s\n", g_bt.error().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const std::string& line : g_summary) std::printf("  %s\n", line.c_str());
  benchmark::Shutdown();
  return 0;
}
