// Time from a fault in a worker thread to the crashed process being gone, for a process with
// 50 busy worker threads: the handler starts the dump child, which attaches to every thread,
// writes the report with their backtraces, and the process exits 1.
//
// The crashing program (maintenance-crash-target) prints the CLOCK_MONOTONIC time just before
// its fault; the figure is from that moment to the reaped exit. Each run is checked for the
// real work: exit code 1, exactly one report, the crashed thread's backtrace naming the
// faulting function, and every thread present.
#include <benchmark/benchmark.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kIdleThreads = 50;

long long MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000ll + now.tv_nsec;
}

void BM_FaultToProcessGone(benchmark::State& state) {
  char pattern[] = "/tmp/corvane-crash-bench-XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  const fs::path program = folder / "CorvaneServer";
  fs::copy_file(fs::path(CORVANE_BIN_DIR) / "maintenance-crash-target", program);
  int64_t threads_reported = 0;
  for (auto _ : state) {
    fs::remove_all(folder / "dump");
    std::string output;
    corvane::SpawnOptions options;
    options.wait = true;
    options.output = &output;
    options.working_folder = folder.string();
    corvane::SpawnResult run =
        corvane::SpawnArgv({program.string(), "null-write", std::to_string(kIdleThreads)}, options);
    const long long gone = MonotonicNs();

    long long fault = 0;
    if (sscanf(output.c_str(), "fault %lld", &fault) != 1 || run.exit_code != 1) {
      state.SkipWithError("the crash target did not crash as asked");
      break;
    }
    std::vector<fs::path> reports;
    for (const auto& e : fs::directory_iterator(folder / "dump")) reports.push_back(e.path());
    if (reports.size() != 1) {
      state.SkipWithError("not exactly one report");
      break;
    }
    std::ifstream in(reports[0]);
    const std::string report((std::istreambuf_iterator<char>(in)), {});
    const size_t crashed = report.find(" (crashed)\n");
    const size_t crashed_end = report.find("\n\n", crashed);
    if (crashed == std::string::npos ||
        report.substr(crashed, crashed_end - crashed).find("CrashByNullWrite") ==
            std::string::npos) {
      state.SkipWithError("the crashed thread's backtrace does not name the faulting function");
      break;
    }
    static const std::regex kThread("\nThread [0-9]+");
    threads_reported = std::distance(std::sregex_iterator(report.begin(), report.end(), kThread),
                                     std::sregex_iterator());
    if (threads_reported < kIdleThreads + 1) {
      state.SkipWithError("threads missing from the report");
      break;
    }
    state.SetIterationTime(static_cast<double>(gone - fault) / 1e9);
  }
  state.counters["threads_in_report"] = static_cast<double>(threads_reported);
  fs::remove_all(folder);
}
BENCHMARK(BM_FaultToProcessGone)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
